#pragma once

#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "image/fits.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct SensorCheck {
    bool compareFilter = false;
    // Without it, a frame that declares no Bayer pattern may serve Bayer lights.
    bool requireBayerMatch = false;
};

// Throws HDRError, naming the checked frame, when it differs from the
// reference in size, channels, acquisition keywords or Bayer pattern.
void checkSensor(const FITS& reference, const FITS& frame, std::string_view name, const SensorCheck& check);

// Every light of every group against the first light of the geometry most
// lights share (of the longest group's among equals), so that the odd one
// out is the one named. Throws HDRError and Cancelled.
void checkStackLightHeaders(std::span<const StackGroup> groups);

// A dark's exposure serves a light's within 0.1 % (at least 0.1 ms): one
// tolerance for sorting darks, assigning them and checking them.
bool exposuresAgree(double dark, double light);

// The factor that brings a dark to the light's exposure; 1 when they agree
// or either is unknown.
double darkExposureScale(const FITS& dark, const FITS& light);

// The sensor's temperature: CCD-TEMP, else the SET-TEMP it was cooled to.
std::optional<double> sensorTemperature(const FITS& header);
// A dark serves a light within this many degrees.
constexpr double temperatureTolerance = 2;

struct DarkCheck {
    bool scalable = false;    // a dark of another exposure will be scaled
    bool temperature = true;  // the sensor temperatures must agree
};

// The dark against a light (or a dark-flat against its flat): sensor, then
// exposure unless it is scaled, then sensor temperature. Throws HDRError.
void checkDark(const FITS& dark, const FITS& against, std::string_view name, const DarkCheck& check = {});

// Every single calibration frame of the settings and groups against the
// lights it is to serve, so that a misfit is named by the user's file rather
// than by the master built from it. Reads headers; throws HDRError, the
// reader's errors and Cancelled.
void checkCalibrationFrames(const StackCalibration& settings, std::span<const StackGroup> groups);

// The first master or single frame of the shared and per-session bias, flat
// and dark-flat that cannot serve this light, told in the words of the check
// that refuses it; nothing when all fit. For lights that come after their
// calibration. Reads headers; throws only Cancelled.
std::optional<std::string> sharedCalibrationMisfit(const StackCalibration& settings, const FITS& light);

// The light of a group whose sensor temperature is the median of its
// lights' (the first light when none declares one): the light its darks are
// judged by, so that one light warmer or colder than the rest costs the
// group no dark. The group has lights.
const StackLight& temperatureReference(const StackGroup& group);

// The lower median of the values; nothing when there are none.
std::optional<double> lowerMedian(std::vector<double> values);

// The lower median of the sensor temperatures the headers declare; nothing
// when none does.
std::optional<double> medianTemperature(std::span<const FITS* const> headers);
template <typename Frames>
std::optional<double> medianTemperature(const Frames& frames) {
    std::vector<const FITS*> headers;
    for (const auto& frame : frames) headers.push_back(&frame.header);
    return medianTemperature(std::span<const FITS* const>(headers));
}

// "−10,0 °C", in the window's numbers.
std::string temperatureText(double degrees);

// A calibration frame or master against a light it is to serve: the sensor,
// and for a dark its temperature (its exposure may be scaled). Throws HDRError
// naming the frame.
void checkServesLights(const FITS& frame, const FITS& light, std::string_view name, StackCalibrationRole role);

}  // namespace tarvo
