// Tile-compressed FITS images: the checks of the image keywords, the header
// of the plain file they become, and the decoding of the table's tiles into
// big-endian samples, with the dequantisation of floating-point images.

#include "image/tile_compressed.h"

#include "image/codecs/inflate.h"
#include "image/codecs/rice.h"
#include "image/codecs/unshuffle.h"
#include "image/extension_image.h"
#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvo {

namespace {

// Messages with %@ are thrown through TileDecoder::fail or an HDRError that also takes the file's
// name.
constexpr std::string_view incompleteFile = "El FITS %@ está incompleto.";
constexpr std::string_view incompleteTile = "Una tesela de %@ está incompleta.";
constexpr std::string_view tableMismatch = "La tabla de teselas de %@ no coincide con la imagen.";
// It has no %@ to fill, so it is thrown through HDRError::verbatim.
constexpr std::string_view invalidTable = "Tabla de teselas FITS inválida.";
constexpr std::string_view missingScale = "Falta la escala de cuantización en %@.";

constexpr int64_t tilesPerCancellationCheck = 64;
// Must equal the size of the array randomTable() returns: dequantise wraps its table indexes at
// this length without any other bounds check.
constexpr int64_t ditherLength = 10'000;
// The FITS standard numbers fields and axes up to 999.
constexpr int64_t mostFields = 999;
// Blank value of quantised tiles when the file names none.
constexpr int64_t defaultQuantisedBlank = -2147483647;
// Under SUBTRACTIVE_DITHER_2 this tile value stands for an exact 0.0.
constexpr int64_t exactZero = -2147483646;
// DEFLATE yields at most this many bytes per input byte: a 258-byte match
// coded in two bits.
constexpr int64_t deflateMostExpansion = 1032;
// A gzip member's header and trailer alone.
constexpr size_t gzipSmallest = 18;
// Outputs from this size on are allocated only once the tiles' bytes could
// fill them, so that a tiny file cannot declare gigabytes of image.
constexpr int64_t largeOutput = int64_t{1} << 24;
// Caps only the block size used in capacity()'s estimate. Decoding still uses the BLOCKSIZE the
// file gives.
constexpr int64_t largestCountedBlock = int64_t{1} << 16;

// The 19 prefixes of the image keywords that the table header carries for
// the image; other Z keywords are the image's own and stay.
constexpr std::string_view imageKeywordPrefixes[] = {
    "ZIMAGE",  "ZBITPIX",  "ZNAXIS",   "ZTILE",   "ZCMPTYPE", "ZNAME",    "ZVAL",     "ZQUANTIZ", "ZDITHER0", "ZSIMPLE",
    "ZEXTEND", "ZBLOCKED", "ZTENSION", "ZPCOUNT", "ZGCOUNT",  "ZHECKSUM", "ZDATASUM", "ZBLANK",   "ZMASKCMP"};
// Compared as prefixes because the column number follows the name, as in TTYPE1 or TFORM12.
constexpr std::string_view columnKeywordPrefixes[] = {"TTYPE", "TFORM", "TUNIT", "TDIM", "TNULL", "TSCAL", "TZERO"};

// An absent keyword reads as an empty string, so a caller that must tell absent from empty has to
// ask keywordText first, as readParameters does for ZQUANTIZ.
std::string upperValue(const Keywords& keys, std::string_view key) {
    const auto* v = keywordText(keys, key);
    return v ? uppercased(*v) : std::string();
}

// A floating-point value truncated toward zero, when it has a 64-bit integer value.
std::optional<int64_t> truncatedInteger(double value) {
    // The lower bound is itself a valid int64_t and the upper one is one past the largest, hence
    // <= on one side and < on the other. Converting a double outside that range would be undefined
    // behaviour.
    constexpr double limit = 9223372036854775808.0;                // 2^63
    if (!(value >= -limit && value < limit)) return std::nullopt;  // NaN fails both
    return static_cast<int64_t>(value);
}

// ---- The image keywords --------------------------------------------------

struct Shape {
    // The sign tells the kind of sample: positive for integers, negative for IEEE floating point.
    // So -32 means 4-byte floats and 32 means 4-byte integers.
    int64_t bits = 0;
    std::vector<int64_t> axes;  // ZNAXIS1 ... ZNAXISn
    std::string method;         // ZCMPTYPE, upper-cased
    // width() and height() index axes unchecked. They hold only once both axes have been read,
    // which checkedShape does before it calls them.
    int64_t width() const { return axes[0]; }
    int64_t height() const { return axes[1]; }
    int64_t channels() const { return axes.size() == 3 ? axes[2] : 1; }
    bool floating() const { return bits < 0; }
    int64_t sampleBytes() const { return std::abs(bits) / 8; }
};

// Refuses whatever the decoder has no branch for. Later code leans on these limits: storeSamples
// takes any depth it does not list for -64, and readTiling multiplies the sides without overflow
// checks.
Shape checkedShape(const Keywords& keys, const std::string& name) {
    Shape shape;
    const auto bits = keywordInteger(keys, "ZBITPIX");
    const auto naxis = keywordInteger(keys, "ZNAXIS");
    const bool knownBits = bits && (*bits == 8 || *bits == 16 || *bits == 32 || *bits == -32 || *bits == -64);
    if (!knownBits || !naxis || (*naxis != 2 && *naxis != 3))
        throw HDRError("%@ usa una compresión FITS con un tipo de imagen no admitido.", name);
    shape.bits = *bits;

    // A missing axis keyword becomes 0, which the positivity test below then refuses.
    for (int64_t i = 1; i <= *naxis; ++i)
        shape.axes.push_back(keywordInteger(keys, "ZNAXIS" + std::to_string(i)).value_or(0));
    const bool positive = std::ranges::all_of(shape.axes, [](int64_t n) { return n > 0; });
    // Three axes are accepted only with 1 or 3 planes, so channels() returns 1 or 3 for any shape
    // that leaves here.
    if (!positive || shape.width() > ImageSide::largest || shape.height() > ImageSide::largest ||
        (shape.axes.size() == 3 && shape.axes[2] != 1 && shape.axes[2] != 3))
        throw HDRError("%@ tiene unas dimensiones no admitidas.", name);

    // Upper-cased here once, so every later comparison of the method can be an exact one.
    shape.method = upperValue(keys, "ZCMPTYPE");
    static const KeywordSet supported{"RICE_1", "RICE_ONE", "GZIP_1", "GZIP_2", "NOCOMPRESS"};
    if (shape.method.empty())
        throw HDRError(
            "%@ está comprimido con un método desconocido. Se admiten RICE_1, GZIP_1 y GZIP_2; descomprímelo con "
            "funpack.",
            name);
    if (!supported.contains(shape.method))
        throw HDRError("%@ está comprimido con %@. Se admiten RICE_1, GZIP_1 y GZIP_2; descomprímelo con funpack.",
                       name, shape.method);
    return shape;
}

// The table cards that describe the image rather than the table.
std::vector<std::string> imageCards(const std::vector<std::string>& cards, const Keywords& keys) {
    // The name COMPRESSED_IMAGE describes the table that wraps the image, so it is dropped. Any
    // other EXTNAME is taken as the image's own and goes through the tests below.
    const bool namedCompressed = upperValue(keys, "EXTNAME") == "COMPRESSED_IMAGE";
    const auto startsWithAny = [](std::string_view keyword, std::span<const std::string_view> prefixes) {
        return std::ranges::any_of(prefixes, [&](std::string_view p) { return keyword.starts_with(p); });
    };
    return FITS::keepingCards(cards, [&](std::string_view keyword) {
        // Tested first, so that the image's scaling and blank cards stay whatever the sets below
        // contain.
        if (keyword == "BZERO" || keyword == "BSCALE" || keyword == "BLANK") return true;
        if (FITS::structuralKeywords().contains(keyword)) return false;
        if (startsWithAny(keyword, columnKeywordPrefixes)) return false;
        if (keyword == "EXTNAME" && namedCompressed) return false;
        // This drops ZBLANK along with the rest. For integer images, fits() puts its value back as
        // a BLANK card when there is none.
        return !startsWithAny(keyword, imageKeywordPrefixes);
    });
}

// ---- Stored elements -------------------------------------------------------

enum class Element { u8, i16, i32, i64, f32, f64 };

// Callers divide by this to count the whole elements in a run of bytes, so it must not return 0.
int64_t bytesOf(Element e) {
    switch (e) {
        case Element::u8:
            return 1;
        case Element::i16:
            return 2;
        case Element::i32:
        case Element::f32:
            return 4;
        case Element::i64:
        case Element::f64:
            return 8;
    }
    return 1;
}
bool isReal(Element e) { return e == Element::f32 || e == Element::f64; }

// Any width other than 1, 2 or 8 reads as 32-bit. That covers the 4-byte elements of quantised
// tiles and of older gzip tiles.
Element integerElement(int64_t bytes) {
    switch (bytes) {
        case 1:
            return Element::u8;
        case 2:
            return Element::i16;
        case 8:
            return Element::i64;
        default:
            return Element::i32;
    }
}
Element realElement(int64_t bytes) { return bytes == 8 ? Element::f64 : Element::f32; }

// The elements a TFORM letter names; other letters read as integers of `fallbackBytes`.
Element elementOfLetter(char letter, int64_t fallbackBytes) {
    switch (letter) {
        case 'B':
            return Element::u8;
        case 'I':
            return Element::i16;
        case 'J':
            return Element::i32;
        case 'K':
            return Element::i64;
        case 'E':
            return Element::f32;
        case 'D':
            return Element::f64;
        default:
            return integerElement(fallbackBytes);
    }
}
// Bytes of one element of a variable-length array: other letters count as bytes.
int64_t arrayElementBytes(char letter) {
    switch (letter) {
        case 'I':
            return 2;
        case 'J':
        case 'E':
            return 4;
        case 'K':
        case 'D':
            return 8;
        default:
            return 1;
    }
}

// The values of one tile: integers, or floating-point values.
struct TileValues {
    // A worker reuses one object for many tiles, so these buffers may still hold the values of an
    // earlier one. Only `real` and `asStored` tell which buffer is current, and each decoding path
    // has to set them.
    std::vector<int64_t> integers;
    std::vector<double> reals;
    bool real = false;
    // Tiles stored as the image's own big-endian samples are copied as they stand.
    std::vector<uint8_t> samples;
    // When set, only `samples` counts: decodeTile copies it out and returns before it looks at
    // `real`.
    bool asStored = false;
};

// Reads n elements from bytes already checked to hold them.
void readElements(std::span<const uint8_t> bytes, Element element, int64_t n, TileValues& values) {
    const uint8_t* p = bytes.data();
    const auto count = static_cast<size_t>(n);
    // Clears what an earlier tile may have left. Otherwise decodeTile would copy that tile's old
    // samples instead of these values.
    values.asStored = false;
    values.real = isReal(element);
    if (values.real) {
        values.reals.resize(count);
        if (element == Element::f32) {
            // Every float is exactly representable as a double, so widening here loses no
            // precision.
            for (size_t i = 0; i < count; ++i) values.reals[i] = std::bit_cast<float>(loadBE32(p + 4 * i));
        } else {
            for (size_t i = 0; i < count; ++i) values.reals[i] = std::bit_cast<double>(loadBE64(p + 8 * i));
        }
        return;
    }
    values.integers.resize(count);
    auto* out = values.integers.data();
    switch (element) {
        case Element::u8:
            // 8-bit FITS samples are unsigned, so bytes go in as 0 to 255, without the sign step
            // the wider types need.
            for (size_t i = 0; i < count; ++i) out[i] = p[i];
            break;
        case Element::i16:
            // The cast to the signed type of the same width comes before the widening, so that the
            // sign is kept: the bytes FF FF become -1 and not 65535.
            for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(loadBE16(p + 2 * i));
            break;
        case Element::i32:
            for (size_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(loadBE32(p + 4 * i));
            break;
        // Only i64 gets here, since the floating-point elements returned earlier.
        default:
            for (size_t i = 0; i < count; ++i) out[i] = static_cast<int64_t>(loadBE64(p + 8 * i));
            break;
    }
}

// ---- Writing samples --------------------------------------------------------

struct TileBox {
    // Origin and size in samples, not bytes. box() has already cut the size at the image's edges,
    // so a box may be smaller than the nominal tile.
    int64_t x0 = 0, y0 = 0, z0 = 0;
    int64_t w = 0, h = 0, d = 0;
    int64_t count() const { return w * h * d; }
};

// Calls row(destination offset in samples, first value index) for every
// row of the tile, x fastest.
template <class Row>
void forEachRow(const TileBox& box, int64_t width, int64_t height, Row row) {
    // Counts values within the tile, whose rows are packed without gaps: in a tile 4 wide the rows
    // begin at values 0, 4, 8 and so on.
    int64_t first = 0;
    for (int64_t z = box.z0; z < box.z0 + box.d; ++z)
        for (int64_t y = box.y0; y < box.y0 + box.h; ++y) {
            // Planes follow one another in the output. In an image 100 wide and 50 high, the row z
            // = 1, y = 2 with x0 = 10 starts at sample (1 * 50 + 2) * 100 + 10 = 5210.
            row(((z * height + y) * width + box.x0), first);
            first += box.w;
        }
}

// The depth is a template argument so that the choice of format is made at compile time and not
// once per sample. Integers keep their low bits: -1 is stored as FF FF in 16 bits. Casts from
// double to integer are compiled too, but decodeTile turns such values into integers before they
// get here.
template <int Bits, class T>
void storeSamples(uint8_t* out, const T* values, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        uint8_t* p = out + i * (std::abs(Bits) / 8);
        if constexpr (Bits == 8) {
            *p = static_cast<uint8_t>(values[i]);
        } else if constexpr (Bits == 16) {
            storeBE16(p, static_cast<uint16_t>(values[i]));
        } else if constexpr (Bits == 32) {
            storeBE32(p, static_cast<uint32_t>(values[i]));
        } else if constexpr (Bits == -32) {
            storeBE32(p, std::bit_cast<uint32_t>(static_cast<float>(values[i])));
        } else {
            const uint64_t v = std::bit_cast<uint64_t>(static_cast<double>(values[i]));
            // High word first: the two big-endian halves together make one big-endian 64-bit
            // value.
            storeBE32(p, static_cast<uint32_t>(v >> 32));
            storeBE32(p + 4, static_cast<uint32_t>(v));
        }
    }
}

// Turns the run-time depth into the template argument, once per row. The default case stands for
// -64, the only other depth checkedShape lets through.
template <class T>
void storeSamples(int64_t bits, uint8_t* out, const T* values, int64_t n) {
    switch (bits) {
        case 8:
            return storeSamples<8>(out, values, n);
        case 16:
            return storeSamples<16>(out, values, n);
        case 32:
            return storeSamples<32>(out, values, n);
        case -32:
            return storeSamples<-32>(out, values, n);
        default:
            return storeSamples<-64>(out, values, n);
    }
}

// ---- The tile decoder --------------------------------------------------------

// Decodes the table of a tile-compressed image: the table's layout and
// parameters are read and checked once, then every tile is found in the
// heap, decompressed, dequantised when the image is quantised, and written
// at its place in the image.
class TileDecoder {
public:
    // Keeps references to both arguments and a view of the image's bytes, so the image and the
    // shape must outlive the decoder.
    TileDecoder(const TileCompressedImage& image, const Shape& shape);

