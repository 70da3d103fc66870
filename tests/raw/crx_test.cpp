// The CRX codec: its Golomb-Rice bits and run lengths, the subband layout,
// quantisation steps, the inverse wavelet and whole frames.

#include "raw/canon_cr3.h"
#include "raw/crx_band_decoder.h"
#include "raw/crx_frame.h"
#include "raw/crx_wavelet.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_crx.h"
#include "support/raw_files.h"
#include "support/raw_jpeg.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(CRXBits, AdaptationSignsAndCodes) {
    // With k 0, v 3 has v >> k = 3, above 2 but not above 5, so k rises by one; v 6 passes both
    // bounds and raises it by two. With k 3, v 1 is below 2^3 / 2 = 4 and lowers it.
    EXPECT_EQ(crxPredictK(0, 3, 15), 1);
    EXPECT_EQ(crxPredictK(0, 6, 15), 2);
    EXPECT_EQ(crxPredictK(3, 1, 15), 2);
    // 300000 >> 15 is 9, which would take k from 15 to 17. The third argument holds it at 15; a 0
    // there sets no limit.
    EXPECT_EQ(crxPredictK(15, 300000, 15), 15);
    EXPECT_EQ(crxPredictK(15, 300000, 0), 17);
    const int32_t signs[] = {0, -1, 1, -2, 2, -3};
    for (uint32_t v = 0; v < 6; ++v) EXPECT_EQ(crxSigned(v), signs[v]);

    const std::string name = "x.cr3";
    test::BitWriter w(false);
    w.put(0b0001, 4);  // k 0: three zeros
    w.put(0b01, 2);    // k 2: one zero, then 11
    w.put(0b11, 2);
    for (int i = 0; i < 41; ++i) w.put(0, 1);  // 41 zeros: a raw 21-bit value follows
    w.put(1, 1);
    w.put(0x12345, 21);
    for (int i = 0; i < 23; ++i) w.put(0, 1);  // a parameter code: 8 raw bits after 23 zeros
    w.put(1, 1);
    w.put(0xA7, 8);
    w.align();
    CRXBits bits(w.bytes().data(), static_cast<int64_t>(w.bytes().size()), name);
    // The codes lie back to back, so each read must end exactly on its code's last bit or the
    // following ones go wrong. The second is one zero at k 2: 1 << 2 | 0b11 = 7. After a long
    // prefix the raw bits are the whole value, so k 3 plays no part in 0xA7.
    EXPECT_EQ(bits.code(0), 3u);
    EXPECT_EQ(bits.code(2), 0b111u);
    EXPECT_EQ(bits.code(0), 0x12345u);
    EXPECT_EQ(bits.code(3, 23, 8), 0xA7u);

    // Zero bits far past the end are damage, not an endless prefix.
    const uint8_t nothing[1] = {0};
    CRXBits empty(nothing, 1, name);
    EXPECT_EQ(test::failureMessage([&] { empty.zeros(); }), "x.cr3: datos CR3 dañados.");
}

// Ten bands are three levels of three plus the last low band, coarsest first. Each level halves
// the sides and gives the odd sample to the low half: 1500 becomes 750, then 375, then 188 low and
// 187 high. That is why bands 0 and 1 are one line taller than bands 2 and 3.
TEST(CRXFrame, SubbandSizesShrinkTowardsTheCoarsestLevel) {
    std::vector<CRXFrame::Band> bands(10);
    CRXFrame::layout(bands, 2000, 1500);
    const std::pair<int64_t, int64_t> sizes[] = {{250, 188}, {250, 188}, {250, 187},  {250, 187},  {500, 375},
                                                 {500, 375}, {500, 375}, {1000, 750}, {1000, 750}, {1000, 750}};
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(std::pair(bands[i].width, bands[i].height), sizes[i]) << i;
    // Odd sides in both directions tell the bands apart: band 1 is high across (1500 × 1001), band
    // 2 is high down (1501 × 1000).
    std::vector<CRXFrame::Band> one(4);
    CRXFrame::layout(one, 3001, 2001);
    const std::pair<int64_t, int64_t> oneLevel[] = {{1501, 1001}, {1500, 1001}, {1501, 1000}, {1500, 1000}};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::pair(one[i].width, one[i].height), oneLevel[i]) << i;
}

