/*
 * Reads and checks the bias and flat once, then calibrates lights with them. The constructor takes
 * the bias first, because the flat may need it subtracted, and measures the flat's levels last,
 * from the corrected flat. calibrate works on its own copy of the light and changes no prepared
 * state: it picks one row kernel for the whole light, runs it over the rows in parallel, then
 * repairs defects and demosaics. The kernels index the masters without bounds checks, so the size
 * checks must come before them.
 */
#include "calibration/prepared_calibration.h"
#include "platform/locale.h"

#include "calibration/frame_checks.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "platform/vector_lanes.h"
#include "registration/order_statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

namespace tarvo {

namespace {

// The number of grid positions aimed at when a flat is sampled for its levels; samples derives its
// step from it.
constexpr int64_t levelGridPoints = 40'000;
constexpr int64_t samplesPerCheck = 262'144;
constexpr int64_t rowsPerCheck = 128;
// A flat this dark has no light to correct with.
constexpr float darkestFlat = 0.05f;

// Works in place over the shorter of the two lengths. A cancellation throws with part of the
// samples already subtracted, so pass an image that is dropped in that case, as the constructor's
// flat and cosmeticMap's copy are.
void subtract(FITS& from, const FITS& offset) {
    const auto out = from.pixels.mutableSpan();
    const auto by = offset.pixels.span();
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(out.size()), static_cast<int64_t>(by.size()));
    for (int64_t start = 0; start < n; start += samplesPerCheck) {
        checkCancellation();
        const int64_t stop = std::min(n, start + samplesPerCheck);
        for (int64_t i = start; i < stop; ++i) out[static_cast<size_t>(i)] -= by[static_cast<size_t>(i)];
    }
}

// The pixel count is compared besides the dimensions, because a FITS can be a header alone and the
// kernels read through raw pointers.
bool sameSamples(const FITS& a, const FITS& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.pixels.size() == b.pixels.size();
}

// Samples calibrated together: loops of this fixed length vectorise.
constexpr int64_t laneSamples = 64;

// The arithmetic of one sample: the decisions are template arguments, so
// that the loops over it hold none of them.
template <bool hasDark, bool scaledDark, bool subtractBias, bool hasFlat>
[[gnu::always_inline]] inline float calibrated(float value, const float* __restrict dark, const float* __restrict bias,
                                               const float* __restrict flat, const float* __restrict levels, int64_t x,
                                               float darkScale, float biasFactor) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    if constexpr (hasDark) {
        if constexpr (scaledDark)
            value -= darkScale * dark[x];
        else
            value -= dark[x];
    }
    // The factor is not always 1: beside a scaled dark that holds the bias it is what the dark has
    // left to remove.
    if constexpr (subtractBias) value -= biasFactor * bias[x];
    if constexpr (hasFlat) {
        // Dividing by the level makes a typical flat sample 1. A flat sample of 12000 at a level
        // of 10000 gives 1.2, and a light value of 600 becomes 500.
        const float f = flat[x] / levels[x];
        // Both tests on every sample: a test behind another would be a branch.
        const bool bright = f > darkestFlat;
        // A NaN already fails the brightness test, but an infinite flat sample passes it and would
        // turn the light's sample into 0.
        const bool finite = std::isfinite(f);
        // Samples without a usable flat become NaN, which marks them as missing instead of leaving
        // a huge quotient. The division is made for all samples and its result then picked.
        value = pick(bright & finite, value / f, nan);
    }
    return value;
}

// One row: whole lanes, then the samples left one by one.
template <bool hasDark, bool scaledDark, bool subtractBias, bool hasFlat>
void calibrateRow(float* __restrict v, const float* __restrict dark, const float* __restrict bias,
                  const float* __restrict flat, const float* __restrict levels, int64_t width, float darkScale,
                  float biasFactor) {
    // Each sample depends only on its own column and is written back in place, so columns can be
    // computed together in any grouping.
    const auto calibrate = [&](int64_t x) {
        v[x] = calibrated<hasDark, scaledDark, subtractBias, hasFlat>(v[x], dark, bias, flat, levels, x, darkScale,
                                                                      biasFactor);
    };
    // A row of 200 samples takes three lanes, columns 0 to 191, and leaves 8 for the second loop.
    int64_t x = 0;
    for (; x + laneSamples <= width; x += laneSamples)
        for (int64_t k = 0; k < laneSamples; ++k) calibrate(x + k);
    for (; x < width; ++x) calibrate(x);
}

using RowKernel = void (*)(float*, const float*, const float*, const float*, const float*, int64_t, float, float);

