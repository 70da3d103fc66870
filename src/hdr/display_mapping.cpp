/*
 * Turns linear samples into display values for two looks, the adjustment view's and the imitation
 * of an automatic FITS viewer. Each constructor solves its curve once: a black point below the
 * sky, then an asinh strength that puts the sky at a target brightness derived from the stretch.
 * The per-pixel methods are const and merely evaluate the stored numbers. When the tone asks for
 * unlinked channels and the session has a channel balance, per-channel midtone curves replace the
 * shared asinh in `rgb`.
 */
#include "hdr/display_mapping.h"

#include "hdr/clamping.h"
#include "hdr/hdr_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

constexpr double smallestNormal = std::numeric_limits<double>::min();

// 0 below -w, x above w, and a quadratic that joins the two without a kink.
double softRamp(double x, double w) {
    if (x <= -w) return 0;
    if (x >= w) return x;
    // Meets both neighbours in value and slope: at x = -w it is 0 with slope 0, at x = w it is
    // 4w²/4w = w with slope 1.
    return (x + w) * (x + w) / (4 * w);
}

}  // namespace

// Bisects on the logarithm because useful strengths span many orders of magnitude. It relies on
// the value rising with s, which holds for x between 0 and 1. A target out of reach ends next to
// the nearer bound; one already exceeded at s = 1 gives about 1.
double asinhStrength(double x, double target, double highest) {
    double lo = 0, hi = highest;
    for (int i = 0; i < 32; ++i) {
        const double mid = (lo + hi) / 2;
        const double s = std::exp(mid);
        const double value = 0.96 * std::asinh(x * s) / std::asinh(s);
        if (value < target)
            lo = mid;
        else
            hi = mid;
    }
    return std::exp((lo + hi) / 2);
}

namespace {

// The black point of both looks: as far below the sky as the session's
// black lies below it twice over, so that the sky's noise keeps its lower
// half rather than being cut at black.
double lookBlack(const HDRSession& session, double peak) {
    const double sky = session.displaySky, black0 = session.displayBlack;
    double difference = peak - sky;
    // Written as a negation so that a NaN difference is replaced too.
    if (!(difference > smallestNormal)) difference = smallestNormal;
    // With sky 100 and session black 90 the result is 80. The second term takes over when the
    // session's black is at or above the sky, so that black does not land on the sky.
    return sky - std::max(2 * (sky - black0), 1e-6 * difference);
}

// The largest natural logarithm of an asinh strength either look takes.
constexpr double logHighestStrength = 18.420680743952367;

std::optional<RGBAutoStretch> unlinkedCurve(const HDRDisplayTone& tone, const HDRSession& session, double target) {
    // An unset option counts as linked. An empty result tells the constructors' mappings to use
    // the shared asinh.
    if (tone.unlinkedChannels != true || !session.channelBalance) return std::nullopt;
    return session.channelBalance->curve(session.referenceWhite, target);
}

}  // namespace

std::optional<RGBScreenStretch> RGBScreenStretch::of(const std::vector<std::pair<float, float>>& skyNoise) {
    if (skyNoise.size() != 3) return std::nullopt;
    RGBScreenStretch stretch;
    for (const auto& [sky, noise] : skyNoise) {
        // One channel without finite numbers rejects the whole stretch, since the curves are later
        // indexed by channel 0 to 2.
        if (!std::isfinite(sky) || !std::isfinite(noise)) return std::nullopt;
        stretch.sky.push_back(sky);
        stretch.noise.push_back(noise);
    }
    return stretch;
}

RGBAutoStretch RGBScreenStretch::curve(double white, double target) const {
    RGBAutoStretch curve;
    for (size_t c = 0; c < sky.size(); ++c) {
        const double S = sky[c], N = noise[c];
        // Keeps black apart from the sky when the measured noise is zero.
        const double floor = 1e-5 * std::max({std::abs(white), std::abs(S), smallestNormal});
        const double black = S - std::max(2.8 * N, floor);
        // At least twice the distance from black to sky, so the sky's position x is at most one
        // half even if white lies below the sky.
        const double range = std::max(white - black, 2 * (S - black));
        const double x = (S - black) / range;
        curve.black.push_back(black);
        curve.range.push_back(range);
        // Inverts the function in `channel` so that the sky lands on the target. For x = 0.1 and
        // target 0.25 the midtone is 0.075 / 0.3 = 0.25, and `channel` then maps 0.1 to 0.075 /
        // 0.3 = 0.25.
        curve.midtones.push_back((1 - target) * x / ((1 - 2 * target) * x + target));
    }
    return curve;
}

double RGBAutoStretch::channel(int c, float v) const {
    if (!std::isfinite(v)) return 0;
    const auto k = static_cast<size_t>(c);
    const double a = clampedOrLow((static_cast<double>(v) - black[k]) / range[k], 0.0, 1.0);
    const double m = midtones[k];
    return (1 - m) * a / (m + (1 - 2 * m) * a);
}

