#pragma once

#include "image/fits.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

struct CosmeticSources {
    const FITS* thermal = nullptr;  // the dark master without its bias
    const FITS* flat = nullptr;     // the flat master without its offset
    bool bayer = false;             // same-colour neighbours lie two samples apart
};

// The sensor pixels a group's dark and flat masters show to be defective,
// and their repair by the median of their same-colour neighbours.
struct CosmeticMap {
    std::vector<int64_t> pixels;  // sample indices, ascending
    std::string note;
    int64_t step = 1;
    int64_t width = 0;
    int64_t height = 0;

    // More than this many robust noise units off the neighbourhood is a hot or cold pixel.
    static constexpr float darkSigma = 6;
    // More than this fraction off the neighbourhood's median is a flat defect.
    static constexpr float flatDeviation = 0.25f;

    // Nothing when neither image is given. Throws Cancelled.
    static std::optional<CosmeticMap> build(const CosmeticSources& sources);

    bool isDefect(int64_t index) const;
    // Replaces every listed usable sample of an image of the map's size.
    // Throws Cancelled.
    void repair(FITS& image) const;

    // The median of a sample's usable same-colour neighbours, nothing with fewer than three.
    static std::optional<float> neighbourMedian(std::span<const float> samples, int64_t index, int64_t step,
                                                int64_t width, int64_t height, int64_t plane,
                                                const std::function<bool(int64_t)>& excluded,
                                                const std::function<bool(int64_t)>& usable = {});
};

}  // namespace tarvo
