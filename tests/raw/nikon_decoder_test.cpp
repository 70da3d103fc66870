/*
 * Checks the NEF decoder against mosaics coded by the test encoder and against one sample coded by
 * hand. A test file is a block of parameters followed directly by the coded data, and decode() is
 * given the offset of each. The parameters carry the version bytes, the row-start predictors, the
 * curve and the split row, so changing the options leads the decoder through its different trees
 * and curve forms. The refusal cases reuse a good file with a wrong offset or a damaged predictor.
 */
#include "raw/nikon_decoder.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_files.h"
#include "support/raw_jpeg.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

struct Coded {
    std::vector<uint8_t> file;  // the parameters, then the coded data
    int64_t data = 0;
    std::vector<uint16_t> expected;
};

// The remainder keeps each target below curve.max, within what the curve can express. A lossy
// curve cannot hit every target, so the expected samples are the mosaic the encoder reports, not
// the targets.
Coded code(const test::NEFOptions& o, uint32_t seed) {
    const auto curve = test::nefCurve(o);
    const auto base = test::testMosaic(o.width, o.height, 16, seed);
    std::vector<int32_t> targets;
    for (const auto v : base) targets.push_back(static_cast<int32_t>(v % curve.max));
    const auto coded = test::encodeNEF(targets, o);
    Coded out{coded.parameters, static_cast<int64_t>(coded.parameters.size()), coded.mosaic};
    out.file.insert(out.file.end(), coded.coded.begin(), coded.coded.end());
    return out;
}

// The curve rises with the square of the index from 0 to top: with 257 knots and top 4000, knot
// 128 is 4000 * 16384 / 65536 = 1000. Zero knots give an empty curve; a single knot would divide
// by zero, so use at least two.
std::vector<uint16_t> curveOf(size_t knots, int64_t top) {
    std::vector<uint16_t> curve;
    for (size_t i = 0; i < knots; ++i)
        curve.push_back(
            static_cast<uint16_t>(top * static_cast<int64_t>(i * i) / static_cast<int64_t>((knots - 1) * (knots - 1))));
    return curve;
}

// Each of the six trees, with and without curves, split rows and both byte orders.
TEST(NikonDecoder, DecodesEveryTreeCurveAndSplit) {
    const struct {
        std::string name;
        int bits;
        uint8_t v0, v1;
        size_t knots;
        uint16_t split;
        bool little;
    } cases[] = {
        {"12-bit lossy, tree 0", 12, 0x44, 0x20, 257, 0, true},
        {"tree 1 after the split", 12, 0x44, 0x20, 257, 9, true},
        {"12-bit lossless, tree 2", 12, 0x46, 0x30, 0, 0, false},
        {"14-bit lossy, tree 3", 14, 0x44, 0x20, 129, 0, false},
        {"tree 4 after the split", 14, 0x44, 0x20, 129, 17, true},
        {"14-bit lossless, tree 5", 14, 0x46, 0x30, 0, 0, true},
        {"a curve stored as a table", 14, 0x44, 0x10, 5000, 0, true},
        {"parameters 2110 bytes on", 12, 0x49, 0x20, 300, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::NEFOptions o{.width = 50, .height = 30, .bits = c.bits, .split = c.split, .little = c.little};
        o.version[0] = c.v0;
        o.version[1] = c.v1;
        // The top stays inside the sample range, under 16383 for 14 bits and under 4095 for 12.
        o.curve = curveOf(c.knots, c.bits == 14 ? 15000 : 4000);
        o.predictors[1] = 300;
        const auto coded = code(o, 7);
        std::vector<uint16_t> out(50 * 30);
        NikonDecoder::decode(coded.file, 0, coded.data, 50, 30, c.bits, c.little, out, "x.nef");
        EXPECT_EQ(out, coded.expected);
    }
}

TEST(NikonDecoder, DifferencesFollowTheSignRule) {
    // Tree 2's symbol 5 has the two-bit code 00; with the bits 00101 the
    // difference is 5 - 32 + 1 = -26, with 10101 it is 21.
    const auto table = NikonDecoder::table(2);
    for (const auto& [bits, expected] : std::vector<std::pair<uint32_t, int>>{{0b00101, 100 - 26}, {0b10101, 121}}) {
        test::BitWriter w(false);
        w.put(0b00, 2);
        w.put(bits, 5);
        w.align();
        std::vector<uint8_t> file(564, 0);
        file[0] = 0x46;
        file[2] = 100;  // the first row-start predictor, little-endian
        const auto data = static_cast<int64_t>(file.size());
        file.insert(file.end(), w.bytes().begin(), w.bytes().end());
        file.resize(file.size() + 64, 0xFF);
        // A single sample has no neighbour to be predicted from, so the output is the row-start
        // predictor 100 plus the coded difference, 74 or 121.
        std::vector<uint16_t> out(1);
        NikonDecoder::decode(file, 0, data, 1, 1, 12, true, out, "x.nef");
        EXPECT_EQ(out[0], expected);
    }
}

TEST(NikonDecoder, RefusesDamagedAndShortData) {
    test::NEFOptions o{.width = 50, .height = 30, .bits = 12};
    const auto coded = code(o, 3);
    std::vector<uint16_t> out(50 * 30);
    // The data offset equals the file's size, so the parameters are readable but not one coded bit
    // is left.
    EXPECT_EQ(test::failureMessage([&] {
                  NikonDecoder::decode(coded.file, 0, static_cast<int64_t>(coded.file.size()), 50, 30, 12, true, out,
                                       "x.nef");
              }),
              "x.nef está incompleto.");
    // Here the parameters start at the last byte, which cannot hold even the two version bytes.
    EXPECT_EQ(test::failureMessage([&] {
                  NikonDecoder::decode(coded.file, static_cast<int64_t>(coded.file.size()) - 1, coded.data, 50, 30, 12,
                                       true, out, "x.nef");
              }),
              "x.nef está incompleto.");
    // A row-start predictor far beyond what the curve can map.
    auto damaged = coded.file;
    // Both bytes are set, so the predictor reads 0xFFFF in either byte order.
    damaged[2] = 0xFF;
    damaged[3] = 0xFF;
    EXPECT_EQ(
        test::failureMessage([&] { NikonDecoder::decode(damaged, 0, coded.data, 50, 30, 12, true, out, "x.nef"); }),
        "x.nef: datos NEF dañados.");
}

}  // namespace
}  // namespace tarvo
