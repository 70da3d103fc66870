/*
 * Decides whether calibration frames and lights belong together, from their headers alone. The
 * sensor check compares size, acquisition keywords and Bayer pattern, and the dark check adds
 * exposure and temperature; the functions for whole stacks pick a reference light and run these on
 * each file. A misfit is thrown as an HDRError naming the frame, and just one function turns it
 * into returned text. Values a header does not declare mostly pass, since there is nothing to
 * compare.
 */
#include "calibration/frame_checks.h"

#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace tarvo {

namespace {

// Acquisition keywords whose values must agree, FILTER last and only on request.
constexpr std::string_view sensorKeywords[] = {"INSTRUME", "GAIN",     "OFFSET",   "XBINNING",
                                               "YBINNING", "READMODE", "XORGSUBF", "YORGSUBF"};
// What a frame that does not write these keywords has: no binning and no
// subframe offset, so that a frame that writes another value differs.
constexpr std::pair<std::string_view, std::string_view> unwrittenValues[] = {
    {"XBINNING", "1"}, {"YBINNING", "1"}, {"XORGSUBF", "0"}, {"YORGSUBF", "0"}};
// Absolute, not relative: it absorbs differences in how a number is written or rounded.
constexpr double keywordTolerance = 1e-5;

// Compared as numbers when both parse, so "100" and "100.0" agree. Otherwise both are compared as
// text without regard to case, so "Ha" and "HA" agree.
bool valuesAgree(const std::string& a, const std::string& b) {
    const auto x = parseDouble(a);
    const auto y = parseDouble(b);
    if (x && y) return std::abs(*x - *y) < keywordTolerance;
    return lowercased(a) == lowercased(b);
}

void compareKeyword(const FITS& reference, const FITS& frame, std::string_view keyword, std::string_view name) {
    const auto unwritten =
        std::ranges::find(unwrittenValues, keyword, &std::pair<std::string_view, std::string_view>::first);
    const auto valueOf = [&](const FITS& header) -> std::optional<std::string> {
        const auto* value = header.value(keyword);
        if (value && !value->empty()) return *value;
        if (unwritten != std::end(unwrittenValues)) return std::string(unwritten->second);
        return std::nullopt;
    };
    const auto mine = valueOf(frame);
    const auto theirs = valueOf(reference);
    // A keyword known on one side only is no evidence of a misfit.
    if (!mine || !theirs || mine->empty() || theirs->empty()) return;
    // The message gives the frame's value first and the reference's second.
    if (!valuesAgree(*mine, *theirs))
        throw HDRError("%@: %@ no coincide (%@ frente a %@).", name, keyword, *mine, *theirs);
}

using Geometry = std::tuple<int64_t, int64_t, int64_t>;
Geometry geometryOf(const FITS& header) { return {header.width, header.height, header.channels}; }

// The first light, the preferred one first, of the geometry most lights have.
const FITS& sharedGeometry(std::span<const StackGroup> groups, const FITS& preferred) {
    std::map<Geometry, int64_t> counts;
    for (const auto& group : groups)
        for (const auto& light : group.lights) ++counts[geometryOf(light.header)];
    // Starting from the preferred light's own count means that another geometry must have strictly
    // more lights to replace it: 5 against 5 keeps the preferred light, 6 against 5 does not.
    // Between other geometries that tie, the first in the map's order wins.
    int64_t most = counts[geometryOf(preferred)];
    std::optional<Geometry> shared;
    for (const auto& [geometry, count] : counts)
        if (count > most) {
            most = count;
            shared = geometry;
        }
    if (!shared) return preferred;
    for (const auto& group : groups)
        for (const auto& light : group.lights)
            if (geometryOf(light.header) == *shared) return light.header;
    return preferred;
}

}  // namespace

// The measured temperature wins over the set point, which the sensor may not have reached.
std::optional<double> sensorTemperature(const FITS& header) {
    if (const auto measured = header.doubleValue("CCD-TEMP")) return measured;
    return header.doubleValue("SET-TEMP");
}

