#pragma once

// The state one stacking run shares between its stages: its settings,
// callbacks and progress, the reference every group registers on, and the
// calibration that applies to each light.

#include "calibration/prepared_calibration.h"
#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "platform/locale.h"
#include "registration/light_measurement.h"
#include "registration/star_detection.h"
#include "stacking/stack_run.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// Fractions of the run: 2 units per light and 2 more, of which the first
// is spent before any light. They never go back.
class RunProgress {
public:
    RunProgress(const StackProgress& callback, int64_t lights)
        : callback_(callback), total_(static_cast<double>(2 * lights + 2)) {}

    // Before the accounting starts: at fraction 0.
    void note(const std::string& message) { send({.step = message}, 0); }
    // At (done + extra) ÷ N.
    void report(const std::string& message, double extra = 0) { send({.step = message}, (done_ + extra) / total_); }
    // A step of one light's turn, the light named by its label.
    void report(StackProgressReport report, double extra) { send(std::move(report), (done_ + extra) / total_); }
    void finish(const std::string& message) { send({.step = message}, 1); }
    void advance(double units) { done_ += units; }

private:
    void send(StackProgressReport report, double fraction) {
        last_ = std::max(last_, std::min(fraction, 1.0));
        report.fraction = last_;
        if (callback_) callback_(report);
    }

    const StackProgress& callback_;
    double total_;
    double done_ = 1;
    double last_ = 0;
};

// The light every light of the run is registered on.
struct RegistrationReference {
    FITS header;  // the calibrated reference's size and cards, no pixels
    std::vector<Star> stars;
    std::filesystem::path url;
};

struct RunContext {
    StackCalibration settings;  // with the run's masters filled in
    std::filesystem::path workingFolder;
    const StackLiveReceiver& live;
    // Whether the view would draw a light being processed now; the run keeps
    // a light as read for it only then. Unset: always.
    std::function<bool()> liveDrawsProcessing;
    RunProgress progress;
    FITS runHeader;  // the first light's header, for the sensor checks
    std::optional<float> saturationLevel;
    int64_t reserve = 0;  // bytes kept free for one master
    std::span<const FrameMeasurement> measurements;

    PreparedCalibration base;
    std::map<std::string, PreparedCalibration> sessions;  // by session identifier

    std::optional<RegistrationReference> reference;
    std::optional<std::string> referenceNote;
    std::vector<std::string> distortionLines;
    int64_t distortionCorrected = 0;  // lights whose distortion was corrected

    // The session's own calibration when it has one, else the run's.
    const PreparedCalibration& calibrationFor(const StackLight& light) const;
    // The key the light's defect map is cached under: its session's, or "".
    std::string cosmeticKey(const StackLight& light) const;
};

// A light's session key: its night, "|" and its filter in lower case.
std::string sessionKey(const StackLight& light);

// The header of an image without its samples.
FITS registrationHeader(const FITS& image);

}  // namespace tarvo
