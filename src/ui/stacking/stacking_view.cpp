/*
 * Runs the stacking screen over one session: it builds a page per stage and carries out the steps
 * that the pages and footers ask for. A change notice from the session calls refresh(), which
 * re-evaluates the bindings; the deck then moves to the session's stage, and bound parts show,
 * hide or change. The deck obtains its pages through page(), which wraps screen(), which in turn
 * places the stage's content between chapter header, log band and footer. What has to outlast a
 * page, such as the scroll offset and the window's width, lives in state_. The width recorded on
 * resize later sizes the live preview in begin().
 */
#include "ui/stacking/stacking_view.h"

#include "calibration/stack_advice.h"
#include "image/fits.h"
#include "platform/files.h"
#include "ui/design/chapter.h"
#include "ui/design/deck.h"
#include "ui/design/disclosure.h"
#include "ui/design/layout.h"
#include "ui/design/panel.h"
#include "ui/design/scroll.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/calibration_stage.h"
#include "ui/stacking/lights_stage.h"
#include "ui/stacking/result_stage.h"
#include "ui/stacking/review_stage.h"
#include "ui/stacking/run_log_view.h"
#include "ui/stacking/running_stage.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_footer.h"
#include "ui/stacking/stacking_text.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QEvent>
#include <QScrollArea>

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvo {

namespace {

constexpr int pageMargin = 18;
constexpr int pageSpacing = 11;
constexpr int logHeight = 115;
constexpr int errorHeight = 48;
constexpr int logHeaderHeight = 28;  // the disclosure above the log and the gap below it
constexpr int footerPadding = 9;

// Must follow the numeric order of StackStage: screen() builds the chapter titles from this list
// and marks the current one by the stage's number.
constexpr std::array<StackStage, 5> stages = {StackStage::lights, StackStage::calibration, StackStage::review,
                                              StackStage::stacking, StackStage::result};

// The stage's number plus two is the index, so changing the order of either the enum or the
// interlude list would pair stages with the wrong titles and notes.
SorvelInterlude interludeOf(StackStage stage) {
    return allInterludes[static_cast<size_t>(stage) + 2];  // after the cover and the origin
}

}  // namespace

// inputs_ is declared ahead of session_, so the mode has already been moved in when the session is
// created from it.
StackingView::StackingView(Inputs inputs, Scheduler& scheduler, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      scheduler_(scheduler),
      dialogs_(dialogs),
      session_(std::make_unique<StackingSession>(inputs_.mode, scheduler)) {
    // The panels offer what can be read; a folder still brings in the camera
    // files that need converting, to say so.
    const auto& extensions = FITS::readableExtensions();
    fitsTypes_.assign(extensions.begin(), extensions.end());  // the set keeps them sorted
    // A first value for use until the deck's first resize reports its own scale.
    state_.displayScale = devicePixelRatioF();

    auto* deck =
        new SorvelVerticalDeck<StackStage>(session_->stage(),
                                           {.order = [](const StackStage& stage) { return static_cast<int>(stage); },
                                            .interlude = [](const StackStage& stage) { return interludeOf(stage); },
                                            .content = [this](const StackStage& stage) { return page(stage); }},
                                           this);
    deck->setMinimumSize(920, 670);
    // The deck's resizes reach eventFilter(), which records the width that begin() needs.
    deck->installEventFilter(this);
    deck_ = deck;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(deck);

    // The page follows the session and not the other way round: to change stage, change the model
    // and let this binding move the deck.
    ui_.watch(
        deck, [this] { return session_->stage(); }, [deck](StackStage stage) { deck->setPage(stage); });
    // Subscribed last, so that a notice finds the deck and its binding in place.
    observation_ = session_->observe([this] { refresh(); });
}

StackingView::~StackingView() = default;

void StackingView::setHandoff(std::optional<std::string> status, std::optional<std::string> error) {
    // Both texts are replaced together, so passing nothing for one clears it. A status, while set,
    // locks dismissal and disables the result footer's way back and its fusion button.
    handoffStatus_ = std::move(status);
    handoffError_ = std::move(error);
    refresh();
}

// The session may be idle while the host is still taking over the result, so the hand-off counts
// as work too.
bool StackingView::dismissalLocked() const { return session_->busy() || handoffStatus_.has_value(); }

bool StackingView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == deck_ && event->type() == QEvent::Resize) {
        // Recorded without a refresh, because the values are read when a run begins. The event
        // then goes on to the base class and is not consumed here.
        state_.viewportWidth = deck_->width();
        state_.displayScale = deck_->devicePixelRatioF();
    }
    return QWidget::eventFilter(watched, event);
}

