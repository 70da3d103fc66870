/*
 * Builds tile-compressed FITS files in memory and checks the image, header or error that reading
 * them gives. Most tests turn a Tiling into sample values with pattern, cut these into tiles with
 * tilesOf, encode them with integerTable, and write the result with fileOf and the TileFiles
 * fixture. Tests of single cases then append cards or patch bytes. The worker tests drive
 * TileCompressedImage directly to set the number of workers, and the last tests compare with the
 * fpack and funpack tools and read files cut or changed at their structural bounds.
 */
#include "image/tile_compressed.h"

#include "image/fits.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/chunkings.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/tile_fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <random>

namespace tarvo {
namespace {

using test::fitsCard;

// The keywords of a tiled image and how its tiles are stored.
struct Tiling {
    // The defaults describe 50 tiles, each one row of 100 samples.
    int bits = 16;
    int64_t width = 100, height = 50, planes = 1;
    int64_t tileX = 0, tileY = 1, tileZ = 1;  // tileX 0: the whole width
    std::string method = "RICE_1";
};

// Gives reproducible values that a float holds exactly, so images can be compared for equality.
// They run from 0 to 255 for 8 bits and from -1000 to 1999 otherwise. Sample 100, for example, is
// -1000 + (3700 + 14 * 11) % 3000 = -146; the division by 7 is a whole one.
std::vector<double> pattern(const Tiling& t) {
    std::vector<double> values(static_cast<size_t>(t.width * t.height * t.planes));
    const int64_t range = t.bits == 8 ? 256 : 3000;
    const int64_t low = t.bits == 8 ? 0 : -1000;
    for (size_t i = 0; i < values.size(); ++i) {
        const auto n = static_cast<int64_t>(i);
        values[i] = static_cast<double>(low + (n * 37 + n / 7 * 11) % range);
    }
    return values;
}

// The values of each tile in table order: x fastest, then y, then the plane.
std::vector<std::vector<double>> tilesOf(const Tiling& t, std::span<const double> values) {
    // Tiles on the right and lower edges are cut to the image by the std::min calls below: a width
    // of 100 in tiles of 64 gives tiles of 64 and 36 samples, not padded ones.
    const int64_t tx = t.tileX ? t.tileX : t.width;
    std::vector<std::vector<double>> tiles;
    for (int64_t z0 = 0; z0 < t.planes; z0 += t.tileZ)
        for (int64_t y0 = 0; y0 < t.height; y0 += t.tileY)
            for (int64_t x0 = 0; x0 < t.width; x0 += tx) {
                auto& tile = tiles.emplace_back();
                for (int64_t z = z0; z < std::min(t.planes, z0 + t.tileZ); ++z)
                    for (int64_t y = y0; y < std::min(t.height, y0 + t.tileY); ++y)
                        for (int64_t x = x0; x < std::min(t.width, x0 + tx); ++x)
                            tile.push_back(values[static_cast<size_t>((z * t.height + y) * t.width + x)]);
            }
    return tiles;
}

// Groups the first bytes of all elements, then the second bytes, and so on, which is the order
// GZIP_2 compresses. With elements of two bytes, 1 2 3 4 becomes 1 3 2 4. The length must be a
// multiple of the element size, since bytes left over are not copied.
std::vector<uint8_t> shuffled(const std::vector<uint8_t>& bytes, size_t element) {
    std::vector<uint8_t> out(bytes.size());
    const size_t n = bytes.size() / element;
    for (size_t i = 0; i < n; ++i)
        for (size_t b = 0; b < element; ++b) out[b * n + i] = bytes[i * element + b];
    return out;
}

// The cards that describe the image inside the table. Tests change one by appending another card
// of the same name, because the reader takes the last; an appended card with an empty value acts
// as if the keyword were absent.
std::vector<std::string> imageCards(const Tiling& t) {
    std::vector<std::string> cards{
        fitsCard("ZBITPIX", std::to_string(t.bits)), fitsCard("ZNAXIS", t.planes == 1 ? "2" : "3"),
        fitsCard("ZNAXIS1", std::to_string(t.width)), fitsCard("ZNAXIS2", std::to_string(t.height))};
    if (t.planes != 1) cards.push_back(fitsCard("ZNAXIS3", std::to_string(t.planes)));
    cards.push_back(fitsCard("ZTILE1", std::to_string(t.tileX ? t.tileX : t.width)));
    cards.push_back(fitsCard("ZTILE2", std::to_string(t.tileY)));
    if (t.planes != 1) cards.push_back(fitsCard("ZTILE3", std::to_string(t.tileZ)));
    cards.push_back(fitsCard("ZCMPTYPE", "'" + t.method + "'"));
    cards.push_back(fitsCard("ZNAME1", "'BLOCKSIZE'"));
    cards.push_back(fitsCard("ZVAL1", "32"));
    cards.push_back(fitsCard("ZNAME2", "'BYTEPIX'"));
    // Bytes per sample whatever the sign of the type: both 32 and -32 give 4. The Rice decoder
    // takes its pixel size from here.
    cards.push_back(fitsCard("ZVAL2", std::to_string(std::abs(t.bits) / 8)));
    return cards;
}

// An integer image stored tile by tile with the tiling's method.
test::TileTable integerTable(const Tiling& t, std::span<const double> values) {
    test::TileTable table;
    table.cards = imageCards(t);
    const int bytes = std::abs(t.bits) / 8;
    for (const auto& tile : tilesOf(t, values)) {
        std::vector<int64_t> integers(tile.begin(), tile.end());
        const auto samples = test::fitsSamples(t.bits, tile);
        auto& row = table.rows.emplace_back();
        // Rice codes the integers themselves, while the other methods store the big-endian FITS
        // bytes. A method name outside these four would leave the row empty, which reads as a tile
        // without data.
        if (t.method == "RICE_1") row.data = test::riceEncode(integers, bytes);
        if (t.method == "GZIP_1") row.data = test::gzipCompress(samples);
        if (t.method == "GZIP_2") row.data = test::gzipCompress(shuffled(samples, static_cast<size_t>(bytes)));
        if (t.method == "NOCOMPRESS") row.data = samples;
    }
    return table;
}

std::vector<uint8_t> fileOf(const test::TileTable& table, const std::vector<std::string>& primaryCards = {}) {
    return test::extensionFile(primaryCards, {table.unit()});
}

// Where the first table's rows start in a file of extensionFile.
size_t tableStart(const test::TileTable& table) { return 2880 + test::fitsHeader(table.unit().cards).size(); }

// Writes the most significant byte first, as FITS stores integers. A table row here is a 4-byte
// count followed by a 4-byte heap offset, so the count of row 3 is at the table's start + 24 and
// its offset at + 28.
void poke32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Gives each test its own folder and writes under the fixed name image.fz, which the expected
// messages contain. A second write replaces the first file.
class TileFiles : public testing::Test {
protected:
    std::filesystem::path write(const std::vector<uint8_t>& bytes, const std::string& name = "image.fz") {
        auto path = folder / name;
        test::writeFile(path, bytes);
        return path;
    }
    FITS read(const std::vector<uint8_t>& bytes) { return FITS::read(write(bytes)); }
    std::string readMessage(const std::vector<uint8_t>& bytes) {
        // Written outside the lambda, so that a failure to write the file is not taken for the
        // reader's message.
        const auto path = write(bytes);
        return test::failureMessage([&] { FITS::read(path); });
    }
    std::string headerMessage(const std::vector<uint8_t>& bytes) {
        const auto path = write(bytes);
        return test::failureMessage([&] { FITS::readHeader(path); });
    }