TEST(CRXWavelet, StepsAndLifting) {
    // The step doubles with every 6 added to q: 36 gives 40, 42 gives 80 and 60 gives 640. Below
    // 36 the same bases are shifted right and lose their fraction, so 12 gives 40 >> 4 = 2 and 0
    // gives 40 >> 6 = 0.
    const std::pair<int64_t, int64_t> steps[] = {{-3, 0},  {0, 0},   {4, 1},   {12, 2},   {24, 10},    {35, 36},
                                                 {36, 40}, {41, 72}, {42, 80}, {60, 640}, {100, 65536}};
    for (const auto& [q, step] : steps) EXPECT_EQ(CRXWavelet::step(q), step) << q;

    // Each call is also compared with the test support's own inverse, which is the whole check for
    // the last call below, where no result is written out.
    const auto lift = [](std::vector<int32_t> low, std::vector<int32_t> high) {
        std::vector<int32_t> out(low.size() + high.size());
        CRXWavelet::lift(low.data(), static_cast<int64_t>(low.size()), 1, high.data(),
                         static_cast<int64_t>(high.size()), 1, out.data(), 1);
        EXPECT_EQ(out, test::inverseLift(low, high));
        return out;
    };
    // The single high value serves as both neighbours of each even sample: 10 - ((4 + 4 + 2) >> 2)
    // = 8 and 20 - 2 = 18. The odd one needs those finished values: 4 + ((8 + 18) >> 1) = 17.
    EXPECT_EQ(lift({10, 20}, {4}), (std::vector<int32_t>{8, 17, 18}));
    EXPECT_EQ(lift({0, 0}, {-1}), (std::vector<int32_t>{0, -1, 0}));
    // With no high half there is nothing to lift, and the lone low value passes unchanged.
    EXPECT_EQ(lift({9}, {}), (std::vector<int32_t>{9}));
    lift({5, -7, 300, 12}, {3, -40, 2, 9});
}

CRXFrame frameOf(const test::RawFile& file, const std::string& name) {
    const CanonCR3::File cr3(file.bytes, name);
    return CRXFrame(cr3.header, file.bytes, cr3.dataOffset, cr3.dataSize, name);
}