// The tolerance follows the light, so the order of the arguments matters slightly. A light of 300
// s accepts 0.3 s of difference; at 0.01 s the fraction would be 0.00001 s, and the floor of
// 0.0001 s applies.
bool exposuresAgree(double dark, double light) { return std::abs(dark - light) <= std::max(0.001 * light, 0.0001); }

void checkSensor(const FITS& reference, const FITS& frame, std::string_view name, const SensorCheck& check) {
    if (reference.width != frame.width || reference.height != frame.height || reference.channels != frame.channels)
        throw HDRError("%@ tiene dimensiones o canales distintos de los lights.", name);
    for (const auto keyword : sensorKeywords) compareKeyword(reference, frame, keyword, name);
    if (check.compareFilter) compareKeyword(reference, frame, "FILTER", name);
    const auto referencePattern = BayerPattern::of(reference);
    const auto framePattern = BayerPattern::of(frame);
    // With a required match, a pattern on one side only is a misfit too. Without it, a frame that
    // declares none passes, but one that declares a pattern must have the reference's, even when
    // the reference has none.
    if ((check.requireBayerMatch || framePattern) && referencePattern != framePattern)
        throw HDRError("%@ tiene un patrón Bayer distinto de los lights.", name);
}

void checkStackLightHeaders(std::span<const StackGroup> groups) {
    if (groups.empty()) return;
    // The first of the longest groups.
    const auto longest = std::ranges::max_element(
        groups, [](const StackGroup& a, const StackGroup& b) { return a.seconds < b.seconds; });
    if (longest->lights.empty()) return;
    const FITS& reference = sharedGeometry(groups, longest->lights.front().header);
    BayerPattern::of(reference);
    for (const auto& group : groups) {
        for (const auto& light : group.lights) {
            checkCancellation();
            // Lights of different filters may share a stack, so FILTER is not compared, but a
            // mosaic light must not mix with one that declares no pattern.
            checkSensor(reference, light.header, light.name(), {.compareFilter = false, .requireBayerMatch = true});
        }
    }
}

// A dark of 300 s for a light of 60 s gives 60 / 300 = 0.2. Exposures within the tolerance give
// exactly 1, so tiny header differences cause no scaling.
double darkExposureScale(const FITS& dark, const FITS& light) {
    const auto d = dark.exposure();
    const auto l = light.exposure();
    if (!d || !l || exposuresAgree(*d, *l)) return 1;
    return *l / *d;
}

void checkDark(const FITS& dark, const FITS& against, std::string_view name, const DarkCheck& check) {
    // checkSensor takes the reference first, the reverse of this function's order; swapping them
    // would change the Bayer rule and the values told in the message.
    checkSensor(against, dark, name, {.compareFilter = false, .requireBayerMatch = false});
    const auto d = dark.exposure();
    const auto l = against.exposure();
    // An exposure missing on either side passes.
    if (!check.scalable && d && l && !exposuresAgree(*d, *l))
        throw HDRError("%@ es de %@ s y debería ser de %@ s.", name, localeNumber(*d, 3), localeNumber(*l, 3));
    if (!check.temperature) return;
    const auto darkTemperature = sensorTemperature(dark);
    const auto otherTemperature = sensorTemperature(against);
    // A difference of exactly 2 degrees still passes: -10 accepts -12 but not -12.1. An undeclared
    // temperature passes as well.
    if (darkTemperature && otherTemperature && std::abs(*darkTemperature - *otherTemperature) > temperatureTolerance)
        throw HDRError("%@: la temperatura del sensor difiere en más de 2 °C.", name);
}

