/*
 * Holds the state of one stacking session and works out what its screens may show and allow.
 * Setters store a value and call changed(), which queues a single notice for listeners however
 * many changes follow. The current stage, the light grades and the reasons that block stacking are
 * computed from that state on request, so they cannot drift from it. Only the input advice is
 * kept, and it is renewed whenever the groups change.
 */
#include "models/stacking_session.h"
#include "models/stacking_session_parts.h"

#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>
#include <map>

namespace tarvo {

namespace fs = std::filesystem;
using namespace session_parts;

std::string title(StackMode mode) {
    return localizedVerbatim(mode == StackMode::normal ? "Apilado normal" : "Apilado HDR por exposición");
}

// Accepts 0 to 4, five values for the five stages that instruction() handles. Any other number
// gives nothing instead of an invalid enum value.
std::optional<StackStage> stackStageFromRawValue(int value) {
    if (value < 0 || value > 4) return std::nullopt;
    return static_cast<StackStage>(value);
}

std::string instruction(StackStage stage) {
    switch (stage) {
        case StackStage::lights:
            return localizedVerbatim("Añade los lights. La app los agrupa por tiempo de exposición.");
        case StackStage::calibration:
            return localizedVerbatim("Asigna los másteres de calibración que tengas y continúa con el análisis.");
        case StackStage::review:
            return localizedVerbatim("Comprueba la selección automática y ajusta las tomas que quieres apilar.");
        case StackStage::stacking:
            return localizedVerbatim("Sigue el apilado acumulado y el light que se está procesando.");
        case StackStage::result:
            return localizedVerbatim("Revisa los másteres guardados antes de terminar o continuar a fusión.");
    }
    return {};
}

// Entries carry wall-clock time for reading, unlike the session's start, which comes from the
// scheduler's monotonic clock.
StackLogEntry::StackLogEntry(std::string text)
    : id(newUUID()), time(std::chrono::system_clock::now()), message(std::move(text)) {}

StackingSession::StackingSession(StackMode mode, Scheduler& scheduler)
    : Observable(scheduler), mode_(mode), startedAt_(scheduler.now()) {
    calibration_.normalizeLights = true;
    calibration_.automaticReference = true;
}

// Work still running keeps only copies; its outcome finds the model gone and is dropped.
StackingSession::~StackingSession() = default;

void StackingSession::setGroups(std::vector<StackGroup> groups) {
    groups_ = std::move(groups);
    groupsChanged();
}

// What the lights suggest is worked out once each time the groups change,
// not at every refresh of the screens that show it.
void StackingSession::groupsChanged() {
    inputAdvice_ = StackInputAdvice::of(groups_);
    changed();
}
void StackingSession::setPendingDarks(std::vector<StackDark> darks) {
    pendingDarks_ = std::move(darks);
    changed();
}
void StackingSession::setCalibration(StackCalibration calibration) {
    calibration_ = std::move(calibration);
    changed();
}
void StackingSession::setConfiguringCalibration(bool on) {
    configuringCalibration_ = on;
    changed();
}
void StackingSession::setPreset(QualityPreset preset) {
    preset_ = preset;
    changed();
}
void StackingSession::setKept(std::set<fs::path> kept) {
    kept_ = std::move(kept);
    changed();
}
void StackingSession::clearMeasurements() {
    measurements_.reset();
    changed();
}
void StackingSession::clearBatch() {
    batch_.reset();
    changed();
}
void StackingSession::setShowPreviousLog(bool on) {
    showPreviousLog_ = on;
    changed();
}
void StackingSession::setOutput(std::optional<fs::path> folder) {
    output_ = std::move(folder);
    changed();
}
void StackingSession::setError(std::optional<std::string> message) {
    error_ = std::move(message);
    changed();
}

// Inputs are open only while nothing runs and no results exist. Measurements or a batch describe
// the current inputs, so clearMeasurements() and clearBatch() have to come before editing.
bool StackingSession::editable() const { return !busy() && !batch_ && !measurements_; }

int64_t StackingSession::totalLights() const {
    int64_t total = 0;
    for (const auto& group : groups_) total += static_cast<int64_t>(group.lights.size());
    return total;
}

// Grades the stored measurements with the current preset on each call, so changing the preset
// regrades the lights without measuring again.
std::vector<LightGrade> StackingSession::grades() const {
    if (!measurements_) return {};
    return gradeLights(*measurements_, preset_);
}

bool StackingSession::canStack() const {
    // Needed because all_of is true for an empty list, which would allow stacking nothing. A group
    // without lights fails the test below by itself.
    if (groups_.empty()) return false;
    return std::ranges::all_of(groups_, [&](const StackGroup& group) {
        return std::ranges::any_of(group.lights, [&](const StackLight& light) { return kept_.contains(light.url); });
    });
}

// Names the groups that keep canStack() false. With no groups it stays silent, as
// inputRequirement() already covers that case.
std::optional<std::string> StackingSession::stackBlocker() const {
    if (groups_.empty() || canStack()) return std::nullopt;
    std::vector<std::string> empty;
    for (const auto& group : groups_)
        if (std::ranges::none_of(group.lights, [&](const StackLight& light) { return kept_.contains(light.url); }))
            empty.push_back(group.label());
    return LocalizedText("Marca al menos un light de %@.", joined(empty, ", ")).localized();
}

// The latest stage reached wins, so the order of the tests matters: a session with both
// measurements and a batch is at the result, and one with measurements and a running worker is
// stacking, not back in review.
StackStage StackingSession::stage() const {
    if (batch_) return StackStage::result;
    if (worker_) return StackStage::stacking;
    if (analysis_ || measurements_) return StackStage::review;
    if (configuringCalibration_) return StackStage::calibration;
    return StackStage::lights;
}

std::optional<std::string> StackingSession::inputRequirement() const {
    if (groups_.empty()) return localizedVerbatim("Añade lights FITS para empezar.");
    std::map<std::string, int> groupsPerFilter;
    // Filter names are counted in lower case, so "Ha" and "ha" are one filter.
    for (const auto& group : groups_) ++groupsPerFilter[lowercased(group.filter)];
    if (mode_ == StackMode::hdr) {
        // HDR needs one filter with several exposures. Two filters are reported first; a single
        // group then lacks a second exposure.
        if (groupsPerFilter.size() > 1)
            return localizedVerbatim("En HDR, apila un filtro cada vez: quita los lights de los otros filtros.");
        if (groups_.size() == 1)
            return localizedVerbatim("Añade lights de otro tiempo de exposición para crear un HDR.");
        return headerIssue_;
    }
    // Normal mode is the reverse: filters may differ, but each allows one group. Ha at 300 s and
    // at 60 s counts 2 and is refused, while one group each of Ha and OIII passes.
    if (std::ranges::any_of(groupsPerFilter, [](const auto& entry) { return entry.second > 1; }))
        return localizedVerbatim("Para el apilado normal, conserva un solo tiempo de exposición por filtro.");
    return headerIssue_;
}

void StackingSession::appendLog(std::string message) {
    // The status takes its copy first, because the next line moves the text into the log.
    status_ = message;
    log_.emplace_back(std::move(message));
    // Drops the oldest entries from the front, so the newest logLimit remain; one entry over the
    // limit removes exactly one. The cast keeps the iterator arithmetic signed.
    if (log_.size() > logLimit) log_.erase(log_.begin(), log_.end() - static_cast<ptrdiff_t>(logLimit));
    changed();
}

void StackingSession::endReading() {
    // The count stops at zero, so an extra call cannot push it negative and hide a later reader.
    readers_ = std::max(0, readers_ - 1);
    changed();
}

}  // namespace tarvo
