/*
 * Composes and paints the header of a step-by-step workflow. The band, the step row and the rule
 * hold a pointer back to the chapter and read its stage, titles, scroll and compact flag while
 * painting, so they keep no copies that could go stale; a setter stores its value and asks for the
 * updates that depend on it. arrange() decides which layout holds which widget, and refresh()
 * fills in what depends on the stage or the note. The constructor has to create the widgets before
 * it runs either of them.
 */
#include "ui/design/chapter.h"

#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/masthead.h"
#include "ui/design/motion_scope.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

constexpr int bandHeight = 73;
constexpr double parallaxLimit = 300;
// The artwork moves at 19 % of the page's speed and stops after 300 pixels of scroll, so it rises
// by 300 * 0.19 = 57 pixels at the most.
constexpr double parallaxRate = 0.19;
constexpr int stepRowHeight = 27;
constexpr double stepSpacing = 17;
constexpr double stepDot = 4;
constexpr int compactStepsInset = 16;

// Fills the %lld placeholders of a translated format from left to right, because QString::arg()
// looks for %1-style markers instead. "Paso %lld de %lld" with 3 and 12 becomes "Paso 3 de 12"; a
// format with fewer placeholders drops the numbers left over.
QString replacingCounts(QString format, int first, int second) {
    const QString placeholder = QStringLiteral("%lld");
    for (const int value : {first, second}) {
        const auto at = format.indexOf(placeholder);
        if (at < 0) break;
        format.replace(at, placeholder.size(), QString::number(value));
    }
    return format;
}

// The keyline across `line` and, from its leading edge, gold for the steps reached.
void paintProgress(QPainter& painter, const QRectF& line, int stage, int count) {
    painter.fillRect(line, SorvelTheme::keyline());
    // The current step counts as reached, hence stage + 1: stage 2 of 12 steps fills 3/12, a
    // quarter of the line. The std::max keeps an empty list from dividing by zero.
    painter.fillRect(QRectF(line.x(), line.y(), line.width() * (stage + 1.0) / std::max(1, count), line.height()),
                     SorvelTheme::gold());
}

}  // namespace

// The artwork strip behind the title, with the shade that keeps the text side dark.
class SorvelChapter::Band : public QWidget {
public:
    explicit Band(SorvelChapter* chapter) : QWidget(chapter), chapter_(chapter) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    }

protected:
    // The picture goes down first and the shade over it; the title, the instruction and the button
    // are child widgets, which Qt draws on top of both. The drift is worked out afresh on each
    // paint, so a plain update() is enough after a change of stage or scroll.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipRect(rect());
        const QRectF area = rect();
        const auto placed =
            drift(chapter_->stage_, static_cast<int>(chapter_->titles_.size()), chapter_->scroll_, sorvelMotion(this));
        // The picture's frame: 71 % of the width at the trailing end, 140 taller than the band.
        const QRectF frame(area.width() * 0.29, -70, area.width() * 0.71, area.height() + 140);
        // Painter transforms reach the drawing in the reverse order of these calls: the frame is
        // scaled about its own centre and only then shifted, so the offset stays in unscaled
        // pixels. The restore() keeps the shade below out of the transform.
        painter.save();
        painter.translate(placed.x, placed.y);
        painter.translate(frame.center());
        painter.scale(placed.scale, placed.scale);
        painter.translate(-frame.center());
        SorvelArtwork::paintFilling(painter, SorvelArtwork::image(SorvelArtwork::Asset::veil), frame);
        painter.restore();

        // The panel colour is opaque over the first 28 % of the width, about where the picture's
        // frame begins, and then thins out until only 12 % of it lies over the trailing end.
        QLinearGradient shade(area.topLeft(), area.topRight());
        const QColor panel = SorvelTheme::panel();
        shade.setColorAt(0, panel);
        shade.setColorAt(0.28, panel);
        shade.setColorAt(0.43, SorvelTheme::withOpacity(panel, 0.95));
        shade.setColorAt(0.79, SorvelTheme::withOpacity(panel, 0.35));
        shade.setColorAt(1, SorvelTheme::withOpacity(panel, 0.12));
        painter.fillRect(area, shade);
    }

    bool event(QEvent* event) override {
        // The drift depends on whether motion is allowed, which is read while painting, so a
        // change of that setting needs a repaint.
        if (event->type() == MotionChangeEvent::type()) update();
        return QWidget::event(event);
    }

private:
    SorvelChapter* chapter_;
};

