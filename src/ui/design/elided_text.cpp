/*
 * Shows text that may be wider than its room, cutting it in the middle. The one-line widget keeps
 * the text whole and cuts it at each paint, so a resize needs no extra work. The wrapping label
 * instead hands QLabel a cut copy, refitted on each new text or size, and keeps the original in
 * whole_, from which hints, heights, tooltip and accessible name are taken.
 */
#include "ui/design/elided_text.h"

#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>

#include <algorithm>

namespace tarvo {

ElidedText::ElidedText(const TextStyle& style, QWidget* parent) : QWidget(parent), colour_(style.colour) {
    setFont(style.font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ElidedText::setColour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    update();
}

QSize ElidedText::sizeHint() const { return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()}; }
// Room for an ellipsis and a letter or two on either side of it.
QSize ElidedText::minimumSizeHint() const { return {24, fontMetrics().height()}; }

void ElidedText::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setPen(colour_);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text_, Qt::ElideMiddle, width()));
}

WordElidedLabel::WordElidedLabel(const TextStyle& style, QWidget* parent) : QLabel(parent) {
    TextStyle wrapping = style;
    // Wrapping is forced on a copy, whatever the caller's style says, since fitting word by word
    // relies on lines breaking between words.
    wrapping.wraps = true;
    applyTextStyle(this, wrapping);
}

void WordElidedLabel::setWholeText(const QString& text) {
    if (text == whole_ && !text.isEmpty()) return;
    whole_ = text;
    setAccessibleName(text);
    fit();
    updateGeometry();
}

QSize WordElidedLabel::sizeHint() const {
    const int width = wrappingHintWidth(whole_, font());
    return {width, heightForWidth(width)};
}

int WordElidedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // With a width of 200, a margin() of 4 and no contents margins, inner is 192; a width below
    // the margins counts as 1.
    const int inner = std::max(1, width - margins.left() - margins.right() - 2 * margin());
    const QRect bounds =
        fontMetrics().boundingRect(QRect(0, 0, inner, 1 << 20), Qt::TextWordWrap | alignment(), shownAt(inner));
    return bounds.height() + margins.top() + margins.bottom() + 2 * margin();
}

void WordElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

QString WordElidedLabel::shownAt(int width) const {
    const QFontMetrics metrics(font());
    QString shown;
    // Words and the blanks between them, each blank kept as it is.
    static const QRegularExpression pieces(QStringLiteral("\\s+|\\S+"));
    // Every character is either blank or not, so the pieces joined again give the whole text when
    // none is too wide.
    for (auto match = pieces.globalMatch(whole_); match.hasNext();) {
        const QString piece = match.next().captured();
        shown += piece.front().isSpace() || metrics.horizontalAdvance(piece) <= width
                     ? piece
                     : metrics.elidedText(piece, Qt::ElideMiddle, width);
    }
    return shown;
}

void WordElidedLabel::fit() {
    const QRect room = contentsRect();
    const QString shown = shownAt(std::max(1, room.width() - 2 * margin()));
    // QLabel's setText asks for a new layout, which may resize the label and return here; setting
    // an unchanged text again could keep that going.
    if (shown != text()) setText(shown);
    setPlainToolTip(this, shown == whole_ ? QString() : whole_);
}

}  // namespace tarvo
