/*
 * Turns a list of single-frame files into a set that can be stacked together, and words the
 * one-line summary of a master built from such a set. Each path is resolved, read and checked in
 * turn, with the first accepted frame as the reference for those after it. Temperature and set
 * size are judged once the list is complete. A failed check throws, so the caller gets the whole
 * set or none of it.
 */
#include "calibration/calibration_frames.h"

#include "calibration/frame_checks.h"
#include "platform/cancellation.h"
#include "platform/errors.h"

#include <set>

namespace tarvo {

namespace fs = std::filesystem;

std::vector<CalibrationFrame> inspectCalibrationFrames(std::span<const fs::path> urls, StackCalibrationRole role) {
    std::set<fs::path> seen;
    std::vector<CalibrationFrame> frames;
    for (const auto& url : urls) {
        checkCancellation();
        const fs::path location = fileLocation(url);
        // Compared after links are resolved, so a file and a link to it count as one frame towards
        // the minimum of two.
        if (!seen.insert(location).second) continue;
        FITS header = FITS::readHeader(location);
        const std::string name = displayName(location);
        StackCalibrationRoles::validate(role, header, name);
        if (FrameHeader::isDeclaredMaster(header))
            throw HDRError("%@ ya es un máster. Asígnalo como máster %@ en lugar de como toma individual.", name,
                           localizedKey(rawValue(role)));
        if (!frames.empty()) {
            const FITS& first = frames.front().header;
            switch (role) {
                case StackCalibrationRole::bias:
                    checkSensor(first, header, name, {.compareFilter = false, .requireBayerMatch = true});
                    break;
                case StackCalibrationRole::flat:
                    checkSensor(first, header, name, {.compareFilter = true, .requireBayerMatch = true});
                    break;
                case StackCalibrationRole::dark:
                case StackCalibrationRole::darkFlat:
                    // Temperature is left to the median check after the loop.
                    checkDark(header, first, name, {.scalable = false, .temperature = false});
                    break;
            }
        }
        // The header is moved from here, so its checks must come before this line.
        frames.push_back({location, std::move(header)});
    }
    // The darks of a set share the temperature of its median frame, so that
    // the first frame being the warmest costs the set nothing.
    if (role == StackCalibrationRole::dark || role == StackCalibrationRole::darkFlat) {
        // With -8, -10 and -11 °C the median is -10 and all pass, though the first and last differ
        // by 3. Frames without a temperature are skipped.
        if (const auto median = medianTemperature(frames))
            for (const auto& frame : frames)
                if (const auto t = sensorTemperature(frame.header); t && std::abs(*t - *median) > temperatureTolerance)
                    throw HDRError("%@: la temperatura del sensor difiere en más de 2 °C.", displayName(frame.url));
    }
    if (frames.size() < 2)
        throw HDRError("Selecciona al menos dos tomas %@ para apilarlas, o asigna un máster.",
                       localizedKey(rawValue(role)));
    return frames;
}

std::string CalibrationMasterReport::summary() const {
    // The method is kept as its Spanish key, the form the master's HISTORY records.
    const std::string shownMethod = localizedKey(method);
    // Only the file name is shown, so the folder tells apart masters of the same name.
    const std::string file = url.filename().string();
    if (folder)
        return LocalizedText("%@ · %@ · %@ tomas · %@ · %@", *folder, label, frames, shownMethod, file).localized();
    return LocalizedText("%@ · %@ tomas · %@ · %@", label, frames, shownMethod, file).localized();
}

}  // namespace tarvo