// Every step with its dot, spread over the width, above the progress line.
class SorvelChapter::Steps : public QWidget {
public:
    explicit Steps(SorvelChapter* chapter) : QWidget(chapter), chapter_(chapter) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        // Beside the masthead the row is as tall as its titles; below the
        // band it is a row of its own over the progress line.
        if (chapter_->compact_) return {0, QFontMetrics(font(true)).height()};
        // The extra pixel is the progress line, painted at y = stepRowHeight.
        return {0, stepRowHeight + 1};
    }
    // The width is 0 in both hints, so long titles never force the header wider; paintEvent() fits
    // them into whatever width it gets.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto& titles = chapter_->titles_;
        const int count = static_cast<int>(titles.size());
        const int stage = chapter_->stage_;
        constexpr double inset = 6;
        const double available = width() - 2 * inset;

        // Natural widths; when they do not fit, every title gives up room alike.
        std::vector<double> widths;
        // Each title is measured in the face it will be drawn in, as the current step has its own.
        // The 6 is the gap between dot and title, and it is taken off again below when the text is
        // placed.
        double total = 0;
        for (int i = 0; i < count; ++i) {
            const QFontMetricsF metrics(font(i == stage));
            widths.push_back(stepDot + 6 + metrics.horizontalAdvance(titles[i]));
            total += widths.back();
        }
        const double gaps = stepSpacing * std::max(0, count - 1);
        // Six steps of 100 pixels need 600 plus 5 * 17 = 85 for gaps. With 500 available, shrink
        // is 415 / 600, about 0.69, and the gap stays at 17. With 785 available nothing shrinks,
        // and the gap grows to (785 - 600) / 5 = 37, which spreads the steps to both ends.
        const double shrink = total + gaps > available && total > 0 ? std::max(0.0, available - gaps) / total : 1.0;
        double used = 0;
        for (auto& w : widths) used += (w *= shrink);
        const double gap = count > 1 ? std::max(stepSpacing, (available - used) / (count - 1)) : 0;

        const bool compact = chapter_->compact_;
        const double rowHeight = compact ? height() : stepRowHeight;
        const double middle = rowHeight / 2.0;
        double x = inset;
        for (int i = 0; i < count; ++i) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(i <= stage ? SorvelTheme::gold() : SorvelTheme::keyline());
            painter.drawEllipse(QPointF(x + stepDot / 2, middle), stepDot / 2, stepDot / 2);
            const auto face = font(i == stage);
            const double textWidth = widths[i] - stepDot - 6;
            painter.setFont(face);
            painter.setPen(i == stage ? SorvelTheme::text() : SorvelTheme::muted());
            // The half pixel given to the elision and the whole one given to the rectangle absorb
            // rounding, so that a title which just fits is neither elided nor clipped.
            painter.drawText(QRectF(x + stepDot + 6, 0, textWidth + 1, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetricsF(face).elidedText(titles[i], Qt::ElideRight, textWidth + 0.5));
            x += widths[i] + gap;
        }

        // The progress line; beside the masthead the rule under the top row draws it.
        if (!compact) paintProgress(painter, QRectF(0, stepRowHeight, width(), 1), stage, count);
    }

private:
    static QFont font(bool current) { return SorvelType::inter(10, current); }

    SorvelChapter* chapter_;
};

// The rule under the top row; on a short page, where the steps stand in the
// top row, it is the progress line too.
class SorvelChapter::Rule : public QWidget {
public:
    explicit Rule(SorvelChapter* chapter) : QWidget(chapter), chapter_(chapter) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (chapter_->compact_)
            paintProgress(painter, rect(), chapter_->stage_, static_cast<int>(chapter_->titles_.size()));
        else
            painter.fillRect(rect(), SorvelTheme::keyline());
    }

private:
    SorvelChapter* chapter_;
};

// The advice note, opened above the advice button with its arrow on the lower edge.
class SorvelChapter::NotePopup : public QWidget {
public:
    // Qt::Popup makes this a window of its own despite the parent, so it can reach beyond the
    // header, and Qt closes it on a click outside. The parent still owns it.
    explicit NotePopup(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
        // Leaves the corners and the strip beside the arrow transparent, as paintEvent() fills the
        // outlined shape alone.
        setAttribute(Qt::WA_TranslucentBackground);
        text_ = label(QString(), {.font = SorvelType::body(), .colour = SorvelTheme::text(), .wraps = true});
        text_->setParent(this);
    }

