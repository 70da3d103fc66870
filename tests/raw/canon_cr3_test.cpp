// The CR3 container: its boxes, the codec header, the choice of the image
// track, its crop and pattern, and its metadata.

#include "raw/canon_cr3.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_cr3.h"
#include "support/raw_files.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using test::box;
using test::concat;

TEST(CanonCR3, BoxesEndWhereTheyCanNoLongerBeRead) {
    // A size field of 1 means that the real size, here 20, follows the type in 8 bytes. The header
    // is then 16 bytes long instead of 8, which moves the body to 10 + 16, after the 10 bytes of
    // the first box.
    std::vector<uint8_t> large = {0, 0, 0, 1, 'b', 'i', 'g', ' ', 0, 0, 0, 0, 0, 0, 0, 20, 1, 2, 3, 4};
    // Three bytes are too few for the 16 of an identifier, so uuid stays empty and the body starts
    // right after the plain header, at 30 + 8.
    std::vector<uint8_t> uuidShort = box("uuid", {1, 2, 3});
    const auto bytes = concat({box("ftyp", {1, 2}), large, uuidShort, {0, 0, 0, 0, 'r', 'e', 's', 't', 9, 9}});
    const auto list = CanonCR3::boxes(bytes, 0, static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].type, "big ");
    EXPECT_EQ(list[1].body, 10 + 16);
    EXPECT_EQ(list[1].end, 10 + 20);
    EXPECT_EQ(list[2].uuid, "");
    EXPECT_EQ(list[2].body, 30 + 8);
    EXPECT_EQ(list[3].type, "rest");  // size 0 runs to the end
    EXPECT_EQ(list[3].end, static_cast<int64_t>(bytes.size()));
    // A box larger than its parent ends the list.
    const auto overlong = concat({box("free", {}), {0, 0, 1, 0, 'l', 'o', 'n', 'g'}});
    EXPECT_EQ(CanonCR3::boxes(overlong, 0, static_cast<int64_t>(overlong.size())).size(), 1u);
}

TEST(CanonCR3, AcceptsOnlyTheCodecVariantsItDecodes) {
    test::CR3Track base{.width = 6000, .height = 4000, .tileWidth = 6000, .tileHeight = 4000, .headerSize = 100};
    // Changes a fresh copy of the base track, so each case differs from an accepted header only by
    // what its function sets. The result is the failure's message, or "(no error)" when the header
    // is read.
    const auto accepted = [&](const std::function<void(test::CR3Track&)>& change) {
        auto t = base;
        change(t);
        const auto body = test::cmp1(t);
        return test::failureMessage([&] { CanonCR3::Header(body, "x.cr3"); });
    };
    const auto refused = "x.cr3 usa una variante del códec CR3 no admitida.";
    EXPECT_EQ(accepted([](auto&) {}), "(no error)");
    EXPECT_EQ(accepted([](auto& t) { t.version = 0x200, t.levels = 3, t.medianBits = 14; }), "(no error)");
    EXPECT_EQ(accepted([](auto& t) { t.version = 0x300; }), refused);
    EXPECT_EQ(accepted([](auto& t) { t.levels = 4; }), refused);
    EXPECT_EQ(accepted([](auto& t) { t.width = 6001; }), refused);
    // This width is even, so unlike 6001 above it is not refused for being odd.
    EXPECT_EQ(accepted([](auto& t) { t.width = 32770; }), refused);
    EXPECT_EQ(accepted([](auto& t) { t.tileHeight = 43; }), refused);
    EXPECT_EQ(accepted([](auto& t) { t.bits = 17; }), refused);
    EXPECT_EQ(accepted([](auto& t) { t.layout = 4; }), refused);
    EXPECT_EQ(accepted([](auto& t) { t.medianBits = 0; }), refused);
    auto planes = test::cmp1(base);
    // The upper four bits of this byte hold the number of planes. It is put back to 4 before the
    // next case, so that the encoding alone causes that refusal.
    planes[25] = 3 << 4;
    EXPECT_EQ(test::failureMessage([&] { CanonCR3::Header(planes, "x.cr3"); }), refused);
    planes[25] = 4 << 4;
    planes[26] = 1 << 4;  // encoding 1
    EXPECT_EQ(test::failureMessage([&] { CanonCR3::Header(planes, "x.cr3"); }), refused);
    // The refused encoding is still in place, yet the message speaks of an incomplete header: the
    // length is checked before the variant.
    planes.resize(31);
    EXPECT_EQ(test::failureMessage([&] { CanonCR3::Header(planes, "x.cr3"); }), "x.cr3: cabecera CR3 incompleta.");
}

