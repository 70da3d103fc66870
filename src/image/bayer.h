#pragma once

#include "image/fits.h"

#include <array>
#include <optional>
#include <string_view>

namespace tarvo {

// How the missing colours of a mosaic are interpolated.
enum class BayerDemosaicing { bilinear, malvar };
inline constexpr BayerDemosaicing allBayerDemosaicings[] = {BayerDemosaicing::bilinear, BayerDemosaicing::malvar};
std::string_view rawValue(BayerDemosaicing method);
std::optional<BayerDemosaicing> bayerDemosaicing(std::string_view rawValue);

// The 2 × 2 colour layout of a one-channel mosaic.
struct BayerPattern {
    static constexpr int red = 0;
    static constexpr int green = 1;
    static constexpr int blue = 2;

    // The colour of cell 2 × (row mod 2) + (column mod 2), rows in stored order.
    std::array<int, 4> colors{};

    // The pattern an image declares with BAYERPAT, XBAYROFF and YBAYROFF;
    // nothing without one. Throws HDRError when it cannot be used.
    static std::optional<BayerPattern> of(const FITS& image);

    static int cell(int64_t x, int64_t y) { return static_cast<int>(2 * (y & 1) + (x & 1)); }
    int colorAt(int64_t x, int64_t y) const { return colors[static_cast<size_t>(cell(x, y))]; }

    // The three-channel image of a one-plane mosaic, always with flags.
    // Throws Cancelled.
    FITS reveal(const FITS& mosaic, BayerDemosaicing method) const;

    friend bool operator==(const BayerPattern&, const BayerPattern&) = default;
};

}  // namespace tarvo