    test::TemporaryFolder folder;
};

std::vector<float> asFloats(std::span<const double> values) { return {values.begin(), values.end()}; }
std::vector<float> pixelsOf(const FITS& image) { return {image.pixels.begin(), image.pixels.end()}; }

// ---- The image keywords and the header -----------------------------------

TEST_F(TileFiles, ImageKeywordsAreCheckedBeforeAnyTile) {
    // The limits lie between accepted and refused values: two planes are refused where one and
    // three are read, and a side of 16385 is one too many. A height written as 50.0 is refused
    // although its value is whole, because sizes must be written as integers.
    const struct {
        std::vector<std::string> cards;
        std::string message;
    } cases[] = {
        {{fitsCard("ZBITPIX", "")}, "image.fz usa una compresión FITS con un tipo de imagen no admitido."},
        {{fitsCard("ZBITPIX", "12")}, "image.fz usa una compresión FITS con un tipo de imagen no admitido."},
        {{fitsCard("ZNAXIS", "4")}, "image.fz usa una compresión FITS con un tipo de imagen no admitido."},
        {{fitsCard("ZNAXIS", "3"), fitsCard("ZNAXIS3", "2")}, "image.fz tiene unas dimensiones no admitidas."},
        {{fitsCard("ZNAXIS1", "0")}, "image.fz tiene unas dimensiones no admitidas."},
        {{fitsCard("ZNAXIS2", "-50")}, "image.fz tiene unas dimensiones no admitidas."},
        {{fitsCard("ZNAXIS2", "50.0")}, "image.fz tiene unas dimensiones no admitidas."},
        {{fitsCard("ZNAXIS1", "16385")}, "image.fz tiene unas dimensiones no admitidas."},
        {{fitsCard("ZCMPTYPE", "")},
         "image.fz está comprimido con un método desconocido. Se admiten RICE_1, GZIP_1 y GZIP_2; descomprímelo con "
         "funpack."},
        {{fitsCard("ZCMPTYPE", "'hcompress_1'")},
         "image.fz está comprimido con HCOMPRESS_1. Se admiten RICE_1, GZIP_1 y GZIP_2; descomprímelo con funpack."},
        {{fitsCard("ZCMPTYPE", "'PLIO_1'")},
         "image.fz está comprimido con PLIO_1. Se admiten RICE_1, GZIP_1 y GZIP_2; descomprímelo con funpack."},
    };
    const Tiling tiling;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto table = integerTable(tiling, pattern(tiling));
        table.cards.insert(table.cards.end(), c.cards.begin(), c.cards.end());
        // Reading the header alone must find the same problem as reading the pixels, with the same
        // words.
        EXPECT_EQ(headerMessage(fileOf(table)), c.message);
        EXPECT_EQ(readMessage(fileOf(table)), c.message);
    }
}

TEST_F(TileFiles, HeaderKeepsTheImageCardsAndMergesThePrimary) {
    const Tiling tiling;
    auto table = integerTable(tiling, pattern(tiling));
    // Follows the upper-case card that integerTable wrote, so this is the one in force.
    table.cards.push_back(fitsCard("ZCMPTYPE", "'rice_1'"));  // compared in upper case
    for (const auto& card : {fitsCard("EXTNAME", "'COMPRESSED_IMAGE'"), fitsCard("ZTENSION", "'IMAGE'"),
                             fitsCard("ZHECKSUM", "'abc'"), fitsCard("ZEXPTIME", "5"), fitsCard("EXPTIME", "20"),
                             fitsCard("BZERO", "32768"), fitsCard("BSCALE", "1"), fitsCard("ZBLANK", "-32768")})
        table.cards.push_back(card);
    // EXPTIME stands in both headers with different values, to show which one wins; OBSERVER is in
    // the primary header alone and must be carried over.
    const auto file = fileOf(table, {fitsCard("EXPTIME", "10"), fitsCard("OBSERVER", "'Ana'")});

    for (const auto& image : {FITS::readHeader(write(file)), FITS::read(write(file))}) {
        // A two-axis image has five structural cards, at indices 0 to 4.
        EXPECT_EQ(image.cards[5], fitsCard("QZORIGIN", "'FPACK'"));  // right after the structural cards
        // The blank value of the compressed image is handed on under its plain name, at the end of
        // the cards.
        EXPECT_EQ(image.cards.back(), fitsCard("BLANK", "-32768"));
        const auto& k = image.keywords;
        EXPECT_EQ(k.at("OBSERVER"), "Ana");
        // The table's own 20 wins over the 10 of the primary header.
        EXPECT_EQ(k.at("EXPTIME"), "20");
        EXPECT_EQ(k.at("ZEXPTIME"), "5");
        EXPECT_EQ(k.at("BZERO"), "32768");
        EXPECT_EQ(k.at("BSCALE"), "1");
        for (const auto* dropped : {"EXTNAME", "ZTENSION", "ZHECKSUM", "ZTILE1", "ZCMPTYPE", "ZBLANK", "TTYPE1",
                                    "TFIELDS", "ZIMAGE", "ZNAME1", "PCOUNT"})
            EXPECT_FALSE(k.contains(dropped)) << dropped;
        // The losing card is removed from the list as well, so the cards and the keywords agree.
        EXPECT_EQ(std::ranges::count_if(image.cards, [](const std::string& c) { return c.starts_with("EXPTIME"); }), 1);
    }
    // BZERO applies to the decoded integers as in a plain file.
    const auto values = pattern(tiling);
    // Sample 3 is -1000 + 111 = -889, so the pixel must be 31879.
    EXPECT_EQ(FITS::read(write(file)).pixels[3], static_cast<float>(values[3] + 32768));

    // Another name stays; a file that has BLANK, or floating-point samples, gets no BLANK from ZBLANK.
    table.cards.push_back(fitsCard("EXTNAME", "'SCI'"));
    // ZBLANK -32768 is still among the cards, so a second BLANK would appear here if it were added
    // without looking for one.
    table.cards.push_back(fitsCard("BLANK", "7"));
    const auto named = FITS::readHeader(write(fileOf(table)));
    EXPECT_EQ(named.keywords.at("EXTNAME"), "SCI");
    EXPECT_EQ(named.keywords.at("BLANK"), "7");
    EXPECT_EQ(std::ranges::count_if(named.cards, [](const std::string& c) { return c.starts_with("BLANK"); }), 1);
}

TEST_F(TileFiles, ThreeAxesWithOnePlaneReadAsTwo) {
    Tiling tiling;
    tiling.planes = 1;
    auto table = integerTable(tiling, pattern(tiling));
    // Overrides the ZNAXIS of 2 that imageCards wrote for a single plane.
    table.cards.push_back(fitsCard("ZNAXIS", "3"));
    table.cards.push_back(fitsCard("ZNAXIS3", "1"));
    const auto image = read(fileOf(table));
    EXPECT_EQ(image.channels, 1);
    // The third axis is dropped from the header too, so later code sees an ordinary two-axis
    // image.
    EXPECT_EQ(image.keywords.at("NAXIS"), "2");
    EXPECT_EQ(pixelsOf(image), asFloats(pattern(tiling)));
}

// ---- Tiles ----------------------------------------------------------------

TEST_F(TileFiles, TilesOfEveryMethodAndShapeAssembleTheImage) {
    // The shapes leave partial tiles on one edge or more, or one tile larger than the image, as
    // with a tile height of 40 over 33 rows. The last two differ in how the planes are cut: one
    // set of tiles per plane, or tiles that run through all three.
    const struct {
        const char* name;
        Tiling tiling;
    } cases[] = {
        {"rows of a 16-bit image", {}},
        {"tiles that do not divide the image", {.tileX = 64, .tileY = 20}},
        {"tiles one pixel wide", {.width = 40, .height = 33, .tileX = 1, .tileY = 40}},
        {"8-bit samples up to 255", {.bits = 8}},
        {"32-bit samples", {.bits = 32, .tileX = 30, .tileY = 7}},
        {"gzip", {.tileX = 33, .tileY = 9, .method = "GZIP_1"}},
        {"shuffled gzip", {.tileX = 33, .tileY = 9, .method = "GZIP_2"}},
        {"shuffled gzip of 32-bit samples", {.bits = 32, .method = "GZIP_2"}},
        {"stored bytes", {.tileX = 64, .tileY = 3, .method = "NOCOMPRESS"}},
        {"colour planes", {.width = 40, .height = 33, .planes = 3, .tileX = 16, .tileY = 16}},
        {"tiles across planes", {.width = 40, .height = 33, .planes = 3, .tileX = 16, .tileY = 16, .tileZ = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = pattern(c.tiling);
        const auto image = read(fileOf(integerTable(c.tiling, values)));
        EXPECT_EQ(image.width, c.tiling.width);
        EXPECT_EQ(image.channels, c.tiling.planes);
        // The order counts as well as the values, so a tile put in the wrong place fails here.
        EXPECT_EQ(pixelsOf(image), asFloats(values));
    }
}

TEST_F(TileFiles, TileSizesAreClampedToTheImage) {
    const Tiling tiling{.width = 40, .height = 36};
    const auto values = pattern(tiling);
    // ZTILE1 = 0 makes tiles one pixel wide; ZTILE2 = 99 one tile high.
    auto table = integerTable({.width = 40, .height = 36, .tileX = 1, .tileY = 36}, values);
    // The table holds 40 tiles of 1 × 36. The reader arrives at the same 40 only if it raises 0 to
    // 1 and lowers 99 to the 36 rows of the image.
    table.cards.push_back(fitsCard("ZTILE1", "0"));
    table.cards.push_back(fitsCard("ZTILE2", "99"));
    EXPECT_EQ(pixelsOf(read(fileOf(table))), asFloats(values));
    // Without ZTILEn a tile is one row, and the table must have a row per tile.
    auto rows = integerTable(tiling, values);
    rows.cards.push_back(fitsCard("ZTILE1", ""));
    rows.cards.push_back(fitsCard("ZTILE2", ""));
    EXPECT_EQ(pixelsOf(read(fileOf(rows))), asFloats(values));
    // Leaves 35 rows for 36 tiles.
    rows.rows.pop_back();
    EXPECT_EQ(readMessage(fileOf(rows)), "La tabla de teselas de image.fz no coincide con la imagen.");
}

TEST_F(TileFiles, EmptyTilesAreFilledWithNoData) {
    // For integers the fill depends on what the header says about blanks. ZBLANK wins over BLANK
    // and gives its own value, BLANK alone gives NaN, and with neither, or with a ZBLANK that is
    // no integer, the tile is 0. Floating-point tiles are NaN.
    const struct {
        int bits;
        std::vector<std::string> cards;
        float fill;
    } cases[] = {
        {-32, {}, std::numeric_limits<float>::quiet_NaN()},
        {16, {fitsCard("ZBLANK", "-5"), fitsCard("BLANK", "-7")}, -5},
        {16, {fitsCard("BLANK", "-7")}, std::numeric_limits<float>::quiet_NaN()},  // BLANK marks it as no data
        {16, {}, 0},
        {16, {fitsCard("ZBLANK", "1E300")}, 0},  // no integer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Tiling tiling{.bits = 16};
        const auto values = pattern(tiling);
        auto table = integerTable(tiling, values);
        table.cards.insert(table.cards.end(), c.cards.begin(), c.cards.end());
        // Comes last, so it replaces the 16 the table was built with. With no bytes in any tile
        // nothing is decoded, and the leftover pixel size of 2 does not matter to the -32 image.
        table.cards.push_back(fitsCard("ZBITPIX", std::to_string(c.bits)));
        for (auto& row : table.rows) row.data.clear();
        const auto image = read(fileOf(table));
        // Compared as bit patterns, because NaN is not equal to itself.
        EXPECT_EQ(test::sampleBits(pixelsOf(image)), test::sampleBits(std::vector<float>(values.size(), c.fill)));
    }
}

TEST_F(TileFiles, EightBitTilesStoreTheLowByte) {
    Tiling tiling{.bits = 8, .width = 32, .height = 32};
    test::TileTable table;
    table.cards = imageCards(tiling);
    // The Rice decoder returns signed values, so a stored byte of 255 comes out as -1. The reader
    // has to take the low byte, 0xFF, to get the unsigned sample back.
    for (int y = 0; y < 32; ++y) table.rows.push_back({test::riceEncode(std::vector<int64_t>(32, -1), 1)});
    EXPECT_EQ(pixelsOf(read(fileOf(table))), std::vector<float>(32 * 32, 255.0f));
}

TEST_F(TileFiles, DamagedTablesFailWithTheirMessage) {
    const Tiling tiling;
    const auto base = integerTable(tiling, pattern(tiling));
    // Taken from the undamaged table. It holds for the cases that patch bytes because these add no
    // cards; extra cards could lengthen the header and move the rows.
    const size_t rows = tableStart(base);
    // A case either overrides cards or patches the descriptor of tile 3. As signed 32-bit numbers,
    // 0xFFFFFFF0 is -16 and 0xFFFFFFFB is -5, while 0x7FFFFFFF is a count far beyond the file. A
    // count of 5 stays within the file but cuts the Rice stream short, so that message comes from
    // the decoder and not from the table checks.
    const struct {
        const char* name;
        std::vector<std::string> cards;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::string message;
    } cases[] = {
        {"one row too few",
         {fitsCard("NAXIS2", "49")},
         {},
         "La tabla de teselas de image.fz no coincide con la imagen."},
        {"no row width", {fitsCard("NAXIS1", "8.0")}, {}, "La tabla de teselas de image.fz no coincide con la imagen."},
        {"no field count", {fitsCard("TFIELDS", "")}, {}, "image.fz: Tabla de teselas FITS inválida."},
        {"a thousand fields", {fitsCard("TFIELDS", "1000")}, {}, "image.fz: Tabla de teselas FITS inválida."},
        {"no type letter", {fitsCard("TFORM1", "'12'")}, {}, "image.fz: Columna FITS sin formato."},
        {"an array of nothing", {fitsCard("TFORM1", "'1P'")}, {}, "image.fz: Columna FITS sin tipo."},
        {"an unknown letter", {fitsCard("TFORM1", "'1W'")}, {}, "image.fz: Columna FITS de tipo W no admitida."},
        {"an overflowing repeat",
         {fitsCard("TFORM1", "'99999999999999999999PB'")},
         {},
         "image.fz: Tabla de teselas FITS inválida."},
        {"a huge repeat",
         {fitsCard("TFORM1", "'999999999999999999PB'")},
         {},
         "image.fz: Tabla de teselas FITS inválida."},
        {"a field beyond its row", {fitsCard("NAXIS1", "4")}, {}, "image.fz: Tabla de teselas FITS inválida."},
        {"a table past the end", {fitsCard("NAXIS1", "10000000")}, {}, "El FITS image.fz está incompleto."},
        {"a negative heap", {fitsCard("THEAP", "-8")}, {}, "image.fz: Tabla de teselas FITS inválida."},
        {"an unknown quantisation",
         {fitsCard("ZQUANTIZ", "'fancy'")},
         {},
         "El FITS image.fz usa la cuantización FANCY, no admitida."},
        {"a negative heap offset",
         {},
         [&](auto& f) { poke32(f, rows + 3 * 8 + 4, 0xFFFFFFF0); },
         "El FITS image.fz está incompleto."},
        {"a negative count",
         {},
         [&](auto& f) { poke32(f, rows + 3 * 8, 0xFFFFFFFB); },
         "El FITS image.fz está incompleto."},
        {"tile bytes past the end",
         {},
         [&](auto& f) { poke32(f, rows + 3 * 8, 0x7FFFFFFF); },
         "El FITS image.fz está incompleto."},
        {"a truncated tile", {}, [&](auto& f) { poke32(f, rows + 3 * 8, 5); }, "image.fz: Datos Rice truncados."},
        {"an unknown pixel size",
         {fitsCard("ZVAL2", "3")},
         {},
         "image.fz: Compresión Rice con 3 bytes por píxel no admitida."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = base;
        table.cards.insert(table.cards.end(), c.cards.begin(), c.cards.end());
        auto file = fileOf(table);
        if (c.damage) c.damage(file);
        EXPECT_EQ(readMessage(file), c.message);
        // Only the pixels need the table.
        EXPECT_EQ(headerMessage(file), "(no error)");
    }
}

TEST_F(TileFiles, FallbackColumnsHoldTilesTheMethodCouldNotCompress) {
    const Tiling tiling{.bits = 16, .width = 40, .height = 32};
    const auto values = pattern(tiling);
    const auto tiles = tilesOf(tiling, values);
    // Builds the rows and the heap by hand, because a row here needs three array columns:
    // COMPRESSED_DATA, UNCOMPRESSED_DATA and GZIP_COMPRESSED_DATA. Each takes an 8-byte
    // descriptor, so a row is 24 bytes.
    const auto fileWith = [&](const std::vector<std::string>& forms, int stored) {
        // COMPRESSED_DATA is empty in every row; of the two fallbacks only `stored` holds data.
        test::TileTable table;
        table.cards = imageCards(tiling);
        std::vector<uint8_t> rows, heap;
        for (const auto& tile : tiles) {
            for (int column = 0; column < 3; ++column) {
                std::vector<uint8_t> data;
                if (column == stored) {
                    const auto samples = test::fitsSamples(16, tile);
                    data = column == 1 ? samples : test::gzipCompress(samples);
                }
                // Column 1 has the type I, so its count is in 2-byte samples, not bytes: a tile of
                // 40 samples takes 80 bytes and has a count of 40. The gzip column counts bytes.
                const uint32_t count =
                    column == 1 ? static_cast<uint32_t>(data.size() / 2) : static_cast<uint32_t>(data.size());
                // The heap's present size is where this field's bytes will start, so the
                // descriptor must be written before they are appended.
                for (const uint32_t v : {count, static_cast<uint32_t>(heap.size())})
                    for (int i = 3; i >= 0; --i) rows.push_back(static_cast<uint8_t>(v >> (8 * i)));
                heap.insert(heap.end(), data.begin(), data.end());
            }
        }
        auto unit = table.unit();
        // These cards follow those of the empty table and replace its sizes, which describe no
        // rows.
        unit.cards.push_back(fitsCard("NAXIS1", "24"));
        unit.cards.push_back(fitsCard("NAXIS2", std::to_string(tiles.size())));
        unit.cards.push_back(fitsCard("PCOUNT", std::to_string(heap.size())));
        unit.cards.push_back(fitsCard("TFIELDS", "3"));
        unit.cards.insert(unit.cards.end(), forms.begin(), forms.end());
        unit.data = rows;
        // There is no THEAP card, so the heap has to follow the rows directly.
        unit.data.insert(unit.data.end(), heap.begin(), heap.end());
        return test::extensionFile({}, {unit});
    };
    const std::vector<std::string> forms{fitsCard("TTYPE2", "'UNCOMPRESSED_DATA'"), fitsCard("TFORM2", "'1PI'"),
                                         fitsCard("TTYPE3", "'GZIP_COMPRESSED_DATA'"), fitsCard("TFORM3", "'1PB'")};
    EXPECT_EQ(pixelsOf(read(fileWith(forms, 1))), asFloats(values));
    EXPECT_EQ(pixelsOf(read(fileWith(forms, 2))), asFloats(values));
}

// ---- Quantised floating-point tiles ---------------------------------------

// A -32 image of 32 × 32 in rows, each row the integers 0 ... 31 quantised
// with scale 0.5 and offset 100.
test::TileTable quantisedTable(const std::string& method, const std::string& dither0) {
    test::TileTable table;
    table.scaleColumns = true;
    table.cards = {fitsCard("ZBITPIX", "-32"),       fitsCard("ZNAXIS", "2"),
                   fitsCard("ZNAXIS1", "32"),        fitsCard("ZNAXIS2", "32"),
                   fitsCard("ZTILE1", "32"),         fitsCard("ZTILE2", "1"),
                   fitsCard("ZCMPTYPE", "'RICE_1'"), fitsCard("ZQUANTIZ", "'" + method + "'"),
                   fitsCard("ZDITHER0", dither0)};
    std::vector<int64_t> row(32);
    for (int i = 0; i < 32; ++i) row[static_cast<size_t>(i)] = i;
    row[5] = -2147483647;  // blank
    row[6] = -2147483646;  // exact zero under SUBTRACTIVE_DITHER_2
    // Each row carries its own scale and offset: undithered, the stored 4 stands for 100 + 0.5 * 4
    // = 102.
    for (int y = 0; y < 32; ++y) table.rows.push_back({test::riceEncode(row, 4), 0.5, 100});
    return table;
}

TEST(TileDither, SequenceIsTheMinimalStandardGenerator) {
    const auto& random = TileCompressedImage::randomTable();
    // Entry 0 is the state after one step from seed 1, divided by the modulus 2^31 - 1.
    EXPECT_EQ(random[0], static_cast<float>(16807.0 / 2147483647.0));
    // The generator's published state after 10,000 steps from seed 1.
    EXPECT_EQ(random[9999], static_cast<float>(1043618065.0 / 2147483647.0));
    // Multiplied by 500, an entry tells where in the table a tile starts. The next test relies on
    // these starts, 65 and 377.
    EXPECT_EQ(static_cast<int>(random[1] * 500.0f), 65);
    EXPECT_EQ(static_cast<int>(random[2] * 500.0f), 377);
}

TEST_F(TileFiles, QuantisedTilesAreDitheredFromTheirSequenceEntry) {
    const auto& random = TileCompressedImage::randomTable();
    // The value expected for the stored integer v when it meets entry r. The random number is
    // subtracted before scaling and half a step is added back, so an entry of exactly 0.5 would
    // give the undithered 100 + 0.5 * v.
    const auto expected = [&](int64_t v, int64_t r) {
        return static_cast<float>(100 + 0.5 * ((static_cast<double>(v) - random[static_cast<size_t>(r)]) + 0.5));
    };
    // Tile t looks up entry t + ZDITHER0 - 1, modulo 10,000, and that entry times 500 is its
    // start. With ZDITHER0 = 2, tile 0 uses entry 1 and starts at 65; 10001 comes round to the
    // same starts as 1.
    const struct {
        std::string method, dither0;
        std::vector<int64_t> firstEntries;  // of tiles 0, 1 and 2
    } cases[] = {
        {"SUBTRACTIVE_DITHER_1", "1", {0, 65, 377}},
        {"SUBTRACTIVE_DITHER_1", "2", {65, 377, static_cast<int64_t>(random[3] * 500.0f)}},
        {"SUBTRACTIVE_DITHER_2", "10001", {0, 65, 377}},
        // 0 is outside 1 ... 10000: it wraps to the last entry.
        {"SUBTRACTIVE_DITHER_1", "0", {static_cast<int64_t>(random[9999] * 500.0f), 0, 65}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.dither0);
        const auto image = read(fileOf(quantisedTable(c.method, c.dither0)));
        for (int t = 0; t < 3; ++t) {
            const auto row = image.row(0, t);
            const int64_t r = c.firstEntries[static_cast<size_t>(t)];
            EXPECT_EQ(row[0], expected(0, r));
            // Each pixel takes the next entry, so pixel 4 is dithered with the fifth from the
            // tile's start.
            EXPECT_EQ(row[4], expected(4, r + 4));
            EXPECT_TRUE(std::isnan(row[5]));
            // The same stored integer is an exact zero under the second method and an ordinary,
            // very negative value under the first.
            EXPECT_EQ(row[6], c.method == "SUBTRACTIVE_DITHER_2" ? 0.0f : expected(-2147483646, r + 6));
            EXPECT_EQ(row[31], expected(31, r + 31));  // blank and zero pixels advanced the sequence
        }
    }
}

TEST_F(TileFiles, QuantisationWithoutDitherOrMarkedLossless) {
    auto table = quantisedTable("NO_DITHER", "1");
    auto image = read(fileOf(table));
    // 100 + 0.5 * 4, with no random part.
    EXPECT_EQ(image.row(0, 7)[4], 102.0f);
    EXPECT_TRUE(std::isnan(image.row(0, 7)[5]));

    // The scale may stand in the header instead of the row.
    table.scaleColumns = false;
    table.cards.push_back(fitsCard("ZSCALE", "2"));
    table.cards.push_back(fitsCard("ZZERO", "-1"));
    // 2 * 4 - 1. Cards pile up on the same table from here on, so each step below starts from the
    // one before.
    EXPECT_EQ(read(fileOf(table)).row(0, 3)[4], 7.0f);
    table.cards.push_back(fitsCard("ZZERO", ""));
    EXPECT_EQ(readMessage(fileOf(table)), "Falta la escala de cuantización en image.fz.");
    table.cards.push_back(fitsCard("ZZERO", "0"));
    // The offset is back, but a ZBLANK that is no integer leaves the quantisation incomplete, and
    // it fails with the same message as a missing offset.
    table.cards.push_back(fitsCard("ZBLANK", "1E300"));
    EXPECT_EQ(readMessage(fileOf(table)), "Falta la escala de cuantización en image.fz.");

    // NONE marks tiles of floats stored as they are.
    test::TileTable lossless;
    lossless.cards = {fitsCard("ZBITPIX", "-32"),       fitsCard("ZNAXIS", "2"),        fitsCard("ZNAXIS1", "32"),
                      fitsCard("ZNAXIS2", "32"),        fitsCard("ZTILE1", "32"),       fitsCard("ZTILE2", "1"),
                      fitsCard("ZCMPTYPE", "'GZIP_1'"), fitsCard("ZQUANTIZ", "'NONE'"), fitsCard("ZSCALE", "3")};
    std::vector<double> row(32);
    for (int i = 0; i < 32; ++i) row[static_cast<size_t>(i)] = 0.1 * i;
    for (int y = 0; y < 32; ++y) lossless.rows.push_back({test::gzipCompress(test::fitsSamples(-32, row))});
    image = read(fileOf(lossless));
    // A ZSCALE of 3 is in the header and must be ignored: applied, it would give about 2.1
    // instead.
    EXPECT_EQ(image.row(0, 9)[7], 0.7f);
}

// ---- Many workers, one result ---------------------------------------------

TileCompressedImage tableOf(const std::vector<uint8_t>& file, int workers) {
    // Goes below FITS::read so that the number of workers can be chosen. Reading starts at 2880
    // because the primary header, without extra cards, fills one block; the rows then begin at the
    // position after the table's own header.
    const Bytes bytes = Bytes::owned(file);
    const auto header = FITS::readCards(bytes.span(), 2880);
    return {.cards = header->cards,
            .keys = header->keywords,
            .data = bytes,
            .start = header->next,
            .url = "image.fz",
            .workers = workers};
}

TEST(TileWorkers, AnyWorkersAndChunksGiveTheSameImageAndTheEarliestError) {
    // Six tiles across and 200 down make 1200, enough to share among eight workers and to have a
    // tile 1000.
    const Tiling tiling{.width = 300, .height = 400, .tileX = 50, .tileY = 2};
    const auto table = integerTable(tiling, pattern(tiling));
    auto file = fileOf(table);
    // The image read by a single worker is the reference for all the others.
    const auto one = tableOf(file, 1).fits(false);
    for (const auto& chunking : test::chunkings)
        for (const int workers : {1, 2, 8}) {
            const auto many = test::underChunking(chunking, [&] { return tableOf(file, workers).fits(false); });
            EXPECT_TRUE(std::ranges::equal(one.span(), many.span())) << chunking.name() << ", cap " << workers;
        }

    // Tiles 700 and 1000 are damaged in different ways; 700 comes first.
    const size_t rows = tableStart(table);
    // Tile 1000 gets a negative offset, whose message would differ, and tile 700 a stream of 3
    // bytes. A worker may well reach 1000 first, but the error reported has to be that of 700. The
    // prefix with the file name is absent because FITS::read is not involved.
    poke32(file, rows + 1000 * 8 + 4, 0xFFFFFFF0);
    poke32(file, rows + 700 * 8, 3);
    // Repeated because the order in which threads reach the two tiles can change from run to run.
    for (int run = 0; run < 5; ++run)
        for (const auto& chunking : test::chunkings)
            for (const int workers : {1, 3, 8})
                EXPECT_EQ(
                    test::underChunking(
                        chunking, [&] { return test::failureMessage([&] { tableOf(file, workers).fits(false); }); }),
                    "Datos Rice truncados.")
                    << chunking.name() << ", cap " << workers;
}

TEST(TileWorkers, ACancelledReadStopsBeforeTheFirstTile) {
    const Tiling tiling;
    const auto file = fileOf(integerTable(tiling, pattern(tiling)));
    std::stop_source stop;
    // The stop is requested before the read begins, so the pixel read has to notice it by itself;
    // the read with true must succeed under the same request.
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(tableOf(file, 1).fits(false), Cancelled);
    EXPECT_NO_THROW(tableOf(file, 1).fits(true));
}

// ---- Sizes from the file ---------------------------------------------------

TEST_F(TileFiles, ATinyFileCannotDeclareGigabytes) {
    // Processor time, so a busy machine does not fail the limit at the end.
    const auto started = test::processorTime();
    // One tile of a few bytes for a 16384 × 16384 × 3 image of doubles.
    test::TileTable table;
    // The image declared is 16384 * 16384 * 3 * 8 bytes, or 6 GiB, in a single tile. The read has
    // to weigh that against the stream it has before reserving memory.
    table.cards = {fitsCard("ZBITPIX", "-64"),   fitsCard("ZNAXIS", "3"),  fitsCard("ZNAXIS1", "16384"),
                   fitsCard("ZNAXIS2", "16384"), fitsCard("ZNAXIS3", "3"), fitsCard("ZTILE1", "16384"),
                   fitsCard("ZTILE2", "16384"),  fitsCard("ZTILE3", "3"),  fitsCard("ZCMPTYPE", "'GZIP_1'")};
    table.rows.push_back({test::gzipCompress(std::vector<uint8_t>(100, 0))});
    EXPECT_EQ(readMessage(fileOf(table)), "El FITS image.fz está incompleto.");
    // The same table now claims another method while its bytes stay as they are; the steps below
    // keep adding to it.
    table.cards.push_back(fitsCard("ZCMPTYPE", "'RICE_1'"));
    EXPECT_EQ(readMessage(fileOf(table)), "El FITS image.fz está incompleto.");
    table.cards.push_back(fitsCard("ZNAME1", "'BLOCKSIZE'"));
    // A block of 2^30 values could be coded in a few bits if all were equal, so a long block alone
    // must not make a short stream believable.
    table.cards.push_back(fitsCard("ZVAL1", "1073741824"));
    EXPECT_EQ(readMessage(fileOf(table)), "El FITS image.fz está incompleto.");
    // Tiles with no data column at all.
    table.cards.push_back(fitsCard("TTYPE1", "'NOTHING'"));
    table.cards.push_back(fitsCard("TFORM1", "'0B'"));
    // Rows of no bytes take no room in the file, so the check cannot rest on the size of the
    // table.
    table.cards.push_back(fitsCard("NAXIS1", "0"));
    EXPECT_EQ(readMessage(fileOf(table)), "El FITS image.fz está incompleto.");
    EXPECT_LT(test::processorTime() - started, std::chrono::seconds(2));
}

// A tile is inflated only as far as it needs: a stream of one that goes on
// for a gigabyte of zeros is refused at its first byte too many.
TEST_F(TileFiles, AGzipTileThatInflatesPastItsSizeIsRefusedAtOnce) {
    const Tiling tiling{.width = 64, .height = 32, .tileY = 32, .method = "GZIP_1"};
    // The single tile holds 64 * 32 samples of 2 bytes, so 4096 bytes are exactly enough.
    const int64_t needed = 64 * 32 * 2;
    const struct {
        const char* what;
        int64_t inflated;
        std::string message;
    } cases[] = {
        {"exactly its size", needed, "(no error)"},
        {"one byte more", needed + 1, "image.fz: Datos comprimidos incompletos o dañados."},
        {"one byte less", needed - 1, "image.fz: Datos comprimidos incompletos o dañados."},
        {"a gigabyte of zeros", int64_t{1} << 30, "image.fz: Datos comprimidos incompletos o dañados."},
    };
    for (const auto& c : cases) {
        auto table = integerTable(tiling, pattern(tiling));
        table.rows[0].data = test::deflatedZeros(c.inflated, true);
        const auto file = fileOf(table);
        // Started after the file is built, so that making the gigabyte stream is not counted.
        const auto started = test::processorTime();
        EXPECT_EQ(readMessage(file), c.message) << c.what;
        EXPECT_LT(test::processorTime() - started, std::chrono::seconds(1)) << c.what;
    }
}

// Rice blocks of the file's own size: a 2048 × 2048 tile of long constant
// runs in blocks of 1024 values fits in a few kilobytes, and reads as
// funpack unpacks it.
TEST_F(TileFiles, RiceBlocksOfTheFilesOwnSizeCountInFull) {
    constexpr int64_t side = 2048;
    std::vector<int64_t> values(static_cast<size_t>(side * side), 0);
    // Sixteen values from -1,000,000 to -985,000 keep the first block from being constant. The
    // 4095 blocks after it are all zeros and cost 5 bits each, about 2.5 kB together.
    for (int64_t x = 0; x < 16; ++x) values[static_cast<size_t>(x)] = x * 1000 - 1'000'000;
    test::TileTable table;
    table.cards = {fitsCard("ZBITPIX", "32"),
                   fitsCard("ZNAXIS", "2"),
                   fitsCard("ZNAXIS1", "2048"),
                   fitsCard("ZNAXIS2", "2048"),
                   fitsCard("ZTILE1", "2048"),
                   fitsCard("ZTILE2", "2048"),
                   fitsCard("ZCMPTYPE", "'RICE_1'"),
                   fitsCard("ZNAME1", "'BLOCKSIZE'"),
                   fitsCard("ZVAL1", "1024"),
                   fitsCard("ZNAME2", "'BYTEPIX'"),
                   fitsCard("ZVAL2", "4")};
    // The block size given to the encoder must match ZVAL1 above, since the stream itself does not
    // carry it.
    table.rows.push_back({test::riceEncode(values, 4, 1024)});
    const auto path = write(fileOf(table));
    const FITS image = FITS::read(path);
    ASSERT_EQ(image.pixels.size(), values.size());
    EXPECT_EQ(pixelsOf(image), asFloats(std::vector<double>(values.begin(), values.end())));

    // Placed after the checks that need no tool, so those run on a machine without funpack too.
    TARVO_REQUIRE_TOOL("funpack");
    const auto unpacked = folder / "unpacked.fits";
    ASSERT_EQ(test::runCommand("funpack -O " + test::shellQuoted(unpacked) + " " + test::shellQuoted(path)).status, 0);
    EXPECT_EQ(pixelsOf(FITS::read(unpacked)), pixelsOf(image));
}

// ---- Files packed by fpack ---------------------------------------------------

namespace fpack {

// Counts the representable floats between two values. Two NaNs are at distance 0; one NaN against
// a number gives the largest distance, so it fails a limit.
int64_t ulpDistance(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : std::numeric_limits<int64_t>::max();
    const auto ordered = [](float v) {
        const auto bits = static_cast<int64_t>(std::bit_cast<int32_t>(v));
        // The bits of negative floats grow as the value falls, so they are mirrored to make one
        // rising scale: -0.0 becomes 0, like +0.0, and the next float below becomes -1. In 64 bits
        // neither this nor the difference can overflow.
        return bits < 0 ? std::numeric_limits<int32_t>::min() - bits : bits;
    };
    return std::abs(ordered(a) - ordered(b));
}

struct Source {
    const char* name;
    int bits;
    int64_t width, height, planes;
    std::vector<std::string> cards;
};

// Smooth sky with noise, a few NaNs and a constant row for floating-point
// images; a pattern over the whole range for integer ones.
std::vector<double> sky(const Source& s) {
    // Seeded anew in each call, so the same source gives the same image every time.
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 3);
    std::vector<double> values;
    for (int64_t z = 0; z < s.planes; ++z)
        for (int64_t y = 0; y < s.height; ++y)
            for (int64_t x = 0; x < s.width; ++x) {
                const double smooth =
                    1000 + 300 * std::sin(0.1 * static_cast<double>(x + z)) + 20.0 * static_cast<double>(y);
                double v = smooth + noise(random);
                if (s.bits == 8) v = static_cast<double>((x * 7 + y * 3 + z) % 256);
                // Brings the values to both sides of zero, to exercise signed samples.
                if (s.bits == 16) v = std::round(v) - 1500;
                // Reaches beyond 10^8: more than 16 bits hold, and past 2^24, where a float starts
                // to round integers.
                if (s.bits == 32) v = std::round(v) * 70001;
                if (s.bits < 0 && y == 10) v = 512.25;  // a constant row: nothing to quantise
                // Comes after the constant row, so that row can hold NaNs as well.
                if (s.bits < 0 && (x * 13 + y * 7) % 97 == 0) v = std::numeric_limits<double>::quiet_NaN();
                values.push_back(v);
            }
    return values;
}

}  // namespace fpack

TEST(Fpack, PackedFilesReadAsFunpackUnpacksThem) {
    TARVO_REQUIRE_TOOL("fpack");
    TARVO_REQUIRE_TOOL("funpack");
    using fpack::Source;
    const Source integers16{"i16", 16, 70, 45, 1, {fitsCard("EXPTIME", "30.0")}};
    const Source unsigned16{"u16", 16, 70, 45, 1, {fitsCard("BZERO", "32768"), fitsCard("BSCALE", "1")}};
    const Source integers8{"u8", 8, 70, 45, 1, {}};
    const Source integers32{"i32", 32, 70, 45, 1, {}};
    const Source colour{"rgb", 16, 40, 36, 3, {}};
    const Source floats{"f32", -32, 70, 45, 1, {fitsCard("EXPTIME", "30.0")}};
    const Source doubles{"f64", -64, 50, 40, 1, {}};
    // Lossless files read as funpack unpacks them, bit for bit; quantised
    // ones within 1 ulp. Debian 12's funpack misplaces the quantised tiles
    // of images cut into more than one tile across: those are compared with
    // the source, within the quantisation's error.
    enum class Reference { exact, ulp, source };
    const struct {
        // The rows refer to the named sources above, which therefore have to outlive the table.
        const Source& source;
        std::string options;
        Reference reference;
    } cases[] = {
        {integers16, "-r", Reference::exact},
        {integers16, "-r -t 32,20", Reference::exact},  // tiles that do not divide the image
        {integers16, "-g", Reference::exact},
        {integers16, "-g2", Reference::exact},
        {integers16, "-d", Reference::exact},
        {integers16, "-w", Reference::exact},
        {unsigned16, "-r", Reference::exact},
        {integers8, "-r", Reference::exact},
        {integers8, "-g2", Reference::exact},
        {integers32, "-r", Reference::exact},
        {integers32, "-g2", Reference::exact},
        {colour, "-r", Reference::exact},
        {colour, "-g2 -t 16,16,3", Reference::exact},
        {floats, "-q 4", Reference::ulp},
        {floats, "-qz 4", Reference::ulp},
        {floats, "-q0 4", Reference::ulp},
        {floats, "-g -q 4", Reference::ulp},
        {floats, "-g2 -qz 4 -t 70,20", Reference::ulp},
        {floats, "-r -q 4 -t 32,20", Reference::source},
        {floats, "-g2 -qz 4 -t 35,45", Reference::source},
        {floats, "-g -q 0", Reference::exact},
        {floats, "-g2 -q 0", Reference::exact},
        {floats, "-d", Reference::exact},
        {doubles, "-q 4", Reference::ulp},
        {doubles, "-g -q 0", Reference::exact},
    };
    test::TemporaryFolder folder;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source.name) + " " + c.options);
        // Several cases share a source, so the index keeps their files apart in the one folder.
        const auto source = folder / (c.source.name + std::to_string(index++) + ".fits");
        const auto values = fpack::sky(c.source);
        test::writeFile(source, test::plainFITSFile(c.source.bits, c.source.width, c.source.height, c.source.planes,
                                                    values, c.source.cards));
        const auto files = test::fpackAndFunpack(source, c.options);
        const FITS ours = FITS::read(files.packed);
        const FITS theirs = FITS::read(files.unpacked);
        ASSERT_EQ(ours.width, theirs.width);
        ASSERT_EQ(ours.height, theirs.height);
        ASSERT_EQ(ours.channels, theirs.channels);
        EXPECT_EQ(ours.keywords.at("QZORIGIN"), "FPACK");
        // Some sources have no EXPTIME, so it is compared where funpack's file shows one.
        if (const auto* exposure = theirs.value("EXPTIME")) {
            EXPECT_EQ(ours.keywords.at("EXPTIME"), *exposure);
        }
        switch (c.reference) {
            case Reference::exact:
                // Comparing bits also covers NaN, which would fail an ordinary comparison of
                // floats.
                EXPECT_EQ(test::sampleBits(pixelsOf(ours)), test::sampleBits(pixelsOf(theirs)));
                break;
            case Reference::ulp: {
                int64_t worst = 0;
                // The largest distance is kept and checked once. A NaN on one side alone counts as
                // the maximum, so blanks must match too.
                for (size_t i = 0; i < ours.pixels.size(); ++i)
                    worst = std::max(worst, fpack::ulpDistance(ours.pixels[i], theirs.pixels[i]));
                EXPECT_LE(worst, 1);
                break;
            }
            case Reference::source: {
                // A misplaced tile would be off by hundreds; the narrow last
                // tiles are quantised more coarsely than the others.
                double worst = 0;
                for (size_t i = 0; i < values.size(); ++i) {
                    // Blanks are checked by themselves, because std::max would drop a NaN
                    // difference without a trace.
                    EXPECT_EQ(std::isnan(ours.pixels[i]), std::isnan(values[i])) << i;
                    if (!std::isnan(values[i])) worst = std::max(worst, std::abs(ours.pixels[i] - values[i]));
                }
                EXPECT_LT(worst, 15);
                break;
            }
        }
    }
}