// A track of a single tile whose 64 frame bytes all equal fill, so that one byte tells which track
// was chosen. The frame is no valid coded data, which is enough for tests that read only the
// container.
test::CR3Track track(int64_t width, int64_t height, uint8_t fill) {
    test::CR3Track t{.width = width, .height = height, .tileWidth = width, .tileHeight = height, .headerSize = 4};
    t.frame.assign(64, fill);
    return t;
}

TEST(CanonCR3, TheLargestTrackWithFrameDataIsTheImage) {
    auto small = track(160, 120, 1);
    auto large = track(320, 240, 2);
    // The expected winner is the track with both of these settings off, so its offset and size are
    // the ones checked in that form.
    large.co64 = false;
    large.commonSize = false;
    auto same = track(320, 240, 3);
    // As large as the one before it: the first of two equal tracks has to win, so the byte found
    // below is 2 and not 3.
    auto refused = track(640, 480, 4);
    // This makes the largest track one the decoder does not accept, and it must be passed over
    // instead of failing the whole file.
    refused.levels = 5;
    const auto bytes = test::buildCR3({.tracks = {small, large, same, refused}});
    const CanonCR3::File file(bytes, "x.cr3");
    EXPECT_EQ(file.header.width, 320);
    EXPECT_EQ(bytes[static_cast<size_t>(file.dataOffset)], 2);
    EXPECT_EQ(file.dataSize, 64);
    EXPECT_EQ(file.crop, (RawRect{0, 0, 320, 240}));
    EXPECT_EQ(file.make, "Canon");
    EXPECT_EQ(file.model, "Canon EOS R");

    // With the refused track alone no candidate is left, and the failure names missing image data,
    // not the codec variant.
    EXPECT_EQ(test::failureMessage([&] { CanonCR3::File(test::buildCR3({.tracks = {refused}}), "x.cr3"); }),
              "x.cr3: archivo CR3 sin datos de imagen.");
    EXPECT_EQ(test::failureMessage([&] {
                  CanonCR3::File(box("ftyp", {'c', 'r', 'x', ' '}), "x.cr3");
              }),
              "x.cr3: archivo CR3 sin datos de imagen.");
    // A frame that would reach past the end of the file makes no candidate.
    auto cut = test::buildCR3({.tracks = {small}});
    cut.resize(cut.size() - 1);
    EXPECT_EQ(test::failureMessage([&] { CanonCR3::File(cut, "x.cr3"); }), "x.cr3: archivo CR3 sin datos de imagen.");
}

// The area gives left, top, right and bottom, the last two inclusive: 1, 0, 150, 110 is 150 - 1 +
// 1 = 150 wide and 110 - 0 + 1 = 111 high. An area that does not fit the 160 x 120 mosaic, or is
// absent, yields the whole mosaic.
TEST(CanonCR3, ActiveAreaAndPattern) {
    const struct {
        std::optional<std::vector<uint16_t>> area;
        int layout;
        RawRect crop;
        std::string pattern;
    } cases[] = {
        {std::vector<uint16_t>{1, 0, 150, 110}, 0, {1, 0, 150, 111}, "GRBG"},
        {std::vector<uint16_t>{2, 3, 150, 110}, 3, {2, 3, 149, 108}, "GRBG"},
        {std::vector<uint16_t>{0, 0, 159, 119}, 0, {0, 0, 160, 120}, "RGGB"},  // the last column and row, inclusive
        {std::vector<uint16_t>{0, 0, 160, 110}, 0, {0, 0, 160, 120}, "RGGB"},  // right beyond the mosaic
        {std::vector<uint16_t>{5, 0, 5, 110}, 1, {0, 0, 160, 120}, "GRBG"},    // left equal to right
        {std::nullopt, 2, {0, 0, 160, 120}, "GBRG"},
    };
    for (const auto& c : cases) {
        auto t = track(160, 120, 1);
        t.area = c.area;
        t.layout = c.layout;
        const CanonCR3::File file(test::buildCR3({.tracks = {t}}), "x.cr3");
        EXPECT_EQ(file.crop, c.crop);
        // The pattern is the one seen from the crop's corner. Layout 0 is RGGB, and starting one
        // column later turns it into GRBG. In the second case the odd top of 3 swaps the rows of
        // layout 3, while the even left of 2 changes nothing.
        EXPECT_EQ(file.pattern, c.pattern);
    }
}

