#include "ui/design/elided_text.h"

#include <QPainter>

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

}  // namespace tarvo
