/*
 * Runs an animated vertical change between two pages, timing it with PassageTimeline and drawing
 * it in VerticalDeckBase. A request is stored in requested_; advance() compares it with settled_
 * and either switches at once or starts a passage. While a passage runs, a timer calls tick(),
 * which turns clock time into a progress value that positions pictures of the hidden pages.
 * finish() then settles the destination, drops the other pages, and tick() calls advance() again
 * for anything requested meanwhile. The reading pause is the one state in which the continue
 * button and the return keys are active.
 */
#include "ui/design/deck.h"

#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/motion_scope.h"
#include "ui/design/passage.h"
#include "ui/design/theme.h"

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>

#include <cmath>

namespace tarvo {

// Timeline.

PassageTimeline::PassageTimeline(bool hasNote, double readingTime) : hasNote_(hasNote), readingTime_(readingTime) {}

double PassageTimeline::readingBegins() const { return startDelay + SorvelMotion::entryDuration + settleDelay; }

double PassageTimeline::duration() const {
    if (continuedAt_) return *continuedAt_ + SorvelMotion::continueDuration;
    // Without a note readingTime_ plays no part: the length is the start delay, one scroll and the
    // settle delay.
    if (!hasNote_) return startDelay + SorvelMotion::scrollDuration + settleDelay;
    return readingBegins() + readingTime_ + SorvelMotion::exitDuration + settleDelay;
}

// The branches go from latest to earliest claim on the time: the end, then a continuation, then
// the ordinary schedule. A continuation has to be tested before the schedule, which would
// otherwise still report the reading pause.
PassageTimeline::State PassageTimeline::at(double elapsed) const {
    if (elapsed >= duration()) return {.progress = 1, .finished = true};
    if (continuedAt_ && elapsed >= *continuedAt_) {
        const double eased = SorvelMotion::continueScroll().at(elapsed - *continuedAt_);
        // Eases over what is left of the way, so progress does not jump. Continued from 0.5, an
        // eased value of 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        return {.progress = continuedFrom_ + (1 - continuedFrom_) * eased};
    }
    if (elapsed < startDelay) return {};
    const double moving = elapsed - startDelay;
    if (!hasNote_) return {.progress = SorvelMotion::scrollRamp().at(moving)};

    constexpr double start = SorvelMotion::readingStart;
    constexpr double end = SorvelMotion::readingEnd;
    const double reading = readingBegins();
    if (elapsed < reading) return {.progress = start * SorvelMotion::noteEntry().at(moving)};
    const double readingEnds = reading + readingTime_;
    if (elapsed < readingEnds) {
        const double fraction = readingTime_ > 0 ? (elapsed - reading) / readingTime_ : 1;
        // Linear across the pause: with bounds of 0.45 and 0.55, a quarter of the reading time
        // gives 0.475.
        return {.progress = start + (end - start) * fraction, .reading = true};
    }
    return {.progress = end + (1 - end) * SorvelMotion::noteExit().at(elapsed - readingEnds)};
}

void PassageTimeline::continueAt(double elapsed) {
    // The state is sampled before continuedAt_ is set, because at() changes its answer once it is.
    // A second call finds reading false and leaves the first continuation in place.
    const auto now = at(elapsed);
    if (!now.reading) return;
    continuedFrom_ = now.progress;
    continuedAt_ = elapsed;
}

// Deck.

namespace {

// The travel of a page during a passage, in deck heights.
constexpr double travelWithNote = 1.88;
// Both distances exceed one deck height, which leaves a gap between the two pages where the scene
// shows.
constexpr double travel = 1.64;

// How often the pictures of the passing pages are taken again, in seconds:
// often enough that a run's progress, log and live images go on while the
// pages move, seldom enough that the passage itself stays smooth.
constexpr double pictureInterval = 1.0 / 15;

// The ground of every page, under the owner's content.
class DeckPage : public QWidget {
public:
    explicit DeckPage(QWidget* content) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The layout makes the content a child of this page, so deleting the page deletes the
        // content too.
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        SorvelTheme::paintBackground(painter, rect());
    }
};

VerticalDeckBase::Clock steadyClock() {
    // The timer is shared, so copies of the returned function all count from the same start.
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->nsecsElapsed() / 1e9; };
}

}  // namespace

VerticalDeckBase::VerticalDeckBase(QWidget* parent) : QWidget(parent), clock_(steadyClock()) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    frames_.setTimerType(Qt::PreciseTimer);
    frames_.setInterval(16);
    connect(&frames_, &QTimer::timeout, this, &VerticalDeckBase::tick);

    SorvelPrimaryButton::Look look{.symbol = QStringLiteral("return"), .font = SorvelType::inter(11)};
    continueButton_ = new SorvelPrimaryButton("Continuar", look, this);
    continueButton_->hide();
    connect(continueButton_, &QAbstractButton::clicked, this, &VerticalDeckBase::continuePassage);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        // Disabled outside the reading pause, so that Return and Enter stay free for the pages'
        // own controls.
        shortcut->setEnabled(false);
        connect(shortcut, &QShortcut::activated, this, &VerticalDeckBase::continuePassage);
        returnKeys_.push_back(shortcut);
    }
}