// Turns the last run-time choice into a template argument; the overload below settles the other
// three.
template <bool hasDark, bool scaledDark, bool subtractBias>
RowKernel kernelFor(bool hasFlat) {
    return hasFlat ? calibrateRow<hasDark, scaledDark, subtractBias, true>
                   : calibrateRow<hasDark, scaledDark, subtractBias, false>;
}

RowKernel kernelFor(bool hasDark, bool scaledDark, bool subtractBias, bool hasFlat) {
    // Without a dark the scale has no effect, so scaledDark is ignored here.
    if (!hasDark)
        return subtractBias ? kernelFor<false, false, true>(hasFlat) : kernelFor<false, false, false>(hasFlat);
    if (scaledDark) return subtractBias ? kernelFor<true, true, true>(hasFlat) : kernelFor<true, true, false>(hasFlat);
    return subtractBias ? kernelFor<true, false, true>(hasFlat) : kernelFor<true, false, false>(hasFlat);
}

}  // namespace

PreparedCalibration::PreparedCalibration(const StackCalibration& settings, const FITS& matching)
    : PreparedCalibration(settings, matching, std::nullopt) {}

PreparedCalibration::PreparedCalibration(const StackCalibration& settings, const FITS& matching,
                                         const std::optional<FITS>& readBias,
                                         const std::optional<LightUnits>& lightUnits)
    : pattern(BayerPattern::of(matching)), bayerDemosaicing(settings.bayerDemosaicing), units(lightUnits) {
    // Uses the units member, which the initialiser list has already set, and appends to notes in
    // reading order: bias, flat, dark-flat.
    const auto readMaster = [&](const std::filesystem::path& url, StackCalibrationRole role) {
        return readCalibrationMaster(url, role, units, notes);
    };
    if (settings.bias) {
        // A bias handed in does not pass through readMaster, so it gets no unit conversion and no
        // note here; it has to be in the lights' units already.
        bias = readBias ? *readBias : readMaster(*settings.bias, StackCalibrationRole::bias);
        checkSensor(matching, *bias, displayName(*settings.bias), {.compareFilter = false, .requireBayerMatch = false});
    }
    // Without a flat, flatLevels stays empty and calibrate leaves out the division.
    if (!settings.flat) return;
    flat = readMaster(*settings.flat, StackCalibrationRole::flat);
    // The filter is compared for the flat but not for the bias: a flat records light that came
    // through the filter, a bias does not.
    checkSensor(matching, *flat, displayName(*settings.flat), {.compareFilter = true, .requireBayerMatch = false});
    switch (settings.flatCorrection) {
        case FlatCorrection::calibrated:
            break;
        case FlatCorrection::bias:
            if (!bias) throw HDRError::verbatim("Selecciona un máster bias para corregir el flat.");
            subtract(*flat, *bias);
            break;
        case FlatCorrection::darkFlat: {
            if (!settings.darkFlat) throw HDRError::verbatim("Selecciona un máster dark-flat.");
            const FITS darkFlat = readMaster(*settings.darkFlat, StackCalibrationRole::darkFlat);
            // The dark-flat is checked against the flat, not the light, because the flat is what
            // it is subtracted from.
            checkDark(darkFlat, *flat, displayName(*settings.darkFlat), {.scalable = false});
            subtract(*flat, darkFlat);
            break;
        }
    }
    // The levels must come after the subtraction, since an offset left in weakens the correction.
    // With an offset of 1000, a corner of 6000 and a centre of 11000 give 0.55 instead of the true
    // 5000 / 10000 = 0.5.
    auto [levelsFound, note] = levels(*flat, pattern, settings.equalizeFlatChannels);
    flatLevels = std::move(levelsFound);
    flatNote = std::move(note);
}

