#pragma once

#include "image/fits.h"
#include "platform/buffer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvo {

struct Point2D {
    double x = 0;
    double y = 0;
};

// The box of normalised coordinates a warp's evaluation is clamped to.
struct WarpBounds {
    double lowU = -2;
    double highU = 2;
    double lowV = -2;
    double highV = 2;
};

// A polynomial displacement of order 2 or 3 in normalised reference
// coordinates, added to a similarity. Its monomials, in this order:
// 1, u, v, u², uv, v², u³, u²v, uv², v³.
class DistortionWarp {
public:
    using Bounds = WarpBounds;

    // xTerms and yTerms hold at least termCount(order) coefficients each.
    DistortionWarp(int order, double centerX, double centerY, double scale, std::vector<double> xTerms,
                   std::vector<double> yTerms, Bounds box = {});

    int order() const { return order_; }
    double centerX() const { return centerX_; }
    double centerY() const { return centerY_; }
    double scale() const { return scale_; }
    const std::vector<double>& xTerms() const { return xTerms_; }
    const std::vector<double>& yTerms() const { return yTerms_; }

    // Evaluation is clamped to this box: outside the fitting stars the
    // displacement of the nearest point of the box holds.
    Bounds bounds;

    static int termCount(int order) { return (order + 1) * (order + 2) / 2; }
    // Empties `into`, keeping its storage, and appends the monomials of (u, v).
    static void monomials(double u, double v, int order, std::vector<double>& into);
    // The displacement at a reference position.
    Point2D offset(Point2D position) const;

    // The normalised coordinates of a reference position, clamped.
    double normalisedU(double px) const;
    double normalisedV(double py) const;
    // The displacement from the monomials of normalised coordinates.
    Point2D offsetFromMonomials(const double* m) const;

private:
    int order_;
    double centerX_;
    double centerY_;
    double scale_;
    std::vector<double> xTerms_;
    std::vector<double> yTerms_;
};

struct AlignmentResidual {
    double x = 0;  // the reference star's position
    double y = 0;
    double distance = 0;  // to its partner, in reference pixels
};

// How a registered image is sampled on the reference grid.
enum class RegistrationInterpolation { bilinear, bicubic };
inline constexpr RegistrationInterpolation allRegistrationInterpolations[] = {RegistrationInterpolation::bilinear,
                                                                              RegistrationInterpolation::bicubic};
std::string_view rawValue(RegistrationInterpolation interpolation);
std::optional<RegistrationInterpolation> registrationInterpolation(std::string_view rawValue);

struct ResampleOptions {
    RegistrationInterpolation interpolation = RegistrationInterpolation::bilinear;
    // The start of each chunk of rows as a fraction of the height, from the
    // calling thread.
    std::function<void(double)> progress;
};

// The samples of a registered image on the reference grid, planar, with a
// flag byte for each.
struct ResampledSamples {
    SharedBuffer<float> pixels;
    SharedBuffer<uint8_t> quality;
};

// Where a reference pixel lies in a registered image: a similarity
// x' = x + a u - b v, y' = y + b u + a v, plus an optional distortion, with
// the figures of the match that found it.
struct Alignment {
    double a = 1;  // scale × cos(rotation)
    double b = 0;  // scale × sin(rotation)
    double x = 0;
    double y = 0;
    int64_t matches = 0;
    double rms = 0;                          // in registered-image pixels, over the final pairs
    std::optional<double> typicalStarWidth;  // in reference pixels
    std::vector<AlignmentResidual> residuals;
    std::optional<DistortionWarp> warp;
    // Present when a warp was accepted: the similarity's own RMS.
    std::optional<double> similarityRMS;

    Point2D point(Point2D reference) const;

    // The registered image pulled onto a width × height reference grid. Throws
    // HDRError when the sizes do not allow it.
    ResampledSamples resample(const FITS& image, int64_t width, int64_t height,
                              const ResampleOptions& options = {}) const;
};

}  // namespace tarvo