// Returns a factor rather than a brightness, so the caller can scale three channels alike and keep
// their ratios.
double HDRDisplayTone::gain(double peak, double knee) const {
    if (!(std::isfinite(peak) && peak > 0)) return 1;
    if (isNeutral()) return 1;
    const double s = transitionSoftness / 100;
    // Softness 0 puts the knee at 1.9 times its base with a narrow join of 0.006; softness 100
    // puts it at 0.2 times with 0.246.
    const double k = knee * (1.9 - 1.7 * s);
    const double w = 0.006 + 0.24 * s;
    // Peaks above 1 get no midtone lift; without the limit the cube below would turn negative.
    const double o = std::min(peak, 1.0);
    // Subtracting the ramp's value at zero brightness makes the core reduction start from nothing,
    // even when the join is wide enough to reach below 0.
    double r = o * (0.9 * midtones / 100) * std::pow(1 - o, 3) + peak -
               (1 - coreBrightness / 100) * (softRamp(peak - k, w) - softRamp(-k, w));
    if (protectHighlights == true && r > 0.55) {
        constexpr double shoulder = 0.55, headroom = 1 - shoulder;
        const double t = r - shoulder;
        // Joins at 0.55 with slope 1 and approaches 1 without reaching it: r = 1 becomes 0.55 +
        // 0.225 = 0.775.
        r = shoulder + t * headroom / (t + headroom);
    }
    return r / peak;
}

HDRDisplayMapping::HDRDisplayMapping(const HDRSession& session, double stretch, const HDRDisplayTone& displayTone)
    : tone(displayTone) {
    autoStretch = unlinkedCurve(tone, session, 0.25 + 0.045 * (stretch - 2.2));
    // The sky where the FITS looks show it at the same stretch: a strength
    // fixed by the stretch alone puts it near black wherever the reference
    // white lies far above it, as it does once a core is recovered.
    const double white = session.referenceWhite;
    black = lookBlack(session, white);
    const double range = white - black;
    const double x = (static_cast<double>(session.displaySky) - black) / range;
    // The target is scaled by 0.96 because `asinhStrength` includes that factor and `display` does
    // not, so the sky shows at the target itself. A sky outside the range between black and white
    // cannot be solved for and falls back to the plain power of ten.
    const double strength = x > 0 && x < 1 && std::isfinite(range)
                                ? asinhStrength(x, 0.96 * FITSComparisonMapping::target(stretch), logHighestStrength)
                                : std::pow(10.0, stretch);
    multiplier = strength / range;
    denominator = std::asinh(strength);
    const auto span = static_cast<double>(session.signalPeak - session.signalFloor);
    // The display value of a sample lying 12 % of the signal span above black.
    knee = std::asinh(multiplier * 0.12 * span) / denominator;
}

double HDRDisplayMapping::display(float v) const {
    if (!std::isfinite(v)) return 0;
    return std::asinh(multiplier * std::max(static_cast<double>(v) - black, 0.0)) / denominator;
}

RGB HDRDisplayMapping::rgb(float red, float green, float blue, bool applyTone) const {
    RGB out = autoStretch
                  ? RGB{autoStretch->channel(0, red), autoStretch->channel(1, green), autoStretch->channel(2, blue)}
                  : RGB{display(red), display(green), display(blue)};
    // The tone works on values not yet limited, so it can still bring down peaks above 1; the
    // clamp comes last.
    if (applyTone && !tone.isNeutral()) {
        double peak = std::max(out.red, out.green);
        if (out.blue >= peak) peak = out.blue;
        const double factor = tone.gain(peak, knee);
        out.red *= factor;
        out.green *= factor;
        out.blue *= factor;
    }
    return {clampedOrLow(out.red, 0.0, 1.0), clampedOrLow(out.green, 0.0, 1.0), clampedOrLow(out.blue, 0.0, 1.0)};
}

double HDRDisplayMapping::gain(float peak) const {
    if (tone.isNeutral()) return 1;
    return tone.gain(display(peak), knee);
}

// A stretch of 3.2 gives 0.27. The lower limit applies below a stretch of 0.2, the upper one above
// about 5.6.
double FITSComparisonMapping::target(double stretch) { return std::clamp(0.2 + 0.07 * (stretch - 2.2), 0.06, 0.44); }

FITSComparisonMapping::FITSComparisonMapping(const HDRSession& session, double stretch, const HDRDisplayTone& tone) {
    // The file's top is the reference white it is divided by: a recovered
    // core above the long master's peak shows its structure as the export
    // holds it, not pressed into the knee.
    const double peak = std::max<double>(session.signalPeak, session.referenceWhite);
    black = lookBlack(session, peak);
    const double range = peak - black;
    const double x = (session.displaySky - black) / range;
    const double skyTarget = target(stretch);
    const double strength = asinhStrength(x, skyTarget, logHighestStrength);
    multiplier = strength / range;
    // Dividing by 0.96 here places the peak at 0.96 and the sky on the solved target.
    denominator = std::asinh(strength) / 0.96;
    // Midtones of 100 give the exponent 0.5, which lifts 0.25 to 0.5; -100 gives 2 and darkens.
    midtoneExponent = std::exp2(-tone.midtones / 100);
    autoStretch = unlinkedCurve(tone, session, skyTarget);
}

RGB FITSComparisonMapping::rgb(float red, float green, float blue) const {
    const auto one = [&](int c, float v) {
        if (autoStretch) return autoStretch->channel(c, v);
        if (!std::isfinite(v)) return 0.0;
        double u = std::asinh(std::max(static_cast<double>(v) - black, 0.0) * multiplier) / denominator;
        // Presses everything above 0.9 into the last tenth: an input of 1 comes out as 0.95.
        if (u > 0.9) u = 0.9 + (u - 0.9) * 0.1 / ((u - 0.9) + 0.1);
        return u;
    };
    RGB out{one(0, red), one(1, green), one(2, blue)};
    if (midtoneExponent != 1) {
        const double m = std::max({out.red, out.green, out.blue});
        if (m > 0) {
            // The power is taken of the brightest channel and applied to all three as one factor,
            // which keeps the hue.
            const double factor = std::pow(m, midtoneExponent) / m;
            out.red *= factor;
            out.green *= factor;
            out.blue *= factor;
        }
    }
    return out;
}

}  // namespace tarvo
