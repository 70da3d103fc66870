/*
 * Packs pixels into 16-byte blocks of sixteen values and records the mosaic they decode to. Each
 * block holds its largest and smallest value, their places, and the other fourteen as 7-bit steps
 * above the smallest. encodeARW takes its curve as an argument, and sonyCurve builds one from
 * knots.
 */
#include "support/raw_sony.h"

#include <algorithm>

namespace tarvo::test {

// Segment r climbs by 2^r per entry, so knots must not descend. Knots 4000 and 8000 become points
// 1000 and 2000, giving curve[1000] = 1000 and curve[2000] = 3000. Without knots only the last
// segment remains, with steps of 16.
std::vector<int32_t> sonyCurve(std::span<const uint16_t> knots) {
    int64_t points[6] = {0, 0, 0, 0, 0, 4095};
    for (size_t i = 0; i < std::min<size_t>(4, knots.size()); ++i) points[i + 1] = (knots[i] >> 2) & 0xFFF;
    std::vector<int32_t> curve(65536);
    for (int32_t i = 0; i < 65536; ++i) curve[static_cast<size_t>(i)] = i;
    for (int r = 0; r < 5; ++r)
        for (int64_t i = points[r] + 1; i <= points[r + 1]; ++i)
            curve[static_cast<size_t>(i)] = curve[static_cast<size_t>(i - 1)] + (1 << r);
    return curve;
}

ARWData encodeARW(std::span<const uint16_t> pixels, int64_t width, int64_t height, const std::vector<int32_t>& curve) {
    ARWData out;
    out.coded.assign(static_cast<size_t>(width * height), 0);
    out.mosaic.assign(static_cast<size_t>(width * height), 0);
    for (int64_t row = 0; row < height; ++row) {
        int64_t c = 0;
        // A block reaches column c + 30, so columns beyond the last full group stay zero.
        for (int64_t k = 0; c < width - 30; ++k) {
            int32_t p[16];
            for (int i = 0; i < 16; ++i) p[i] = pixels[static_cast<size_t>(row * width + c + 2 * i)] & 0x7FF;
            const int imax = static_cast<int>(std::max_element(p, p + 16) - p);
            int imin = static_cast<int>(std::min_element(p, p + 16) - p);
            // A flat block names two places, as cameras do: with one place for
            // both, fifteen 7-bit steps would not fit the block.
            if (imin == imax) imin = (imax + 1) % 16;
            const int32_t max = p[imax], min = p[imin];
            const int spread = max - min;
            // The block does not store the shift; it follows from max and min. It keeps steps
            // within 7 bits: a spread of 300 shifts by 2, giving at most 75.
            const int shift = spread < 128 ? 0 : spread < 256 ? 1 : spread < 512 ? 2 : spread < 1024 ? 3 : 4;
            // 128 bits, least significant first.
            uint8_t block[16] = {};
            int at = 0;
            const auto put = [&](uint32_t v, int n) {
                for (int b = 0; b < n && at < 128; ++b, ++at)
                    if ((v >> b) & 1) block[at / 8] |= uint8_t(1 << (at % 8));
            };
            // The header takes 30 bits and fourteen steps take 98, exactly 128 together.
            put(static_cast<uint32_t>(max), 11);
            put(static_cast<uint32_t>(min), 11);
            put(static_cast<uint32_t>(imax), 4);
            put(static_cast<uint32_t>(imin), 4);
            for (int i = 0; i < 16; ++i) {
                int32_t decoded = i == imax ? max : min;
                if (i != imax && i != imin) {
                    const int32_t delta = (p[i] - min) >> shift;
                    put(static_cast<uint32_t>(delta), 7);
                    // The shift loses low bits: with min 100 and shift 2, 250 becomes 100 + 37 * 4
                    // = 248.
                    decoded = std::min(min + (delta << shift), 2047);
                }
                out.mosaic[static_cast<size_t>(row * width + c + 2 * i)] =
                    static_cast<uint16_t>(curve[static_cast<size_t>(2 * decoded)] >> 2);
            }
            std::copy_n(block, 16, out.coded.begin() + row * width + 16 * k);
            // Blocks alternate between even and odd columns: c runs 0, 1, 32, 33.
            c += (c + 32) % 2 == 1 ? 31 : 1;
        }
    }
    return out;
}

}  // namespace tarvo::test
