#pragma once

#include "image/fits.h"
#include "registration/star_detection.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// A light brought onto its reference's photometric scale:
// reference ≈ offsets[c] + slopes[c] · (x − cx, y − cy) + gain × light,
// with (cx, cy) the centre of the grid.
struct Correction {
    double gain = 1;              // 0.4 to 2.5
    std::vector<double> offsets;  // per channel, in the reference's units, at the centre
    int64_t stars = 0;            // apertures whose flux ratio entered the gain
    // Per channel, the change of the sky's difference per pixel along x and
    // y, on a grid of `width` columns; none where the difference is flat.
    std::vector<std::array<double, 2>> slopes;
    int64_t width = 0;
    // The stars gave no gain: the sky alone is matched, at gain 1.
    bool skyOnly = false;

    // Rewrites the usable, finite samples of each channel with an offset; a
    // result that is not finite becomes NaN flagged invalid. `plane` is the
    // number of samples per channel. Throws Cancelled.
    void apply(std::span<float> pixels, std::span<uint8_t> quality, int64_t plane) const;
};

// The photometric reference of an exposure group: star apertures and sky
// locations on the registered reference light, with its fluxes and sky.
class LightNormalization {
public:
    static constexpr int64_t minimumStars = 8;

    struct Aperture {
        int64_t x = 0;  // the star's rounded centre
        int64_t y = 0;
        int64_t radius = 0;  // 4 to 14
    };

    // From the registered reference light (with its flags) and its stars in
    // the detector's order.
    LightNormalization(const FITS& image, std::span<const Star> stars);

    const std::vector<Aperture>& apertures() const { return apertures_; }
    const std::vector<std::optional<double>>& fluxes() const { return fluxes_; }
    // Pixel indices y × width + x of the reference grid, row by row.
    const std::vector<int64_t>& skyLocations() const { return skyLocations_; }
    // Per channel, the reference's sample at each sky location; NaN where unusable.
    const std::vector<std::vector<float>>& skySamples() const { return skySamples_; }
    const std::vector<double>& referenceSky() const { return referenceSky_; }

    // Apertures with a reference flux.
    int64_t referenceStarCount() const;

    // Every light's sky is matched to the reference's, its gradient
    // included, so that a stack keeps the reference's sky: a glow that lit
    // the reference alone, a cloud the moon caught, would lie across the
    // whole master. The gradient of the lights' own sky is told by the
    // median, per channel and axis, of the gradients their corrections added
    // (`added`, one for each corrected light; the reference adds none). Of
    // the two skies, the reference's and the lights', the master keeps the
    // flatter, since a glow only adds light: the result takes the
    // reference's own gradient off the stack, leaving the level at the
    // centre, when the lights' sky is the flatter. Nothing otherwise.
    std::optional<Correction> ownGlow(std::span<const Correction> added) const;

    // The correction of a light registered onto the reference grid: its
    // gain from the stars and its sky matched to the reference's, or, when
    // the stars do not allow a reliable gain, its sky alone. Nothing when
    // the sky cannot be matched either.
    std::optional<Correction> correction(const FITS& light) const;

private:
    struct Gain {
        double gain;
        int64_t stars;  // whose flux ratios gave it
    };
    std::optional<Gain> gainOf(const FITS& light) const;
    // The sky of the light brought onto the reference's at this gain.
    std::optional<Correction> skyMatch(const FITS& light, Gain gain) const;

    int64_t width_;
    int64_t height_;
    int64_t channels_;
    std::vector<Aperture> apertures_;
    std::vector<std::optional<double>> fluxes_;
    std::vector<int64_t> skyLocations_;
    std::vector<std::vector<float>> skySamples_;
    std::vector<double> referenceSky_;
};

}  // namespace tarvo