// Pages.

QWidget* StackingView::page(StackStage stage) {
    auto* page = new QWidget;
    page->setAttribute(Qt::WA_NoSystemBackground);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(pageMargin, pageMargin, pageMargin, pageMargin);
    layout->addWidget(screen(stage));
    return page;
}

QWidget* StackingView::screen(StackStage stage) {
    QStringList titles;
    for (const auto each : stages) titles << title(interludeOf(each));
    auto* chapter =
        new SorvelChapter(StackingText::qt(title(inputs_.mode)), titles, static_cast<int>(stage),
                          StackingText::qt(instruction(stage)), note(interludeOf(stage)), state_.chapterScroll);
    // The header is built at the stored offset and follows it from then on, so scrolling the
    // content made by chapterScroll() also moves the chapter.
    ui_.watch(
        chapter, [this] { return state_.chapterScroll; }, [chapter](double scroll) { chapter->setScroll(scroll); });

    auto* content = stageContent(stage);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The content keeps to its frame. Where the window is too small for its
    // minimum it scrolls rather than squeezing its parts into one another.
    auto* clip = new FittingScroll(content);
    clip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* screen = new QWidget;
    screen->setAttribute(Qt::WA_NoSystemBackground);
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(pageSpacing);
    layout->addWidget(chapter);
    // The stretch factor gives the content the spare height; header, band and footer take what
    // they ask for.
    layout->addWidget(clip, 1);
    // The last run's log and the notes of the last step share one band: an
    // unfolded log takes the band's height and the notes beside it read as
    // many lines, so that neither eats into the page above.
    const auto logBelow = [this, stage] {
        // True when this page has a log to offer beneath its content: not while stacking, not when
        // the log sits beside the content, and not when it is empty.
        return stage != StackStage::stacking && !logBeside(stage) && !session_->log().empty();
    };
    auto* notes = errorArea([this, logBelow] { return logBelow() && session_->showPreviousLog(); });
    auto* band = new QWidget;
    band->setAttribute(Qt::WA_NoSystemBackground);
    auto* bandLayout = new QHBoxLayout(band);
    bandLayout->setContentsMargins(0, 0, 0, 0);
    bandLayout->setSpacing(pageSpacing + 7);
    // A page keeps its stage for life, so the stacking page can omit the log at build time.
    // Whether the log sits beside the content may change while the page stands, as when an
    // analysis ends, and is therefore bound.
    if (stage != StackStage::stacking)
        bandLayout->addWidget(
            ui_.shownWhen([this, stage] { return !logBeside(stage); }, column(0, {previousLog(false)})), 1,
            Qt::AlignTop);
    bandLayout->addWidget(notes, 1, Qt::AlignTop);
    layout->addWidget(band);
    layout->addWidget(footerPanel(stage));
    // A short window leaves the content the header's room, and the page's
    // introductions, marked as such, go with it.
    whenShort(screen, [chapter, content](bool isShort) {
        chapter->setCompact(isShort);
        // The search goes through nested children as well, so an introduction may sit at any
        // depth. A widget without the property reads as false and is left alone.
        for (auto* part : content->findChildren<QWidget*>())
            if (part->property(StackingView::introductionProperty).toBool()) part->setVisible(!isShort);
    });
    return screen;
}