    int64_t outputBytes() const { return outputBytes_; }
    // `out` must hold outputBytes() bytes. The method is const and the decoder's state is settled
    // in the constructor, so workers can share one decoder without a lock.
    void decode(std::span<uint8_t> out) const;

private:
    // `method` is the tile's data under the image's ZCMPTYPE. `uncompressed` and `gzipped` are the
    // two fallback columns, and `empty` is a tile with no data in any of them.
    enum class Source { method, uncompressed, gzipped, empty };
    struct TileData {
        Source source = Source::empty;
        char letter = 0;
        // A view into the file's bytes, not a copy.
        std::span<const uint8_t> bytes;
    };
    // A stored integer v stands for zero + scale * v, and the value `blank` stands for NaN.
    struct Quantisation {
        double scale = 1;
        double zero = 0;
        int64_t blank = defaultQuantisedBlank;
    };

    void readTiling();
    void readTable();
    void readParameters();
    void checkCapacity() const;

    TileBox box(int64_t t) const;
    ByteReader row(int64_t t) const;
    std::optional<std::pair<int64_t, int64_t>> descriptor(int64_t t, const TileCompressedImage::Column& column) const;
    std::span<const uint8_t> heapBytes(int64_t offset, int64_t count, char letter) const;
    TileData locate(int64_t t) const;
    int64_t capacity(int64_t t) const;

