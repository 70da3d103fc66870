#pragma once

#include "image/fits.h"
#include "registration/alignment.h"
#include "registration/star_detection.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// A reference star and its partner in the registered image.
struct StarPair {
    Star reference;
    Star input;
};

// The stars of a registered image on a grid of 12-pixel cells, for the
// nearest-star queries of matching.
class StarMatcher {
public:
    StarMatcher(std::vector<Star> reference, std::vector<Star> input, int64_t inputWidth, int64_t inputHeight);

    const std::vector<Star>& reference() const { return reference_; }
    const std::vector<Star>& input() const { return input_; }

    // The input star nearest to p closer than tolerance: among equal
    // distances the first in cell order, then in index order.
    std::optional<size_t> nearest(Point2D p, double tolerance) const;
    // Whether any input star lies closer than tolerance to p.
    bool anyWithin(Point2D p, double tolerance) const {
        // Within the image and a cell's side, every star in reach lies in the
        // point's cell or a neighbour of it.
        if (p.x >= 0 && p.x < static_cast<double>(width_) && p.y >= 0 && p.y < static_cast<double>(height_) &&
            tolerance <= static_cast<double>(cellSide)) {
            const auto cell = static_cast<size_t>(static_cast<int64_t>(p.y) / cellSide * columns_ +
                                                  static_cast<int64_t>(p.x) / cellSide);
            if ((nearStars_[cell / 64] >> (cell % 64) & 1) == 0) return false;
        }
        return anyWithinCells(p, tolerance);
    }
    // For each reference star in order, its nearest input star under the
    // alignment, unless an earlier reference star took that one.
    std::vector<StarPair> matched(const Alignment& alignment, double tolerance) const;

private:
    struct CellRange {
        int64_t firstColumn, lastColumn, firstRow, lastRow;
    };
    std::optional<CellRange> cellsAround(Point2D p, double tolerance) const;
    bool anyWithinCells(Point2D p, double tolerance) const;

    static constexpr int64_t cellSide = 12;

    std::vector<Star> reference_;
    std::vector<Star> input_;
    int64_t width_;
    int64_t height_;
    int64_t columns_;
    int64_t rows_;
    std::vector<int32_t> cellStart_;  // columns × rows + 1 offsets into cellStars_
    std::vector<int32_t> cellStars_;  // input indices, cell after cell, ascending within a cell
    // One bit a cell, set where the cell or one of its eight neighbours holds
    // a star. Most queries of the pattern search fall far from every star:
    // one bit, small enough to stay in the nearest cache, answers them.
    std::vector<uint64_t> nearStars_;
};

// The least-squares similarity of star pairs.
Alignment fitSimilarity(std::span<const StarPair> pairs);

struct RegistrationOptions {
    // Detected on the images when absent.
    std::optional<std::vector<Star>> referenceStars;
    std::optional<std::vector<Star>> inputStars;
    // Both images already share one pixel grid: measure the identity, search nothing.
    bool fixedGrid = false;
    // Fit a polynomial field distortion on top of the similarity.
    bool distortion = false;
    // Alignments the image likely has, such as those of the lights before
    // it: tried in order after the identity, and the search is skipped when
    // one pairs a quarter of the stars.
    std::vector<Alignment> likely;
};

// The alignment that carries the reference grid onto the image, found by
// matching star patterns. Throws HDRError when the stars do not allow a
// reliable one, and Cancelled.
Alignment registerImage(const FITS& reference, const FITS& image, const RegistrationOptions& options = {});

}  // namespace tarvo