bool StackingView::logBeside(StackStage stage) const {
    // Review places the log beside its content once the analysis is over. The result does so only
    // in normal mode with at least one master, so an HDR result keeps the log below.
    switch (stage) {
        case StackStage::review:
            return !session_->analysing();
        case StackStage::result:
            return inputs_.mode == StackMode::normal && session_->batch() && !session_->batch()->masters.empty();
        default:
            return false;
    }
}

QWidget* StackingView::stageContent(StackStage stage) {
    switch (stage) {
        case StackStage::lights:
            return column(16, {lightInputs(*this)});
        case StackStage::calibration:
            return column(12, {calibrationInputs(*this)});
        case StackStage::review: {
            // Both parts are built at once and swapped by visibility, because the end of an
            // analysis does not change the stage and so brings no new page.
            auto* analysis = ui_.shownWhen([this] { return session_->analysing(); }, analysisPanel(*this));
            auto* review = ui_.shownWhen([this] { return !session_->analysing(); }, reviewContent(*this));
            auto* content = column(0, {analysis, review});
            for (auto* part : {analysis, review}) part->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            return content;
        }
        case StackStage::stacking:
            return column(11, {runningPanel(*this)});
        case StackStage::result: {
            // The result stage reads the batch when it is built; without one it stays empty.
            if (!session_->batch()) return new QWidget;
            return column(10, {results(*this)});
        }
    }
    return new QWidget;
}

// The header and the session's flag are bound in both directions, and the whole block disappears
// while the log is empty. The flag lives in the session, so a log unfolded on one page is unfolded
// on the next.
QWidget* StackingView::previousLog(bool beside) {
    auto* disclosure = new DisclosureHeader("Registro del último apilado");
    ui_.watch(
        disclosure, [this] { return session_->showPreviousLog(); },
        [disclosure](bool on) { disclosure->setChecked(on); });
    QObject::connect(disclosure, &QAbstractButton::toggled, disclosure, [this](bool on) {
        // A refresh that checks the header also emits toggled. Flag and header agree by then, so
        // this return keeps the echo from starting another refresh.
        if (session_->showPreviousLog() == on) return;
        session_->setShowPreviousLog(on);
        refresh();
    });
    auto* log = logView(*this);
    if (beside) {
        // Beside the content the log may grow but keeps 115 pixels as its floor; below the content
        // it has exactly that height.
        log->setMinimumHeight(logHeight);
        log->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    } else {
        log->setFixedHeight(logHeight);
    }
    auto* logBox = ui_.shownWhen([this] { return session_->showPreviousLog(); }, padded(log, QMargins(0, 4, 0, 0)));
    auto* whole = column(0, {disclosure, logBox});
    if (beside) whole->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return ui_.shownWhen([this] { return !session_->log().empty(); }, whole);
}

QWidget* StackingView::errorArea(std::function<bool()> besideLog) {
    // The session's error comes first: when both are set, the host's message stays hidden until
    // the session's is cleared. The same function decides whether the area is shown.
    const auto shown = [this]() -> QString {
        if (session_->error()) return StackingText::qt(*session_->error());
        if (handoffError_) return StackingText::qt(*handoffError_);
        return {};
    };
    auto* text = ui_.text(shown, {.font = SorvelType::callout(),
                                  .colour = SorvelTheme::warning(),
                                  .wraps = true,
                                  .selectable = true,
                                  .alignment = Qt::AlignLeft | Qt::AlignTop});
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(text);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFixedHeight(errorHeight);
    // Beside the unfolded log the notes take its height, from its header to its foot.
    ui_.watch(scroll, std::move(besideLog),
              [scroll](bool beside) { scroll->setFixedHeight(beside ? logHeight + logHeaderHeight : errorHeight); });
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget() turns this fill on, so it must be turned off after that call or the
    // text would cover the ground behind it.
    text->setAutoFillBackground(false);
    return ui_.shownWhen([shown] { return !shown().isEmpty(); }, scroll);
}