// The passage's timer is a member: it dies with the deck and with it every
// pending step, while hiding or minimising the window lets the passage go on.
VerticalDeckBase::~VerticalDeckBase() { frames_.stop(); }

void VerticalDeckBase::setClock(Clock clock) { clock_ = std::move(clock); }

// Calls the virtual build() through pageFor(), so it has to run from the derived constructor; in
// the base constructor the override would not be reachable yet. It does not emit settled().
void VerticalDeckBase::start(std::any page) {
    settled_ = page;
    requested_ = std::move(page);
    auto& first = pageFor(settled_);
    first.widget->setGeometry(rect());
    first.widget->show();
}

std::optional<QString> VerticalDeckBase::passageNote() const { return passage_ ? passage_->note : std::nullopt; }

double VerticalDeckBase::passageDirection() const { return passage_ ? passage_->direction : 0; }

QWidget* VerticalDeckBase::settledContent() const {
    for (const auto& page : pages_)
        if (same(page.value, settled_)) return page.content;
    return nullptr;
}

QSize VerticalDeckBase::sizeHint() const {
    const auto* content = settledContent();
    return content ? content->sizeHint() : QSize(920, 680);
}

QSize VerticalDeckBase::minimumSizeHint() const {
    const auto* content = settledContent();
    return content ? content->minimumSizeHint() : QSize();
}

VerticalDeckBase::PageSlot* VerticalDeckBase::find(const std::any& value) {
    for (auto& page : pages_)
        if (same(page.value, value)) return &page;
    return nullptr;
}

// Returns the page for this value, building it hidden if there is none. The reference points into
// pages_, so it holds only until the next page is added or the vector is replaced.
VerticalDeckBase::PageSlot& VerticalDeckBase::pageFor(const std::any& value) {
    if (auto* page = find(value)) return *page;
    auto* content = build(value);
    auto* widget = new DeckPage(content);
    widget->setParent(this);
    widget->hide();
    pages_.push_back({value, widget, content, {}});
    // A new child widget is stacked on top, so the button has to be raised above it again.
    continueButton_->raise();
    return pages_.back();
}

// Compares with the last request, not with the page at rest. During a passage from A to B,
// requests for C and then D just replace requested_, so D follows B and C is never built.
void VerticalDeckBase::request(std::any page) {
    if (same(page, requested_)) return;
    requested_ = std::move(page);
    advance();
}

void VerticalDeckBase::advance() {
    if (passage_) return;  // the running passage calls again when it ends
    if (same(requested_, settled_)) return;
    if (!sorvelMotion(this)) {
        stop(requested_);
        return;
    }
    // Pages of equal order count as forward. A backward passage never carries a note and so has no
    // reading pause.
    const double direction = order(requested_) < order(settled_) ? -1 : 1;
    const auto chapter = interlude(requested_);
    const auto chapterNote = direction > 0 ? note(chapter) : std::nullopt;
    const double reading = chapterNote ? SorvelMotion::readingTime(*chapterNote) : 0;

    // Both pages are hidden while the passage runs, so that nothing in them
    // takes input or moves by itself; the deck draws pictures of them, taken
    // again as they pass so that what they show stays live.
    pageFor(settled_);
    pageFor(requested_);
    // Done before the pages are hidden, since Qt would otherwise hand the focus on to another
    // widget when the focused one disappears.
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
    for (auto& page : pages_) page.widget->hide();

    const double now = clock_();
    passage_ = Passage{
        settled_, requested_, direction, chapter, chapterNote, PassageTimeline(chapterNote.has_value(), reading), now};
    // Needs passage_ to be set already, as it writes the time of the pictures into it.
    takePictures(now);
    progress_ = 0;
    frames_.start();
    update();
}

void VerticalDeckBase::snapshot(PageSlot& page) {
    page.widget->setGeometry(rect());
    const bool wasHidden = page.widget->isHidden();
    if (wasHidden) page.widget->show();
    // Layout changes are normally handled later from the event queue. Delivering them now makes
    // the picture show the page laid out at its current size.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    page.snapshot = page.widget->grab();
    if (wasHidden) page.widget->hide();
}

void VerticalDeckBase::takePictures(double now) {
    for (auto& page : pages_) snapshot(page);
    passage_->picturedAt = now;
}

