/*
 * Checks the LZ4 block decoder against blocks written by hand, blocks from the reference library
 * and deliberately damaged ones. The caller states the decoded size, and decode must either return
 * exactly that many bytes or throw an error. Hand-written blocks pin down single format rules and
 * messages, while the generated data covers long inputs and many mixtures of literals and matches.
 */
#include "image/codecs/lz4.h"
#include "platform/errors.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <random>

namespace tarvo {
namespace {

using Block = std::vector<uint8_t>;

// Returns an empty string when decoding succeeds, so a damaged block that is accepted fails the
// comparison with its message. Other exception types pass through and fail the test.
std::string failure(const Block& block, int64_t expected) {
    try {
        LZ4::decode(block, expected);
        return "";
    } catch (const HDRError& error) {
        return error.message();
    }
}

Block compressed(const Block& data, bool high) {
    // LZ4_compressBound gives the worst-case size, so even noise that grows under compression
    // fits. The buffer is then cut to the bytes used.
    Block out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    const auto* in = reinterpret_cast<const char*>(data.data());
    auto* to = reinterpret_cast<char*>(out.data());
    const int size = high ? LZ4_compress_HC(in, to, static_cast<int>(data.size()), static_cast<int>(out.size()), 12)
                          : LZ4_compress_default(in, to, static_cast<int>(data.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(size));
    return out;
}

// Noise, runs of one byte, short repeats and 16-bit ramps, as images give them.
Block imageLike(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Block data(size);
    // The inner loop advances i. Each run has at least one byte and is capped at what remains, so
    // the loop ends exactly at size.
    for (size_t i = 0; i < size;) {
        const size_t run = std::min<size_t>(size - i, 1 + random() % 3000);
        const unsigned kind = random() % 4;
        const auto value = static_cast<uint8_t>(random());
        for (size_t k = 0; k < run; ++k, ++i) {
            // The last kind writes k / 2 as 16-bit numbers, low byte first. At k = 600 the low
            // byte of 300 is 44, and at k = 601 the high byte is 1: 1 * 256 + 44 = 300.
            data[i] = kind == 0   ? static_cast<uint8_t>(random())
                      : kind == 1 ? value
                      : kind == 2 ? static_cast<uint8_t>(value + k % 5)
                                  : static_cast<uint8_t>(k % 2 ? k >> 9 : k >> 1);
        }
    }
    return data;
}

TEST(LZ4, DecodesHandWrittenSequences) {
    // The first byte of a sequence holds the literal count in its high half and the match length
    // minus 4 in its low half. 0x50 is five literals and no match; 0x22 is two literals and a
    // match of six.
    const Block five{0x50, 'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(LZ4::decode(five, 5), Block({'a', 'b', 'c', 'd', 'e'}));
    EXPECT_TRUE(LZ4::decode({}, 0).empty());

    // Match nibble 15 plus an extension byte 0: 19 copies of the literal at offset 1.
    EXPECT_EQ(LZ4::decode(Block{0x1F, 'x', 0x01, 0x00, 0x00}, 20), Block(20, 'x'));
    // A block may end with a match; overlapping matches repeat a period.
    EXPECT_EQ(LZ4::decode(Block{0x22, 'a', 'b', 0x02, 0x00}, 8), Block({'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}));
    // Literal count 15 + 255 + 3 = 273, carried by two extension bytes.
    Block long_{0xF0, 255, 3};
    long_.insert(long_.end(), 273, 'q');
    EXPECT_EQ(LZ4::decode(long_, 273), Block(273, 'q'));
}

TEST(LZ4, RefusesDamagedBlocksWithTheirMessages) {
    // The messages separate three faults: output left unfilled, input that ends inside a length or
    // offset, and values that break the bounds. Sizes are chosen so that one thing is wrong at a
    // time. With offset 0, the expected 5 is exactly one literal plus the shortest match of 4.
    const struct {
        const char* what;
        Block block;
        int64_t expected;
        std::string message;
    } cases[] = {
        {"nothing to fill the output", {}, 1, "Datos LZ4 incompletos."},
        {"fewer bytes than expected", {0x30, 'a', 'b', 'c'}, 4, "Datos LZ4 incompletos."},
        {"literals beyond the output", {0x50, 'a', 'b', 'c', 'd', 'e'}, 4, "Datos LZ4 dañados."},
        {"literals beyond the input", {0x50, 'a', 'b'}, 5, "Datos LZ4 dañados."},
        {"literal extension runs to the end", {0xF0, 255, 255, 255}, 600, "Datos LZ4 truncados."},
        {"half an offset", {0x10, 'a', 0x01}, 5, "Datos LZ4 truncados."},
        {"match extension runs to the end", {0x1F, 'a', 0x01, 0x00, 255}, 300, "Datos LZ4 truncados."},
        {"offset 0", {0x10, 'a', 0x00, 0x00}, 5, "Datos LZ4 dañados."},
        {"offset before the start", {0x10, 'a', 0x02, 0x00}, 5, "Datos LZ4 dañados."},
        {"match beyond the output", {0x10, 'a', 0x01, 0x00}, 4, "Datos LZ4 dañados."},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.block, c.expected), c.message) << c.what;
}

TEST(LZ4, SizesTheBlockCannotFillFailBeforeAnyAllocation) {
    // Even the best-compressing block yields at most 255 bytes per input byte.
    const Block tiny{0x1F, 'x', 0x01, 0x00, 0xFF, 0xFF, 0x00};
    // Seven input bytes can give at most 1785, so these sizes are refused by arithmetic alone. An
    // attempt to allocate them would throw something that failure does not catch.
    EXPECT_EQ(failure(tiny, int64_t{1} << 40), "Datos LZ4 incompletos.");
    EXPECT_EQ(failure(tiny, std::numeric_limits<int64_t>::max()), "Datos LZ4 incompletos.");
    EXPECT_EQ(failure(tiny, -1), "Datos LZ4 incompletos.");
    // One literal, then 15 + 4 from the token, then extension bytes 255, 255 and 0 make 530.
    EXPECT_EQ(LZ4::decode(tiny, 1 + 19 + 255 + 255).size(), 530u);
}

TEST(LZ4, DecodesWhatTheReferenceEncoderWrites) {
    // The sizes go from blocks too short to compress up to data well past 65535 bytes, the
    // farthest a match can reach back.
    for (const size_t size : {size_t{1}, size_t{15}, size_t{4096}, size_t{70'000}, size_t{3'000'000}}) {
        const Block data = imageLike(size, static_cast<unsigned>(size));
        for (const bool high : {false, true}) {
            const Block block = compressed(data, high);
            EXPECT_EQ(LZ4::decode(block, static_cast<int64_t>(size)), data) << size << (high ? " HC" : "");
        }
    }
    // The highest ratios: one value throughout, long matches at offset 1.
    const Block constant(5'000'000, 0x2A);
    EXPECT_EQ(LZ4::decode(compressed(constant, true), static_cast<int64_t>(constant.size())), constant);
}

TEST(LZ4, TruncatedOrAlteredBlocksGiveAnErrorOrTheirBytes) {
    const Block data = imageLike(20'000, 7);
    const Block block = compressed(data, false);
    // A block has no checksum, so a changed literal can decode without complaint. What is required
    // is the full size or an HDRError; any other exception escapes and fails the test.
    const auto decodesOrRefuses = [&](const Block& damaged) {
        try {
            return LZ4::decode(damaged, static_cast<int64_t>(data.size())).size() == data.size();
        } catch (const HDRError&) {
            return true;
        }
    };
    for (size_t length = 0; length < block.size(); ++length)
        EXPECT_TRUE(decodesOrRefuses(Block(block.begin(), block.begin() + static_cast<ptrdiff_t>(length)))) << length;
    std::mt19937 random(11);
    for (int trial = 0; trial < 2000; ++trial) {
        Block damaged = block;
        // The new byte may equal the old one, which leaves the block intact; the check holds for
        // that case too.
        damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
        EXPECT_TRUE(decodesOrRefuses(damaged)) << trial;
    }
}

}  // namespace
}  // namespace tarvo
