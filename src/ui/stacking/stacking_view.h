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

namespace tarvo {

// The screen of the stacking workflow: five stages over one StackingSession,
// shown as a page deck that always follows the model's stage. It runs alone in
// normal mode, or as the stacking stage of the HDR screen in HDR mode.
class StackingView : public QWidget {
public:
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

private:
    Inputs inputs_;
    Scheduler& scheduler_;
    Dialogs& dialogs_;
    std::unique_ptr<StackingSession> session_;
    std::shared_ptr<void> observation_;
    Ui ui_;
    State state_;
    std::optional<std::string> handoffStatus_;
    std::optional<std::string> handoffError_;
};

}  // namespace tarvo
