#pragma once

#include "calibration/calibration_import.h"
#include "calibration/stack_advice.h"
#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "models/observable.h"
#include "models/scheduler.h"
#include "registration/light_grading.h"
#include "registration/light_measurement.h"
#include "stacking/stack_live_preview.h"
#include "stacking/stack_results.h"
#include "stacking/stack_run.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvo {

enum class StackMode { normal, hdr };
std::string title(StackMode mode);

// The wizard's steps, in order.
enum class StackStage { lights = 0, calibration = 1, review = 2, stacking = 3, result = 4 };
std::optional<StackStage> stackStageFromRawValue(int value);
std::string instruction(StackStage stage);

struct StackLogEntry {
    std::string id;  // a fresh UUID
    std::chrono::system_clock::time_point time;
    std::string message;
    explicit StackLogEntry(std::string text);
};

// The stacking workflow: its lights and groups, calibration, analysis,
// selection, the state of a run and its result. Everything runs on the main
// thread; background work gets copies and posts its outcome back, which is
// ignored once the model is gone. Completions passed to the asynchronous
// operations run on the main thread after the outcome is stored.
class StackingSession : public Observable {
public:
    using Done = std::function<void()>;
    static constexpr size_t logLimit = 200;
    static constexpr size_t stackMessageLimit = 256;
    static constexpr size_t analysisStepLimit = 16;

    StackingSession(StackMode mode, Scheduler& scheduler);
    ~StackingSession() override;

    // Stored state.
    StackMode mode() const { return mode_; }
    const std::vector<StackGroup>& groups() const { return groups_; }
    // What the loaded lights show and the settings they suggest, kept up to
    // date with the groups.
    const std::optional<StackInputAdvice>& inputAdvice() const { return inputAdvice_; }
    const std::vector<StackDark>& pendingDarks() const { return pendingDarks_; }
    const StackCalibration& calibration() const { return calibration_; }
    bool configuringCalibration() const { return configuringCalibration_; }
    const std::optional<std::string>& headerIssue() const { return headerIssue_; }
    const std::optional<std::filesystem::path>& output() const { return output_; }
    const std::optional<StackBatch>& batch() const { return batch_; }
    const std::optional<std::string>& error() const { return error_; }
    // Several header reads may overlap; this holds until the last one ends.
    bool readingHeaders() const { return readers_ > 0; }
    double progress() const { return progress_; }
    const std::optional<StackLiveSnapshot>& liveFrames() const { return liveFrames_; }
    const std::string& status() const { return status_; }
    Scheduler::Clock::time_point startedAt() const { return startedAt_; }
    const std::vector<StackLogEntry>& log() const { return log_; }
    bool showPreviousLog() const { return showPreviousLog_; }
    bool cancelling() const { return cancelling_; }
    int64_t analysisProgress() const { return analysisProgress_; }
    const std::string& analysisFile() const { return analysisFile_; }
    const std::optional<std::vector<FrameMeasurement>>& measurements() const { return measurements_; }
    QualityPreset preset() const { return preset_; }
    const std::set<std::filesystem::path>& kept() const { return kept_; }

    // Written by the screens.
    void setGroups(std::vector<StackGroup> groups);
    void setPendingDarks(std::vector<StackDark> darks);
    void setCalibration(StackCalibration calibration);
    void setConfiguringCalibration(bool on);
    void setPreset(QualityPreset preset);
    void setKept(std::set<std::filesystem::path> kept);
    void clearMeasurements();
    void clearBatch();
    void setShowPreviousLog(bool on);
    void setOutput(std::optional<std::filesystem::path> folder);
    void setError(std::optional<std::string> message);

    // Derived state.
    bool running() const { return worker_.has_value(); }
    bool analysing() const { return analysis_.has_value(); }
    bool busy() const { return readingHeaders() || running() || analysing(); }
    bool editable() const;
    int64_t totalLights() const;
    std::vector<LightGrade> grades() const;
    bool canStack() const;
    // Why the run cannot start yet: the groups that keep no light, by name.
    std::optional<std::string> stackBlocker() const;
    StackStage stage() const;
    std::optional<std::string> inputRequirement() const;