QWidget* StackingView::footerPanel(StackStage stage) {
    return sorvelPanel(stackingFooter(*this, stage), {.padding = footerPadding});
}

// The steps the screen takes on the model.

void StackingView::applyInitialAdvice() {
    // The flag is raised only after advice has really been applied, so a visit without advice does
    // not use up the single application. Later visits leave the user's settings alone.
    if (state_.appliedInitialAdvice) return;
    const auto& advice = session_->inputAdvice();
    if (!advice) return;  // tried again on the next visit
    // A copy is changed and handed back whole, so the session receives the advised settings in one
    // step.
    auto settings = session_->calibration();
    advice->apply(settings);
    session_->setCalibration(std::move(settings));
    state_.appliedInitialAdvice = true;
}

void StackingView::beginAnalysis() { session_->analyze(); }

void StackingView::chooseOutput() {
    const auto chosen = dialogs_.open({.title = localizedKey("Selecciona dónde guardar los másteres apilados"),
                                       .files = false,
                                       .folders = true,
                                       .multiple = false});
    // A cancelled dialog leaves any earlier choice of folder as it was.
    if (chosen.empty()) return;
    session_->setOutput(chosen.front());
    refresh();
}

QWidget* StackingView::chapterScroll(QWidget* content) {
    auto* scroll = new SorvelScroll(link([this] { return state_.chapterScroll; },
                                         [this](double offset) {
                                             // An unchanged offset stops here, so a position
                                             // written back during a refresh does not ask for
                                             // another one.
                                             if (state_.chapterScroll == offset) return;
                                             state_.chapterScroll = offset;
                                             refresh();
                                         }),
                                    padded(content, QMargins(0, 0, 3, 0)));
    scroll->widget()->setAutoFillBackground(false);  // the scroll area fills what it is given; the ground shows here
    ui_.enabledWhen([this] { return session_->editable(); }, scroll);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return scroll;
}

int64_t StackingView::panelPixels(double viewportWidth, double displayScale) {
    // Takes 48 off the width, halves it for the two panels and scales to display pixels: 920 at
    // scale 2 gives (920 - 48) * 0.5 * 2 = 872. A width of 48 or less gives 0.
    const double pixels = std::ceil(std::max((viewportWidth - 48) * 0.5 * displayScale, 0.0));
    // A width beyond any display is no width at all.
    if (!std::isfinite(pixels) || pixels > 1e9) return 0;
    // The test above must come before this cast, as converting a NaN or a value too large for the
    // integer is undefined.
    return static_cast<int64_t>(pixels);
}

void StackingView::begin() {
    // The conditions of the run are checked before the folder dialog, so the user is not asked for
    // a folder in vain.
    if (session_->busy() || !session_->measurements() || !session_->canStack()) return;
    if (!session_->output()) chooseOutput();
    // Checked again because the dialog may have been cancelled; the run then does not start and
    // nothing else changes.
    if (!session_->output()) return;
    const auto panel = panelPixels(state_.viewportWidth, state_.displayScale);
    // A negative memory size is raised to 0 first; cast directly, -1 would become an enormous
    // unsigned amount.
    const auto memory = static_cast<uint64_t>(std::max<int64_t>(physicalMemory(), 0));
    // Every run starts with the live detail off. The completion callback carries the value the
    // user left over to the master's view, but only when the run produced a batch.
    state_.liveDetail = false;
    const StackingSession::RunOptions options{.stretch = state_.masterStretch,
                                              .fieldLimit = StackLivePreview::fieldLimit(panel, memory),
                                              .flattenBackground = false};
    session_->stack(*session_->output(), options, [this] {
        if (session_->batch()) state_.masterDetail = state_.liveDetail;
        refresh();
    });
    refresh();
}

}  // namespace tarvo
