/*
 * Shows one page at a time in a vertical deck: the launch screen or one of the two workflows.
 * Cards and the workflows' home callbacks lead to setMode(), which records the mode and tells the
 * deck, and the deck asks page() for the matching widget. The scheduler and dialogs are passed on
 * by reference to the workflow screens.
 */
#include "app/workflow_picker.h"

#include "app/launch_screen.h"
#include "ui/design/deck.h"
#include "ui/hdr/hdr_view.h"
#include "ui/stacking/stacking_view.h"

#include <QBoxLayout>
#include <QCoreApplication>

namespace tarvo {

#ifndef TARVO_MAKER_URL
#define TARVO_MAKER_URL ""
#endif

WorkflowPicker::WorkflowPicker(Scheduler& scheduler, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler), dialogs_(dialogs) {
    // Both workflows share order 1 and the launch screen has 0, so the order sets launch apart
    // from workflow, not one workflow from the other.
    deck_ = new SorvelVerticalDeck<Mode>(mode_, {.order = [](const Mode& mode) { return mode ? 1 : 0; },
                                                 .interlude =
                                                     [](const Mode& mode) {
                                                         if (!mode) return SorvelInterlude::cover;
                                                         return *mode == Workflow::hdr ? SorvelInterlude::origin
                                                                                       : SorvelInterlude::lights;
                                                     },
                                                 .content = [this](const Mode& mode) { return page(mode); }});
    deck_->setMinimumSize(920, 680);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(deck_);
}

// The mode is stored first, so mode() already gives the new value while the deck builds the page.
void WorkflowPicker::setMode(Mode mode) {
    mode_ = mode;
    deck_->setPage(mode_);
}

QWidget* WorkflowPicker::page(Mode mode) {
    // Each screen makes its own model, which goes with the page.
    const auto home = [this] { setMode(std::nullopt); };
    if (mode == Workflow::stacking)
        return new StackingView({.mode = StackMode::normal, .onClose = home}, scheduler_, dialogs_);
    if (mode == Workflow::hdr) return new HDRView(scheduler_, dialogs_, home);
    return new LaunchScreen(
        {.stacking = [this] { setMode(Workflow::stacking); }, .hdr = [this] { setMode(Workflow::hdr); }},
        QCoreApplication::applicationVersion(), QStringLiteral(TARVO_MAKER_URL));
}

}  // namespace tarvo
