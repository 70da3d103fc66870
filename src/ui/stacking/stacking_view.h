#pragma once

#include "models/dialogs.h"
#include "models/scheduler.h"
#include "models/stacking_session.h"
#include "stacking/stack_results.h"
#include "ui/design/binding.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

class VerticalDeckBase;

// The screen of the stacking workflow: five stages over one StackingSession,
// shown as a page deck that always follows the model's stage. It runs alone in
// normal mode, or as the stacking stage of the HDR screen in HDR mode.
class StackingView : public QWidget {
public:
    // A part of a page's content with this property set is an introduction
    // the page leaves out while the window is short.
    static constexpr const char* introductionProperty = "tarvoIntroduction";

    struct Inputs {
        StackMode mode = StackMode::normal;
        std::function<void()> onClose;                  // leaves the workflow
        std::function<void(const StackBatch&)> onFuse;  // hands an HDR run to fusion
    };

    // What the screen keeps of its own, beside the model.
    struct State {
        bool appliedInitialAdvice = false;
        double chapterScroll = 0;
        bool liveDetail = false;
        int viewportWidth = 0;
        double displayScale = 1;
        double masterStretch = 35;
        bool masterDetail = false;
        std::optional<std::filesystem::path> shownMaster;
    };

    StackingView(Inputs inputs, Scheduler& scheduler, Dialogs& dialogs, QWidget* parent = nullptr);
    ~StackingView() override;

    // The host's hand-off texts (HDR mode): its busy text and its message.
    void setHandoff(std::optional<std::string> status, std::optional<std::string> error);
    const std::optional<std::string>& handoffStatus() const { return handoffStatus_; }
    const std::optional<std::string>& handoffError() const { return handoffError_; }

    StackMode mode() const { return inputs_.mode; }
    const Inputs& inputs() const { return inputs_; }
    StackingSession& session() const { return *session_; }
    Scheduler& scheduler() const { return scheduler_; }
    Dialogs& dialogs() const { return dialogs_; }
    // The bindings of the whole screen, refreshed on each change notice.
    Ui& ui() { return ui_; }

    State& state() { return state_; }
    // Brings every bound widget up to date after a change of the screen's own state.
    void refresh() { ui_.refresh(); }

    // True while closing the window would interrupt work: headers being read,
    // an analysis or a run, or the host's hand-off.
    bool dismissalLocked() const;

    // The extensions the open panels for lights, darks and calibration
    // masters accept, sorted.
    const std::vector<std::string>& fitsTypes() const { return fitsTypes_; }

    // Starts the analysis of the lights; the model refuses it while it is not ready.
    void beginAnalysis();
    // Starts a run over the kept lights, asking for the output folder first
    // when none is chosen, with a live preview sized to the window.
    void begin();
    // Lets the user choose the folder that receives the run's folder.
    void chooseOutput();
    // Applies the settings that the lights' headers suggest, once per screen:
    // later visits to the calibration stage keep the user's choices.
    void applyInitialAdvice();

    // The disclosure of the last run's log. Below a page's content its log
    // keeps one height; `beside` the content (where a stage keeps it beside
    // its picture) it takes the height there is, and never less.
    QWidget* previousLog(bool beside);
    // A stage's content in a scroll that keeps its offset in the screen's
    // state, across refreshes and visits, and is disabled with the stage.
    QWidget* chapterScroll(QWidget* content);

    // The width in display pixels of each of the two live panels of a run.
    static int64_t panelPixels(double viewportWidth, double displayScale);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* page(StackStage stage);
    QWidget* screen(StackStage stage);
    QWidget* stageContent(StackStage stage);
    // Whether the page of `stage` shows the last run's log beside its content.
    bool logBeside(StackStage stage) const;
    // The notes of the last step; as tall as the unfolded log while `besideLog` holds.
    QWidget* errorArea(std::function<bool()> besideLog);
    QWidget* footerPanel(StackStage stage);

    Inputs inputs_;
    Scheduler& scheduler_;
    Dialogs& dialogs_;
    std::unique_ptr<StackingSession> session_;
    std::shared_ptr<void> observation_;
    Ui ui_;
    State state_;
    std::optional<std::string> handoffStatus_;
    std::optional<std::string> handoffError_;
    std::vector<std::string> fitsTypes_;
    VerticalDeckBase* deck_ = nullptr;
};

}  // namespace tarvo