namespace fpack {

// Where a packed file's bounds lie: lengths to cut it to and bytes to
// change. The cuts fall on the end of each header, after the table's first
// row, at the heap's start and end, and at the start, middle and end of the
// streams of the first, middle and last tiles; the changes fall on the
// values of the cards that size the table and the tiles, on the descriptors
// and the other fields of those rows, and on the first, middle and last
// bytes of their streams.
struct Bounds {
    std::vector<size_t> cuts;
    std::vector<size_t> bytes;
};

// Reads the extension's header by itself to find the table, its rows and the heap, without using
// the reader under test. It expects a primary header of one block and a table with at least one
// row; rows - 1 would wrap otherwise.
Bounds boundsOf(const std::vector<uint8_t>& file) {
    constexpr size_t block = 2880, card = 80;
    std::map<std::string, std::string> keys;
    std::map<std::string, size_t> where;
    size_t p = block;
    for (; p + card <= file.size(); p += card) {
        const std::string text(file.begin() + static_cast<ptrdiff_t>(p),
                               file.begin() + static_cast<ptrdiff_t>(p + card));
        std::string key = text.substr(0, 8);
        key.erase(key.find_last_not_of(' ') + 1);
        if (key == "END") break;
        if (text.substr(8, 2) != "= ") continue;
        // Takes the text up to the comment slash, or the 70 characters after the value mark.
        // Spaces and quotes are then removed, so a quoted '1PB(70)' becomes 1PB(70).
        std::string value = text.substr(10, text.find('/', 10) == std::string::npos ? 70 : text.find('/', 10) - 10);
        std::erase(value, ' ');
        std::erase(value, '\'');
        keys[key] = value;
        where[key] = p;
    }
    // The loop stopped at the END card, and the data starts at the next block. An END at 5680
    // gives 5760, and one that opens a block, at 5760, gives 8640.
    const size_t headerEnd = (p / block + 1) * block;
    const auto number = [&](const std::string& key, size_t fallback) {
        return keys.contains(key) ? std::stoul(keys[key]) : fallback;
    };
    const size_t rowBytes = number("NAXIS1", 0), rows = number("NAXIS2", 0);
    // THEAP counts from the start of the rows; without it the heap follows the last row.
    const size_t heapStart = headerEnd + number("THEAP", rowBytes * rows);
    const size_t heapEnd = heapStart + number("PCOUNT", 0);
    Bounds b{.cuts = {1, block - 1, block, block + card, headerEnd - 1, headerEnd, headerEnd + rowBytes, heapStart,
                      heapEnd, file.size() - 1}};
    // Two characters of each value are changed: offset 11 is the first one inside the quotes of a
    // string, and offset 29 is where a right-aligned number has its last digit.
    for (const auto& [key, at] : where)
        if (key.starts_with("NAXIS") || key == "PCOUNT" || key == "THEAP" || key.starts_with("TFORM") ||
            key.starts_with("ZNAXIS") || key.starts_with("ZTILE") || key == "ZBITPIX" || key == "ZCMPTYPE")
            b.bytes.insert(b.bytes.end(), {at + 11, at + 29});

    // Each field's place in a row; arrays are a count and an offset, of 32
    // bits (P) or 64 (Q), into the heap.
    struct Field {
        size_t at, width;
        bool array, wide;
        size_t element;
    };
    std::vector<Field> fields;
    size_t at = 0;
    for (int n = 1; keys.contains("TFORM" + std::to_string(n)); ++n) {
        const std::string form = keys["TFORM" + std::to_string(n)];
        // Splits a format such as 1PB(70) into the repeat 1, the letter P and the element type B
        // after it. A format that starts with its letter has a repeat of 1.
        const size_t digits = form.find_first_not_of("0123456789");
        const size_t repeat = digits == 0 ? 1 : std::stoul(form.substr(0, digits));
        const char letter = form[digits];
        const auto bytesOf = [](char type) -> size_t {
            return std::string_view("BLAX").find(type) != std::string_view::npos ? 1
                   : type == 'I'                                                 ? 2
                   : type == 'J' || type == 'E'                                  ? 4
                                                                                 : 8;
        };
        const bool array = letter == 'P' || letter == 'Q';
        // An array takes up its descriptor in the row, 8 bytes for P or 16 for Q, however long the
        // data in the heap is.
        const size_t width = array ? (letter == 'Q' ? 16 : 8) * repeat : bytesOf(letter) * repeat;
        fields.push_back({at, width, array, letter == 'Q', array ? bytesOf(form[digits + 1]) : 0});
        at += width;
    }
    const auto big = [&](size_t from, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = v << 8 | file[from + i];
        return static_cast<size_t>(v);
    };
    for (const size_t row : {size_t{0}, rows / 2, rows - 1}) {
        const size_t start = headerEnd + row * rowBytes;
        for (const auto& f : fields) {
            const size_t half = f.wide ? 8 : 4;
            b.bytes.insert(b.bytes.end(), {start + f.at, start + f.at + f.width - 1});
            if (!f.array) continue;
            // The last byte of the count and the first of the offset. Together with the field's
            // first and last bytes above, both ends of both numbers get changed: a high byte makes
            // a huge or negative number, a low one a slight error.
            b.bytes.insert(b.bytes.end(), {start + f.at + half - 1, start + f.at + half});
            // The count is in elements, so it is multiplied by their size to get bytes.
            const size_t length = big(start + f.at, half) * f.element;
            const size_t from = heapStart + big(start + f.at + half, half);
            // An empty array has no stream to cut or change, and length - 1 would wrap.
            if (length == 0) continue;
            b.cuts.insert(b.cuts.end(), {from, from + length / 2, from + length});
            b.bytes.insert(b.bytes.end(), {from, from + length / 2, from + length - 1});
        }
    }
    // A cut at 0 leaves no file and one at the full size cuts nothing; offsets taken from
    // descriptors may also lie beyond the file.
    std::erase_if(b.cuts, [&](size_t cut) { return cut == 0 || cut >= file.size(); });
    std::erase_if(b.bytes, [&](size_t byte) { return byte >= file.size(); });
    return b;
}

}  // namespace fpack