    // Opens above `anchor` with the arrow on the bottom edge; below it, the
    // arrow on top, where the window has no room above. The popover keeps
    // inside the window across.
    void open(const QString& note, QWidget* anchor) {
        text_->setText(note);
        // No layout is at work here: the text is measured at its fixed width, and the popup's size
        // follows from it. A note 60 pixels tall gives 275 + 2 * 16 = 307 across and 60 + 2 * 16 +
        // 7 = 99 down.
        const int textHeight = text_->heightForWidth(noteWidth);
        const QSize size(noteWidth + 2 * padding, textHeight + 2 * padding + arrow);
        const QRect window(anchor->window()->mapToGlobal(QPoint(0, 0)), anchor->window()->size());
        const QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
        // All positions are global. A popup 99 tall over a button whose top is at 300 would start
        // at 300 - 99 - 2 = 199; it flips below the button when that lies above the window's top.
        below_ = top.y() - size.height() - gap < window.top();
        const int y = below_ ? top.y() + anchor->height() + gap : top.y() - size.height() - gap;
        // std::clamp requires an upper bound no lower than the lower one. The inner std::max
        // ensures it when the window is narrower than the popup, which then starts at the window's
        // left edge. QRect::right() is left + width - 1, hence the + 1.
        const int x = std::clamp(top.x() - size.width() / 2, window.left(),
                                 std::max(window.left(), window.right() + 1 - size.width()));
        // The arrow keeps pointing at the button's middle even when the popup was pushed sideways,
        // but stays 14 pixels from either side, clear of the rounded corners.
        arrowX_ = std::clamp(top.x() - x, 2 * arrow, size.width() - 2 * arrow);
        setFixedSize(size);
        text_->setGeometry(padding, padding + (below_ ? arrow : 0), noteWidth, textHeight);
        move(x, y);
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it inside
        // the widget. The side that carries the arrow gives up the arrow's height as well.
        const QRectF body = QRectF(rect()).adjusted(0.5, 0.5 + (below_ ? arrow : 0), -0.5, -0.5 - (below_ ? 0 : arrow));
        QPainterPath shape;
        shape.addRoundedRect(body, 5, 5);
        QPainterPath point;
        // The triangle's base reaches half a pixel into the body, so that the two shapes overlap
        // and united() yields one outline without a line across the arrow's base.
        const double edge = below_ ? body.top() + 0.5 : body.bottom() - 0.5;
        const double tip = below_ ? body.top() - arrow : body.bottom() + arrow;
        point.moveTo(arrowX_ - arrow, edge);
        point.lineTo(arrowX_, tip);
        point.lineTo(arrowX_ + arrow, edge);
        point.closeSubpath();
        shape = shape.united(point);
        painter.setPen(QPen(SorvelTheme::keyline(), 1));
        painter.setBrush(SorvelTheme::panel());
        painter.drawPath(shape);
    }

private:
    static constexpr int noteWidth = 275;
    static constexpr int padding = 16;
    static constexpr int arrow = 7;
    static constexpr int gap = 2;
    QLabel* text_ = nullptr;
    bool below_ = false;
    int arrowX_ = 0;
};

SorvelChapter::SorvelChapter(QString context, QStringList titles, int stage, QString instruction,
                             std::optional<QString> note, double scroll, QWidget* parent)
    : QWidget(parent),
      context_(std::move(context)),
      titles_(std::move(titles)),
      stage_(stage),
      instruction_(std::move(instruction)),
      note_(std::move(note)),
      scroll_(scroll) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // Top row.
    masthead_ = new SorvelMasthead(66);
    contextLabel_ = label(context_.toUpper(),
                          {.font = SorvelType::tracked(SorvelType::inter(9), 2.5), .colour = SorvelTheme::muted()});
    counter_ =
        label(QString(), {.font = SorvelType::tracked(SorvelType::inter(11), 1.1), .colour = SorvelTheme::gold()});
    auto* top = new QWidget(this);
    topRow_ = new QHBoxLayout(top);
    topRow_->setContentsMargins(5, 0, 5, 9);
    topRow_->setSpacing(8);

    // Title band.
    band_ = new Band(this);
    title_ = label(QString(),
                   {.font = SorvelType::tracked(SorvelType::inter(34, true), -1.5), .colour = SorvelTheme::text()});
    instructionText_ = new LineLimitedText(
        instruction_, {.font = SorvelType::callout(), .colour = SorvelTheme::parchment(), .wraps = true}, 2);
    advice_ = borderedButton(
        "Consejo", [this] { toggleNote(); }, QStringLiteral("sparkle"));
    advice_->setFont(SorvelType::inter(11));
    setPlainToolTip(advice_, QString::fromStdString(localizedKey("Lee el consejo de este paso.")));
    titleBlock_ = new QWidget(band_);
    titleColumn_ = new QVBoxLayout(titleBlock_);
    titleColumn_->setContentsMargins(0, 0, 0, 0);
    titleColumn_->setSpacing(2);
    auto* bandLayout = new QVBoxLayout(band_);
    bandLayout->setContentsMargins(6, 7, 6, 7);
    bandLayout->addStretch(1);
    // This row joins the band's layout once and stays there; arrange() swaps only its contents.
    // The stretch above it pushes it to the bottom of the band.
    front_ = new QHBoxLayout;
    front_->setSpacing(12);
    bandLayout->addLayout(front_);

    steps_ = new Steps(this);
    rule_ = new Rule(this);
    popup_ = new NotePopup(this);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(top);
    layout_->addWidget(rule_);
    layout_->addWidget(band_);
    arrange();
    refresh();
}

