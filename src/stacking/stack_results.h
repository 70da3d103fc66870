#pragma once

#include "calibration/calibration_frames.h"
#include "platform/localized_text.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The kinds of work a group's time is booked under, in the order the log shows them.
enum class StackPhase {
    setup,
    read,
    calibration,
    detection,
    registration,
    resampling,
    normalization,
    weighting,
    temporary,
    integration,
    preview,
    exportFITS,
};
inline constexpr std::array allStackPhases = {
    StackPhase::setup,        StackPhase::read,        StackPhase::calibration,   StackPhase::detection,
    StackPhase::registration, StackPhase::resampling,  StackPhase::normalization, StackPhase::weighting,
    StackPhase::temporary,    StackPhase::integration, StackPhase::preview,       StackPhase::exportFITS,
};
// The phase's Spanish name: "Registro", "Escritura FITS".
std::string_view rawValue(StackPhase phase);
// The phase of exactly that name, accents and case included.
std::optional<StackPhase> stackPhase(std::string_view rawValue);

using PhaseTimes = std::map<StackPhase, double>;

// The seconds a group spent in each phase, on a monotonic clock.
class StackTiming {
public:
    using Clock = std::chrono::steady_clock;

    void record(StackPhase phase, Clock::time_point since);
    // Runs work and books its time, also when it throws.
    template <class Work>
    decltype(auto) measure(StackPhase phase, Work&& work) {
        const Booking booking{*this, phase, Clock::now()};
        return std::forward<Work>(work)();
    }

    const PhaseTimes& times() const { return times_; }
    // Books the times of work timed apart, on another thread.
    void add(const StackTiming& other);

private:
    struct Booking {
        StackTiming& timing;
        StackPhase phase;
        Clock::time_point start;
        ~Booking() { timing.record(phase, start); }
    };
    PhaseTimes times_;
};

// "Tiempos de fase · Lectura de lights 1.500 s · Escritura FITS 0.250 s"
std::string phaseTimeText(const PhaseTimes& times);

// One master a run wrote.
struct StackGroupResult {
    double seconds = 0;
    std::string filter;  // empty when the lights declare none
    std::filesystem::path url;
    int64_t accepted = 0;               // lights integrated
    int64_t total = 0;                  // the group's lights and those the review left out
    std::vector<std::string> rejected;  // the review's names first, then "name · reason"
    std::optional<std::string> calibrationNote;
    std::vector<std::string> normalizationLog;
    int64_t normalizationMisses = 0;
    std::vector<std::string> weightingLog;
    std::optional<std::string> rejectionNote;
    PhaseTimes phaseTimes;
    int64_t temporaryBytes = 0;

    // "300 s · Ha"
    std::string label() const;
    const std::filesystem::path& id() const { return url; }
};

// What a run leaves: its masters, longest exposure first, in its final folder.
struct StackBatch {
    std::vector<StackGroupResult> masters;
    std::filesystem::path directory;
    std::optional<std::string> referenceFilename;
    std::optional<std::string> referenceNote;
    std::vector<CalibrationMasterReport> calibrationMasters;
    std::optional<LocalizedText> saturationNote;
};

}  // namespace tarvo