TEST(CanonCR3, HeaderAloneLeavesTheFrameUntouched) {
    auto file = test::buildCR3File({.coding = {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64}});
    // Parsed first, because it tells where the frame starts, which the next step overwrites.
    const CanonCR3::File cr3(file.bytes, "x.cr3");
    std::fill_n(file.bytes.begin() + cr3.dataOffset, 12, 0);  // the tile header is gone
    // With true only the header is read. That this succeeds on a ruined frame shows the frame is
    // not decoded, and the last check reads the same bytes with false and fails.
    const auto header = CanonCR3::read(file.bytes, "x.cr3", true);
    EXPECT_FALSE(header.samples);
    EXPECT_EQ(header.width, 96);
    // Compared as whole strings, so the padding counts too: the bare numbers end in column 30, as
    // in the fixed format of FITS.
    const std::vector<std::string> cards = {"EXPTIME =                0.004 / [s] from EXIF",
                                            "ISOSPEED=                 1600 / ISO from EXIF",
                                            "DATE-OBS= '2023-11-02T21:04:59' / camera clock, local time",
                                            "INSTRUME=        'Canon EOS R'",
                                            "BAYERPAT=               'RGGB'",
                                            "XBAYROFF=                    0",
                                            "YBAYROFF=                    0",
                                            "HISTORY CR3 mosaic, active area 96 x 64 at 0,0."};
    EXPECT_EQ(header.cards, cards);
    EXPECT_EQ(test::failureMessage([&] { CanonCR3::read(file.bytes, "x.cr3", false); }), "x.cr3: datos CR3 dañados.");
}

// CMT2 is the Exif directory and CMT1 the first: the same rules as a TIFF file's.
TEST(CanonCR3, TheExposureComesFromTheExifBlockElseTheFirst) {
    using R = test::ExposureRecord;
    // A speed is a power of two and not a time: the value 3 stands for 1 / 2^3 = 0.125 seconds.
    constexpr uint16_t time = 33434, speed = 37377;
    const struct {
        const char* name;
        // Numerator and denominator of the time in the Exif block: 1 and 250 give 0.004. A zero in
        // either makes it unusable, and the search goes on to the other records. A speed of 0
        // counts as absent too, although the formula would give one second.
        std::optional<std::pair<uint32_t, uint32_t>> exifTime;
        std::vector<R> records;
        std::optional<double> seconds;
    } cases[] = {
        {"Exif time", std::pair{1u, 250u}, {}, 0.004},
        {"Exif speed", std::nullopt, {{R::exif, speed, 3}}, 0.125},
        {"Exif wins", std::pair{20u, 1u}, {{R::first, time, 10}}, 20},
        {"a placeholder in Exif, the time in the first", std::pair{0u, 1u}, {{R::first, time, 15}}, 15},
        {"garbage and a placeholder speed", std::pair{1u, 0u}, {{R::exif, speed, 0}}, std::nullopt},
        {"nothing", std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::buildCR3File({.coding = {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64},
                                              .exposure = c.exifTime,
                                              .exposureRecords = c.records});
        // Compares two optionals, so a case without a usable record demands an empty exposure, not
        // one of zero.
        EXPECT_EQ(CanonCR3::File(file.bytes, "x.cr3").exposure, c.seconds);
    }
}

}  // namespace
}  // namespace tarvo
