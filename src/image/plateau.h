#pragma once

// When the top of an image counts as clipped. One rule for every reader of
// a top: a top is clipped only with evidence of it, that is, flagged
// saturated, at or above a declared level, or, where no level is known,
// flat beyond what its own noise and curvature allow. A bright top that is
// merely smooth, broad or noisy is not clipped.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// Where one sample's neighbours lie in a planar image (planes one after
// another, rows within a plane): the last row of a plane has no neighbour
// below, although the next plane's first row follows it in memory.
struct PlanarGrid {
    int64_t width = 0;
    int64_t height = 0;

    int64_t plane() const { return width * height; }
    // The sample `steps` columns to the right of i or `steps` rows below
    // it, in the same plane; none past the plane's edge.
    std::optional<int64_t> right(int64_t i, int64_t steps) const;
    std::optional<int64_t> below(int64_t i, int64_t steps) const;
};

class ClippedTop {
public:
    // A clipped top with no flags and no level lies at least this share of
    // the way to the plane's peak: a flat sky is no top.
    static constexpr float topShare = 0.55f;

    // `flags` has one byte per sample or is empty (saturation unknown
    // everywhere); `peaks` one value per plane, the plane's largest sample;
    // `declaredLevel` a level that the samples reach when they clip. Copies
    // share the planes' noise, measured once by whichever first needs it,
    // and may be used on different threads, one copy on each.
    ClippedTop(std::span<const float> pixels, PlanarGrid grid, std::span<const uint8_t> flags,
               std::span<const float> peaks, std::optional<float> declaredLevel = std::nullopt);

    // Whether sample i is a clipped top.
    bool at(int64_t i);

    // The evidence where no level is known: the top around sample i is
    // level and flat, along both axes, within what the noise measured in
    // the same window allows; or, over a small top, even far beyond what
    // the plane's own noise allows.
    bool flatAt(int64_t i);

private:
    static constexpr int64_t reach = 6;
    static constexpr size_t line = 2 * reach + 1;
    static constexpr int64_t smallReach = 2;

    bool levelAt(int64_t i);
    bool evenAt(int64_t i);
    double planeNoise(int64_t c);
    double measuredNoise(int64_t c) const;

    std::span<const float> pixels_;
    PlanarGrid grid_;
    std::span<const uint8_t> flags_;
    std::span<const float> peaks_;
    std::optional<float> declaredLevel_;
    std::array<float, line> line_{};
    std::vector<float> differences_;
    struct PlaneNoise {
        std::once_flag measured;
        double value = 0;
    };
    std::shared_ptr<PlaneNoise[]> noise_;
};

}  // namespace tarvo
