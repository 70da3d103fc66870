#pragma once

#include "ui/design/motion.h"

#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <any>
#include <concepts>
#include <functional>
#include <optional>
#include <vector>

class QShortcut;

namespace tarvo {

class SorvelPrimaryButton;

// The timeline of one passage as a function of the seconds since it began.
// Without a note the pages scroll through in one ramp. With one they scroll
// into the reading pause, hold the note for its reading time (the progress
// creeps from 0.45 to 0.55) and scroll out; "Continuar" cuts the pause short.
class PassageTimeline {
public:
    PassageTimeline(bool hasNote, double readingTime);

    struct State {
        double progress = 0;
        bool reading = false;  // the note is held and "Continuar" shows
        bool finished = false;
    };
    State at(double elapsed) const;

    // "Continuar" at `elapsed`: the pages run from wherever they stand to the
    // destination in the quick finish. Ignored outside the reading pause.
    void continueAt(double elapsed);

    // Seconds from the start to the end, as things stand.
    double duration() const;

    static constexpr double startDelay = 0.024;   // nothing moves yet
    static constexpr double settleDelay = 0.016;  // after each movement, before the next step

private:
    double readingBegins() const;

    bool hasNote_;
    double readingTime_;
    std::optional<double> continuedAt_;
    double continuedFrom_ = 0;
};

// The untyped core of SorvelVerticalDeck.
class VerticalDeckBase : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<double()>;  // seconds on a monotonic clock

    ~VerticalDeckBase() override;

    bool passing() const { return passage_.has_value(); }
    double progress() const { return progress_; }
    bool readingNote() const { return readingNote_; }
    // The running passage's note and direction (+1 forward, −1 backward).
    std::optional<QString> passageNote() const;
    double passageDirection() const;
    // The page at rest, as built by the owner's content function.
    QWidget* settledContent() const;
    // The pages that exist now: the settled one, or the two of a passage.
    int builtPages() const { return static_cast<int>(pages_.size()); }

    // "Continuar" or Return during the reading pause.
    void continuePassage();

    // Replaces the clock that times passages; tests step it by hand.
    void setClock(Clock clock);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The deck has come to rest on a page after a change.
    void settled();

protected:
    explicit VerticalDeckBase(QWidget* parent);
    // Shows the first page; called once by the typed deck's constructor.
    void start(std::any page);
    // The owner asks for `page`.
    void request(std::any page);
    const std::any& settledValue() const { return settled_; }
    const std::any& requestedValue() const { return requested_; }

    virtual bool same(const std::any& a, const std::any& b) const = 0;
    virtual int order(const std::any& page) const = 0;
    virtual SorvelInterlude interlude(const std::any& page) const = 0;
    virtual QWidget* build(const std::any& page) = 0;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct PageSlot {
        std::any value;
        QWidget* widget;  // the page's ground with the owner's content inside
        QWidget* content;
        QPixmap snapshot;  // what it showed when last pictured during a passage
    };
    struct Passage {
        std::any origin;
        std::any destination;
        double direction;
        SorvelInterlude interlude;
        std::optional<QString> note;
        PassageTimeline timeline;
        double startedAt;
        double picturedAt = 0;  // when the pages' pictures were last taken
    };

    void advance();
    void tick();
    void stop(const std::any& page);
    void finish(const std::any& page);
    PageSlot& pageFor(const std::any& value);
    PageSlot* find(const std::any& value);
    void snapshot(PageSlot& page);
    void takePictures(double now);
    double pageOffset(const PageSlot& page) const;
    void setReadingNote(bool reading);
    void placeContinueButton();

    Clock clock_;
    std::any settled_;
    std::any requested_;
    std::vector<PageSlot> pages_;
    std::optional<Passage> passage_;
    double progress_ = 0;
    bool readingNote_ = false;
    QTimer frames_;  // ticks a running passage; stops with the deck, not when it is hidden
    SorvelPrimaryButton* continueButton_ = nullptr;
    std::vector<QShortcut*> returnKeys_;
};

// The page container of the launch screen and of the workflow stages: one page
// at rest, and between two pages an animated vertical passage through the
// destination chapter's scene. With motion off pages change at once.
//
// The owner passes the page it wants whenever that changes (`setPage`). Pages
// are built by `content` when they enter the deck and destroyed when they
// leave it, so a page owns whatever it creates. Changes asked for during a
// passage are served one passage at a time, and the deck always comes to rest
// on the latest page asked for.
template <std::equality_comparable Page>
class SorvelVerticalDeck final : public VerticalDeckBase {
public:
    struct Chapters {
        std::function<int(const Page&)> order;                  // position in the owner's sequence; only compared
        std::function<SorvelInterlude(const Page&)> interlude;  // the chapter passed into
        std::function<QWidget*(const Page&)> content;           // builds a page
    };

    SorvelVerticalDeck(Page page, Chapters chapters, QWidget* parent = nullptr)
        : VerticalDeckBase(parent), chapters_(std::move(chapters)) {
        start(std::any(std::move(page)));
    }

    void setPage(const Page& page) { request(std::any(page)); }
    const Page& page() const { return std::any_cast<const Page&>(requestedValue()); }
    const Page& settledPage() const { return std::any_cast<const Page&>(settledValue()); }

protected:
    bool same(const std::any& a, const std::any& b) const override {
        return std::any_cast<const Page&>(a) == std::any_cast<const Page&>(b);
    }
    int order(const std::any& page) const override { return chapters_.order(std::any_cast<const Page&>(page)); }
    SorvelInterlude interlude(const std::any& page) const override {
        return chapters_.interlude(std::any_cast<const Page&>(page));
    }
    QWidget* build(const std::any& page) override { return chapters_.content(std::any_cast<const Page&>(page)); }

private:
    Chapters chapters_;
};

}  // namespace tarvo