    void appendLog(std::string message);

    // Lights and groups.
    void addLights(std::vector<std::filesystem::path> urls, bool folders, Done done = {});
    void regroup();
    void assignPendingDarks();
    void validateLightHeaders();
    void setFilter(const std::string& filter, const std::string& sessionId);

    // Darks and calibration.
    void addDarks(std::vector<std::filesystem::path> urls, Done done = {});
    using FramesDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
    void calibrationFrames(std::vector<std::filesystem::path> urls, StackCalibrationRole role, FramesDone done);
    // A master the user assigns by hand, as its check found it: its exposure
    // and, for a dark judged against the shared bias, whether it still holds it.
    struct CheckedMaster {
        std::filesystem::path url;
        std::optional<double> seconds;
        bool holdsBias = true;
    };
    using MasterDone = std::function<void(std::optional<CheckedMaster>)>;
    // Reads and checks a master for `role` off the main thread: its declared
    // type, its fit with the lights and, for a dark, its bias. On failure the
    // error says why and `done` receives nothing; on success the error is
    // cleared, unless a bias finds dark masters already assigned to be without
    // it: they are marked so and the error tells it. Frames for a role likewise.
    void calibrationMaster(std::filesystem::path url, StackCalibrationRole role, MasterDone done);
    // What the last check of this master, or of this frame picked for a role, found, if it was checked.
    const CheckedMaster* checkedMaster(const std::filesystem::path& url) const;
    void importCalibration(std::vector<std::filesystem::path> urls, Done done = {});
    void applyCalibrationImport(CalibrationImport import);

    // Analysis and selection.
    void analyze(Done done = {});
    void applyAutomatic();
    void cancelAnalysis();

    // The run.
    struct RunOptions {
        double stretch = 35;
        int64_t fieldLimit = StackLivePreview::defaultFieldLimit;
        bool flattenBackground = false;
    };
    void stack(std::filesystem::path output, RunOptions options, Done done = {});
    void cancelStacking();

private:
    struct AnalysisChannel;
    struct RunChannel;

    void endReading();
    // The light calibration chosen by hand is checked against: of the first
    // group with lights, the one at its lights' median sensor temperature.
    std::optional<StackLight> referenceLight() const;
    // A bias chosen by hand has judged the dark masters: those found without
    // it are marked so, and what was found is told.
    void takeBiasJudgement(const std::vector<std::filesystem::path>& darksWithoutBias,
                           const std::vector<std::string>& notes);
    void groupsChanged();
    void foldAnalysis(AnalysisChannel& channel);
    void foldRun(RunChannel& channel);
    void foldProgress(const StackProgressReport& report);
    std::vector<StackGroup> selectedGroups() const;

    // Runs `apply` on the main thread only while this model lives.
    template <class F>
    auto whileAlive(F apply) {
        return [alive = std::weak_ptr<bool>(alive_), apply = std::move(apply)](auto&&... args) mutable {
            if (alive.lock()) apply(std::forward<decltype(args)>(args)...);
        };
    }

    const StackMode mode_;
    std::vector<StackGroup> groups_;
    std::vector<StackDark> pendingDarks_;
    std::map<std::filesystem::path, CheckedMaster> checkedMasters_;
    StackCalibration calibration_;
    bool configuringCalibration_ = false;
    std::optional<std::string> headerIssue_;
    std::optional<std::filesystem::path> output_;
    std::optional<StackBatch> batch_;
    std::optional<StackInputAdvice> inputAdvice_;
    std::optional<std::string> error_;
    int readers_ = 0;
    double progress_ = 0;
    std::optional<StackLiveSnapshot> liveFrames_;
    std::string status_;
    Scheduler::Clock::time_point startedAt_;
    std::vector<StackLogEntry> log_;
    bool showPreviousLog_ = false;
    bool cancelling_ = false;
    std::optional<TaskHandle> worker_;
    std::optional<TaskHandle> analysis_;
    int64_t analysisProgress_ = 0;
    std::string analysisFile_;
    std::optional<std::vector<FrameMeasurement>> measurements_;
    QualityPreset preset_ = QualityPreset::standard;
    std::set<std::filesystem::path> kept_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvo
