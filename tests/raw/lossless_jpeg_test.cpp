/*
 * Checks the lossless JPEG decoder from its smallest parts up: Huffman tables, the bit reader,
 * then whole streams. Valid streams come mostly from the test encoder, and the decoder must return
 * the very samples that went in. Refusals are provoked by altering single bytes of a good stream
 * or by cutting it short, and are compared by their full message. The name handed to the decoder
 * opens most of those messages, which is why x.dng and x.cr2 appear in the expected texts.
 */
#include "raw/lossless_jpeg.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_files.h"
#include "support/raw_jpeg.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The stream is decoded from its first byte to its last, and a failure leaves as an exception for
// test::failureMessage to catch.
std::vector<uint16_t> decoded(const std::vector<uint8_t>& stream) {
    return LosslessJPEG(stream.data(), static_cast<int64_t>(stream.size()), "x.dng", false).decode();
}

TEST(HuffmanTable, CanonicalCodesAndTheirLimits) {
    // A single code of length one is the bit 0, standing for symbol 7. The bit 1 then belongs to
    // no code, so data starting with 0x80 must be refused.
    const int64_t one[16] = {1};
    const uint8_t symbol[] = {7};
    const HuffmanTable table(one, symbol);
    const uint8_t zeros[8] = {0x00, 0x00};
    BitReader bits(zeros, 8, false);
    EXPECT_EQ(table.decode(bits), 7);
    const uint8_t ones[8] = {0x80, 0x00};
    BitReader high(ones, 8, false);
    EXPECT_EQ(test::failureMessage([&] { table.decode(high); }), "Código de Huffman inválido en el RAW.");

    const auto invalid = "Tabla de Huffman inválida en el RAW.";
    const int64_t none[16] = {};
    const uint8_t two[] = {1, 2};
    EXPECT_EQ(test::failureMessage([&] { HuffmanTable(none, two); }), invalid);
    // One bit has room for two codes, 0 and 1, so a third cannot exist.
    const int64_t three[16] = {3};  // three codes of one bit
    const uint8_t symbols[] = {1, 2, 3};
    EXPECT_EQ(test::failureMessage([&] { HuffmanTable(three, symbols); }), invalid);
    EXPECT_EQ(test::failureMessage([&] { HuffmanTable(std::span(three, 15), symbols); }), invalid);
}

TEST(BitReader, StuffedBytesAndMarkers) {
    const uint8_t bytes[] = {0xFF, 0x00, 0xA5, 0xFF, 0xD9, 0xFF};
    BitReader bits(bytes, 6, true);
    // With stuffing on, FF 00 is one data byte FF, and FF D9 is a marker: reads from there on give
    // zeros and do not fail. The plain reader below takes the same first two bytes as data,
    // 0xFF00.
    EXPECT_EQ(bits.bits(8), 0xFFu);
    EXPECT_EQ(bits.bits(8), 0xA5u);
    EXPECT_EQ(bits.bits(16), 0u);  // the marker ends the data
    BitReader plain(bytes, 6, false);
    EXPECT_EQ(plain.bits(16), 0xFF00u);
}

// Every predictor, one to four components, restarts and a point transform
// give back what was coded.
TEST(LosslessJPEG, RoundTripsEveryCodingChoice) {
    struct Case {
        int predictor, components, restart, transform;
        int64_t width, height;
    };
    std::vector<Case> cases;
    // The component count runs through 2, 3, 4, 1, 2, 3, 4 as the predictor goes from 1 to 7.
    for (int p = 1; p <= 7; ++p) cases.push_back({p, 1 + p % 4, 0, 0, 23, 9});
    cases.push_back({1, 1, 2, 0, 3, 2});  // restarts at (0, 0), (0, 2) and (1, 1)
    // An interval of 5 in rows of 12 makes restarts fall in the middle of rows and at different
    // columns from row to row.
    cases.push_back({6, 2, 5, 0, 12, 7});
    cases.push_back({4, 4, 1, 0, 6, 5});
    cases.push_back({1, 1, 0, 2, 16, 4});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "predictor " << c.predictor << ", components " << c.components
                                        << ", restart " << c.restart << ", transform " << c.transform);
        auto samples = test::testMosaic(c.width * c.components, c.height, 14, static_cast<uint32_t>(c.predictor));
        // A point transform drops the low bits before coding, so they are cleared first, or the
        // comparison could not hold: with transform 2, 0x1237 becomes 0x1234.
        for (auto& s : samples) s = static_cast<uint16_t>(s >> c.transform << c.transform);
        const auto stream = test::encodeLosslessJPEG(samples, {.width = c.width,
                                                               .height = c.height,
                                                               .components = c.components,
                                                               .precision = 14,
                                                               .predictor = c.predictor,
                                                               .restartInterval = c.restart,
                                                               .transform = c.transform});
        EXPECT_EQ(decoded(stream), samples);
    }
}