    void decodeTile(int64_t t, std::span<uint8_t> out, TileValues& values) const;
    void decompress(const TileData& data, int64_t n, TileValues& values) const;
    void readStored(const TileData& data, int64_t n, TileValues& values) const;
    int64_t gzipElementBytes(std::span<const uint8_t> bytes, int64_t n) const;
    Quantisation quantisation(int64_t t) const;
    void dequantise(int64_t t, TileValues& values) const;
    void fillEmpty(const TileBox& box, std::span<uint8_t> out) const;
    void store(const TileBox& box, const TileValues& values, std::span<uint8_t> out) const;
    void storeAsStored(const TileBox& box, const std::vector<uint8_t>& samples, std::span<uint8_t> out) const;

    HDRError fail(std::string_view message) const { return HDRError(message, name_); }

    const TileCompressedImage& image_;
    const Shape& shape_;
    std::string name_;
    std::span<const uint8_t> file_;
    int64_t width_ = 0, height_ = 0, depth_ = 0;
    int64_t tileX_ = 1, tileY_ = 1, tileZ_ = 1;
    int64_t tilesX_ = 1, tilesY_ = 1, tiles_ = 1;
    int64_t sampleBytes_ = 0;
    int64_t elementBytes_ = 0;  // of the integers a tile stores: 4 when quantised
    int64_t outputBytes_ = 0;

    int64_t rowBytes_ = 0;
    int64_t heapStart_ = 0;
    // The column pointers below lead into this container, so it must stay unchanged once readTable
    // has filled it.
    TileCompressedImage::Columns columns_;
    const TileCompressedImage::Column* compressed_ = nullptr;
    std::vector<const TileCompressedImage::Column*> fallbacks_;  // UNCOMPRESSED_DATA, GZIP_COMPRESSED_DATA
    // The same pointer also stands in fallbacks_; locate compares the two to tell a gzip tile from
    // a plain one.
    const TileCompressedImage::Column* gzipFallback_ = nullptr;
    const TileCompressedImage::Column* scaleColumn_ = nullptr;
    const TileCompressedImage::Column* zeroColumn_ = nullptr;
    const TileCompressedImage::Column* blankColumn_ = nullptr;
    // True even when ZSCALE is an array column, for which scaleColumn_ stays null. The column's
    // presence alone marks the image as quantised.
    bool hasScaleColumn_ = false;

