#include "calibration/master_units.h"

#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/localized_text.h"
#include "platform/text.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

constexpr int64_t levelSamples = 100'000;
constexpr int64_t samplesPerCheck = 1 << 20;
// A bias master has a few samples below zero on a scale of 0 to 1: its read
// noise about an offset close to it. None of them reaches a whole unit.
constexpr float lowestOnUnitScale = -1;
constexpr float unitScaleReach = 16;
// A dark that holds the bias lies at its level or above; one whose level is
// below nine tenths of it has had the bias taken out.
constexpr float darkWithoutBiasShare = 0.9f;
// A warm sensor's thermal signal may pass the bias level, but not in its
// coldest pixels: the darkest hundredth of a dark that holds the bias still
// lies at the bias's darkest hundredth or above, as every pixel adds its
// thermal signal to its bias.
constexpr double darkestShare = 0.01;
// A bias or dark is part of the light: brought to ADU it stays below twice
// the light's level (twice, for a longer dark scaled down to the light).
constexpr float outshining = 2;

bool floatSamples(const FITS& image) {
    const auto bits = image.integerValue("BITPIX");
    return !bits || *bits < 0;
}

// The largest finite sample and the smallest, over the whole image.
std::pair<float, float> finiteRange(const FITS& image) {
    const auto samples = image.pixels.span();
    float low = INFINITY;
    float high = -INFINITY;
    for (size_t start = 0; start < samples.size(); start += samplesPerCheck) {
        checkCancellation();
        const size_t stop = std::min(samples.size(), start + samplesPerCheck);
        for (size_t i = start; i < stop; ++i) {
            const float v = samples[i];
            if (!std::isfinite(v)) continue;
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    return {low, high};
}

bool wholeSamples(const FITS& image) {
    return std::ranges::all_of(image.pixels.span(), [](float v) { return !std::isfinite(v) || v == 0 || v == 1; });
}

std::string levelText(float level) { return localeNumber(static_cast<double>(level), level < 10 ? 4 : 1); }

}  // namespace

LightUnits LightUnits::of(const FITS& header, const std::filesystem::path& file) {
    LightUnits units{.file = file};
    const auto bits = header.integerValue("BITPIX");
    if (bits == 8) units.fullScale = 255;
    if (bits && *bits > 0) return units;
    const FITS light = FITS::read(file, {.detectSaturation = false});
    units.normalised = onUnitScale(light);
    units.knownLevel = sampledLevel(light);
    return units;
}

float LightUnits::level() const {
    if (!knownLevel) return sampledLevel(FITS::read(file, {.detectSaturation = false}));
    return *knownLevel;
}

bool onUnitScale(const FITS& image) {
    if (!floatSamples(image) || image.pixels.empty()) return false;
    const auto [low, high] = finiteRange(image);
    if (!(low <= high) || !(low > lowestOnUnitScale)) return false;
    // Samples of whole 0s and 1s count ADU, as a token master of 1 ADU does:
    // no program writes a scale of 0 to 1 without the values between.
    if (low >= 0 && high <= 1 && wholeSamples(image)) return false;
    if (high <= 1) return true;
    // A few samples past 1, a hot pixel or a stray of the combination, on a
    // scale whose samples otherwise lie within 0 and 1: samples in ADU reach
    // far beyond.
    return high <= unitScaleReach && sampledQuantile(image, 0.999) <= 1;
}

FITS inLightUnits(FITS master, StackCalibrationRole role, const LightUnits& lights, std::string_view name,
                  std::vector<std::string>& notes) {
    const bool unit = onUnitScale(master);
    if (unit == lights.normalised) return master;
    if (lights.normalised) {
        // A flat divides by its own level, whatever its scale.
        if (role == StackCalibrationRole::flat) return master;
        throw HDRError("%@ está en ADU y los lights en una escala de 0 a 1: no se puede restar.", name);
    }
    const float factor = lights.fullScale;
    // What a light holds besides its sky cannot be many times brighter than
    // it. A master that would be is either of a few ADU (a dark without its
    // bias) or in units of its own, which no factor here can tell: it is used
    // as it stands, and told, so that a master from elsewhere is not taken in
    // silence.
    if (role != StackCalibrationRole::flat) {
        const float converted = sampledLevel(master) * factor;
        if (const float lightLevel = lights.level(); converted > outshining * lightLevel) {
            notes.push_back(LocalizedText("%@ tiene sus muestras entre 0 y 1, pero llevado a ADU (× %@) su nivel (%@ "
                                          "ADU) superaría el de los lights (%@ ADU): se usa tal cual, como ADU. Si "
                                          "viene de otro programa, revisa en qué unidades lo guardó.",
                                          name, localeNumber(static_cast<double>(factor), 0), levelText(converted),
                                          levelText(lightLevel))
                                .localized());
            return master;
        }
    }
    const auto out = master.pixels.mutableSpan();
    for (size_t start = 0; start < out.size(); start += samplesPerCheck) {
        checkCancellation();
        const size_t stop = std::min(out.size(), start + samplesPerCheck);
        for (size_t i = start; i < stop; ++i) out[i] *= factor;
    }
    notes.push_back(LocalizedText("%@ está en una escala de 0 a 1, como lo escriben otros programas: se lleva a ADU "
                                  "(× %@) antes de usarlo.",
                                  name, localeNumber(static_cast<double>(factor), 0))
                        .localized());
    return master;
}

FITS readCalibrationMaster(const std::filesystem::path& url, StackCalibrationRole role,
                           const std::optional<LightUnits>& lights, std::vector<std::string>& notes) {
    FITS master = FITS::read(url, {.detectSaturation = false});
    const std::string name = displayName(url);
    StackCalibrationRoles::validate(role, master, name);
    if (!lights) return master;
    return inLightUnits(std::move(master), role, *lights, name, notes);
}

float sampledLevel(const FITS& image) { return sampledQuantile(image, 0.5); }

float sampledQuantile(const FITS& image, double quantile) {
    const auto samples = image.pixels.span();
    const auto count = static_cast<int64_t>(samples.size());
    const int64_t stride = std::max<int64_t>(1, count / levelSamples);
    std::vector<float> kept;
    kept.reserve(static_cast<size_t>(count / stride + 1));
    for (int64_t i = 0; i < count; i += stride)
        if (const float v = samples[static_cast<size_t>(i)]; std::isfinite(v)) kept.push_back(v);
    return selectQuantile(kept, quantile);
}

bool darkHoldsBias(const FITS& dark, bool declared, const FITS* bias, std::string_view name,
                   std::vector<std::string>& notes) {
    if (!declared || !bias) return declared;
    const float biasLevel = sampledLevel(*bias);
    const float darkLevel = sampledLevel(dark);
    if (!(biasLevel > 0)) return true;
    if (darkLevel < darkWithoutBiasShare * biasLevel) {
        notes.push_back(LocalizedText("%@ no incluye el bias: su nivel (%@ ADU) está por debajo del bias (%@ ADU), "
                                      "así que el bias se resta aparte.",
                                      name, levelText(darkLevel), levelText(biasLevel))
                            .localized());
        return false;
    }
    const float biasDarkest = sampledQuantile(*bias, darkestShare);
    const float darkDarkest = sampledQuantile(dark, darkestShare);
    if (!(biasDarkest > 0) || darkDarkest >= darkWithoutBiasShare * biasDarkest) return true;
    notes.push_back(LocalizedText("%@ no incluye el bias: sus píxeles más fríos (%@ ADU) quedan por debajo del bias "
                                  "(%@ ADU), así que el bias se resta aparte.",
                                  name, levelText(darkDarkest), levelText(biasDarkest))
                        .localized());
    return false;
}

}  // namespace tarvo
