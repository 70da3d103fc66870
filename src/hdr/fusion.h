#pragma once

// The values the fusion engine passes around: the user's blend settings, the
// result of one fusion, and the small records of windows, readouts and
// verdicts. Plain values, safe to hand to any thread.

#include "image/fits.h"
#include "platform/buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

// A pixel position: column, and row in stored order.
struct PixelPoint {
    int64_t x = 0;
    int64_t y = 0;
    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

struct FusionOptions {
    // The upper end of the feather slider and of the suggested feather.
    static constexpr int maximumFeather = 32;

    // Percent of the signal span where the transition to the shorter exposures ends.
    double threshold = 88;
    // Radius of the mask's dilation and box mean, in full-resolution pixels.
    double feather = 8;
    // True keeps the long master unchanged; absent counts as false.
    std::optional<bool> preserveLong;
    // Percent 0 to 100; below 50 favours the long exposure, above it the shorter ones.
    std::optional<double> shortPreference;
    // Percent 0 to 100 of local highlight compression; absent means 50.
    std::optional<double> coreCompression;

    double compressionAmount() const { return coreCompression.value_or(50); }
    bool mixesExposures() const { return preserveLong != true; }

    friend bool operator==(const FusionOptions&, const FusionOptions&) = default;
};

// The result of one composition.
struct FusionOutput {
    // The long master's geometry, cards and keywords with the blended samples
    // and merged flags; with preserveLong, the long master as loaded.
    FITS image;
    // The shorter exposures' share per pixel, averaged over the channels.
    SharedBuffer<float> mask;
    FusionOptions options;
    double covered = 0;       // share of the pixels with mask > 0
    int64_t unavailable = 0;  // pixels that asked for shorter data and found none
    PixelPoint center;        // the core of the blend zone, or the middle
    float maxDelta = 0;       // largest change of a finite long sample
    // Each intermediate's share per pixel, longest first; empty unless tracked.
    std::vector<SharedBuffer<float>> intermediateWeights;
    // The short master's share; absent unless tracked.
    std::optional<SharedBuffer<float>> shortestWeights;
};

// A window inside an image, from its first column and first stored row.
struct ImageRegion {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;

    // A side × side window (the whole image without a side) centred on the
    // focus and kept inside the image.
    static ImageRegion centred(int64_t width, int64_t height, PixelPoint focus, std::optional<int64_t> side);

    bool contains(PixelPoint p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
    friend bool operator==(const ImageRegion&, const ImageRegion&) = default;
};

// The numbers shown under the inspected point.
struct FusionReadout {
    double shortPercent = 0;     // mean share of the short master over 21 × 21 pixels
    double coveragePercent = 0;  // pixels where the aligned short master has data in every channel
    int64_t samples = 0;         // pixels of the zone
    std::vector<std::string> longPlateaus;
    std::vector<std::string> shortPlateaus;
    std::pair<double, double> marker;  // in the shown window, from its left and top edges
    std::vector<double> intermediatePercentages;
    std::optional<std::pair<double, double>> starWidths;  // long, short
};

// A master between the short and the long exposure, on the long master's grid.
struct IntermediateExposure {
    double exposure = 0;
    SharedBuffer<float> pixels;  // in its own units
    // Absent means every sample counts as of unknown saturation.
    std::optional<SharedBuffer<uint8_t>> quality;
    std::vector<float> gains;
    std::vector<float> offsets;
    float floor = 0;
    float peak = 0;

    float scaled(int64_t index, int64_t channel) const {
        const auto c = static_cast<size_t>(channel);
        return pixels[static_cast<size_t>(index)] * gains[c] + offsets[c];
    }
    IntermediateExposure replacingPixels(SharedBuffer<float> newPixels,
                                         std::optional<SharedBuffer<uint8_t>> newQuality) const {
        IntermediateExposure copy = *this;
        copy.pixels = std::move(newPixels);
        copy.quality = std::move(newQuality);
        return copy;
    }
};

// The verdict on the long exposure.
class ExposureAssessment {
public:
    enum class Kind { recoverable, consistent, uncertain };

    // The long master departs from the scaled shorter exposure from
    // `threshold` percent of the span on.
    static ExposureAssessment recoverable(int threshold) { return ExposureAssessment(Kind::recoverable, threshold); }
    // The long master agrees with the shorter exposure up to its brightest levels.
    static ExposureAssessment consistent() { return ExposureAssessment(Kind::consistent, 0); }
    static ExposureAssessment uncertain() { return ExposureAssessment(Kind::uncertain, 0); }

    Kind kind() const { return kind_; }
    bool isRecoverable() const { return kind_ == Kind::recoverable; }
    // The suggested threshold of a recoverable verdict, else 0.
    int threshold() const { return threshold_; }
    // The case's name, with the threshold of a recoverable verdict: "recoverable 70".
    std::string name() const;

    friend bool operator==(const ExposureAssessment&, const ExposureAssessment&) = default;

private:
    ExposureAssessment(Kind kind, int threshold) : kind_(kind), threshold_(threshold) {}
    Kind kind_;
    int threshold_;
};

// The unlinked per-channel display curve: level at 0, width of the input
// interval and midtones balance, one of each per channel.
struct RGBAutoStretch {
    std::vector<double> black;
    std::vector<double> range;
    std::vector<double> midtones;

    // The display value of v in channel c (0, 1 or 2), 0 for no number.
    double channel(int c, float v) const;
};

// The long master's sky and noise per colour channel.
struct RGBScreenStretch {
    std::vector<float> sky;
    std::vector<float> noise;

    // Nothing unless there are exactly three pairs of finite numbers.
    static std::optional<RGBScreenStretch> of(const std::vector<std::pair<float, float>>& skyNoise);
    // The curve that sends each channel's sky to `target` and `white` to 1.
    RGBAutoStretch curve(double white, double target) const;
};

// The alignment of the shorter exposures where they are mixed in.
struct BlendAlignment {
    int64_t samples = 0;      // residuals counted in the blend zone
    double rms = 0;           // of their distances, in long-master pixels
    bool concerning = false;  // some shorter master is systematically off there
    friend bool operator==(const BlendAlignment&, const BlendAlignment&) = default;
};

}  // namespace tarvo
