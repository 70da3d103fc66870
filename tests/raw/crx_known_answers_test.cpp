// CRX streams worked out by hand from the codec's rules, with the samples
// they must give written out. The test encoder shares the decoder's reading
// of the rules; these vectors share nothing with either.
//
// Notation: a code of value v with parameter k is q = v >> k zero bits, a 1,
// then the k low bits of v. k starts at 0 and adapts after each code to
//   k' = k - [v < 2^k / 2] + [v >> k > 2] + [v >> k > 5]   (at most 15),
// signed(v) = (v >> 1) ^ -(v & 1) maps 0, 1, 2, 3, 4 to 0, -1, 1, -2, 2, and
// a run adds 1, 1, 1, 1, 2, 2, 2, 2, 4, … coefficients per flag bit 1 as its
// index s climbs.

#include "raw/crx_band_decoder.h"
#include "raw/crx_frame.h"

#include "support/raw_cr3.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The bytes of a bit string, most significant bit first; spaces and bars
// only separate the codes, and the last byte is filled with zero bits.
std::vector<uint8_t> bitString(std::string_view text) {
    std::vector<uint8_t> bytes;
    int used = 8;
    for (const char c : text) {
        if (c != '0' && c != '1') continue;
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        if (c == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> used);
        ++used;
    }
    return bytes;
}

std::vector<std::vector<int32_t>> decodeBand(const std::vector<uint8_t>& bytes, int64_t width, int64_t height,
                                             bool predictive) {
    const std::string name = "x.cr3";
    const CRXFrame::Band band{
        .width = width, .height = height, .offset = 0, .size = static_cast<int64_t>(bytes.size())};
    CRXBandDecoder decoder(band, bytes, predictive, name);
    std::vector<std::vector<int32_t>> lines;
    for (int64_t y = 0; y < height; ++y) {
        lines.emplace_back(static_cast<size_t>(width));
        decoder.nextLine(lines.back().data());
    }
    decoder.finish();
    return lines;
}

// Flat, predictive coder, two lines of 4. Line 0: left neighbour 0 asks a flag, 0 (no
// run); 5 - 0 = signed(10), k 0: ten zeros and a 1, k → 2; then three
// differences of 0: "1 00" (k → 1), "1 0" (k → 0), "1" (k 0).
// Line 1: left = above = above-right = 5 asks a flag, 1: a run; its
// flags 1, 1, 1 reach 1 + 1, + 1, + 1 = 4, the whole line.
constexpr std::string_view flatBand = "0 00000000001 100 10 1 | 1 111";

// An edge, predictive coder, two lines of 4.
// Line 0: flag 0; 2 = signed(4): "00001", k → 1; 0: "1 0", k → 0;
// 7 = signed(14): fourteen zeros and a 1, k → 2; 0: "1 00", k → 1.
// Line 1 (above: 2 2 9 9, its left border 2):
//   x 0: left, above and above-right all 2 ask a flag, 0; predicted
//        from above 2, difference 0: "1 0" (k 1); v' = (0 + 2|2 - 2|) >> 1 = 0, k → 0.
//   x 1: a 2, b 2, c 2: median a + b - c = 2; 3 - 2 = signed(2): "001";
//        v' = (2 + 2|9 - 2|) >> 1 = 8, k → 2 (the gradient raises k).
//   x 2: a 3, b 9, c 2: b - c > 0 while c < a, and a < b: the median
//        is b = 9, not a + b - c = 10; difference 0: "1 00"; v' 0, k → 1.
//   x 3, the last: a 9, b 9, c 9 predicts 9; 0: "1 0".
constexpr std::string_view edgeBand = "0 00001 10 000000000000001 100 | 0 10 001 100 10";

// A zero plane in the run coder, 4 × 2: flag 1, a run of 1 + 1 + 1 + 1 = 4
// (s → 3); on line 1 flag 1, a run of 1 + 1 + 2 = 4 (s 3, 4).
constexpr std::string_view zeroBand = "1 111 | 1 11";

