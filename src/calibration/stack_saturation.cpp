/*
 * Settles one saturation level for a run by asking three sources in turn and stopping at the first
 * that answers: the typed setting, the light headers, then the clipping measured in a few images.
 * The typed setting and the headers need no pixels, so image files are opened when both leave the
 * question undecided. Each outcome carries a text naming its source. When nothing answers, the
 * level stays empty and the text says why.
 */
#include "calibration/stack_saturation.h"

#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/numbers.h"

#include <algorithm>
#include <cmath>
#include <ranges>

namespace tarvo {

namespace {

// Caps how many images are read in full when the headers do not settle the level.
constexpr size_t plateauLights = 3;
// Another light clipping more than 1 % higher is worth telling.
constexpr float higherClipRatio = 1.01f;

// Up to three decimals and no grouping, so that the level reads like the
// camera's own figure.
std::string format(float level) {
    return localeNumber(static_cast<double>(level), {.fractionDigits = 3, .trimmed = true, .grouped = false});
}

// One light's measured clipping. The name and pixel count are kept so that the message can point
// at the light that set the level.
struct Plateau {
    float level = 0;
    int64_t pixels = 0;
    std::string name;
};

}  // namespace

std::optional<float> declaredSaturation(const FITS& header) {
    std::optional<float> lowest;
    for (const auto key : {"SATURATE", "SATLEVEL"}) {
        const auto* text = header.value(key);
        if (!text) continue;
        const auto value = parseFloat(*text);
        // Text that does not parse, a NaN, an infinity or a value of zero or less counts as
        // absent. With SATURATE 65535 and SATLEVEL 60000 the result is 60000.
        if (value && std::isfinite(*value) && *value > 0 && (!lowest || *value < *lowest)) lowest = value;
    }
    return lowest;
}

StackSaturation StackSaturation::resolve(const StackCalibration& settings, std::span<const StackGroup> groups,
                                         const std::function<void(const std::string&)>& progress) {
    if (settings.saturationLevel) {
        const float level = *settings.saturationLevel;
        if (!std::isfinite(level) || level <= 0) throw HDRError::verbatim("El nivel de saturación debe ser positivo.");
        return {level, LocalizedText("Saturación: %@ ADU indicado manualmente.", format(level))};
    }

    std::optional<float> lowestDeclared;
    // Stays true when there are no lights at all, which is why the test after the loop also asks
    // for a declared level.
    bool everyLightDeclares = true;
    bool someLightDeclares = false;
    for (const auto& group : groups) {
        for (const auto& light : group.lights) {
            const auto level = declaredSaturation(light.header);
            if (!level) {
                everyLightDeclares = false;
                continue;
            }
            someLightDeclares = true;
            if (!lowestDeclared || *level < *lowestDeclared) lowestDeclared = level;
        }
    }
    // One light without a level is enough to move on to measuring: nine lights declaring 60000 and
    // a tenth declaring nothing do not return here.
    if (everyLightDeclares && lowestDeclared)
        return {lowestDeclared,
                LocalizedText("Saturación: %@ ADU declarado en las cabeceras.", format(*lowestDeclared))};

    std::vector<const StackGroup*> longestFirst;
    for (const auto& group : groups) longestFirst.push_back(&group);
    // The stable sort keeps groups of equal exposure in input order, so the same input examines
    // the same lights. Pointers are sorted, so the groups themselves are neither moved nor copied.
    std::ranges::stable_sort(longestFirst,
                             [](const StackGroup* a, const StackGroup* b) { return a->seconds > b->seconds; });
    std::vector<const StackLight*> examined;
    for (const auto* group : longestFirst)
        for (const auto& light : group->lights)
            if (examined.size() < plateauLights) examined.push_back(&light);

    std::vector<Plateau> plateaus;
    for (const auto* light : examined) {
        checkCancellation();
        if (progress) progress(LocalizedText("Buscando el nivel de saturación en %@…", light->name()).localized());
        const FITS image = FITS::read(light->url, {.detectSaturation = false});
        if (const auto plateau = image.saturationPlateau())
            plateaus.push_back({plateau->level, plateau->pixels, light->name()});
    }

    if (!plateaus.empty()) {
        // On a tie min_element gives the first entry, so the message names the light from the
        // longer exposure.
        const auto lowest = std::ranges::min_element(plateaus, {}, &Plateau::level);
        const float highest = std::ranges::max_element(plateaus, {}, &Plateau::level)->level;
        // With a lowest plateau of 60000 the bound is 60600: another at 60500 goes unmentioned,
        // one at 61000 is reported. The level returned is 60000 either way.
        if (lowest->level * higherClipRatio < highest)
            return {lowest->level,
                    LocalizedText("Saturación: %@ ADU deducido de la meseta de recorte (%@ píxeles en %@). Otras "
                                  "tomas recortan hasta %@ ADU: se usa el nivel más bajo.",
                                  format(lowest->level), lowest->pixels, lowest->name, format(highest))};
        return {lowest->level, LocalizedText("Saturación: %@ ADU deducido de la meseta de recorte (%@ píxeles en %@).",
                                             format(lowest->level), lowest->pixels, lowest->name)};
    }
    // A partly declared level is not returned, since it says nothing about the lights that lack
    // one.
    if (someLightDeclares)
        return {std::nullopt, LocalizedText::verbatim("Saturación desconocida en las tomas sin SATURATE: no se detectó "
                                                      "una meseta de recorte.")};
    return {std::nullopt,
            LocalizedText("Saturación desconocida: sin SATURATE en las cabeceras ni meseta de recorte en %@ lights "
                          "largos. Indica el nivel de tu cámara si hay estrellas saturadas.",
                          examined.size())};
}

}  // namespace tarvo