    bool quantised_ = false;
    bool dithered_ = false;
    bool zeroPreserved_ = false;  // SUBTRACTIVE_DITHER_2
    int64_t ditherStart_ = 0;     // ZDITHER0 - 1, modulo the sequence
    int64_t blockSize_ = 32;
    int64_t bytePix_ = 4;
    // Values for the whole image, used when the table has no per-tile column for them. Read only
    // for quantised images.
    std::optional<double> scaleKeyword_, zeroKeyword_;
    int64_t blankKeyword_ = defaultQuantisedBlank;
    // What fillEmpty writes for a tile without data in an integer image.
    int64_t emptyInteger_ = 0;
};

// The order matters: readTable compares the row count with the tiles_ that readTiling works out,
// readParameters needs hasScaleColumn_ from readTable, and checkCapacity needs all of them.
TileDecoder::TileDecoder(const TileCompressedImage& image, const Shape& shape)
    : image_(image), shape_(shape), name_(displayName(image.url)), file_(image.data.span()) {
    readTiling();
    readTable();
    readParameters();
    checkCapacity();
}

void TileDecoder::readTiling() {
    width_ = shape_.width();
    height_ = shape_.height();
    depth_ = shape_.channels();
    sampleBytes_ = shape_.sampleBytes();
    // Sides of at most 16384 and at most 3 planes of 8 bytes: no product overflows.
    outputBytes_ = width_ * height_ * depth_ * sampleBytes_;
    // Clamping to 1 ... side keeps a zero or negative ZTILE from causing a division by zero below,
    // and cuts a tile larger than the image down to it.
    const auto tileSide = [&](std::string_view key, int64_t fallback, int64_t side) {
        return std::clamp<int64_t>(keywordInteger(image_.keys, key).value_or(fallback), 1, side);
    };
    // Without ZTILE keywords each tile is one full row of one plane.
    tileX_ = tileSide("ZTILE1", width_, width_);
    tileY_ = tileSide("ZTILE2", 1, height_);
    tileZ_ = tileSide("ZTILE3", 1, depth_);
    // Rounded up, so that a partial tile at the edge counts: a width of 1000 with tiles of 300
    // gives (1000 + 299) / 300 = 4 tiles, the last one 100 wide.
    tilesX_ = (width_ + tileX_ - 1) / tileX_;
    tilesY_ = (height_ + tileY_ - 1) / tileY_;
    tiles_ = tilesX_ * tilesY_ * ((depth_ + tileZ_ - 1) / tileZ_);
}

void TileDecoder::readTable() {
    const auto rowBytes = keywordInteger(image_.keys, "NAXIS1");
    const auto rows = keywordInteger(image_.keys, "NAXIS2");
    // The table has one row per tile, and the tile number is used directly as the row number. Any
    // other count would leave tiles without a row or rows without a tile.
    if (!rowBytes || !rows || *rowBytes < 0 || *rows != tiles_) throw fail(tableMismatch);
    rowBytes_ = *rowBytes;
    columns_ = image_.columns();

    // Both values come from the file, so the product and the sum are checked for overflow before
    // they are compared with its size.
    const auto tableBytes = checkedMultiply(rowBytes_, tiles_);
    const auto tableEnd = tableBytes ? checkedAdd(image_.start, *tableBytes) : std::nullopt;
    // row() takes its subspan without a further check, relying on this one.
    if (image_.start < 0 || !tableEnd || *tableEnd > static_cast<int64_t>(file_.size())) throw fail(incompleteFile);
    // THEAP counts from the start of the table's data. Without it the heap begins right after the
    // last row.
    const auto heapOffset = keywordInteger(image_.keys, "THEAP").value_or(*tableBytes);
    // Only overflow and sign are checked here; heapBytes compares each array with the end of the
    // file.
    const auto heapStart = heapOffset >= 0 ? checkedAdd(image_.start, heapOffset) : std::nullopt;
    if (!heapStart) throw HDRError::verbatim(invalidTable);
    heapStart_ = *heapStart;

    // A missing column gives a null pointer and is no error by itself.
    const auto column = [&](std::string_view name) -> const TileCompressedImage::Column* {
        const auto found = columns_.find(name);
        if (found == columns_.end()) return nullptr;
        // Every field read must lie within its row.
        if (found->second.offset + found->second.width > rowBytes_) throw HDRError::verbatim(invalidTable);
        return &found->second;
    };
    compressed_ = column("COMPRESSED_DATA");
    for (const auto name : {"UNCOMPRESSED_DATA", "GZIP_COMPRESSED_DATA"})
        if (const auto* c = column(name)) fallbacks_.push_back(c);
    gzipFallback_ = column("GZIP_COMPRESSED_DATA");
    hasScaleColumn_ = column("ZSCALE") != nullptr;
    // ZSCALE, ZZERO and ZBLANK serve only as plain fields of the row. In array form they count as
    // missing, and the keywords take their place.
    const auto perTile = [&](std::string_view name) -> const TileCompressedImage::Column* {
        const auto* c = column(name);
        return c && !c->descriptor ? c : nullptr;  // an array holds no value of the row
    };
    scaleColumn_ = perTile("ZSCALE");
    zeroColumn_ = perTile("ZZERO");
    blankColumn_ = perTile("ZBLANK");
}

void TileDecoder::readParameters() {
    const auto& keys = image_.keys;
    // Without ZQUANTIZ the method is NO_DITHER, so a floating-point image with a ZSCALE is still
    // read as quantised.
    const std::string method = keywordText(keys, "ZQUANTIZ") ? upperValue(keys, "ZQUANTIZ") : "NO_DITHER";
    if (method != "NO_DITHER" && method != "SUBTRACTIVE_DITHER_1" && method != "SUBTRACTIVE_DITHER_2" &&
        method != "NONE")
        throw HDRError("El FITS %@ usa la cuantización %@, no admitida.", name_, method);
    // NONE marks floating-point tiles stored losslessly, whatever else the table holds.
    quantised_ = shape_.floating() && method != "NONE" && (hasScaleColumn_ || keywordText(keys, "ZSCALE"));
    // NONE is already ruled out by quantised_, which leaves the two SUBTRACTIVE_DITHER methods.
    dithered_ = quantised_ && method != "NO_DITHER";
    zeroPreserved_ = method == "SUBTRACTIVE_DITHER_2";
    // Quantised tiles store 32-bit integers whatever the depth of the image: a -64 image has
    // 8-byte samples but 4-byte tile elements.
    elementBytes_ = quantised_ ? 4 : sampleBytes_;

    // Without the keyword the start is index 0. By the formula below, 1 gives 0, 10000 gives 9999,
    // and 0 also gives 9999, since the remainder of -1 is brought back into range by adding the
    // length.
    const int64_t dither0 = keywordInteger(keys, "ZDITHER0").value_or(1);
    // A first index outside 1 ... 10000 wraps around the sequence instead of leaving it.
    ditherStart_ = ((dither0 % ditherLength - 1) % ditherLength + ditherLength) % ditherLength;

    // The algorithm's parameters come as pairs, a name in ZNAMEi and its value in ZVALi, in any
    // order. A pair with one half missing is skipped, and of two with the same name the later one
    // counts.
    std::map<std::string, std::string, std::less<>> parameters;
    for (int i = 1; i <= 9; ++i) {
        const auto* name = keywordText(keys, "ZNAME" + std::to_string(i));
        const auto* value = keywordText(keys, "ZVAL" + std::to_string(i));
        if (name && value) parameters[uppercased(*name)] = *value;
    }
    // A missing value and one that is not an integer both give the fallback.
    const auto parameter = [&](std::string_view key, int64_t fallback) {
        const auto found = parameters.find(key);
        return found == parameters.end() ? fallback : parseInteger(found->second).value_or(fallback);
    };
    blockSize_ = parameter("BLOCKSIZE", 32);
    bytePix_ = parameter("BYTEPIX", 4);

    if (quantised_) {
        scaleKeyword_ = keywordNumber(keys, "ZSCALE");
        zeroKeyword_ = keywordNumber(keys, "ZZERO");
        if (const auto blank = keywordNumber(keys, "ZBLANK")) {
            const auto integer = truncatedInteger(*blank);
            if (!integer) throw fail(missingScale);
            blankKeyword_ = *integer;
        }
        // Builds the table now, before the workers start, so that none of them has to wait while
        // another builds it.
        if (dithered_) static_cast<void>(TileCompressedImage::randomTable());
    } else if (!shape_.floating()) {
        // ZBLANK comes before BLANK. With neither, or with one that is not an integer, empty tiles
        // are filled with 0.
        const auto* blank = keywordText(keys, "ZBLANK") ? keywordText(keys, "ZBLANK") : keywordText(keys, "BLANK");
        emptyInteger_ = blank ? parseInteger(*blank).value_or(0) : 0;
    }
}

TileBox TileDecoder::box(int64_t t) const {
    TileBox b;
    // Tiles are numbered with x fastest, then y, then z. With 4 tiles across and 3 down, tile 17
    // is column 17 % 4 = 1, row 17 / 4 % 3 = 1, plane group 17 / 12 = 1.
    b.x0 = t % tilesX_ * tileX_;
    b.y0 = t / tilesX_ % tilesY_ * tileY_;
    b.z0 = t / (tilesX_ * tilesY_) * tileZ_;
    // Tiles at the right, bottom and last plane are cut to what remains of the image. The number
    // of values to decode follows from this size.
    b.w = std::min(tileX_, width_ - b.x0);
    b.h = std::min(tileY_, height_ - b.y0);
    b.d = std::min(tileZ_, depth_ - b.z0);
    return b;
}

ByteReader TileDecoder::row(int64_t t) const {
    // The table was checked to lie within the file.
    return {file_.subspan(static_cast<size_t>(image_.start + t * rowBytes_), static_cast<size_t>(rowBytes_)),
            LocalizedText(incompleteFile, name_)};
}

// The element count and heap offset of an array field, or nothing for an
// empty one; a negative count is a damaged row.
std::optional<std::pair<int64_t, int64_t>> TileDecoder::descriptor(int64_t t,
                                                                   const TileCompressedImage::Column& column) const {
    // The caller must have checked that the column is an array. A 'P' field is two 32-bit numbers
    // and a 'Q' field two 64-bit ones, count first: 00 00 00 05 00 00 01 00 is 5 elements at heap
    // offset 256.
    auto in = row(t);
    in.seek(column.offset);
    const bool wide = column.descriptor == 'Q';
    const int64_t count = wide ? static_cast<int64_t>(in.u64be()) : int64_t{static_cast<int32_t>(in.u32be())};
    const int64_t offset = wide ? static_cast<int64_t>(in.u64be()) : int64_t{static_cast<int32_t>(in.u32be())};
    if (count < 0) throw fail(incompleteFile);
    // The offset of an empty array is ignored, so a meaningless one there does no harm.
    if (count == 0) return std::nullopt;
    return std::pair{count, offset};
}

// `count` is in elements, not bytes: 5 elements of letter J take 20 bytes. Each step is checked
// for overflow, and a negative offset, an overflow or an end beyond the file is reported as an
// incomplete file.
std::span<const uint8_t> TileDecoder::heapBytes(int64_t offset, int64_t count, char letter) const {
    const auto length = checkedMultiply(count, arrayElementBytes(letter));
    const auto first = offset >= 0 ? checkedAdd(heapStart_, offset) : std::nullopt;
    const auto end = first && length ? checkedAdd(*first, *length) : std::nullopt;
    if (!end || *end > static_cast<int64_t>(file_.size())) throw fail(incompleteFile);
    return file_.subspan(static_cast<size_t>(*first), static_cast<size_t>(*length));
}

// The main column comes first, so a fallback column is looked at only when the main one has no
// data for this tile.
TileDecoder::TileData TileDecoder::locate(int64_t t) const {
    if (compressed_ && compressed_->descriptor) {
        if (const auto array = descriptor(t, *compressed_))
            return {Source::method, compressed_->type, heapBytes(array->second, array->first, compressed_->type)};
    }
    // A tile the method could not compress stands in a fallback column; of
    // two, the one that holds data.
    for (const auto* column : fallbacks_) {
        if (!column->descriptor) continue;
        if (const auto array = descriptor(t, *column)) {
            const auto source = column == gzipFallback_ ? Source::gzipped : Source::uncompressed;
            return {source, column->type, heapBytes(array->second, array->first, column->type)};
        }
    }
    // The default TileData has Source::empty, which decodeTile fills with blanks instead of
    // failing.
    return {};
}

// The most values the tile's bytes could yield, from the bytes alone.
int64_t TileDecoder::capacity(int64_t t) const {
    TileData data;
    try {
        data = locate(t);
    } catch (const HDRError&) {
        // Adds nothing to the sum here.
        return 0;  // the decoding reports it in its turn
    }
    const auto bytes = static_cast<int64_t>(data.bytes.size());
    // A product too large for 64 bits counts as the largest value, so it cannot wrap to a small or
    // negative bound.
    const auto saturated = [](std::optional<int64_t> v) { return v.value_or(std::numeric_limits<int64_t>::max()); };
    switch (data.source) {
        case Source::empty:
            return 0;
        case Source::uncompressed:
            return bytes / bytesOf(elementOfLetter(data.letter, sampleBytes_));
        case Source::gzipped:
            // A fallback gzip tile inflates to the image's own samples, hence sampleBytes_. The
            // GZIP methods below divide by elementBytes_, which is 4 for quantised tiles. For
            // example, 1000 bytes of a 16-bit image allow at most 1,032,000 / 2 = 516,000 samples.
            return saturated(checkedMultiply(bytes, deflateMostExpansion)) / sampleBytes_;
        case Source::method:
            break;
    }
    // No element is smaller than one byte, so the byte count bounds the values whatever the
    // column's letter.
    if (shape_.method == "NOCOMPRESS") return bytes;
    if (shape_.method.starts_with("GZIP"))
        return saturated(checkedMultiply(bytes, deflateMostExpansion)) / elementBytes_;
    // Rice: every block of the file's BLOCKSIZE values takes at least its
    // split field. Writers use blocks of a few dozen to a few thousand
    // values; counting larger ones as largestCountedBlock keeps a few bytes
    // from claiming gigabytes.
    return RiceDecoder::mostValues(bytes, bytePix_, std::min(blockSize_, largestCountedBlock));
}

void TileDecoder::checkCapacity() const {
    if (outputBytes_ < largeOutput) return;
    // Without any data column every tile would be blank. A small image like that is still
    // produced; a large one is refused.
    if (!compressed_ && fallbacks_.empty()) throw fail(incompleteFile);
    const int64_t needed = width_ * height_ * depth_;
    int64_t available = 0;
    // Stops as soon as the tiles seen could fill the image, so a sound file is usually settled
    // before its last rows.
    for (int64_t t = 0; t < tiles_ && available < needed; ++t) {
        const auto more = checkedAdd(available, capacity(t));
        available = more.value_or(std::numeric_limits<int64_t>::max());
    }
    if (available < needed) throw fail(incompleteFile);
}

// The width of the elements in a gzip tile. Older writers stored 8- and
// 16-bit images as 32-bit integers; the member's trailer, which records the
// inflated size, tells them apart.
int64_t TileDecoder::gzipElementBytes(std::span<const uint8_t> bytes, int64_t n) const {
    constexpr int64_t widest = 4;
    // Floating-point images, elements already 4 bytes wide and data too short to be a gzip member
    // keep the expected width.
    if (shape_.floating() || elementBytes_ >= widest || bytes.size() < gzipSmallest) return elementBytes_;
    if (bytes[0] != 0x1F || bytes[1] != 0x8B) return elementBytes_;
    // The last four bytes of a gzip member give the inflated size modulo 2^32, little-endian, so
    // the expected size is cut to 32 bits too. For 100 values of a 16-bit image, 400 means 4-byte
    // elements and 200 leaves the expected 2.
    const uint32_t inflatedSize = loadLE32(bytes.data() + bytes.size() - 4);
    return inflatedSize == static_cast<uint32_t>(n * widest) ? widest : elementBytes_;
}

// Leaves either the image's own bytes in `samples`, with asStored set, or numbers that decodeTile
// still has to convert. Quantised tiles must come out as numbers, because dequantise works on the
// integers.
void TileDecoder::decompress(const TileData& data, int64_t n, TileValues& values) const {
    const auto& method = shape_.method;
    // True only for floating-point images stored without loss. The elements of a quantised tile
    // are integers although the image is floating point.
    const bool realTiles = shape_.floating() && !quantised_;
    if (method == "RICE_1" || method == "RICE_ONE") {
        values.integers = RiceDecoder::decode(data.bytes, n, bytePix_, blockSize_);
        values.real = false;
        values.asStored = false;
    } else if (method == "NOCOMPRESS") {
        // Bytes that hold exactly the tile's elements are those elements.
        const bool wholeElements = data.letter == 'B' && static_cast<int64_t>(data.bytes.size()) == n * elementBytes_;
        const Element element = wholeElements ? (realTiles ? realElement(elementBytes_) : integerElement(elementBytes_))
                                              : elementOfLetter(data.letter, sampleBytes_);
        // Only too few elements is an error; bytes beyond the n-th element are ignored.
        if (static_cast<int64_t>(data.bytes.size()) / bytesOf(element) < n) throw fail(incompleteTile);
        if (wholeElements && !quantised_) {
            values.samples.assign(data.bytes.begin(), data.bytes.end());
            values.asStored = true;
            return;
        }
        readElements(data.bytes, element, n, values);
    } else {
        const int64_t element = gzipElementBytes(data.bytes, n);
        std::vector<uint8_t> bytes = Inflate::gzip(data.bytes, n * element);
        // GZIP_2 groups the bytes by their rank within the element before compressing. The
        // grouping must be undone before the bytes can be read as elements or copied as samples.
        if (method == "GZIP_2") bytes = TileUnshuffle::unshuffle(bytes, element);
        // The inflated elements are already big-endian, as the output needs. Elements wider than
        // the samples, as older writers stored them, have to go through numbers to be narrowed.
        if (!quantised_ && element == sampleBytes_) {
            values.samples = std::move(bytes);
            values.asStored = true;
            return;
        }
        readElements(bytes, realTiles ? realElement(element) : integerElement(element), n, values);
    }
}

// A fallback tile: elements as stored, or inflated ones of the image's own
// type; never quantised.
void TileDecoder::readStored(const TileData& data, int64_t n, TileValues& values) const {
    // The image's own type applies to gzip data alone. Plain data is read by its column's letter,
    // which may differ from the image's depth; decodeTile then converts.
    const Element own = shape_.floating() ? realElement(sampleBytes_) : integerElement(sampleBytes_);
    if (data.source == Source::gzipped) {
        // No unshuffling here, even when the image's method is GZIP_2.
        const auto bytes = Inflate::gzip(data.bytes, n * sampleBytes_);
        readElements(bytes, own, n, values);
        return;
    }
    const Element element = elementOfLetter(data.letter, sampleBytes_);
    if (static_cast<int64_t>(data.bytes.size()) / bytesOf(element) < n) throw fail(incompleteTile);
    readElements(data.bytes, element, n, values);
}

// A column's value for this row takes precedence over the keyword of the same name. Scale and zero
// must both come from somewhere, or the tile fails.
TileDecoder::Quantisation TileDecoder::quantisation(int64_t t) const {
    auto in = row(t);
    const auto columnValue = [&](const TileCompressedImage::Column& column) -> double {
        in.seek(column.offset);
        switch (column.type) {
            case 'D':
                return std::bit_cast<double>(in.u64be());
            case 'E':
                return std::bit_cast<float>(in.u32be());
            case 'I':
                return static_cast<int16_t>(in.u16be());
            case 'K':
                return static_cast<double>(static_cast<int64_t>(in.u64be()));
            default:
                return static_cast<int32_t>(in.u32be());
        }
    };
    const auto scale = scaleColumn_ ? std::optional(columnValue(*scaleColumn_)) : scaleKeyword_;
    const auto zero = zeroColumn_ ? std::optional(columnValue(*zeroColumn_)) : zeroKeyword_;
    if (!scale || !zero) throw fail(missingScale);
    Quantisation q{*scale, *zero, blankKeyword_};
    if (blankColumn_) {
        // A 64-bit blank is read directly as an integer. By way of a double, values beyond 2^53
        // could be rounded and no longer match the stored ones.
        if (blankColumn_->type == 'K') {
            in.seek(blankColumn_->offset);
            q.blank = static_cast<int64_t>(in.u64be());
        } else {
            const auto blank = truncatedInteger(columnValue(*blankColumn_));
            if (!blank) throw fail(missingScale);
            q.blank = *blank;
        }
    }
    return q;
}

// Turns the integers of one tile into values. With zero 100, scale 0.5 and v = 20 the plain result
// is 110; with a random number of 0.3 it is 100 + 0.5 * (20 - 0.3 + 0.5) = 110.1.
void TileDecoder::dequantise(int64_t t, TileValues& values) const {
    const Quantisation q = quantisation(t);
    const auto n = values.integers.size();
    values.reals.resize(n);
    values.real = true;
    const int64_t* in = values.integers.data();
    double* out = values.reals.data();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!dithered_) {
        for (size_t i = 0; i < n; ++i) out[i] = in[i] == q.blank ? nan : q.zero + q.scale * static_cast<double>(in[i]);
        return;
    }
    const auto& random = TileCompressedImage::randomTable();
    // The starting point depends on the tile's number alone, not on the order of decoding, so the
    // result is the same for any number of workers.
    int64_t sequence = (ditherStart_ + t % ditherLength) % ditherLength;
    // The start entry gives the index of the first random number, by truncating entry * 500. Entry
    // 0 is about 0.0000078 and gives index 0; entry 1 is about 0.1315 and gives 65.
    const auto firstOf = [&](int64_t s) {
        return static_cast<int64_t>(random[static_cast<size_t>(s)] * 500.0f);  // the product in single precision
    };
    int64_t r = firstOf(sequence);
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = in[i];
        // Tested before the exact zero, so a file whose blank is that same value gets NaN.
        if (v == q.blank) {
            out[i] = nan;
        } else if (zeroPreserved_ && v == exactZero) {
            out[i] = 0.0;
        } else {
            const double dither = random[static_cast<size_t>(r)];
            out[i] = q.zero + q.scale * ((static_cast<double>(v) - dither) + 0.5);
        }
        // Blank and exact-zero values use up a random number too, which keeps the later samples in
        // step with the sequence. At the table's end, reading goes on from the place the next
        // start entry gives, not from index 0.
        if (++r == ditherLength) {
            sequence = (sequence + 1) % ditherLength;
            r = firstOf(sequence);
        }
    }
}

