#pragma once

#include "models/dialogs.h"
#include "models/hdr_model.h"
#include "models/scheduler.h"
#include "ui/design/binding.h"
#include "ui/design/deck.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace tarvo {

class StackingView;
class SuggestedHDRPreviewSheet;

// The pages of the HDR workflow, in deck order.
enum class HDRStage { source = 0, stack = 1, masters = 2, adjust = 3, export_ = 4 };

// The screen of the HDR workflow: source, stacking, masters, adjustment and
// export over one HDRModel, shown as a page deck. It keeps the preview in step
// with the settings and moves on to the adjustment when a load it started has
// succeeded.
class HDRView : public QWidget {
public:
    // What the screen keeps of its own, beside the model.
    struct State {
        HDRStage stage = HDRStage::source;
        bool awaitingFusion = false;  // a load started here moves on to the adjustment when it succeeds
        bool showFusionSettings = false;
        bool showReadout = false;
        bool reviewHalos = false;
        bool showingSuggestedPreview = false;
    };

    HDRView(Scheduler& scheduler, Dialogs& dialogs, std::function<void()> onHome, QWidget* parent = nullptr);
    ~HDRView() override;

    HDRModel& model() { return *model_; }
    const HDRModel& model() const { return *model_; }
    Scheduler& scheduler() const { return scheduler_; }
    Dialogs& dialogs() const { return dialogs_; }
    Ui& ui() { return ui_; }
    const State& state() const { return state_; }
    State& state() { return state_; }
    // Brings every bound widget up to date after a change of the screen's own state.
    void refresh() { ui_.refresh(); }

    // The page shown; every change plays the deck's passage.
    void setStage(HDRStage stage);
    void goHome();

    // The actions that start a load, each remembering that the screen waits for it.
    void process();
    void openProject();
    void fuse(const StackBatch& batch);

    // Asks the model for the suggested view and opens its sheet.
    void showSuggestedPreview();
    void setShowingSuggestedPreview(bool shown);

    SorvelVerticalDeck<HDRStage>& deck() const { return *deck_; }
    // The embedded stacking screen while the stacking page is shown.
    StackingView* stackingView() const;
    SuggestedHDRPreviewSheet* suggestedSheet() const;

private:
    QWidget* page(HDRStage stage);
    QWidget* workflow(HDRStage stage);
    QWidget* workflowContent(HDRStage stage);
    QWidget* sourceChoices();
    void watchModel();
    void arrivalOfFusion();

    Scheduler& scheduler_;
    Dialogs& dialogs_;
    std::function<void()> onHome_;
    std::unique_ptr<HDRModel> model_;
    State state_;
    Ui ui_;
    Ui watchers_;  // the screen's own reactions to model changes, run from the change notice only
    std::shared_ptr<void> observation_;
    SorvelVerticalDeck<HDRStage>* deck_ = nullptr;
    QPointer<StackingView> stackingView_;
    QPointer<SuggestedHDRPreviewSheet> sheet_;
};

}  // namespace tarvo
