// Camera files end to end: through FITS::read like any light, against the
// mosaic their encoder made and against an independent reader run as a
// black box.

#include "image/camera_raw.h"
#include "image/fits.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/raw_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace tarvo {
namespace {

using test::RawFile;

std::filesystem::path write(const test::TemporaryFolder& folder, const std::string& name, const RawFile& file) {
    const auto path = folder / name;
    test::writeFile(path, file.bytes);
    return path;
}

// ---- Real files ---------------------------------------------------------------

struct Expected {
    std::string file;
    // The sizes stay 0 for a refused file, whose row does not carry them.
    int64_t width = 0;
    int64_t height = 0;
    std::string sha256;  // "refused" for a file that must be refused
};

// Reads the rows for raw files from the table, and leaves other rows alone. If the table cannot be
// opened the result is an empty list, which the first test catches by asking for at least seven
// entries.
std::vector<Expected> expectedRawSamples(const std::filesystem::path& samples) {
    std::ifstream in(samples / "expected.tsv");
    std::vector<Expected> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("raw/")) continue;
        std::istringstream fields(line);
        Expected e;
        std::string channels, mean;
        std::getline(fields, e.file, '\t');
        std::string second;
        std::getline(fields, second, '\t');
        // The second column decides the kind of row: either the word for a refusal or the width,
        // with the rest of the fields after it.
        if (second == "refused") {
            e.sha256 = "refused";
        } else {
            e.width = std::stoll(second);
            // The channels and the mean are read only to reach the hash behind them. This
            // extraction splits at any white space, so none of these fields may contain a space.
            fields >> e.height >> channels >> mean >> e.sha256;
        }
        out.push_back(e);
    }
    return out;
}

TEST(CameraRaw, EverySampleReadsBitExactlyOrIsRefused) {
    TARVO_REQUIRE_SAMPLES(samples);
    const auto expected = expectedRawSamples(samples);
    ASSERT_GE(expected.size(), 7u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        const auto path = samples / e.file;
        if (e.sha256 == "refused") {
            EXPECT_THROW(FITS::read(path), HDRError);
            // Reading the header alone must refuse these files too, so that they are turned away
            // before their pixels are asked for.
            EXPECT_THROW(FITS::readHeader(path), HDRError);
            continue;
        }
        const FITS image = FITS::read(path);
        EXPECT_EQ(image.width, e.width);
        EXPECT_EQ(image.height, e.height);
        const auto* bytes = reinterpret_cast<const uint8_t*>(image.pixels.data());
        // The hash covers the floats as memory holds them, so one wrong bit in one sample, or
        // samples in another order, changes it.
        EXPECT_EQ(test::sha256({bytes, image.pixels.size() * sizeof(float)}), e.sha256);
    }
}

// Gives a dash for an absent card, so that the table of cases can state that a file must not have
// one.
std::string card(const FITS& image, std::string_view key) {
    const auto* value = image.value(key);
    return value ? *value : "-";
}

// Matches only the start of a card, which lets a test look for a line whose measured number it
// does not know.
bool hasCard(const FITS& image, std::string_view text) {
    return std::ranges::any_of(image.cards, [&](const std::string& c) { return c.starts_with(text); });
}