// Builds one blank row and writes it to each row of the box: NaN for floating-point images,
// emptyInteger_ for integer ones.
void TileDecoder::fillEmpty(const TileBox& b, std::span<uint8_t> out) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<int64_t> integers;
    std::vector<double> reals;
    if (shape_.floating()) {
        reals.assign(static_cast<size_t>(b.w), nan);
    } else {
        integers.assign(static_cast<size_t>(b.w), emptyInteger_);
    }
    forEachRow(b, width_, height_, [&](int64_t at, int64_t) {
        uint8_t* p = out.data() + at * sampleBytes_;
        if (shape_.floating()) {
            storeSamples(shape_.bits, p, reals.data(), b.w);
        } else {
            storeSamples(shape_.bits, p, integers.data(), b.w);
        }
    });
}

// The values must be of the image's kind by now, integers or reals. decodeTile sees to that before
// the call.
void TileDecoder::store(const TileBox& b, const TileValues& values, std::span<uint8_t> out) const {
    forEachRow(b, width_, height_, [&](int64_t at, int64_t first) {
        uint8_t* p = out.data() + at * sampleBytes_;
        const auto i = static_cast<size_t>(first);
        if (values.real) {
            storeSamples(shape_.bits, p, values.reals.data() + i, b.w);
        } else {
            storeSamples(shape_.bits, p, values.integers.data() + i, b.w);
        }
    });
}