// The sizes are picked for their edges: 200 × 120 in tiles of 88 × 90 leaves a last column 24 wide
// and a last row 30 high, and 106 × 74 gives planes of 53 × 37, odd at the first level.
TEST(CRXFrame, DecodesTilesAndLevelsIntoTheMosaic) {
    const struct {
        std::string name;
        test::CRXOptions coding;
    } cases[] = {
        {"one tile, run coder", {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64}},
        {"uneven tiles, predictive",
         {.width = 200, .height = 120, .tileWidth = 88, .tileHeight = 90, .layout = 2, .predictive = true}},
        {"one level, 12 bits", {.width = 96, .height = 64, .tileWidth = 96, .tileHeight = 64, .bits = 12, .levels = 1}},
        {"two levels, odd plane sides",
         {.width = 106,
          .height = 74,
          .tileWidth = 106,
          .tileHeight = 74,
          .layout = 3,
          .levels = 2,
          .predictive = true}},
        {"three levels with line updates",
         {.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96, .levels = 3, .lineUpdates = true}},
        {"three levels with a map",
         {.width = 136,
          .height = 100,
          .tileWidth = 136,
          .tileHeight = 100,
          .levels = 3,
          .predictive = true,
          .map = true}},
        {"tails after the subbands", {.width = 96, .height = 64, .tileWidth = 48, .tileHeight = 64, .tail = 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::buildCR3File({.coding = c.coding});
        const auto frame = frameOf(file, "x.cr3");
        std::vector<uint16_t> mosaic(file.mosaic.size(), 0);
        frame.decode(mosaic);
        EXPECT_EQ(mosaic, file.mosaic);
        // A quantisation map loses detail, so that case is held to the builder's mosaic alone. The
        // others must also equal the source, which works only while seed 1 here is the one the
        // builder uses.
        if (!c.coding.map) {
            // Without quantisation the codec is lossless.
            const auto source = test::testMosaic(c.coding.width, c.coding.height, c.coding.bits, 1);
            EXPECT_EQ(mosaic, source);
        }
    }
}

TEST(CRXFrame, RefusesDamagedHeaderBlocks) {
    const auto file = test::buildCR3File({.coding = {.width = 96, .height = 64, .tileWidth = 48, .tileHeight = 64}});
    const CanonCR3::File cr3(file.bytes, "x.cr3");
    // Offsets below count from the start of the coded data: the tile header takes bytes 0 to 11,
    // the first plane's header 12 to 23 and its first band's header 24 to 35.
    const auto at = static_cast<size_t>(cr3.dataOffset);
    const auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
        auto out = file.bytes;
        std::ranges::copy(bytes, out.begin() + static_cast<ptrdiff_t>(at + offset));
        return out;
    };
    // The header is passed apart from the bytes so that either can be altered alone. Construction
    // and decoding share the lambda, so the refusal may come from either stage.
    const auto decode = [&](const std::vector<uint8_t>& bytes, CanonCR3::Header header) {
        const CRXFrame frame(header, bytes, cr3.dataOffset, cr3.dataSize, "x.cr3");
        std::vector<uint16_t> mosaic(file.mosaic.size());
        frame.decode(mosaic);
    };
    const auto damaged = "x.cr3: datos CR3 dañados.";
    EXPECT_EQ(test::failureMessage([&] { decode(patched(0, {0xFF, 0x02}), cr3.header); }), damaged);  // tile marker
    EXPECT_EQ(test::failureMessage([&] { decode(patched(9, {1}), cr3.header); }), damaged);           // tile index
    EXPECT_EQ(test::failureMessage([&] { decode(patched(12 + 8, {0x10}), cr3.header); }), damaged);   // plane index
    EXPECT_EQ(test::failureMessage([&] { decode(patched(24 + 4, {0x7F}), cr3.header); }),
              damaged);  // band beyond the frame
    EXPECT_EQ(test::failureMessage([&] {
                  // These three bytes set the low 19 bits of the band's last word and leave the
                  // parameter bits above them at 0.
                  decode(patched(24 + 9, {0x07, 0xFF, 0xFF}), cr3.header);
              }),
              damaged);  // tail beyond its band
    EXPECT_EQ(test::failureMessage([&] {
                  decode(patched(24 + 6, {0x00, 0x02}), cr3.header);
              }),
              damaged);  // the stream misses its size
    // The plane index in the high four bits stays 0, so the refusal comes from the flag bit alone
    // and is reported as an unsupported variant, not as damage.
    EXPECT_EQ(test::failureMessage([&] { decode(patched(12 + 8, {0x02}), cr3.header); }),
              "x.cr3 usa una variante del códec CR3 no admitida.");  // rounded bits
    auto shortHeader = cr3.header;
    shortHeader.headerSize -= 4;
    EXPECT_EQ(test::failureMessage([&] { decode(file.bytes, shortHeader); }), damaged);
    // The file has two tiles and no wavelet levels. Claiming one level must give the message about
    // several tiles, not the one for damage that misread subband headers would cause.
    auto levels = cr3.header;
    levels.levels = 1;
    EXPECT_EQ(test::failureMessage([&] { decode(file.bytes, levels); }),
              "x.cr3 es un C-RAW en varias teselas, todavía no admitido. Usa RAW en la cámara o conviértelo a DNG.");
}

}  // namespace
}  // namespace tarvo
