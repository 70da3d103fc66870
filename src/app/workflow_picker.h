#pragma once

#include <QWidget>

#include <optional>

namespace tarvo {

class Dialogs;
class Scheduler;

template <std::equality_comparable Page>
class SorvelVerticalDeck;

// The root of every window: the launch screen until the user picks a
// workflow, then that workflow's screens, and the launch screen again when
// they go home. Each change is a page change of the deck, so with motion on it
// plays the passage into the chosen chapter.
class WorkflowPicker : public QWidget {
public:
    // The two workflows of the launch cards.
    enum class Workflow { stacking, hdr };
    using Mode = std::optional<Workflow>;  // none: the launch screen

    // The workflow screens run their models on `scheduler` and open their
    // panels through `dialogs`; both outlive the picker.
    WorkflowPicker(Scheduler& scheduler, Dialogs& dialogs, QWidget* parent = nullptr);

    Mode mode() const { return mode_; }
    void setMode(Mode mode);

    SorvelVerticalDeck<Mode>& deck() const { return *deck_; }

private:
    QWidget* page(Mode mode);

    Scheduler& scheduler_;
    Dialogs& dialogs_;
    Mode mode_;
    SorvelVerticalDeck<Mode>* deck_ = nullptr;
};

}  // namespace tarvo