// Copies without conversion, so `samples` must hold b.count() * sampleBytes_ bytes, packed row
// after row.
void TileDecoder::storeAsStored(const TileBox& b, const std::vector<uint8_t>& samples, std::span<uint8_t> out) const {
    const auto rowBytes = static_cast<size_t>(b.w * sampleBytes_);
    forEachRow(b, width_, height_, [&](int64_t at, int64_t first) {
        std::memcpy(out.data() + at * sampleBytes_, samples.data() + first * sampleBytes_, rowBytes);
    });
}

void TileDecoder::decodeTile(int64_t t, std::span<uint8_t> out, TileValues& values) const {
    const TileBox b = box(t);
    const int64_t n = b.count();
    const TileData data = locate(t);
    if (data.source == Source::empty) return fillEmpty(b, out);

    if (data.source == Source::method) {
        decompress(data, n, values);
        if (values.asStored) return storeAsStored(b, values.samples, out);
        // A quantised image stored with NOCOMPRESS may have floating-point elements. Those are
        // taken as final values and not scaled.
        if (quantised_ && !values.real) dequantise(t, values);
    } else {
        // Values from a fallback column skip dequantise, even in a quantised image.
        readStored(data, n, values);
    }

    // An integer tile of a floating-point image, such as a Rice tile without quantisation, keeps
    // its numbers unscaled.
    if (shape_.floating() && !values.real) {
        values.reals.assign(values.integers.begin(), values.integers.begin() + n);
        values.real = true;
    } else if (!shape_.floating() && values.real) {
        values.integers.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            // Fractions are cut toward zero, so 2.9 becomes 2 and -2.9 becomes -2. A NaN or a
            // value beyond 64 bits has no integer to stand for it and fails the tile.
            const auto integer = truncatedInteger(values.reals[static_cast<size_t>(i)]);
            if (!integer) throw fail(incompleteTile);
            values.integers[static_cast<size_t>(i)] = *integer;
        }
        values.real = false;
    }
    store(b, values, out);
}

