/*
 * Draws a row of choices as one bar and turns clicks and arrow keys into a chosen tag. Painting
 * and hit testing both take their geometry from segment, so what is drawn is what can be clicked.
 * User input goes through choose, which updates the selection and calls back, while setSelected
 * changes the display silently. The factory at the end uses this split to bind a picker to a
 * Boolean link: choices are written to the link, and refreshes come back through setSelected.
 */
#include "ui/design/segmented_picker.h"

#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvo {

// The callback is called without a test in choose, so it must not be empty. Focus comes by Tab
// only; a click chooses without moving the keyboard focus here.
SegmentedPicker::SegmentedPicker(const QString& accessibleName, std::function<void(int)> chosen, QWidget* parent)
    : QWidget(parent), chosen_(std::move(chosen)) {
    setAccessibleName(accessibleName);
    setFont(SorvelType::callout());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

// The selection is left alone, so a selected tag missing from the new choices simply shows no
// plate.
void SegmentedPicker::setChoices(std::vector<Choice> choices) {
    choices_ = std::move(choices);
    updateGeometry();
    update();
}

// The callback is not called here, so a refresh from the bound value does not write back to it.
void SegmentedPicker::setSelected(int tag) {
    if (selected_ == tag) return;
    selected_ = tag;
    update();
}

QRect SegmentedPicker::segment(int tag) const {
    // Each segment is as wide as its title, and the room left over is shared evenly.
    const auto count = static_cast<int>(choices_.size());
    int natural = 0;
    for (const auto& choice : choices_) natural += fontMetrics().horizontalAdvance(choice.title);
    // Titles 30 and 50 wide in a widget of 120 leave 40, or 20 each, so the segments run from 0 to
    // 50 and from 50 to 120. The share turns negative when the widget is narrower than its titles,
    // and each segment then shrinks by the same amount.
    const double extra = count > 0 ? static_cast<double>(width() - natural) / count : 0;
    double left = 0;
    for (const auto& choice : choices_) {
        const double right = left + fontMetrics().horizontalAdvance(choice.title) + extra;
        // Both edges are rounded and then subtracted, so neighbours meet without gap or overlap;
        // rounding the widths would let errors add up. Tags must be unique, since the first match
        // is returned.
        if (choice.tag == tag)
            return {static_cast<int>(std::lround(left)), 0, static_cast<int>(std::lround(right) - std::lround(left)),
                    height()};
        left = right;
    }
    return {};
}

QSize SegmentedPicker::sizeHint() const {
    int natural = 0;
    for (const auto& choice : choices_) natural += fontMetrics().horizontalAdvance(choice.title) + 20;
    return {natural, fontMetrics().height() + 10};
}
QSize SegmentedPicker::minimumSizeHint() const { return sizeHint(); }

void SegmentedPicker::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SorvelTheme::panel());
    painter.drawRoundedRect(area, 3, 3);
    const bool enabled = isEnabled();
    for (size_t i = 0; i < choices_.size(); ++i) {
        const auto& choice = choices_[i];
        const QRectF box = segment(choice.tag);
        const bool on = choice.tag == selected_;
        if (on) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(enabled ? SorvelTheme::parchment() : SorvelTheme::withOpacity(SorvelTheme::muted(), 0.4));
            painter.drawRoundedRect(box.adjusted(2, 2, -2, -2), 2, 2);
        } else if (i > 0 && choices_[i - 1].tag != selected_) {
            // The hairline sits on the left edge and is left out on both sides of the plate: with
            // the middle one of three chosen there is none, with the first chosen there is one,
            // between the second and third.
            painter.setPen(QPen(SorvelTheme::keyline(), 1));
            painter.drawLine(QPointF(box.left(), box.top() + 5), QPointF(box.left(), box.bottom() - 5));
        }
        painter.setPen(on && enabled ? SorvelTheme::ink() : (enabled ? SorvelTheme::text() : SorvelTheme::muted()));
        painter.drawText(box, Qt::AlignCenter,
                         fontMetrics().elidedText(choice.title, Qt::ElideRight, static_cast<int>(box.width()) - 6));
    }
    strokeInside(painter, QRectF(rect()), 3, hasFocus() ? SorvelTheme::gold() : SorvelTheme::keyline());
}

// The selection is updated before the callback, which therefore sees the new value in selected().
// Choosing the current segment again reports nothing.
void SegmentedPicker::choose(int tag) {
    if (tag == selected_) return;
    setSelected(tag);
    chosen_(tag);
}

void SegmentedPicker::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (const auto& choice : choices_) {
        if (!segment(choice.tag).contains(event->position().toPoint())) continue;
        choose(choice.tag);
        return;
    }
}

// The arrow keys choose the segment beside the chosen one.
void SegmentedPicker::keyPressEvent(QKeyEvent* event) {
    const int step = event->key() == Qt::Key_Left ? -1 : (event->key() == Qt::Key_Right ? 1 : 0);
    if (step == 0 || choices_.empty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    const auto count = static_cast<int>(choices_.size());
    int at = 0;
    while (at < count && choices_[static_cast<size_t>(at)].tag != selected_) ++at;
    // When no choice has the selected tag, either arrow chooses the first. At the ends the clamp
    // gives the same tag again, so with three choices Right on the last stays at 2 and choose does
    // nothing.
    const int next = at == count ? 0 : std::clamp(at + step, 0, count - 1);
    choose(choices_[static_cast<size_t>(next)].tag);
}

// Focus changes the outline's colour, so gaining or losing it needs a repaint.
void SegmentedPicker::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void SegmentedPicker::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void SegmentedPicker::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

SegmentedPicker* segmentedPicker(Ui& ui, const DisplayText& accessibleTitle, const DisplayText& off,
                                 const DisplayText& on, const Link<bool>& value, int width) {
    // The link is captured by value, so the callback does not depend on the caller's reference.
    // The picker has no parent yet; the caller has to place it.
    auto* picker = new SegmentedPicker(accessibleTitle.text(), [value](int tag) { value.set(tag != 0); });
    picker->setChoices({{0, off.text()}, {1, on.text()}});
    picker->setFixedWidth(width);
    // The picker's own state is watched too: a click the link does not take,
    // or that a later change undoes, is put back on the next refresh.
    ui.watch(
        picker, [value, picker] { return std::pair(value.get(), picker->selected()); },
        [picker](std::pair<bool, int> now) { picker->setSelected(now.first ? 1 : 0); });
    return picker;
}

}  // namespace tarvo