FITS PreparedCalibration::calibrate(FITS light, const LightCalibrationInputs& inputs) const {
    // The kernels overwrite the light, so its raw samples are copied first, and only when the
    // automatic dark's repair will need them.
    const std::optional<FITS> uncalibrated = inputs.automaticDark ? std::optional<FITS>(light) : std::nullopt;
    const FITS* dark = inputs.dark;
    const bool scaled = inputs.darkScale != 1;
    if (dark) {
        // Scaling a dark also scales the bias within it, and the bias master is needed to make up
        // for that. It is demanded even when the dark is declared to hold no bias.
        if (scaled && !bias) throw HDRError::verbatim("Escalar el dark exige un máster bias.");
        checkDark(*dark, light, localizedKey("Máster dark"), {.scalable = scaled});
    }
    // A light of another size than its masters would read past their ends.
    if (static_cast<int64_t>(light.pixels.size()) != light.sampleCount())
        throw HDRError::verbatim("El light no tiene el tamaño de los másteres de calibración.");
    for (const FITS* master : {dark, bias ? &*bias : nullptr, flat ? &*flat : nullptr})
        if (master && !sameSamples(*master, light))
            throw HDRError::verbatim("El light no tiene el tamaño de los másteres de calibración.");
    // The members are public and can be filled without the constructor, so the number of levels is
    // checked before they are indexed below.
    if (flat && flatLevels.size() < static_cast<size_t>(pattern ? 4 : light.channels))
        throw HDRError::verbatim("El flat tiene un nivel central inválido. Revisa su calibración.");

    float biasFactor = 1;
    // A scaled dark that holds the bias has removed darkScale of it, and the rest is subtracted
    // here. With light 1000, dark 140, bias 100 and scale 0.5: 1000 - 70 - 50 = 880, the same as
    // 1000 - 100 - 0.5 * 40. A scale above 1 makes the factor negative and gives bias back. An
    // unscaled dark removes it whole, hence 0.
    if (dark && inputs.darkHasBias) biasFactor = scaled ? 1 - static_cast<float>(inputs.darkScale) : 0;
    const bool subtractBias = biasFactor != 0 && bias.has_value();
    const RowKernel kernel = kernelFor(dark != nullptr, scaled, subtractBias, flat.has_value());
    const float darkScale = static_cast<float>(inputs.darkScale);

    const int64_t w = light.width;
    const int64_t h = light.height;
    const int64_t plane = light.plane();
    // The flat's level for each column of an even and of an odd row, or of each channel.
    std::vector<std::vector<float>> levelRows;
    if (flat) {
        // Spreading the levels over the columns lets the kernel read levels[x] without asking for
        // the Bayer cell. A mosaic needs two such rows, as its cells repeat every second row.
        const int64_t kinds = pattern ? 2 : light.channels;
        for (int64_t k = 0; k < kinds; ++k) {
            std::vector<float> row(static_cast<size_t>(w));
            for (int64_t x = 0; x < w; ++x)
                row[static_cast<size_t>(x)] = flatLevels[static_cast<size_t>(pattern ? BayerPattern::cell(x, k) : k)];
            levelRows.push_back(std::move(row));
        }
    }
    const auto out = light.pixels.mutableSpan();
    const float* darkSamples = dark ? dark->pixels.data() : nullptr;
    const float* biasSamples = bias ? bias->pixels.data() : nullptr;
    const float* flatSamples = flat ? flat->pixels.data() : nullptr;
    // Rows are numbered through all the channels: with 4000 rows each, row 4100 is row 100 of the
    // second channel. Each is written by one task, so the tasks share no output.
    const int64_t rows = light.channels * h;
    parallelFor(rows,
                [&](Range range) {
                    for (const auto r : range) {
                        if (r % h % rowsPerCheck == 0) checkCancellation();
                        const int64_t c = r / h;
                        const int64_t y = r % h;
                        const int64_t at = c * plane + y * w;
                        const float* levels =
                            flat ? levelRows[static_cast<size_t>(pattern ? y % 2 : c)].data() : nullptr;
                        // Absent masters stay null instead of being offset; the kernel chosen
                        // above has no code that reads them.
                        kernel(out.data() + at, darkSamples ? darkSamples + at : nullptr,
                               biasSamples ? biasSamples + at : nullptr, flatSamples ? flatSamples + at : nullptr,
                               levels, w, darkScale, biasFactor);
                    }
                },
                {.grain = 16});

    // The repairs come before demosaicing, whose interpolation would spread a defective sample
    // into its neighbours.
    if (inputs.cosmetic) inputs.cosmetic->repair(light);
    if (inputs.automaticDark) inputs.automaticDark->repair(light, *uncalibrated);
    if (pattern && inputs.reveal) return pattern->reveal(light, bayerDemosaicing);
    return light;
}

std::optional<CosmeticMap> PreparedCalibration::cosmeticMap(const FITS* dark, bool darkHasBias) const {
    std::optional<FITS> thermal;
    if (dark) {
        thermal = *dark;
        // Subtracts from a copy, so the caller's dark is unchanged. Without a bias master the dark
        // is used with its offset still in it.
        if (darkHasBias && bias) subtract(*thermal, *bias);
    }
    return CosmeticMap::build(
        {.thermal = thermal ? &*thermal : nullptr, .flat = flat ? &*flat : nullptr, .bayer = pattern.has_value()});
}

