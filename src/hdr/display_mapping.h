#pragma once

// The display side of the fusion: the user's tone, the asinh stretch of a
// session that the previews' TIFF look and the TIFF export use, and the
// automatic stretch that imitates a linear FITS in an automatic viewer.

#include "hdr/fusion.h"

#include <optional>

namespace tarvo {

struct HDRSession;

struct RGB {
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const RGB&, const RGB&) = default;
};

struct HDRDisplayTone {
    double coreBrightness = 100;            // percent of the brightness above the knee kept
    double transitionSoftness = 50;         // 0 to 100: moves the knee and widens the join
    double midtones = 0;                    // lifts (positive) or lowers (negative) the midtones
    std::optional<bool> protectHighlights;  // a soft shoulder below 1
    std::optional<bool> unlinkedChannels;   // stretch each colour on its own

    bool isNeutral() const { return coreBrightness == 100 && midtones == 0 && protectHighlights != true; }
    // The factor for a pixel whose brightest display channel is `peak`.
    double gain(double peak, double knee) const;

    friend bool operator==(const HDRDisplayTone&, const HDRDisplayTone&) = default;
};

class HDRDisplayMapping {
public:
    // `stretch` is the decimal logarithm of the asinh strength.
    HDRDisplayMapping(const HDRSession& session, double stretch, const HDRDisplayTone& tone);

    HDRDisplayTone tone;
    double black = 0;
    double multiplier = 0;
    double denominator = 0;
    double knee = 0;
    std::optional<RGBAutoStretch> autoStretch;

    // Display values in 0..1; a mono image passes its value three times.
    RGB rgb(float red, float green, float blue, bool applyTone) const;
    // The tone's gain for a pixel whose brightest linear channel is `peak`.
    double gain(float peak) const;
    // One sample through the asinh stretch alone.
    double display(float v) const;
};

// The automatic asinh stretch of a linear FITS as an automatic viewer shows
// it; only the tone's midtones act on it.
class FITSComparisonMapping {
public:
    FITSComparisonMapping(const HDRSession& session, double stretch, const HDRDisplayTone& tone);

    double black = 0;
    double multiplier = 0;
    double denominator = 0;
    std::optional<RGBAutoStretch> autoStretch;
    double midtoneExponent = 1;

    RGB rgb(float red, float green, float blue) const;

    // The sky's display target for a stretch, within 0.06 to 0.44.
    static double target(double stretch);
};

// The asinh strength s for which 0.96 × asinh(x s) / asinh(s) reaches
// `target`: 32 halvings of its natural logarithm between 0 and logHighest.
double asinhStrength(double x, double target, double logHighest);

}  // namespace tarvo
