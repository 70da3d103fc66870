#include "models/stacking_session.h"
#include "models/stacking_session_parts.h"

#include "calibration/analysis_calibration.h"
#include "calibration/group_measurement.h"
#include "models/bounded_queue.h"
#include "models/task_outcome.h"

#include <atomic>

namespace tarvo {

namespace fs = std::filesystem;
using namespace session_parts;

// Steps of the analysis on their way to the main thread: a bounded queue
// and one pending drain at a time, so that a stalled main thread neither
// blocks the engine nor fills its own queue.
struct StackingSession::AnalysisChannel {
    BoundedQueue<std::pair<int64_t, std::string>> steps{analysisStepLimit};
    std::atomic<bool> drainPosted{false};
};

namespace {

// A light is graded with the lights of its group, whose filter may be the
// one the user gave its session rather than its FILTER card, or the one of
// lights that carry none: the measurements, one for each light in the
// groups' order, take their group's.
void takeGroupFilters(std::vector<FrameMeasurement>& measurements, const std::vector<StackGroup>& groups) {
    size_t k = 0;
    for (const auto& group : groups)
        for (size_t n = 0; n < group.lights.size() && k < measurements.size(); ++n)
            measurements[k++].filter = group.filter;
}

}  // namespace

void StackingSession::analyze(Done done) {
    if (!editable() || inputRequirement()) return;
    error_.reset();
    analysisProgress_ = 0;
    analysisFile_ = localizedVerbatim("Preparando la lectura…");
    changed();

    struct Result {
        std::vector<FrameMeasurement> measurements;
        std::optional<std::string> note;
    };
    auto channel = std::make_shared<AnalysisChannel>();
    auto drain = whileAlive([this, channel] { foldAnalysis(*channel); });
    auto finish = whileAlive([this, channel, done = std::move(done)](Outcome<Result>& outcome) {
        foldAnalysis(*channel);  // every step reported before the result
        if (outcome.value) {
            measurements_ = std::move(outcome.value->measurements);
            changed();
            appendLog(outcome.value->note.value_or(
                localizedVerbatim("Análisis sobre lights sin calibrar: no hay másteres ni tomas de calibración.")));
            applyAutomatic();
        } else if (!outcome.cancelled) {
            error_ = outcome.failure;
        }
        analysis_.reset();
        changed();
        if (done) done();
    });
    analysis_ = scheduler().runInBackground([&scheduler = scheduler(), groups = groups_, calibration = calibration_,
                                             channel, drain = std::move(drain), finish = std::move(finish)]() mutable {
        const auto report = [&](int64_t index, std::string text) {
            channel->steps.push(std::pair{index, std::move(text)});
            if (!channel->drainPosted.exchange(true)) scheduler.postToMain(drain);
        };
        auto outcome = attempt<Result>([&] {
            std::string unused;
            const auto prepared = AnalysisCalibration::prepare(
                calibration, groups, [&](const std::string& message) { report(0, message); }, &unused);
            Result result;
            result.measurements = measureLights(
                groups, prepared, [&](int64_t index, int64_t, const std::string& name) { report(index, name); });
            takeGroupFilters(result.measurements, groups);
            if (prepared)
                result.note = prepared->note;
            else if (!unused.empty())
                result.note = std::move(unused);
            return result;
        });
        scheduler.postToMain([finish = std::move(finish), outcome = std::move(outcome)]() mutable { finish(outcome); });
    });
    changed();
}

void StackingSession::foldAnalysis(AnalysisChannel& channel) {
    channel.drainPosted = false;
    for (auto& [index, text] : channel.steps.drain()) {
        analysisProgress_ = index;
        analysisFile_ = std::move(text);
        changed();
    }
}

void StackingSession::applyAutomatic() {
    std::set<fs::path> kept;
    for (const auto& grade : grades())
        if (grade.recommended()) kept.insert(grade.measurement.path);
    kept_ = std::move(kept);
    changed();
}

void StackingSession::cancelAnalysis() {
    if (analysis_) analysis_->cancel();
}

}  // namespace tarvo
