/*
 * Runs the stacking on a background thread and brings its progress, live frames and result back to
 * the session. stack() copies the chosen lights, calibration and measurements into the worker,
 * which puts reports into a RunChannel and wakes the main thread. There foldRun() empties the
 * channel into the fields that show the run, and a last step stores the batch or the failure.
 * worker_ is set while a run is under way, and stack() refuses to start another until that last
 * step has cleared it.
 */
#include "models/stacking_session.h"
#include "models/stacking_session_parts.h"

#include "models/bounded_queue.h"
#include "models/task_outcome.h"
#include "platform/localized_text.h"
#include "stacking/stack_run.h"

#include <atomic>
#include <map>

namespace tarvo {

namespace fs = std::filesystem;
using namespace session_parts;

// Progress and live frames of the run on their way to the main thread, as the analysis sends its steps.
struct StackingSession::RunChannel {
    // Shared by the worker and the main thread through a shared_ptr, so it lasts as long as the
    // last callback that uses it.
    BoundedQueue<StackProgressReport> messages{stackMessageLimit};
    BoundedQueue<StackLiveSnapshot> live{1};
    // True while a drain is posted and has not begun, so three reports in quick succession can
    // cost one main-thread call instead of three.
    std::atomic<bool> drainPosted{false};
};

// Returns copies, with the lights not in kept_ replaced by a line of text in excludedByReview;
// groups_ keeps all its lights. A group that loses every light is still returned.
std::vector<StackGroup> StackingSession::selectedGroups() const {
    std::map<fs::path, const LightGrade*> gradeOf;
    // Held in a local because gradeOf stores pointers to its elements.
    const auto allGrades = grades();
    for (const auto& grade : allGrades) gradeOf.emplace(grade.measurement.path, &grade);
    std::vector<StackGroup> selected;
    for (auto group : groups_) {
        group.excludedByReview.clear();
        std::vector<StackLight> lights;
        for (auto& light : group.lights) {
            if (kept_.contains(light.url)) {
                lights.push_back(std::move(light));
                continue;
            }
            const auto grade = gradeOf.find(light.url);
            // The grade's verdict is given as the reason only when the grade itself advises
            // against the light. A recommended or ungraded light that was left out is told as a
            // manual selection.
            const bool graded = grade != gradeOf.end() && !grade->second->recommended();
            group.excludedByReview.push_back(
                LocalizedText("%@ · Excluida en revisión · %@", light.name(),
                              graded ? grade->second->verdict() : localizedVerbatim("Selección manual"))
                    .localized());
        }
        group.lights = std::move(lights);
        selected.push_back(std::move(group));
    }
    return selected;
}

void StackingSession::stack(fs::path output, RunOptions options, Done done) {
    // measurements_ is dereferenced further down, so a run can't start without it.
    if (readingHeaders() || worker_ || analysis_ || !measurements_ || !canStack()) return;
    output_ = output;
    auto groups = selectedGroups();
    auto calibration = calibration_;
    // The darks still waiting for a group travel with the run's own copy of the calibration.
    calibration.pendingDarks = pendingDarks_;

    error_.reset();
    // Must go back to zero here, as foldProgress() only ever raises it.
    progress_ = 0;
    liveFrames_.reset();
    status_ = localizedVerbatim("Preparando el apilado…");
    startedAt_ = scheduler().now();
    log_.clear();
    log_.emplace_back(status_);
    showPreviousLog_ = false;
    // A request made while nothing ran must not stop this run, nor leave its button disabled.
    cancelling_ = false;
    changed();

    auto channel = std::make_shared<RunChannel>();
    auto drain = whileAlive([this, channel] { foldRun(*channel); });
    auto finish = whileAlive([this, channel, done = std::move(done)](Outcome<StackBatch>& outcome) {
        foldRun(*channel);  // what the engine said before it returned comes first
        if (outcome.value) {
            // Written on success alone: a cancelled or failed run leaves batch_ as it was.
            batch_ = std::move(*outcome.value);
        } else if (outcome.cancelled) {
            appendLog(localizedVerbatim("Apilado cancelado."));
            showPreviousLog_ = true;
        } else {
            error_ = outcome.failure;
            appendLog(LocalizedText("Error: %@", outcome.failure.value_or(std::string())).localized());
            showPreviousLog_ = true;
        }
        // Cleared before `done` runs, so that a run started from the callback isn't refused
        // because of this one.
        worker_.reset();
        if (!batch_ || mode_ == StackMode::hdr) liveFrames_.reset();
        cancelling_ = false;
        changed();
        if (done) done();
    });
    worker_ = scheduler().runInBackground([&scheduler = scheduler(), groups = std::move(groups),
                                           calibration = std::move(calibration), output = std::move(output),
                                           measurements = *measurements_, options, channel, drain = std::move(drain),
                                           finish = std::move(finish)]() mutable {
        const auto wake = [&] {
            // exchange() returns the former value, so only the caller that turns the flag from
            // false to true posts a drain.
            if (!channel->drainPosted.exchange(true)) scheduler.postToMain(drain);
        };
        auto outcome = attempt<StackBatch>([&] {
            // Lives on the worker for the length of the run: the engine's frame events go in, and
            // the snapshots it makes go out through the channel.
            StackLivePreview preview(options.stretch, options.fieldLimit, options.flattenBackground,
                                     [&](const StackLiveSnapshot& snapshot) {
                                         channel->live.push(snapshot);
                                         wake();
                                     });
            return stackExposures(
                std::move(groups), calibration, output, measurements,
                [&](const StackFrameEvent& event) { preview.receive(event); },
                [&](const StackProgressReport& report) {
                    channel->messages.push(report);
                    wake();
                });
        });
        // Posted once the engine has returned, so no report can follow; the finishing step folds
        // whatever is still queued.
        scheduler.postToMain([finish = std::move(finish), outcome = std::move(outcome)]() mutable { finish(outcome); });
    });
    changed();
}

void StackingSession::foldRun(RunChannel& channel) {
    // Lowered before the queues are emptied. A report pushed after this line posts a new drain; if
    // the flag fell after the draining, one pushed in between could sit unseen.
    channel.drainPosted = false;
    for (const auto& report : channel.messages.drain()) foldProgress(report);
    // Only the latest snapshot is shown; older ones are dropped.
    if (auto snapshots = channel.live.drain(); !snapshots.empty()) liveFrames_ = std::move(snapshots.back());
    changed();
}

// A resampling's percentages change the status line alone: the log keeps
// its step once.
void StackingSession::foldProgress(const StackProgressReport& report) {
    // The bar never moves back: at 0.40, a report of 0.35 changes nothing.
    if (progress_ <= report.fraction) progress_ = report.fraction;
    if (report.resamplingPercent) {
        // The step is logged when the status line doesn't yet begin with it, so further
        // percentages of the same step add no log line as long as text() begins with the step.
        if (!status_.starts_with(report.step)) appendLog(report.step);
        status_ = report.text();
    } else if (report.step != status_) {
        appendLog(report.step);
    }
    changed();
}

void StackingSession::cancelStacking() {
    cancelling_ = true;
    changed();
    // Only asks the worker to stop. worker_ stays set until the finishing step runs, so no new run
    // can start in the meantime.
    if (worker_) worker_->cancel();
}

}  // namespace tarvo