// There are 1024 × 1024 samples and as many restarts. Scanning the rest of the stream at each one
// would make the time grow with the square of the size, which would show here as a test that
// hardly ends.
TEST(LosslessJPEG, RestartsWithoutMarkersSearchTheStreamOnce) {
    const auto samples = test::testMosaic(1024, 1024, 14, 5);
    auto stream = test::encodeLosslessJPEG(samples, {.width = 1024, .height = 1024});
    // A restart after every sample, and no marker to find: a damaged file.
    const std::vector<uint8_t> dri = {0xFF, 0xDD, 0, 4, 0, 1};
    // The segment goes right after the two bytes of SOI, ahead of the frame and scan it applies
    // to.
    stream.insert(stream.begin() + 2, dri.begin(), dri.end());
    const auto out = decoded(stream);
    // Only the size is checked: the samples were not coded with these restarts, so their values
    // are not expected back.
    EXPECT_EQ(out.size(), samples.size());
}

TEST(LosslessJPEG, SixteenBitDifferencesOfCategory16) {
    std::vector<uint16_t> samples;
    // Neighbours differ by 32768 either way, and modulo 65536 both signs are the same difference.
    // Category 16 stands for it with no extra bits after the code, unlike the lower categories.
    for (int i = 0; i < 64; ++i) samples.push_back(i % 2 == 0 ? 0 : 32768);
    const auto stream = test::encodeLosslessJPEG(samples, {.width = 8, .height = 8, .precision = 16});
    EXPECT_EQ(decoded(stream), samples);
}

TEST(LosslessJPEG, HeaderAloneStopsAfterTheFrame) {
    // SOI, SOF3 of 40 × 30 with two components, then nothing readable.
    const std::vector<uint8_t> stream = {0xFF, 0xD8, 0xFF, 0xC3, 0, 14,   14, 0,    30,   0,   40,
                                         2,    1,    0x11, 0,    2, 0x11, 0,  0xFF, 0xC4, 0x7F};
    const auto size = LosslessJPEG::header(stream, 0, "x.cr2");
    EXPECT_EQ(size.width, 40);
    EXPECT_EQ(size.height, 30);
    EXPECT_EQ(size.components, 2);
    // Reading the whole stream reaches the cut table segment after the frame and must fail, while
    // header() has already returned by then.
    EXPECT_EQ(test::failureMessage([&] { decoded(stream); }), "x.dng: JPEG sin pérdida inválido.");
    // The stream has 21 bytes, so offset 21 leaves nothing to read.
    EXPECT_EQ(test::failureMessage([&] { LosslessJPEG::header(stream, 21, "x.cr2"); }), "x.cr2 está incompleto.");
}

TEST(LosslessJPEG, RefusesWhatItCannotDecode) {
    const auto samples = test::testMosaic(16, 8, 12, 3);
    const auto good = test::encodeLosslessJPEG(samples, {.width = 16, .height = 8, .precision = 12});
    const auto changed = [&](size_t at, uint8_t value) {
        auto s = good;
        s[at] = value;
        return s;
    };
    size_t frame = 0, scan = 0;
    // The first SOF3 and SOS markers are located so the offsets below hold wherever the encoder
    // puts them. Zero can mean "not found yet" because SOI occupies the start.
    for (size_t i = 0; i + 1 < good.size(); ++i) {
        if (good[i] == 0xFF && good[i + 1] == 0xC3 && !frame) frame = i;
        if (good[i] == 0xFF && good[i + 1] == 0xDA && !scan) scan = i;
    }
    EXPECT_EQ(test::failureMessage([&] { decoded(changed(frame + 1, 0xC0)); }),
              "x.dng usa compresión con pérdida, no admitida en un RAW.");
    // Byte 11 of the frame segment holds the first component's sampling factors; 0x21 asks for two
    // across and one down.
    EXPECT_EQ(test::failureMessage([&] { decoded(changed(frame + 11, 0x21)); }),
              "x.dng usa un JPEG con submuestreo (sRAW o mRAW). Usa RAW completo.");
    EXPECT_EQ(test::failureMessage([&] { decoded(changed(scan + 7, 0)); }),
              "x.dng: JPEG sin pérdida inválido.");  // predictor 0
    EXPECT_EQ(test::failureMessage([&] { decoded(changed(scan + 6, 0x30)); }),
              "x.dng: JPEG sin pérdida inválido.");  // table 3
    EXPECT_EQ(test::failureMessage([&] { decoded(changed(0, 0)); }), "x.dng: JPEG sin pérdida inválido.");
    // Entropy-coded data too short for the frame's samples.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(scan + 14));
    // The cut keeps the ten bytes of a one-component scan header and four of coded data. That is
    // 32 bits for 128 samples, and each needs at least one.
    EXPECT_EQ(test::failureMessage([&] { decoded(cut); }), "x.dng está incompleto.");
}

}  // namespace
}  // namespace tarvo