std::vector<std::vector<float>> PreparedCalibration::samples(const FITS& image,
                                                             const std::optional<BayerPattern>& pattern) {
    const int64_t w = image.width;
    const int64_t h = image.height;
    // For 6000 x 4000 samples the step is sqrt(24,000,000 / 40,000) = 24. Images smaller than the
    // grid use every position.
    const auto step =
        std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(static_cast<double>(w * h) / levelGridPoints)));
    const float* p = image.pixels.data();
    std::vector<std::vector<float>> lists;
    // Non-finite samples are dropped because a NaN has no place in an order and would upset the
    // sorting that follows.
    const auto keep = [](std::vector<float>& list, float v) {
        if (std::isfinite(v)) list.push_back(v);
    };
    if (pattern) {
        // Advancing by 2 * step keeps the corner on even coordinates, so each visit takes one
        // whole 2 x 2 block and list 2 * dy + dx always gets the same cell. An odd last row or
        // column is left out.
        lists.resize(4);
        for (int64_t y = 0; y < h - 1; y += 2 * step)
            for (int64_t x = 0; x < w - 1; x += 2 * step)
                for (int64_t dy = 0; dy < 2; ++dy)
                    for (int64_t dx = 0; dx < 2; ++dx)
                        keep(lists[static_cast<size_t>(2 * dy + dx)], p[(y + dy) * w + x + dx]);
        return lists;
    }
    lists.resize(static_cast<size_t>(image.channels));
    // Here a plane is walked as one run with a stride of step squared, which gives about as many
    // samples as a grid with that step.
    for (int64_t c = 0; c < image.channels; ++c)
        for (int64_t i = 0; i < image.plane(); i += step * step)
            keep(lists[static_cast<size_t>(c)], p[c * image.plane() + i]);
    return lists;
}

PreparedCalibration::FlatLevels PreparedCalibration::levels(const FITS& flat,
                                                            const std::optional<BayerPattern>& pattern, bool equalize) {
    const auto invalid = [] {
        return HDRError::verbatim("El flat tiene un nivel central inválido. Revisa su calibración.");
    };
    auto lists = samples(flat, pattern);
    std::vector<float> levels;
    for (auto& list : lists) {
        std::ranges::sort(list);
        const float level = quantile(list, 0.5);
        // Written as a negation so that a NaN level is refused too.
        if (!(level > 0) || !std::isfinite(level)) throw invalid();
        levels.push_back(level);
    }
    // A single level has no colours to compare, so there is no note.
    if (levels.size() < 2) return {levels, std::nullopt};

    std::vector<std::string> names;
    if (pattern || levels.size() == 3) {
        names = {"R", "G", "B"};
    } else {
        for (size_t k = 0; k < levels.size(); ++k) names.push_back("C" + std::to_string(k + 1));
    }
    // Cells of one colour are averaged for the note only; the levels returned stay separate. Cells
    // of 8000 (R), 16000 and 15600 (G) and 10000 (B) give a green of 15800 and ratios of 0.51,
    // 1.00 and 0.63.
    std::map<int, std::vector<float>> byColour;
    for (size_t k = 0; k < levels.size(); ++k)
        byColour[pattern ? pattern->colors[k] : static_cast<int>(k)].push_back(levels[k]);
    std::vector<std::pair<int, float>> colourLevels;
    for (const auto& [colour, values] : byColour) {
        float sum = 0;
        for (const float v : values) sum += v;
        colourLevels.emplace_back(colour, sum / static_cast<float>(values.size()));
    }
    float brightest = 1;
    if (!colourLevels.empty()) brightest = std::ranges::max(colourLevels, {}, &std::pair<int, float>::second).second;
    std::vector<std::string> ratios;
    for (const auto& [colour, level] : colourLevels) {
        const auto& name = names[std::min(names.size() - 1, static_cast<size_t>(colour))];
        ratios.push_back(
            LocalizedText("%@ %@", name, fixedLocaleNumber(static_cast<double>(level / brightest), 2)).localized());
    }
    const std::string colours = joined(ratios, " · ");

    if (equalize)
        return {levels,
                LocalizedText("Flat con canales igualados: cada color se normaliza por su nivel y el flat solo corrige "
                              "viñeteo y polvo; se conserva el balance de color de los lights. Color del flat: %@.",
                              colours)
                    .localized()};
    // One median over all the samples keeps the flat's colour differences: a colour weaker than
    // the common level is divided by less than 1 and so brightened.
    std::vector<float> pooled;
    for (const auto& list : lists) pooled.insert(pooled.end(), list.begin(), list.end());
    std::ranges::sort(pooled);
    const float level = quantile(pooled, 0.5);
    if (!(level > 0) || !std::isfinite(level)) throw invalid();
    // The common level is repeated per cell or channel, so calibrate indexes it just as it does
    // separate levels.
    return {std::vector<float>(levels.size(), level),
            LocalizedText("Flat sin igualar canales: un solo nivel para todos los colores, así que el flat también "
                          "reequilibra el color de los lights según su fuente de luz. Color del flat: %@.",
                          colours)
                .localized()};
}

std::optional<std::string> nonEmptyJoined(const std::vector<std::string>& notes) {
    if (notes.empty()) return std::nullopt;
    return joined(notes, " ");
}

}  // namespace tarvo