// Pattern, levels and exposure as tiffinfo and the samples' notes give them.
// The two DNGs record no exposure anywhere: the cinema camera's has no Exif
// directory at all, only a frame rate, and the other's Exif time, shutter
// speed, aperture and ISO are all placeholders of 0.
TEST(CameraRaw, SamplesCarryTheirPatternExposureAndLevels) {
    TARVO_REQUIRE_SAMPLES(samples);
    // Values are compared as text, so a change in how numbers are formatted fails here even when
    // the value is the same. The last member says whether the file must yield a black level.
    const struct {
        std::string file, pattern, saturate, exposure, iso, history;
        bool black;
    } cases[] = {
        {"canon_30d.cr2", "GBRG", "-", "0.0025", "640", "HISTORY CR2 mosaic, active area 3504 x 2336 at 84,19.", true},
        {"bmpcc_lj92_tiles.dng", "GBRG", "51080", "-", "-", "HISTORY DNG mosaic, active area 1920 x 1080 at 16,16.",
         true},
        {"ml_550d_14bit.dng", "RGGB", "15000", "-", "-", "HISTORY DNG mosaic, active area 1734 x 1156 at 152,26.",
         true},
        {"pixel7.dng", "RGGB", "16368", "0.060610074549913406", "744",
         "HISTORY DNG mosaic, active area 494 x 366 at 8,8.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = samples / "raw/decodes" / c.file;
        const FITS image = FITS::read(path);
        const FITS header = FITS::readHeader(path);
        EXPECT_EQ(card(image, "BAYERPAT"), c.pattern);
        EXPECT_EQ(card(image, "XBAYROFF"), "0");
        EXPECT_EQ(card(image, "SATURATE"), c.saturate);
        EXPECT_EQ(card(image, "EXPTIME"), c.exposure);
        EXPECT_EQ(card(image, "ISOSPEED"), c.iso);
        EXPECT_TRUE(hasCard(image, c.history));
        EXPECT_EQ(hasCard(image, "HISTORY Black level about "), c.black);
        // The header alone has every card but the one that needs the pixels.
        EXPECT_FALSE(header.hasPixels());
        EXPECT_EQ(header.width, image.width);
        // The black level is measured from decoded pixels, so the full read has exactly one card
        // more than the header where such a level exists, and the same number elsewhere.
        EXPECT_EQ(header.cards.size() + (c.black ? 1 : 0), image.cards.size());
    }
    EXPECT_EQ(card(FITS::readHeader(samples / "raw/decodes/pixel7.dng"), "DATE-OBS"), "2024-07-04T21:45:43");
}

TEST(CameraRaw, MosaicBecomesPlainSixteenBitFITS) {
    const int64_t width = 48;
    std::vector<uint16_t> mosaic(static_cast<size_t>(width * 40), 1000);
    // Row 3 and columns 16 to 18 are the first three samples inside the crop, so these extremes
    // open the data block. The columns to the left of 16 stay at 1000 and act as the masked
    // pixels.
    mosaic[static_cast<size_t>(3 * width + 16)] = 0;
    mosaic[static_cast<size_t>(3 * width + 17)] = 65535;
    mosaic[static_cast<size_t>(3 * width + 18)] = 32768;
    const RawRect crop{16, 3, 32, 36};
    const Bytes bytes = CameraRaw::fits(mosaic, width, crop, {"BAYERPAT=               'RGGB'"}, "CR2", "a.cr2");
    // One block of 2880 bytes holds the header. The data take 32 * 36 * 2 = 2304 bytes and are
    // padded to a second block, as FITS requires.
    ASSERT_EQ(bytes.size(), 2 * 2880);
    const auto header = bytes.text(0, 2880);
    // FITS cards are 80 characters each with no separator, so card i starts at 80 * i.
    const auto card = [&](int i) { return std::string(header.substr(static_cast<size_t>(80 * i), 80)); };
    EXPECT_EQ(card(3).substr(0, 30), "NAXIS1  =                   32");
    EXPECT_EQ(card(4).substr(0, 30), "NAXIS2  =                   36");
    EXPECT_EQ(card(5).substr(0, 30), "QZORIGIN=                'CR2'");
    EXPECT_EQ(card(6).substr(0, 30), "BZERO   =                32768");
    EXPECT_EQ(card(7).substr(0, 30), "BSCALE  =                    1");
    EXPECT_EQ(card(9).substr(0, 74), "HISTORY Black level about 1000 ADU in the masked pixels; kept in the data.");
    const auto* data = bytes.data() + 2880;
    // FITS stores signed big-endian words, and BZERO shifts the unsigned samples by 32768. So 0
    // becomes -32768 (80 00), 65535 becomes 32767 (7F FF), 32768 becomes 0, and 1000 becomes
    // -31768 (83 E8).
    EXPECT_EQ(std::vector<uint8_t>(data, data + 8),
              (std::vector<uint8_t>{0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x83, 0xE8}));
    // Index 5184 is the first byte after the last sample.
    EXPECT_EQ(bytes[2880 + 2 * 32 * 36], 0);  // padding

    // Without a mosaic the result is the header block alone, the form in which a header can be
    // read without decoding.
    const Bytes header2 = CameraRaw::fits(std::nullopt, width, crop, {}, "CR2", "a.cr2");
    EXPECT_EQ(header2.size(), 2880);
    // The first rectangle is one column narrower than the width accepted above, and the second is
    // far wider than the mosaic. The third has a good size but runs from column 20 to 52, past the
    // row's 48 samples, so the position has to be checked together with the size.
    for (const RawRect bad : {RawRect{0, 0, 31, 40}, RawRect{0, 0, 16385, 40}, RawRect{20, 0, 32, 40}}) {
        EXPECT_THROW(CameraRaw::fits(mosaic, width, bad, {}, "CR2", "a.cr2"), HDRError);
    }
}

// The header is read without the sensor data: a TIFF-structured file cut
// inside them still gives its header, and only the full read finds the cut.
TEST(CameraRaw, HeaderReadsDecodeNothing) {
    const std::vector<std::pair<std::string, test::RawFile>> files = {
        {"a.cr2", test::buildCR2({})},
        {"a.nef",
         [] {
             test::NEFFileOptions o;
             o.coding.width = 64;
             o.coding.height = 40;
             return test::buildNEF(o);
         }()},
        {"a.arw", test::buildARW({})},
        {"a.dng", test::buildDNG({.layout = test::DNGOptions::jpegTiles})},
    };  // a CR3 cut inside its frame has no image track left; its damaged frame is tested with the container
    const test::TemporaryFolder folder;
    // The pair is copied on purpose, because the list is constant and the next step shortens the
    // file's bytes.
    for (auto [name, file] : files) {
        SCOPED_TRACE(name);
        file.bytes.resize(file.bytes.size() - 40);  // the sensor data come last
        const auto path = write(folder, name, file);
        const FITS header = FITS::readHeader(path);
        EXPECT_FALSE(header.hasPixels());
        EXPECT_EQ(header.width, file.width);
        // The pattern must come from the directories, which are still whole, so a light with
        // damaged sensor data can be described although it cannot be read.
        EXPECT_NE(header.value("BAYERPAT"), nullptr);
        EXPECT_THROW(FITS::read(path), HDRError);
    }
}

// Files that declare more than their data can fill are refused before the
// mosaic or the wavelet's buffers exist; a C-RAW in tiles is refused with
// its header, so that such lights never join a group.
TEST(CameraRaw, CraftedFilesAreRefusedBeforeTheyAllocate) {
    // Each name maps to the exact message and to whether the header alone already brings the
    // refusal. For the first two files the header reads without error, and only the full read
    // refuses.
    const std::map<std::string, std::pair<std::string, bool>> expected = {
        {"huge_empty.cr3", {"huge_empty.cr3 está incompleto.", false}},
        {"zero_slices.cr2",
         {"zero_slices.cr2 tiene un formato CR2 no admitido (sRAW o mRAW). Usa RAW completo.", false}},
        {"tiled_craw.cr3",
         {"tiled_craw.cr3 es un C-RAW en varias teselas, todavía no admitido. Usa RAW en la cámara o conviértelo a "
          "DNG.",
          true}},
    };
    const test::TemporaryFolder folder;
    const auto crafted = test::craftedRawFiles();
    ASSERT_EQ(crafted.size(), expected.size());
    for (const auto& file : crafted) {
        SCOPED_TRACE(file.name);
        // The lookup throws for a name that is not in the map. Together with the size check above,
        // this means that a new crafted file needs its entry here.
        const auto& [message, byItsHeader] = expected.at(file.name);
        const auto path = folder / file.name;
        test::writeFile(path, file.bytes);
        EXPECT_EQ(test::failureMessage([&] { FITS::read(path); }), message);
        EXPECT_EQ(test::failureMessage([&] { FITS::readHeader(path); }), byItsHeader ? message : "(no error)");
    }
}

// A refusal from deep inside a container, which does not know the file,
// reaches the user with the file's name.
TEST(CameraRaw, EveryRefusalNamesItsFile) {
    const test::TemporaryFolder folder;
    auto cut = test::buildCR2({});
    // The cut falls before the sensor data are reached, so unlike the shorter cut in the header
    // test, this one makes both kinds of read fail.
    cut.bytes.resize(200);  // inside the directories
    const auto cutPath = write(folder, "IMG_0042.CR2", cut);
    EXPECT_EQ(test::failureMessage([&] { FITS::readHeader(cutPath); }), "IMG_0042.CR2: Archivo RAW incompleto.");
    EXPECT_EQ(test::failureMessage([&] { FITS::read(cutPath); }), "IMG_0042.CR2: Archivo RAW incompleto.");
    // A little-endian TIFF header, marked II and 42, points to a directory at offset 8, and the
    // directory there declares no entries. The structure can be followed, but it describes no
    // image.
    const std::vector<uint8_t> emptyDirectory{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    test::writeFile(folder / "a.dng", emptyDirectory);
    EXPECT_EQ(test::failureMessage([&] { FITS::read(folder / "a.dng"); }),
              "a.dng: Directorio TIFF inválido en el RAW.");
    // A text that names its file already stays as it is.
    test::writeFile(folder / "b.dng", test::buildDNG({.cfa = {0, 1, 2, 3}}).bytes);
    // The last of the four colour codes, 3, lies outside red, green and blue. The message names
    // the file once, not twice as it would if the prefix were added blindly.
    EXPECT_EQ(test::failureMessage([&] { FITS::read(folder / "b.dng"); }), "b.dng no tiene un mosaico Bayer RGB.");
}

TEST(CameraRaw, DecodingStopsWhenTheTaskIsCancelled) {
    std::stop_source stop;
    stop.request_stop();
    // The scope must outlive the whole loop, as each decode looks for the stop request while it
    // runs.
    const CancellationScope scope(stop.get_token());
    test::NEFFileOptions nef;
    nef.coding.width = 64;
    nef.coding.height = 40;
    // The list has one file for each decoder to be interrupted. The two CR3 files differ in their
    // wavelet levels, so the plain path and the wavelet path are both stopped.
    for (const auto& [name, file] : std::vector<std::pair<std::string, test::RawFile>>{
             {"a.cr2", test::buildCR2({})},
             {"a.nef", test::buildNEF(nef)},
             {"a.dng", test::buildDNG({.layout = test::DNGOptions::jpegTiles})},
             {"a.cr3", test::buildCR3File({.coding = {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64}})},
             {"b.cr3", test::buildCR3File(
                           {.coding = {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64, .levels = 2}})}}) {
        EXPECT_THROW((void)CameraRaw::fits(Bytes::owned(file.bytes), name, false), Cancelled) << name;
        // The last argument asks for the header only. That path does no decoding, so the same stop
        // request must not disturb it.
        EXPECT_NO_THROW((void)CameraRaw::fits(Bytes::owned(file.bytes), name, true)) << name;
    }
}

// ---- Synthetic files against the black box -----------------------------------

// Our reading of the whole file equals the mosaic its encoder made (cropped
// as the file says), and the black box, where it reads the file, writes the
// same uncropped mosaic, with `extraBits` more low bits for the formats where
// it keeps bits that our reader drops.
void expectAgreement(const RawFile& file, const std::string& name, int extraBits, bool blackBoxReadsIt) {
    const test::TemporaryFolder folder;
    const auto path = write(folder, name, file);
    const FITS image = FITS::read(path);
    // The whole sensor is assumed until a card in the image says otherwise.
    RawRect crop{0, 0, file.width, file.height};
    for (const auto& card : image.cards) {
        int64_t w, h, x, y;
        // The format word is skipped and not counted, so 4 means that all the numbers were found.
        // The card gives the size before the position, while the rectangle takes the position
        // first.
        if (std::sscanf(card.c_str(), "HISTORY %*s mosaic, active area %ld x %ld at %ld,%ld.", &w, &h, &x, &y) == 4)
            crop = {x, y, w, h};
    }
    // These checks must stop the function, because the loops below index the image by the crop's
    // size.
    ASSERT_EQ(image.width, crop.width);
    ASSERT_EQ(image.height, crop.height);
    // Mismatches are counted and reported once, so a decoder that goes wrong early does not print
    // a line for each sample.
    int64_t differences = 0;
    for (int64_t y = 0; y < crop.height; ++y)
        for (int64_t x = 0; x < crop.width; ++x)
            differences += image.pixels[static_cast<size_t>(y * crop.width + x)] !=
                           file.mosaic[static_cast<size_t>((y + crop.y) * file.width + x + crop.x)];
    EXPECT_EQ(differences, 0) << "samples that differ from the encoder's mosaic";

    // Where the tool is not installed the test still passes on the strength of the encoder's
    // mosaic, which has been compared by this point.
    if (!blackBoxReadsIt || !test::haveTool("unprocessed_raw")) return;
    const auto blackBox = test::unprocessedRaw(path);
    ASSERT_TRUE(blackBox.has_value()) << "the black box refused " << name;
    ASSERT_EQ(blackBox->size(), file.mosaic.size());
    int64_t disagreements = 0;
    // The shift removes the low bits that only the black box keeps: with 2 extra bits, its 4003
    // matches our 1000.
    for (size_t i = 0; i < file.mosaic.size(); ++i) disagreements += ((*blackBox)[i] >> extraBits) != file.mosaic[i];
    EXPECT_EQ(disagreements, 0) << "samples where the black box disagrees";
}

// A curve rising faster than linearly, as cameras store them.
std::vector<uint16_t> nefCurve(size_t knots, int64_t top) {
    // The factor t * (0.4 + 0.6 * t) runs from 0 to 1, so the curve starts at 0 and ends exactly
    // at top. With 257 knots and a top of 4000, the middle knot has t = 0.5 and the value 1400. At
    // least two knots are needed, since t divides by knots - 1, and top must fit in 16 bits.
    std::vector<uint16_t> curve;
    for (size_t i = 0; i < knots; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(knots - 1);
        curve.push_back(static_cast<uint16_t>(std::round(t * (0.4 + 0.6 * t) * static_cast<double>(top))));
    }
    return curve;
}

test::RawFile nef(int bits, std::array<uint8_t, 2> version, std::vector<uint16_t> curve, uint16_t split,
                  bool bigEndian = false) {
    test::NEFFileOptions o;
    o.coding.width = 64;
    o.coding.height = 40;
    o.coding.bits = bits;
    o.coding.version[0] = version[0];
    o.coding.version[1] = version[1];
    o.coding.curve = std::move(curve);
    o.coding.split = split;
    // Two of the predictors get different starting values, so a decoder that mixed them up would
    // shift some samples and fail the comparison.
    o.coding.predictors[0] = 100;
    o.coding.predictors[3] = 50;
    // The coding and the container around it take their byte order from the same argument and must
    // agree, or the file would contradict itself.
    o.coding.little = !bigEndian;
    o.bigEndian = bigEndian;
    return test::buildNEF(o);
}

test::RawFile cr3(test::CRXOptions coding, int version = 0x100, std::optional<std::vector<uint16_t>> area = {}) {
    return test::buildCR3File({.coding = coding, .area = std::move(area), .version = version});
}

// The black box refuses version 0x200 frames, CRX tiles that do not divide
// the image evenly and packed rows that end inside a byte, reads no
// per-line quantisation updates and no quantisation maps, misreads DNG
// strips of lossless JPEG and uncompressed DNG tiles (it takes the table of
// tile positions for the samples), and expands an ARW without a tone curve
// differently (cameras always store one); those variants are held to their
// encoder alone.
enum class BlackBox { confirms, cannotConfirm };

// The file is made by a function rather than stored, so each one is built only when a test reaches
// it, and the agreement and damage tests each build their own.
struct Variant {
    std::string name;
    std::function<test::RawFile()> build;
    // Counts the low bits that the black box keeps and our reader drops, so it matters only for
    // variants that the black box confirms.
    int extraBits = 0;
    BlackBox blackBox = BlackBox::confirms;
};

// Both the agreement test and the damage test walk this list, so a new entry is covered by both.
// The name becomes the file name, so its extension should fit the format that is built.
std::vector<Variant> variants() {
    using DNG = test::DNGOptions;
    return {
        {"whole.cr2", [] { return test::buildCR2({}); }},
        {"sliced.cr2",
         [] {
             return test::buildCR2({.slices = {2, 32, 32}, .sensor = std::vector<uint32_t>{20, 2, 91, 61}});
         }},
        {"sliced4.cr2",
         [] {
             // One slice of 48 and a last one of 64 make up the width of 112. Unequal slices show
             // whether the last width is treated apart from the others.
             return test::buildCR2({.width = 112, .components = 4, .slices = {1, 48, 64}});
         }},
        {"tree0.nef",
         [] {
             return nef(12, {0x44, 0x20}, nefCurve(257, 4000), 0);
         }},
        {"tree1.nef",
         [] {
             // Same as the variant before it except for the split, which is not zero, so the
             // decoder has to change its coding partway down the frame.
             return nef(12, {0x44, 0x20}, nefCurve(257, 4000), 20);
         }},
        {"tree2.nef",
         [] {
             return nef(12, {0x46, 0x30}, {}, 0);
         }},
        {"tree3.nef",
         [] {
             return nef(14, {0x44, 0x20}, nefCurve(129, 16000), 0);
         }},
        {"tree4.nef",
         [] {
             return nef(14, {0x44, 0x20}, nefCurve(129, 16000), 13);
         }},
        {"tree5.nef",
         [] {
             return nef(14, {0x46, 0x30}, {}, 0);
         }},
        {"table.nef",
         [] {
             return nef(14, {0x44, 0x10}, nefCurve(600, 15000), 0);
         }},
        {"long.nef",
         [] {
             return nef(14, {0x49, 0x30}, nefCurve(700, 15000), 0);
         }},
        {"big.nef",
         [] {
             // The settings of tree5.nef with the byte order reversed, so a failure here alone
             // points at the handling of byte order.
             return nef(14, {0x46, 0x30}, {}, 0, true);
         }},
        {"words.dng", [] { return test::buildDNG({.layout = DNG::words, .rowsPerStrip = 16}); }},
        {"bigEndian.dng", [] { return test::buildDNG({.layout = DNG::words, .bigEndian = true}); }},
        {"packed.dng", [] { return test::buildDNG({.bits = 12, .layout = DNG::packed}); }},
        {"oddPacked.dng", [] { return test::buildDNG({.width = 66, .bits = 14, .layout = DNG::packed}); }, 0,
         BlackBox::cannotConfirm},
        {"jpeg.dng", [] { return test::buildDNG({.bits = 14, .layout = DNG::jpegStrips, .components = 2}); }},
        {"jpegStrips.dng", [] { return test::buildDNG({.bits = 14, .layout = DNG::jpegStrips, .rowsPerStrip = 20}); },
         0, BlackBox::cannotConfirm},
        {"tiles.dng",
         [] {
             // Tiles of 32 by 16 do not divide 100 by 60: four are needed each way, and the last
             // ones hold just 4 real columns or 12 real rows. What they store beyond the image
             // must be dropped and not wrapped into the next row.
             return test::buildDNG(
                 {.width = 100, .height = 60, .bits = 12, .layout = DNG::jpegTiles, .tileWidth = 32, .tileHeight = 16});
         }},
        {"wordTiles.dng",
         [] {
             // Here the tiles fit exactly, two across and three down, so a failure is about the
             // order of the tiles and not about cutting them.
             return test::buildDNG(
                 {.width = 64, .height = 48, .layout = DNG::wordTiles, .tileWidth = 32, .tileHeight = 16});
         },
         0, BlackBox::cannotConfirm},
        {"partialWordTiles.dng",
         [] {
             return test::buildDNG(
                 {.width = 100, .height = 60, .layout = DNG::wordTiles, .tileWidth = 32, .tileHeight = 16});
         },
         0, BlackBox::cannotConfirm},
        {"packedTiles.dng",
         [] {
             return test::buildDNG({.width = 64,
                                    .height = 48,
                                    .bits = 12,
                                    .layout = DNG::packedTiles,
                                    .tileWidth = 32,
                                    .tileHeight = 16});
         },
         0, BlackBox::cannotConfirm},
        {"partialPackedTiles.dng",
         [] {
             // A tile row of 32 samples at 14 bits takes 448 bits, or 56 whole bytes. The rows are
             // unpacked at the full tile width even where the image ends inside the tile.
             return test::buildDNG({.width = 100,
                                    .height = 60,
                                    .bits = 14,
                                    .layout = DNG::packedTiles,
                                    .tileWidth = 32,
                                    .tileHeight = 16});
         },
         0, BlackBox::cannotConfirm},
        {"cropped.dng",
         [] {
             // DNG gives the active area as top, left, bottom and right, here 72 columns by 56
             // rows starting at column 4 and row 2. The default crop counts from that corner, and
             // its 1 + 70 columns still fit in the 72.
             return test::buildDNG({.width = 80,
                                    .height = 60,
                                    .cfa = {1, 2, 0, 1},
                                    .activeArea = std::vector<uint32_t>{2, 4, 58, 76},
                                    .defaultCrop = std::vector<uint32_t>{1, 0, 70, 56}});
         }},
        {"linearised.dng",
         [] {
             std::vector<uint32_t> table;
             // The table has an entry for each of the 4096 codes that 12 bits allow. The largest,
             // 4095 * 4095 / 256, is 65504 and still fits in 16 bits.
             for (uint32_t i = 0; i < 4096; ++i) table.push_back(i * i / 256);
             return test::buildDNG({.bits = 12, .layout = DNG::packed, .linearization = table});
         }},
        {"plain.arw", [] { return test::buildARW({}); }, 2, BlackBox::cannotConfirm},
        {"curved.arw",
         [] {
             return test::buildARW({.knots = {8000, 10000, 12000, 14000}});
         },
         2},
        {"runs.cr3", [] { return cr3({.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96}); }},
        {"predictive.cr3",
         [] { return cr3({.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .predictive = true}); }},
        {"tiles.cr3", [] { return cr3({.width = 256, .height = 192, .tileWidth = 128, .tileHeight = 96}); }},
        {"tilesPredictive.cr3",
         [] { return cr3({.width = 256, .height = 192, .tileWidth = 128, .tileHeight = 96, .predictive = true}); }},
        {"unevenTiles.cr3", [] { return cr3({.width = 160, .height = 100, .tileWidth = 96, .tileHeight = 64}); }, 0,
         BlackBox::cannotConfirm},
        {"version2.cr3",
         [] {
             // Tiles of 96 by 64 leave a second column 64 wide and a second row 36 high, so the
             // tiles of one frame have different sizes.
             return cr3({.width = 160, .height = 100, .tileWidth = 96, .tileHeight = 64, .predictive = true}, 0x200);
         },
         0, BlackBox::cannotConfirm},
        {"cropped.cr3",
         [] {
             return cr3({.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .layout = 1}, 0x100,
                        std::vector<uint16_t>{17, 4, 120, 90});
         }},
        {"level1.cr3",
         [] { return cr3({.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .levels = 1}); }},
        {"level2.cr3",
         [] {
             // Neither 130 nor 98 can be halved twice without a remainder (130, 65, then 33 and
             // 32), so the levels have to cope with parts of unequal length.
             return cr3(
                 {.width = 130, .height = 98, .tileWidth = 130, .tileHeight = 98, .levels = 2, .predictive = true});
         }},
        {"level3.cr3",
         [] { return cr3({.width = 136, .height = 100, .tileWidth = 136, .tileHeight = 100, .levels = 3}); }},
        {"level3Predictive.cr3",
         [] {
             return cr3(
                 {.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .levels = 3, .predictive = true});
         }},
        {"level3Version2.cr3",
         [] { return cr3({.width = 136, .height = 100, .tileWidth = 136, .tileHeight = 100, .levels = 3}, 0x200); }, 0,
         BlackBox::cannotConfirm},
        {"updates.cr3",
         [] {
             return cr3(
                 {.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .levels = 2, .lineUpdates = true});
         },
         0, BlackBox::cannotConfirm},
        {"map.cr3",
         [] { return cr3({.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .levels = 3, .map = true}); },
         0, BlackBox::cannotConfirm},
        {"tail.cr3",
         [] { return cr3({.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .levels = 1, .tail = 3}); }},
    };
}

// A real mosaic rewritten into tiles that do not divide it, as 16-bit
// words and as 14-bit packed samples, reads as the black box reads the
// camera's own file, which stores it in one strip.
TEST(CameraRawBlackBox, ARealMosaicInTilesReadsAsTheCamerasStrip) {
    TARVO_REQUIRE_SAMPLES(samples);
    TARVO_REQUIRE_TOOL("unprocessed_raw");
    const auto strip = test::unprocessedRaw(samples / "raw/decodes/ml_550d_14bit.dng");
    ASSERT_TRUE(strip.has_value());
    constexpr int64_t width = 1888;
    constexpr int64_t height = 1182;
    // The size is written down here because the black box returns only the samples. A different
    // count would mean that the rows are cut in the wrong places, so the test stops.
    ASSERT_EQ(strip->size(), static_cast<size_t>(width * height));
    const test::TemporaryFolder folder;
    // Eight tiles across and five down are needed, and the last ones carry only 96 real columns or
    // 158 real rows.
    for (const auto layout : {test::DNGOptions::wordTiles, test::DNGOptions::packedTiles}) {
        SCOPED_TRACE(layout);
        const auto tiled = test::buildDNG({.width = width,
                                           .height = height,
                                           .bits = 14,
                                           .layout = layout,
                                           .tileWidth = 256,
                                           .tileHeight = 256,
                                           .mosaic = *strip});
        const FITS image = FITS::read(write(folder, "tiled.dng", tiled));
        // The rewritten file declares no crop, so the image must have as many samples as the
        // strip, and one index serves for both.
        ASSERT_EQ(image.pixels.size(), strip->size());
        int64_t differences = 0;
        // A float holds each 16-bit value exactly, so the comparison is exact as well.
        for (size_t i = 0; i < strip->size(); ++i) differences += image.pixels[i] != static_cast<float>((*strip)[i]);
        EXPECT_EQ(differences, 0);
    }
}

TEST(CameraRawBlackBox, EveryVariantReadsAsItsEncoderAndTheBlackBoxSay) {
    for (const auto& v : variants()) {
        SCOPED_TRACE(v.name);
        // A variant that the black box cannot confirm is still compared with its encoder's mosaic;
        // only the second half of the check is left out.
        expectAgreement(v.build(), v.name, v.extraBits, v.blackBox == BlackBox::confirms);
    }
}

// ---- Damage ---------------------------------------------------------------------

// A cut or damaged file gives an HDRError or pixels, never a crash, a hang or
// another kind of failure (an allocation too large, a read out of range).
void expectCleanFailures(const std::vector<uint8_t>& good, const std::string& name, uint32_t seed, int damages) {
    // Takes its own copy of the bytes, so the good file stays intact for the next attempt. Pixels
    // that decode from damaged data count as a success, because a changed sample is often still
    // valid coding.
    const auto attempt = [&](std::vector<uint8_t> bytes, const std::string& what) {
        try {
            (void)CameraRaw::fits(Bytes::owned(std::move(bytes)), name, false);
        } catch (const HDRError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ", " << what << ": " << e.what();
        }
    };
    const auto size = good.size();
    for (const size_t keep :
         {size_t{16}, size_t{64}, size_t{300}, size / 8, size / 3, size / 2, size - size / 10, size - 17, size - 1}) {
        // For a very short file some of these lengths fall below 16, and the subtractions wrap
        // round to huge values as size_t is unsigned. The two limits discard both cases.
        if (keep >= 16 && keep < size) attempt({good.begin(), good.begin() + static_cast<ptrdiff_t>(keep)}, "cut");
    }
    uint32_t state = seed;
    // A small generator whose arithmetic wraps at 32 bits, so a seed gives the same damage on each
    // platform and a failure can be repeated. The shift drops the lowest bits, which repeat after
    // short periods in generators of this kind.
    const auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
    for (int i = 0; i < damages; ++i) {
        auto bytes = good;
        // Damage near the start, where the structure lies, more often.
        const size_t span = i % 2 == 0 ? std::min<size_t>(size, 4096) : size;
        // From one to four bytes are changed: one or three when the damage is kept near the start,
        // two or four when it may fall anywhere. The new value is drawn before the position, an
        // order that C++17 fixes for assignments, so the sequence stays repeatable.
        for (int k = 0; k < 1 + i % 4; ++k) bytes[next() % span] = static_cast<uint8_t>(next());
        attempt(std::move(bytes), "damaged");
    }
}

TEST(CameraRawDamage, SyntheticFilesFailCleanly) {
    uint32_t seed = 1;
    // The seed follows the position in the list, so a variant inserted in the middle changes the
    // damage done to those after it.
    for (const auto& v : variants()) expectCleanFailures(v.build().bytes, v.name, seed++, 60);
}

TEST(CameraRawDamage, SamplesFailCleanly) {
    TARVO_REQUIRE_SAMPLES(samples);
    uint32_t seed = 100;
    // The rows marked as refused take part too: a file that is turned away when whole must also be
    // turned away cleanly when cut or damaged.
    for (const auto& e : expectedRawSamples(samples))
        expectCleanFailures(test::readFile(samples / e.file), std::filesystem::path(e.file).filename(), seed++, 16);
}

}  // namespace
}  // namespace tarvo