// t runs from 0 at the first step to 1 at the last, and counting at least two steps avoids a
// division by zero for a single one. Stage 2 of 5 without scroll has t = 0.5, so scale 1.18, x
// -5.5 and y -42. Without motion the scale and x are constant and the scroll is ignored, while y
// still follows the step.
SorvelChapter::Drift SorvelChapter::drift(int stage, int count, double scroll, bool motion) {
    const double t = stage / static_cast<double>(std::max(count, 2) - 1);
    const double parallax = motion && scroll > 0 ? std::min(scroll, parallaxLimit) * parallaxRate : 0;
    return {.scale = motion ? 1.08 + 0.2 * t : 1.14, .x = motion ? 32 - 75 * t : 0, .y = 30 * t - 57 - parallax};
}

QString SorvelChapter::counter(int stage, int count) { return QString::asprintf("%02d / %02d", stage + 1, count); }

void SorvelChapter::setStage(int stage) {
    if (stage == stage_) return;
    stage_ = stage;
    refresh();
}

void SorvelChapter::setInstruction(const QString& instruction) {
    instruction_ = instruction;
    instructionText_->setText(instruction);
}

void SorvelChapter::setNote(std::optional<QString> note) {
    note_ = std::move(note);
    refresh();
}

void SorvelChapter::setScroll(double scroll) {
    // Only the artwork depends on the scroll, so an unchanged value costs nothing and a new one
    // repaints the band alone.
    if (scroll == scroll_) return;
    scroll_ = scroll;
    band_->update();
}

void SorvelChapter::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    arrange();
    refresh();
}

// The full header: the steps in a row of their own under the band, the
// instruction under the title. The compact one, for short pages: the steps
// beside the masthead, the instruction beside the title, the band as tall as
// the title.
void SorvelChapter::arrange() {
    // The rows are emptied completely before they are refilled, which lets this run again for each
    // change of form. Deleting a layout item frees the item, not the widget it refers to.
    for (auto* box :
         {static_cast<QBoxLayout*>(topRow_), static_cast<QBoxLayout*>(titleColumn_), static_cast<QBoxLayout*>(front_)})
        while (auto* item = box->takeAt(0)) delete item;  // the widgets stay
    // The steps stand in the main column only in the full form; removeWidget() does nothing when
    // they are not there, as on the first run.
    layout_->removeWidget(steps_);

    topRow_->addWidget(masthead_);
    if (compact_) {
        topRow_->addSpacing(compactStepsInset);
        topRow_->addWidget(steps_, 1);
        topRow_->addSpacing(compactStepsInset);
    } else {
        topRow_->addStretch(1);
        layout_->addWidget(steps_);
    }
    topRow_->addWidget(contextLabel_);
    topRow_->addSpacing(4);
    topRow_->addWidget(counter_);

    titleColumn_->addWidget(title_);
    front_->addWidget(titleBlock_, 0, Qt::AlignBottom);
    if (compact_) {
        front_->addWidget(instructionText_, 1, Qt::AlignBottom);
    } else {
        titleColumn_->addWidget(instructionText_);
        front_->addStretch(1);
    }
    front_->addWidget(advice_, 0, Qt::AlignBottom);
    // With the minimum at 0, the compact band can shrink to the height its contents ask for.
    band_->setMinimumHeight(compact_ ? 0 : bandHeight);
    // The step row's size hint depends on compact_, and layouts cache hints, so they must be told
    // to ask again. The rule changes between plain line and progress line.
    steps_->updateGeometry();
    rule_->update();
}

bool SorvelChapter::showingNote() const { return popup_->isVisible(); }

void SorvelChapter::toggleNote() {
    if (popup_->isVisible()) {
        popup_->hide();
    } else if (note_) {
        popup_->open(*note_, advice_);
    }
}

void SorvelChapter::refresh() {
    const int count = static_cast<int>(titles_.size());
    counter_->setText(counter(stage_, count));
    // A screen reader gets a translated sentence in place of the bare figures; stage is
    // zero-based, hence the + 1.
    counter_->setAccessibleName(
        replacingCounts(QString::fromStdString(localizedFormat("Paso %lld de %lld")), stage_ + 1, count));
    // A stage outside the list leaves the title empty rather than reading past its end.
    title_->setText(stage_ >= 0 && stage_ < count ? titles_[stage_] : QString());
    advice_->setVisible(note_.has_value());
    // An open note must not outlast its text, as the button that closes it has just been hidden.
    if (!note_) popup_->hide();
    band_->update();
    steps_->update();
    rule_->update();
}

}  // namespace tarvo