// Takes its own copy because nth_element reorders it. Of four values it returns the second
// smallest, never an average, so the result is always one of the values given;
// temperatureReference() relies on that.
std::optional<double> lowerMedian(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::optional<double> medianTemperature(std::span<const FITS* const> headers) {
    std::vector<double> known;
    for (const FITS* header : headers)
        if (const auto t = sensorTemperature(*header)) known.push_back(*t);
    return lowerMedian(std::move(known));
}

const StackLight& temperatureReference(const StackGroup& group) {
    const auto median = medianTemperature(group.lights);
    if (!median) return group.lights.front();
    // The first light at the median temperature.
    return *std::ranges::find_if(group.lights, [&](const StackLight& light) {
        // Exact comparison works here because the median is one of these same temperatures, so the
        // search always finds a light. An averaged median could match none.
        const auto t = sensorTemperature(light.header);
        return t && *t == *median;
    });
}

std::string temperatureText(double degrees) { return localeNumber(degrees, 1) + " °C"; }

// The two checks take their arguments in opposite order. Darks pass with any exposure because they
// can be scaled, and a flat's FILTER is not compared with the light's.
void checkServesLights(const FITS& frame, const FITS& light, std::string_view name, StackCalibrationRole role) {
    if (role == StackCalibrationRole::dark)
        checkDark(frame, light, name, {.scalable = true});
    else
        checkSensor(light, frame, name, {.compareFilter = false, .requireBayerMatch = false});
}

void checkCalibrationFrames(const StackCalibration& settings, std::span<const StackGroup> groups) {
    const auto check = [](std::span<const std::filesystem::path> frames, const FITS& light, StackCalibrationRole role) {
        for (const auto& frame : frames) {
            checkCancellation();
            checkServesLights(FITS::readHeader(frame), light, displayName(frame), role);
        }
    };
    // Bias, flats and dark-flats are judged by one light, the first found in any group, as only
    // sensor properties matter for them.
    const auto first = std::ranges::find_if(groups, [](const StackGroup& g) { return !g.lights.empty(); });
    if (first == groups.end()) return;
    const FITS& light = first->lights.front().header;
    check(settings.biasFrames, light, StackCalibrationRole::bias);
    check(settings.flatFrames, light, StackCalibrationRole::flat);
    check(settings.darkFlatFrames, light, StackCalibrationRole::darkFlat);
    for (const auto& session : settings.sessions) {
        check(session.flatFrames, light, StackCalibrationRole::flat);
        check(session.darkFlatFrames, light, StackCalibrationRole::darkFlat);
    }
    // Darks belong to a group and are also judged by temperature, so each group uses its own
    // reference light.
    for (const auto& group : groups)
        if (!group.lights.empty())
            check(group.darkFrames, temperatureReference(group).header, StackCalibrationRole::dark);
}

std::optional<std::string> sharedCalibrationMisfit(const StackCalibration& settings, const FITS& light) {
    // Holds pointers into the settings, which outlive this list, so no paths are copied.
    std::vector<std::pair<const std::filesystem::path*, StackCalibrationRole>> files;
    const auto add = [&](const std::optional<std::filesystem::path>& master,
                         const std::vector<std::filesystem::path>& frames, StackCalibrationRole role) {
        // The order of adding decides which misfit is told first: a master before its single
        // frames, shared files before those of the sessions.
        if (master) files.emplace_back(&*master, role);
        for (const auto& frame : frames) files.emplace_back(&frame, role);
    };
    add(settings.bias, settings.biasFrames, StackCalibrationRole::bias);
    add(settings.flat, settings.flatFrames, StackCalibrationRole::flat);
    add(settings.darkFlat, settings.darkFlatFrames, StackCalibrationRole::darkFlat);
    for (const auto& session : settings.sessions) {
        add(session.flat, session.flatFrames, StackCalibrationRole::flat);
        add(session.darkFlat, session.darkFlatFrames, StackCalibrationRole::darkFlat);
    }
    for (const auto& [file, role] : files) {
        checkCancellation();
        try {
            checkServesLights(FITS::readHeader(*file), light, displayName(*file), role);
        } catch (const HDRError& error) {
            // Stops at the first misfit; the remaining files are not read.
            return error.errorDescription();
        } catch (const Cancelled&) {
            // Passed on before the general handler below, so that cancelling is not swallowed like
            // an unreadable file.
            throw;
        } catch (const std::exception&) {
            // An unreadable file is the run's to tell.
        }
    }
    return std::nullopt;
}

}  // namespace tarvo