void TileDecoder::decode(std::span<uint8_t> out) const {
    // Tiles are decoded in any order on any number of workers; each writes its
    // own samples, and the failure reported is that of the earliest failing
    // tile, as if they had been decoded one after another.
    parallelFor(tiles_,
                [&](Range range) {
                    // One per range, so its buffers are reused from tile to tile without being
                    // shared between workers.
                    TileValues values;
                    for (const auto t : range) {
                        // Goes by the tile's number, so checks are spread evenly over the image
                        // however the ranges are cut.
                        if (t % tilesPerCancellationCheck == 0) checkCancellation();
                        decodeTile(t, out, values);
                    }
                },
                {.maxWorkers = image_.workers});
}

}  // namespace

// ---- TileCompressedImage -----------------------------------------------------

std::string TileCompressedImage::card(std::string_view keyword, std::string_view value) {
    std::string text(keyword.substr(0, 8));
    text.resize(8, ' ');
    text += "= ";
    // Values shorter than 20 characters are right-aligned to end at column 30, as FITS fixed
    // format has it: 8 for the keyword, 2 for "= " and 20 for the value.
    if (value.size() < 20) text.append(20 - value.size(), ' ');
    text += value;
    // Pads the card to 80 characters, and also cuts off anything longer.
    text.resize(80, ' ');
    return text;
}

