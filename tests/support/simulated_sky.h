#pragma once

#include "image/fits.h"
#include "registration/alignment.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

// A star on the sky. The sky's coordinates are the pixel grid of a frame at
// rest (no shift, turn or scale): the reference frame of a test.
struct SkyStar {
    double x = 0;
    double y = 0;
    double peak = 0;                        // above the sky, before vignetting
    double flux = 0;                        // the integral of the profile, 2π σ² × peak
    std::array<double, 3> colour{1, 1, 1};  // response of red, green and blue cells
};

// A diffuse Gaussian cloud with a bright core that saturates when its peak
// exceeds the sensor's level.
struct SkyNebula {
    double x = 0;
    double y = 0;
    double radius = 0;  // sigma of the envelope, sky pixels
    double peak = 0;
    double coreRadius = 0;
    double corePeak = 0;
    std::array<double, 3> colour{1, 0.6, 0.8};
};

struct SkyOptions {
    int64_t width = 1024;
    int64_t height = 768;
    uint64_t seed = 1;
    int starCount = 120;
    double separation = 20;  // least distance between two stars
    double margin = 16;      // least distance of a star from the edges of the frame at rest
    double fwhm = 3;
    double faintestPeak = 500;
    double brightestPeak = 10000;
    double sky = 1000;
    std::array<double, 3> skyColour{1, 1, 1};
    double noise = 10;  // sigma of the Gaussian read noise
    std::optional<SkyNebula> nebula;
    double vignetting = 0;  // share of the light lost in the corners
    int hotPixels = 0;
    float hotLevel = 60000;
    // When set, each hot pixel reads this far above the sky, drawn evenly on
    // a log scale between the two levels, instead of hotLevel.
    std::optional<std::array<double, 2>> hotAboveSky;
    int hotCells = 0;                 // 2 × 2 cells of hot pixels, at levels as above
    std::optional<float> saturation;  // samples clip here; also written as SATURATE
    std::string bayer;                // "RGGB", "BGGR", "GRBG", "GBRG", or empty for mono
    double exposure = 300;
    bool wholeNumbers = false;  // samples rounded as an integer camera writes them
};

// A satellite's trail on one frame: a straight line across its grid with a
// Gaussian profile across it.
struct SkyTrail {
    double x = 0;  // a point of the line, frame pixels
    double y = 0;
    double angle = 0;  // degrees from the x axis
    double fwhm = 3;
    double peak = 40000;  // above the sky, on every cell colour alike
    // A tumbling satellite flares: the peak swings by this share of itself,
    // once every `period` pixels along the line.
    double flicker = 0;
    double period = 40;
};

// How one frame looks at the sky.
struct FramePose {
    double dx = 0;  // shift after the turn, pixels
    double dy = 0;
    double rotation = 0;  // degrees, about the frame's centre
    double scale = 1;     // frame pixels per sky pixel
};

struct FrameOptions {
    FramePose pose;
    double fwhmScale = 1;  // defocus; the stars keep their flux
    // A smeared frame: stars this many times longer along elongationAngle
    // (degrees from the x axis) than across it, their flux and area kept.
    double elongation = 1;
    double elongationAngle = 0;
    double transparency = 1;  // factor on the light of stars and nebula
    double skyOffset = 0;
    // Glow across the frame, such as the moon or a town lights a cloud with:
    // this much more sky at the right edge than at the left, and at the
    // bottom than at the top.
    std::array<double, 2> skyGlow{0, 0};
    uint64_t noiseSeed = 1;
    bool noise = true;
    std::optional<SkyTrail> trail;
};

struct SkyFrame {
    FITS image;
    FITS noiseless;                  // the same frame without noise and hot pixels
    FITS trailless;                  // the frame without its trail: the sky alone, noise and defects included
    std::vector<SkyStar> stars;      // the sky's stars on this frame's grid, those inside it
    std::vector<int64_t> hotPixels;  // sample indices
    Alignment truth;                 // from the frame at rest onto this one
};

// A seeded field of stars with its truth known, rendered into frames that
// may be shifted, turned, scaled, defocused, vignetted, noisy, mono or Bayer.
// The same seeds give the same samples whatever the number of threads.
class SimulatedSky {
public:
    explicit SimulatedSky(SkyOptions options);

    const SkyOptions& options() const { return options_; }
    const std::vector<SkyStar>& stars() const { return stars_; }

    SkyFrame frame(const FrameOptions& options = {}) const;

    // The alignment that carries the frame at rest onto a frame of this pose.
    static Alignment alignmentOf(const FramePose& pose, int64_t width, int64_t height);

private:
    SkyOptions options_;
    std::vector<SkyStar> stars_;
};

// A dense field of a 12-bit camera, 650 × 500: some 1400 stars 7 px apart
// or more, hundreds of them clipped at 4095, in 60 s lights of whole numbers.
SkyOptions clippedDenseField(uint64_t seed, std::string bayer = "");

// An image with the given planes and header cards ("BAYERPAT", "'RGGB'").
FITS planarImage(int64_t width, int64_t height, int64_t channels, std::vector<float> pixels,
                 const std::vector<std::pair<std::string, std::string>>& cards = {});
// An 80-column header card.
std::string headerCard(const std::string& keyword, const std::string& value);
// The image as a plain 32-bit float FITS file, without flags.
void writeFloatFITS(const std::filesystem::path& path, const FITS& image);

}  // namespace tarvo::test
