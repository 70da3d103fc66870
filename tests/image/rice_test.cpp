#include "image/codecs/rice.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/tile_fixtures.h"

#include <gtest/gtest.h>

#include <random>

namespace tarvo {
namespace {

// Bits written most significant first, as the coder writes them.
std::vector<uint8_t> bitsToBytes(std::string_view bits) {
    std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return bytes;
}

TEST(RiceDecoder, RefusesOtherPixelSizesBeforeReading) {
    EXPECT_EQ(test::failureMessage([] { RiceDecoder::decode({}, 10, 8, 32); }),
              "Compresión Rice con 8 bytes por píxel no admitida.");
}

TEST(RiceDecoder, StartingValueAloneYieldsNothingOrIsTruncated) {
    const std::vector<uint8_t> start{0x00, 0x05};
    EXPECT_TRUE(RiceDecoder::decode(start, 0, 2, 32).empty());
    EXPECT_EQ(test::failureMessage([&] { RiceDecoder::decode(start, 1, 2, 32); }), "Datos Rice truncados.");
    EXPECT_EQ(test::failureMessage([] { RiceDecoder::decode(std::vector<uint8_t>{0x00}, 0, 2, 32); }),
              "Datos Rice truncados.");
    // A block of no values never ends the stream.
    EXPECT_EQ(test::failureMessage([&] {
                  RiceDecoder::decode(bitsToBytes("0000000000000101"
                                                  "00000000"),
                                      4, 2, 0);
              }),
              "Datos Rice truncados.");
}

TEST(RiceDecoder, HandCodedBlocks) {
    const struct {
        const char* name;
        std::string bits;
        int64_t count, bytePix, block;
        std::vector<int64_t> expected;
    } cases[] = {
        // Start 5, a zero block of 32: the count stops it early.
        {"zero block",
         "0000000000000101"
         "0000",
         20, 2, 32, std::vector<int64_t>(20, 5)},
        // Start 10, split 0 (code 1): mapped 1 is -1, mapped 2 is +1, mapped 0 stays.
        {"unary differences",
         "00001010"
         "001"
         "01"
         "001"
         "1",
         3,
         1,
         32,
         {9, 10, 10}},
        // Start 126, raw block (code 7) of mapped 2 and 4: 127, then past 127 to -127.
        {"8-bit wrap",
         "01111110"
         "111"
         "00000010"
         "00000100",
         2,
         1,
         32,
         {127, -127}},
        // A running 255 reads as -1.
        {"8-bit minus one",
         "11111110"
         "111"
         "00000010",
         1,
         1,
         32,
         {-1}},
        // Two blocks of 2 and a last one of 1, each with its own split.
        {"short last block",
         "0000000000000000"
         "0010"
         "010"
         "11"
         "0000"
         "0001"
         "1",
         5,
         2,
         2,
         {1, 0, 0, 0, 0}},
        // 32-bit code 29 (split 28, above the raw mark): prefix 1, then 28 low bits.
        {"split above the raw mark",
         "00000000000000000000000000000000"
         "11101"
         "01"
         "0000000000000000000000000010",
         1,
         4,
         32,
         {(int64_t{1} << 27) + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trailing bytes after the last needed bit are ignored.
        auto bytes = bitsToBytes(c.bits);
        bytes.push_back(0xFF);
        EXPECT_EQ(RiceDecoder::decode(bytes, c.count, c.bytePix, c.block), c.expected);
    }
}

TEST(RiceDecoder, DecodesWhatTheCoderWrites) {
    std::mt19937_64 random(7);
    for (const int bytePix : {1, 2, 4}) {
        for (const int block : {16, 32}) {
            SCOPED_TRACE(testing::Message() << bytePix << " bytes, blocks of " << block);
            const int bits = 8 * bytePix;
            const int64_t low = -(int64_t{1} << (bits - 1));
            const int64_t high = (int64_t{1} << (bits - 1)) - 1;
            std::vector<int64_t> values;
            values.reserve(621);
            // Smooth, constant (zero blocks), noisy (raw blocks), and extremes that wrap.
            for (int i = 0; i < 300; ++i) values.push_back((i * 7) % 50 - 20);
            values.insert(values.end(), 70, 3);
            for (int i = 0; i < 200; ++i) values.push_back(std::uniform_int_distribution<int64_t>(low, high)(random));
            for (int i = 0; i < 50; ++i) values.push_back(i % 2 ? low : high);
            values.push_back(17);  // a last block of one value

            const auto encoded = test::riceEncode(values, bytePix, block);
            EXPECT_EQ(RiceDecoder::decode(encoded, static_cast<int64_t>(values.size()), bytePix, block), values);
            // Cut anywhere, the stream fails cleanly.
            for (size_t cut = 0; cut < encoded.size(); cut += 1 + cut / 8) {
                const std::span<const uint8_t> part(encoded.data(), cut);
                EXPECT_EQ(test::failureMessage(
                              [&] { RiceDecoder::decode(part, static_cast<int64_t>(values.size()), bytePix, block); }),
                          "Datos Rice truncados.");
            }
        }
    }
}

TEST(RiceDecoder, DamagedStreamsNeverReadPastTheirBytes) {
    std::vector<int64_t> values(4000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>((i * 37) % 1000);
    const auto encoded = test::riceEncode(values, 2, 32);
    std::mt19937 random(3);
    for (int trial = 0; trial < 300; ++trial) {
        auto damaged = encoded;
        damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 << (random() % 8));
        try {
            EXPECT_EQ(RiceDecoder::decode(damaged, 4000, 2, 32).size(), 4000u);
        } catch (const HDRError& error) {
            EXPECT_EQ(error.message(), "Datos Rice truncados.");
        }
    }
    // A stream far too short for its count fails before reserving it.
    EXPECT_EQ(test::failureMessage([] { RiceDecoder::decode(std::vector<uint8_t>(8, 0x55), int64_t{1} << 40, 4, 32); }),
              "Datos Rice truncados.");
}

}  // namespace
}  // namespace tarvo