// Built once, on first use; C++ makes that initialisation safe between threads. The sequence has
// to be exactly the one the writers used, or dithered values come out slightly wrong.
const std::array<float, 10000>& TileCompressedImage::randomTable() {
    static const auto table = [] {
        constexpr double multiplier = 16807;
        constexpr double modulus = 2147483647;
        std::array<float, 10000> values{};
        double seed = 1;
        for (auto& value : values) {
            // The seed advances before it is stored, so the first entry is 16807 / 2147483647 and
            // not 1 / 2147483647.
            seed = std::fmod(multiplier * seed, modulus);  // exact: the product stays below 2^53
            // Kept in single precision because the start index in dequantise is computed from the
            // float value.
            value = static_cast<float>(seed / modulus);
        }
        return values;
    }();
    return table;
}

// Works out each column's place by adding up the widths of those before it. Every field must
// therefore be parsed, even one that is never used or has no name.
TileCompressedImage::Columns TileCompressedImage::columns() const {
    const auto fields = keywordInteger(keys, "TFIELDS");
    if (!fields || *fields > mostFields || *fields < 0) throw HDRError::verbatim(invalidTable);
    Columns columns;
    int64_t offset = 0;
    // At least one column is read even when TFIELDS is 0, so a table without a TFORM1 is refused.
    for (int64_t i = 1; i <= std::max<int64_t>(*fields, 1); ++i) {
        const auto index = std::to_string(i);
        const std::string form(trimmed(upperValue(keys, "TFORM" + index)));
        // The form is an optional repeat count, a letter, and for arrays the element's letter:
        // "1PB(200)" gives repeat 1, letter P, element type B and a width of 8 bytes. What follows
        // is ignored.
        const size_t digits =
            std::ranges::find_if_not(form, [](char c) { return c >= '0' && c <= '9'; }) - form.begin();
        // A form without digits, such as "D", means one element.
        int64_t repeat = 1;
        if (digits > 0) {
            const auto parsed = parseInteger(std::string_view(form).substr(0, digits));
            if (!parsed) throw HDRError::verbatim(invalidTable);
            repeat = *parsed;
        }
        // Catches an empty form as well as one of digits alone, so that form[digits] below is a
        // real character.
        if (digits == form.size()) throw HDRError::verbatim("Columna FITS sin formato.");

        Column column;
        column.offset = offset;
        const char letter = form[digits];
        std::optional<int64_t> width;
        switch (letter) {
            case 'P':
            case 'Q':
                if (digits + 1 == form.size()) throw HDRError::verbatim("Columna FITS sin tipo.");
                // For an array, `type` is the letter of the elements in the heap, and the width
                // covers only the descriptor held in the row.
                column.type = form[digits + 1];
                column.descriptor = letter;
                width = checkedMultiply(repeat, letter == 'P' ? 8 : 16);
                break;
            case 'L':
            case 'B':
            case 'A':
                width = repeat;
                break;
            case 'X':
                // Bits rounded up to whole bytes: 12 bits take 12 / 8 + 1 = 2. Written this way
                // because repeat + 7 could overflow.
                width = repeat / 8 + (repeat % 8 != 0);
                break;
            case 'I':
                width = checkedMultiply(repeat, 2);
                break;
            case 'J':
            case 'E':
                width = checkedMultiply(repeat, 4);
                break;
            case 'K':
            case 'D':
            case 'C':
                width = checkedMultiply(repeat, 8);
                break;
            case 'M':
                width = checkedMultiply(repeat, 16);
                break;
            default:
                throw HDRError("Columna FITS de tipo %@ no admitida.", letter);
        }
        if (!column.descriptor) column.type = letter;
        const auto next = width ? checkedAdd(offset, *width) : std::nullopt;
        if (!next) throw HDRError::verbatim(invalidTable);
        column.width = *width;
        // A column without a name cannot be looked up and is left out, but its width still counts.
        // Of two with the same name, the later one is kept.
        if (const auto* name = keywordText(keys, "TTYPE" + index)) columns[uppercased(*name)] = column;
        offset = *next;
    }
    return columns;
}

Bytes TileCompressedImage::fits(bool headerOnly) const {
    const std::string name = displayName(url);
    const Shape shape = checkedShape(keys, name);

    auto filtered = imageCards(cards, keys);
    // Readers of the plain file look for BLANK, so ZBLANK's value moves there when no BLANK
    // exists. In a floating-point image blanks become NaN and need no card.
    if (shape.bits > 0 && !keywordText(keys, "BLANK"))
        if (const auto* blank = keywordText(keys, "ZBLANK")) filtered.push_back(card("BLANK", *blank));
    const auto merged = ExtensionImage::merge(primaryCards, filtered);
    const std::vector<std::pair<std::string, std::string>> extra{{"QZORIGIN", "'FPACK'"}};

    // Returns before the decoder is built, so the header can be had without the table or the tiles
    // being checked.
    if (headerOnly)
        return FITS::plainFITS(shape.bits, shape.width(), shape.height(), shape.channels(), merged, extra,
                               std::nullopt);
    // The constructor checks the table and its capacity, so a damaged file is refused before
    // plainFITS is asked for room for the image.
    const TileDecoder decoder(*this, shape);
    return FITS::plainFITS(shape.bits, shape.width(), shape.height(), shape.channels(), merged, extra,
                           decoder.outputBytes(), [&](std::span<uint8_t> out) { decoder.decode(out); });
}

}  // namespace tarvo