void VerticalDeckBase::tick() {
    if (!passage_) {
        frames_.stop();
        return;
    }
    const double now = clock_();
    const auto state = passage_->timeline.at(now - passage_->startedAt);
    if (state.finished) {
        // A copy, because finish() resets passage_ and would destroy the value it was still being
        // given.
        const auto destination = passage_->destination;
        finish(destination);
        advance();
        return;
    }
    // With a tick every 16 ms and an interval of about 67 ms, pictures are renewed on roughly
    // every fifth tick; the ticks between just move the old ones.
    if (now - passage_->picturedAt >= pictureInterval) takePictures(now);
    progress_ = state.progress;
    setReadingNote(state.reading);
    update();
}

void VerticalDeckBase::continuePassage() {
    if (!readingNote_ || !passage_) return;
    passage_->timeline.continueAt(clock_() - passage_->startedAt);
    setReadingNote(false);
}

// Goes straight to the page, with or without a running passage. requested_ is set as well, so that
// no older request remains to be served.
void VerticalDeckBase::stop(const std::any& page) {
    frames_.stop();
    requested_ = page;
    finish(page);
}

void VerticalDeckBase::finish(const std::any& value) {
    frames_.stop();
    settled_ = value;
    passage_.reset();
    progress_ = 0;
    setReadingNote(false);
    // With motion off the page may not exist yet and is built here.
    auto& kept = pageFor(value);
    QWidget* keptWidget = kept.widget;
    // Pages that leave are destroyed once control is back in the event loop:
    // the change may have come from a button inside one of them.
    std::vector<PageSlot> remaining;
    for (auto& page : pages_) {
        if (page.widget == keptWidget) {
            page.snapshot = {};
            remaining.push_back(std::move(page));
        } else {
            page.widget->hide();
            page.widget->deleteLater();
        }
    }
    pages_ = std::move(remaining);
    keptWidget->setGeometry(rect());
    keptWidget->show();
    updateGeometry();
    update();
    // Emitted last, when the deck is consistent again, so a slot may ask for another page at once.
    Q_EMIT settled();
}

// Origin and destination stay one full distance apart. For a height of 1000 without a note, going
// forward at progress 0.25, the origin is at -410 and the destination at 1230; going backward the
// signs flip.
double VerticalDeckBase::pageOffset(const PageSlot& page) const {
    if (!passage_) return 0;
    const double distance = height() * (passage_->note ? travelWithNote : travel);
    const double k = same(page.value, passage_->origin) ? 0 : 1;
    return (k - progress_) * distance * passage_->direction;
}

void VerticalDeckBase::setReadingNote(bool reading) {
    // tick() calls this for each frame, so an unchanged state must cost nothing.
    if (reading == readingNote_) return;
    readingNote_ = reading;
    for (auto* key : returnKeys_) key->setEnabled(reading);
    if (reading) {
        placeContinueButton();
        continueButton_->show();
        continueButton_->raise();
    } else {
        continueButton_->hide();
    }
}

void VerticalDeckBase::placeContinueButton() {
    const QSize size = continueButton_->sizeHint();
    // Puts the button's centre 95 pixels from the left edge, or in the middle when the deck is
    // narrower than 190. A width of 920 gives 460 - 365 = 95; a width of 150 gives 75.
    const double across = -std::max(width() / 2.0 - 95, 0.0);
    const QPointF centre(width() / 2.0 + across, height() / 2.0 + 117);
    continueButton_->setGeometry(static_cast<int>(std::lround(centre.x() - size.width() / 2.0)),
                                 static_cast<int>(std::lround(centre.y() - size.height() / 2.0)), size.width(),
                                 size.height());
}

void VerticalDeckBase::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The deck declares itself opaque, so Qt does not clear it first and each paint has to cover
    // the whole area.
    painter.fillRect(rect(), SorvelTheme::ink());
    if (!passage_) return;
    SorvelScrollScene{passage_->interlude, passage_->note, progress_, passage_->direction}.paint(painter, rect());
    for (const auto& page : pages_) {
        if (page.snapshot.isNull()) continue;
        painter.drawPixmap(QPointF(0, std::round(pageOffset(page))), page.snapshot);
    }
}

void VerticalDeckBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (passage_) {
        // Pictures of the old size would no longer fit the deck, so they are taken again without
        // waiting for the interval.
        takePictures(clock_());
    } else {
        for (auto& page : pages_) page.widget->setGeometry(rect());
    }
    placeContinueButton();
}

bool VerticalDeckBase::event(QEvent* event) {
    if (event->type() == MotionChangeEvent::type()) {
        // Motion switched off during a passage ends it on the latest requested page, which may
        // differ from the passage's destination.
        if (!static_cast<MotionChangeEvent*>(event)->moves() && passage_) stop(requested_);
        return true;
    }
    return QWidget::event(event);
}

}  // namespace tarvo