TEST(Fpack, TruncatedOrDamagedFilesFailCleanly) {
    TARVO_REQUIRE_TOOL("fpack");
    TARVO_REQUIRE_TOOL("funpack");
    const fpack::Source integers{"i16", 16, 40, 32, 1, {}};
    const fpack::Source floats{"f32", -32, 40, 32, 1, {}};
    const struct {
        const fpack::Source& source;
        const char* options;
    } cases[] = {{integers, "-r"}, {integers, "-g2"}, {floats, "-q 4"}, {floats, "-g -q 0"}, {integers, "-d"}};
    test::TemporaryFolder folder;
    std::mt19937 random(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto source = folder / "source.fits";
        test::writeFile(source,
                        test::plainFITSFile(c.source.bits, c.source.width, c.source.height, 1, fpack::sky(c.source)));
        const auto packed = test::readFile(test::fpackAndFunpack(source, c.options).packed);
        // The packed file lies beside its source under the extension fz. It is read before any
        // damage, as the image that a harmless cut must still give.
        const auto intact = test::sampleBits(pixelsOf(FITS::read(folder / "source.fz")));
        const auto damaged = folder / "damaged.fz";
        // Only HDRError counts as a proper refusal. Another exception leaves the lambda and fails
        // the test.
        const auto readDamaged = [&](const std::vector<uint8_t>& bytes) -> std::optional<FITS> {
            test::writeFile(damaged, bytes);
            try {
                return FITS::read(damaged);
            } catch (const HDRError&) {
                return std::nullopt;
            }
        };
        const auto bounds = fpack::boundsOf(packed);
        // Cut at a bound: an error, or the whole image when only padding was lost.
        for (const size_t cut : bounds.cuts) {
            const auto image = readDamaged({packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut)});
            if (image) {
                EXPECT_EQ(test::sampleBits(pixelsOf(*image)), intact) << "cut at " << cut;
            }
        }
        // Change each bound once off by one and once by a random byte, and a
        // few bytes anywhere: an error or an image, never a crash or a hang.
        std::vector<std::pair<size_t, uint8_t>> changes;
        for (const size_t at : bounds.bytes) {
            // Flipping the lowest bit changes a digit to its neighbour, 4 to 5 for example, and a
            // binary count by one.
            changes.emplace_back(at, static_cast<uint8_t>(packed[at] ^ 1));
            // The mask is between 1 and 255, never 0, so the byte is sure to change.
            changes.emplace_back(at, static_cast<uint8_t>(packed[at] ^ (1 + random() % 255)));
        }
        for (int trial = 0; trial < 16; ++trial) {
            // Starts after the primary header, so the damage falls on the table's header, rows or
            // heap.
            const size_t at = 2880 + random() % (packed.size() - 2880);
            changes.emplace_back(at, static_cast<uint8_t>(packed[at] ^ (1 + random() % 255)));
        }
        for (const auto& [at, value] : changes) {
            auto bytes = packed;
            bytes[at] = value;
            if (const auto image = readDamaged(bytes)) {
                // Damaged pixels may pass, but a changed size may not: an altered width card has
                // to end in an error.
                EXPECT_EQ(image->width, c.source.width);
            }
        }
    }
}

}  // namespace
}  // namespace tarvo
