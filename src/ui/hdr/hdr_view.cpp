/*
 * Runs the screen of the HDR workflow: it owns the model, builds the deck's page for each stage
 * and reacts to model changes. A change notice refreshes watchers_ first, which ask for renders or
 * move the page, and then ui_, which updates the widgets. process, openProject and fuse set
 * awaitingFusion when a load has begun, and arrivalOfFusion uses it up when the load ends. Pages
 * change through setStage, which keeps state_ and the deck together. A change to state_ alone
 * brings no model notice, so it has to be followed by refresh().
 */
#include "ui/hdr/hdr_view.h"

#include "ui/design/chapter.h"
#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/motion.h"
#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/suggested_preview_sheet.h"
#include "ui/stacking/stacking_view.h"

#include <QBoxLayout>

namespace tarvo {

namespace {

// What the frame around a page needs. The step counts from 0 and indexes the titles listed in
// workflow(), so 2 is the adjustment.
struct StagePage {
    SorvelInterlude interlude;
    int step;  // in the chapter's four steps
    const char* instruction;
};

StagePage pageOf(HDRStage stage) {
    switch (stage) {
        case HDRStage::source:
            return {SorvelInterlude::origin, 0, "Elige si partes de tomas individuales o de másteres ya apilados."};
        case HDRStage::stack:
            return {SorvelInterlude::lights, 0, ""};
        case HDRStage::masters:
            return {SorvelInterlude::masters, 1,
                    "Asigna las exposiciones extremas y añade las intermedias si las tienes."};
        case HDRStage::adjust:
            return {SorvelInterlude::adjust, 2, "Compara el resultado y ajusta la transición de las altas luces."};
        case HDRStage::export_:
            return {SorvelInterlude::export_, 3, "Elige el FITS según cómo vayas a estirar y procesar la imagen."};
    }
    // Reached only by a value outside the enumeration, since the switch covers its five stages.
    return {SorvelInterlude::origin, 0, ""};
}

// Runs `action` each time `value()` changes from what it was, never for the first value.
template <class Value, class Action>
void onChange(Ui& ui, QWidget* owner, Value value, Action action) {
    // Shared, so that copies of the lambda agree on whether the first value has passed. A bool
    // captured by value would also be constant inside a lambda that is not mutable.
    auto first = std::make_shared<bool>(true);
    ui.watch(owner, std::move(value), [first, action = std::move(action)](const auto& now) {
        // The first value is only a starting point; acting on it would render before anything had
        // changed.
        if (*first) {
            *first = false;
            return;
        }
        action(now);
    });
}

}  // namespace

HDRView::HDRView(Scheduler& scheduler, Dialogs& dialogs, std::function<void()> onHome, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      dialogs_(dialogs),
      onHome_(std::move(onHome)),
      model_(std::make_unique<HDRModel>(scheduler, dialogs)) {
    // The content callback leads to page(), which uses the model, so the deck is made after the
    // initialiser list has built it.
    deck_ = new SorvelVerticalDeck<HDRStage>(
        state_.stage, {.order = [](const HDRStage& stage) { return static_cast<int>(stage); },
                       .interlude = [](const HDRStage& stage) { return pageOf(stage).interlude; },
                       .content = [this](const HDRStage& stage) { return page(stage); }});
    deck_->setMinimumSize(920, 680);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(deck_);
    watchModel();
    // The watchers go first because they can start a render or change the page; the widgets then
    // show the outcome within the same notice.
    observation_ = model_->observe([this] {
        watchers_.refresh();
        ui_.refresh();
    });
}

HDRView::~HDRView() {
    // The pages' bindings refer to the model: they go first.
    observation_.reset();
    // Left to QWidget's destructor, the sheet and the deck would be deleted after the members,
    // when model_ is already gone. Deleting a null sheet does nothing.
    delete sheet_.data();
    delete deck_;
}

StackingView* HDRView::stackingView() const { return stackingView_; }
SuggestedHDRPreviewSheet* HDRView::suggestedSheet() const { return sheet_; }

void HDRView::setStage(HDRStage stage) {
    // The stage is recorded before the deck moves, so whatever the move or the refresh reads from
    // state() is already the new page.
    state_.stage = stage;
    deck_->setPage(stage);
    refresh();
}

void HDRView::goHome() {
    if (onHome_) onHome_();
}

void HDRView::process() {
    model_->process();
    // Read after the call: if no load began, busy() is empty and nothing is awaited, so the end of
    // some later work does not change the page.
    state_.awaitingFusion = model_->busy().has_value();
    refresh();
}

void HDRView::openProject() {
    model_->openProject();
    // A load moves to the masters page at once, and arrivalOfFusion goes on from there to the
    // adjustment. If none began, the page stays as it is.
    if (model_->busy()) {
        state_.awaitingFusion = true;
        setStage(HDRStage::masters);
    }
    refresh();
}

void HDRView::fuse(const StackBatch& batch) {
    // A fusion takes at least two masters, so a batch of none or one changes nothing.
    if (batch.masters.size() < 2) return;
    model_->fuseStackedMasters(batch);
    state_.awaitingFusion = model_->busy().has_value();
    refresh();
}

void HDRView::showSuggestedPreview() {
    // The model is asked before the sheet exists. If the sheet is already open, the model is asked
    // again and the call below returns early.
    model_->prepareSuggestedPreview();
    setShowingSuggestedPreview(true);
}

void HDRView::setShowingSuggestedPreview(bool shown) {
    // A repeated call with the same value does nothing, so the sheet is not opened twice and the
    // model's suggested preview is not closed twice.
    if (shown == state_.showingSuggestedPreview) return;
    state_.showingSuggestedPreview = shown;
    if (shown) {
        sheet_ = new SuggestedHDRPreviewSheet(
            *model_, [this] { setShowingSuggestedPreview(false); }, this);
        sheet_->open();
    } else {
        if (sheet_) {
            sheet_->hide();
            // This can run from the sheet's own close callback, where deleting it outright would
            // destroy an object whose code is still running. The pointer is cleared at once, so
            // suggestedSheet() gives null from here on.
            sheet_->deleteLater();
            sheet_ = nullptr;
        }
        model_->closeSuggestedPreview();
    }
    refresh();
}

// The screen follows the model: a new setting renders, a new framing starts a
// new view, and the end of a load it waited for opens the adjustment.
void HDRView::watchModel() {
    auto& m = *model_;
    // The second argument sets the two reactions apart: tone, options and stretch pass true, while
    // preview mode, look and comparison pass false.
    const auto dial = [this](const auto&) { model_->render(false, true); };
    const auto ordinary = [this](const auto&) { model_->render(false, false); };
    // The start of work is a change too; arrivalOfFusion ignores it because busy() is then set.
    onChange(
        watchers_, this, [&m] { return m.busy(); }, [this](const auto&) { arrivalOfFusion(); });
    onChange(
        watchers_, this, [&m] { return m.displayTone(); }, dial);
    onChange(
        watchers_, this, [&m] { return m.options(); }, dial);
    onChange(
        watchers_, this, [&m] { return m.viewport(); }, [this](const auto&) { model_->viewChanged(); });
    onChange(
        watchers_, this, [&m] { return m.stretch(); }, dial);
    onChange(
        watchers_, this, [&m] { return m.previewMode(); }, ordinary);
    onChange(
        watchers_, this, [&m] { return m.previewLook(); }, ordinary);
    onChange(
        watchers_, this, [&m] { return m.compareAdjustment(); }, ordinary);
    // The embedded stacking screen shows the hand-over's progress and failure.
    watchers_.watch(
        this, [&m] { return std::pair(m.busy(), m.message()); },
        [this](const auto& handoff) {
            // The pointer is a QPointer, null before the stacking page is first built and again
            // once that widget is destroyed.
            if (stackingView_) stackingView_->setHandoff(handoff.first, handoff.second);
        });
}

void HDRView::arrivalOfFusion() {
    if (model_->busy() || !state_.awaitingFusion) return;
    // Cleared before success is judged, so a failed load cannot make later work open the
    // adjustment.
    state_.awaitingFusion = false;
    // A message keeps the page where it is even if there is a session.
    if (model_->session() && !model_->message()) setStage(HDRStage::adjust);
}

QWidget* HDRView::page(HDRStage stage) {
    // The stacking screen fills its page alone, without the chapter header or the footer of the
    // other stages.
    if (stage == HDRStage::stack) {
        auto* stacking = new StackingView({.mode = StackMode::hdr,
                                           .onClose = [this] { setStage(HDRStage::source); },
                                           .onFuse = [this](const StackBatch& batch) { fuse(batch); }},
                                          scheduler_, dialogs_);
        // Passes on the present state at once, because the watcher reports only when the busy text
        // or the message changes.
        stacking->setHandoff(model_->busy(), model_->message());
        stackingView_ = stacking;
        return stacking;
    }
    return padded(workflow(stage), 18);
}

QWidget* HDRView::workflow(HDRStage stage) {
    const auto shown = pageOf(stage);
    const QStringList titles{title(SorvelInterlude::origin), title(SorvelInterlude::masters),
                             title(SorvelInterlude::adjust), title(SorvelInterlude::export_)};
    auto* chapter = new SorvelChapter(DisplayText("Noctilume").text(), titles, shown.step,
                                      DisplayText(shown.instruction).text(), note(shown.interlude), 0);
    auto* body = workflowContent(stage);
    body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* footer = sorvelPanel(hdrFooter(*this, stage), {.padding = 9});
    auto* page = column(11, {chapter, body, footer});
    // A short window leaves the content the header's room.
    whenShort(page, [chapter](bool isShort) { chapter->setCompact(isShort); });
    return page;
}

QWidget* HDRView::workflowContent(HDRStage stage) {
    switch (stage) {
        case HDRStage::source:
            return sourceChoices();
        case HDRStage::masters:
            return masterSelection(*this);
        case HDRStage::adjust:
            return adjustmentPage(*this);
        case HDRStage::export_:
            return exportPage(*this);
        case HDRStage::stack:
            break;
    }
    // page() handles the stack stage before it gets here; the empty widget still gives workflow()
    // a body it can use.
    return new QWidget;
}

QWidget* HDRView::sourceChoices() {
    auto* heading = label("¿Con qué archivos empiezas?",
                          {.font = SorvelType::italic(43), .colour = SorvelTheme::parchment(), .wraps = true});
    auto* stacked =
        new SorvelLaunchButton("Tomas individuales", "Calibra, revisa y apila los lights de cada exposición.",
                               QStringLiteral("square.stack"), SorvelTheme::parchment(), [this] {
                                   // Cleared before the stacking page is built, since page() would
                                   // hand an old message to the new screen as if it belonged to
                                   // the hand-over.
                                   model_->clearMessage();
                                   setStage(HDRStage::stack);
                               });
    auto* masters = new SorvelLaunchButton(
        "Másteres ya apilados", "Combina directamente FITS lineales del mismo campo y filtro.",
        QStringLiteral("photo.on.rectangle.angled"), SorvelTheme::gold(), [this] { setStage(HDRStage::masters); });
    // The cards keep room around them for their hover lift: the heading lines up with their edge.
    constexpr int room = SorvelLaunchButton::hoverRoom;
    // Each card carries `room` on its edges, so neighbours already stand 2 * room apart, and
    // taking that off leaves a visible gap of 13. With a room of 4, the column's gap would be 5,
    // and 4 + 5 + 4 = 13.
    auto* choices = column(13 - 2 * room, {padded(heading, QMargins(room, 0, room, room)), stacked, masters, spacer()});
    return padded(limitedWidth(choices, 490), QMargins(14, 0, 0, 0));
}

}  // namespace tarvo