TEST(CRXKnownAnswers, SubbandStreams) {
    const struct {
        const char* name;
        bool predictive;
        int64_t width;
        std::string_view bits;
        std::vector<std::vector<int32_t>> lines;
    } cases[] = {
        {"flat band, one run", true, 4, flatBand, {{5, 5, 5, 5}, {5, 5, 5, 5}}},
        {"edge band, median prediction", true, 4, edgeBand, {{2, 2, 9, 9}, {2, 3, 9, 9}}},
        // A run that stops short, predictive coder. Line 0: flag 0; 3 = signed(6):
        //   "0000001", k → 2; 0: "1 00", k → 1; 3 = signed(6) at k 1: "0001 0", k → 2;
        //   2 = signed(4): "01 00", k 2. Line 1 (above 3 3 6 8, left border 3):
        //   left, above and above-right all 3: flag 1, run flags 1 (2 so far, s → 1)
        //   and 0 (s → 0): a run of 2. Column 2 is then predicted from above, 6,
        //   not from the left, 3: 0 is "1 00"; v' = (0 + 2|8 - 6|) >> 1 = 2, k 2.
        //   The last: median of a 6, b 8, c 6 is 8; 6 - 8 = signed(3): "1 11".
        {"a run that stops short", true, 4, "0 0000001 100 00010 0100 | 1 10 100 111", {{3, 3, 6, 8}, {3, 3, 6, 6}}},
        // Runs of zeros, run coder, 6 wide.
        // Line 0: left 0 asks a flag, 1: run flags 1, 1, 1 (s → 3) make 4,
        //   flag 0 ends it (s → 2, no remainder bits at s 3); the value after
        //   a run is not 0: signed(v + 1) = -2 for v 2: "001", k 0; the last: 0 is "1".
        // Line 1: all neighbours 0: flag 1, a run at s 2: 1 + 1 (s 3), + 1 (s 4),
        //   + 2 (s 5) = 5, then + 2 would pass 6: the run takes the rest of the line.
        // Line 2: flag 1, a run at s 5: flag 0, one remainder bit 1 gives 2 (s → 4);
        //   then signed(v + 1) = 4 for v 7, k 0: "00000001", k → 2; x 3 (left 4): 0 is
        //   "1 00", k → 1; x 4, all 0: flag 0, signed(0 + 1) = -1: "1 0", k → 0; last 0: "1".
        {"runs in the run coder",
         false,
         6,
         "1 1110 001 1 | 1 1111 | 1 0 1 00000001 100 0 10 1",
         {{0, 0, 0, 0, -2, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 4, 0, -1, 0}}},
        // The run coder keeps each column's k for the next line.
        // Line 0: flag 0, signed(12 + 1) = -7: twelve zeros and a 1, k → 2, kept
        //   for column 0; -5 = signed(9): "001 01", k 2 kept; 0: "1 00", k → 1 kept.
        // Line 1 (above -7 -5 0): x 0: 0 at k 1 is "1 0", adapted k 0, but column 1
        //   kept 2, two more: k 1. x 1: -2 = signed(3) at k 1: "01 1", k 1
        //   (column 2 kept 1). The last: -1 = signed(1): "1 1".
        {"column history of the run coder",
         false,
         3,
         "0 0000000000001 00101 100 | 10 011 11",
         {{-7, -5, 0}, {0, -2, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = decodeBand(bitString(c.bits), c.width, static_cast<int64_t>(c.lines.size()), c.predictive);
        EXPECT_EQ(lines, c.lines);
    }
}

// A frame's header block, written out: the tile header, then for each plane
// its header and its subbands' headers.
struct FrameBytes {
    std::vector<uint8_t> bytes;

    void tile(uint32_t dataSize) {
        test::put32(bytes, 0xFF010008);
        test::put32(bytes, dataSize);
        test::put32(bytes, 0);  // tile 0
    }
    void plane(uint32_t index, bool predictive, uint32_t dataSize) {
        test::put32(bytes, 0xFF020008);
        test::put32(bytes, dataSize);
        bytes.insert(bytes.end(), {static_cast<uint8_t>(index << 4 | (predictive ? 8 : 0)), 0, 0, 0});
    }
    // Band index in bits 31-28, the quantisation parameter in bits 26-19, no tail.
    void band(uint32_t index, uint32_t dataSize, uint32_t parameter = 0) {
        test::put32(bytes, 0xFF030008);
        test::put32(bytes, dataSize);
        test::put32(bytes, index << 28 | parameter << 19);
    }
    void data(const std::vector<uint8_t>& coded) { bytes.insert(bytes.end(), coded.begin(), coded.end()); }
};

CanonCR3::Header frameHeader(int64_t layout, int64_t levels, int64_t headerSize) {
    CanonCR3::Header h;
    h.version = 0x100;
    h.width = 8;  // planes of 4 × 2
    h.height = 4;
    h.tileWidth = 8;
    h.tileHeight = 4;
    h.bits = 14;
    h.planes = 4;
    h.layout = layout;
    h.levels = levels;
    h.headerSize = headerSize;
    return h;
}

std::vector<uint16_t> decodeFrame(const FrameBytes& frame, const CanonCR3::Header& header) {
    const CRXFrame parsed(header, frame.bytes, 0, static_cast<int64_t>(frame.bytes.size()), "x.cr3");
    std::vector<uint16_t> mosaic(static_cast<size_t>(header.width * header.height), 0);
    parsed.decode(mosaic);
    return mosaic;
}

// Tiles without wavelet levels, one band a plane, the others zero. Each
// sample is its value plus 2^13. Layout 1 puts plane 0 on the odd columns of
// the even rows; layout 2 puts plane 2 on the even columns of the even rows.
TEST(CRXKnownAnswers, TilesWithoutWaveletLevels) {
    const struct {
        const char* name;
        int64_t layout;
        uint32_t plane;
        std::string_view band;
        std::vector<uint16_t> mosaic;
    } cases[] = {
        {"flat",
         1,
         0,
         flatBand,
         {
             8192, 8197, 8192, 8197, 8192, 8197, 8192, 8197,  //
             8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,  //
             8192, 8197, 8192, 8197, 8192, 8197, 8192, 8197,  //
             8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
         }},
        {"edge",
         2,
         2,
         edgeBand,
         {
             8194, 8192, 8194, 8192, 8201, 8192, 8201, 8192,  //
             8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,  //
             8194, 8192, 8195, 8192, 8201, 8192, 8201, 8192,  //
             8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto coded = bitString(c.band);
        const auto zero = bitString(zeroBand);
        FrameBytes f;
        f.tile(static_cast<uint32_t>(coded.size() + 3 * zero.size()));
        for (uint32_t p = 0; p < 4; ++p) {
            const auto size = static_cast<uint32_t>((p == c.plane ? coded : zero).size());
            f.plane(p, p == c.plane, size);
            f.band(0, size);
        }
        const int64_t headerSize = static_cast<int64_t>(f.bytes.size());
        for (uint32_t p = 0; p < 4; ++p) f.data(p == c.plane ? coded : zero);
        EXPECT_EQ(decodeFrame(f, frameHeader(c.layout, 0, headerSize)), c.mosaic);
    }
}

// One wavelet level over a 4 × 2 plane: four subbands of 2 × 1.
//   low (predictive, parameter 4, step 64 >> 6 = 1): 10 = signed(20), k 0:
//     twenty zeros and a 1, k → 2; 20 - 10 = signed(20) at k 2: "00000 1 00".
//   highX (run coder, parameter 12, step 40 >> 4 = 2): flag 0, signed(3 + 1) = 2:
//     "0001", k → 1; the last: -1 = signed(1): "1 1". Dequantised 4, -2.
//   highY (step 2): flag 0, signed(1 + 1) = 1: "01"; the last 0: "1". Dequantised 2, 0.
//   highXY: no bytes, zeros.
// Rows, with even outputs l[i] - ((h[i-1] + h[i] + 2) >> 2), the edge
// repeated, then odd ones h[i] + ((even left + even right) >> 1):
//   low 10 20 with highX 4 -2: 10 - (10 >> 2) = 8, 20 - (4 >> 2) = 19,
//                              4 + (27 >> 1) = 17, -2 + (38 >> 1) = 17
//   highY 2 0 with highXY 0 0: 2 - (2 >> 2) = 2, 0 - (2 >> 2) = 0, 0 + (2 >> 1) = 1, 0
// Columns, one low over one high: l - ((2h + 2) >> 2), then h + that:
//   8, 2 → 7, 9;  17, 1 → 16, 17;  19, 0 → 19, 19;  17, 0 → 17, 17.
TEST(CRXKnownAnswers, ATileThroughTheInverseWavelet) {
    const auto low = bitString("0 000000000000000000001 00000100");
    const auto highX = bitString("0 0001 11");
    const auto highY = bitString("0 01 1");
    const uint32_t planeBytes = static_cast<uint32_t>(low.size() + highX.size() + highY.size());
    FrameBytes f;
    f.tile(planeBytes);
    for (uint32_t p = 0; p < 4; ++p) {
        f.plane(p, p == 0, p == 0 ? planeBytes : 0);
        const bool coded = p == 0;
        f.band(0, coded ? static_cast<uint32_t>(low.size()) : 0, 4);
        f.band(1, coded ? static_cast<uint32_t>(highX.size()) : 0, 12);
        f.band(2, coded ? static_cast<uint32_t>(highY.size()) : 0, 12);
        f.band(3, 0, 12);
    }
    const int64_t headerSize = static_cast<int64_t>(f.bytes.size());
    f.data(low);
    f.data(highX);
    f.data(highY);
    const std::vector<uint16_t> expected = {
        8199, 8192, 8208, 8192, 8211, 8192, 8209, 8192,  //
        8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,  //
        8201, 8192, 8209, 8192, 8211, 8192, 8209, 8192,  //
        8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
    };
    EXPECT_EQ(decodeFrame(f, frameHeader(0, 1, headerSize)), expected);
}

}  // namespace
}  // namespace tarvo
