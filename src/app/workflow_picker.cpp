#include "app/workflow_picker.h"

#include "app/launch_screen.h"
#include "ui/design/deck.h"

#include <QBoxLayout>
#include <QCoreApplication>

#include <functional>

namespace tarvo {

#ifndef TARVO_MAKER_URL
#define TARVO_MAKER_URL ""
#endif

namespace {

// The workflow screens are still to come: each opens an empty page.
QWidget* workflowScreen(WorkflowPicker::Workflow, const std::function<void()>& /*home*/) { return new QWidget; }

}  // namespace

WorkflowPicker::WorkflowPicker(QWidget* parent) : QWidget(parent) {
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

void WorkflowPicker::setMode(Mode mode) {
    mode_ = mode;
    deck_->setPage(mode_);
}

QWidget* WorkflowPicker::page(Mode mode) {
    if (mode) return workflowScreen(*mode, [this] { setMode(std::nullopt); });
    return new LaunchScreen(
        {.stacking = [this] { setMode(Workflow::stacking); }, .hdr = [this] { setMode(Workflow::hdr); }},
        QCoreApplication::applicationVersion(), QStringLiteral(TARVO_MAKER_URL));
}

}  // namespace tarvo
