#include "ui/stacking/stacking_controls.h"

#include "ui/design/symbols.h"

#include <QFontMetrics>

#include <algorithm>

namespace tarvo::StackingControls {

MiddleElidedText::MiddleElidedText() {
    setTextFormat(Qt::PlainText);
    setFont(SorvelType::callout());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMinimumWidth(80);
}

void MiddleElidedText::show(const QString& text, const QColor& colour, const QString& help) {
    full_ = text;
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
    setPlainToolTip(this, help);
    setAccessibleName(text);
    elide();
    updateGeometry();
}

QSize MiddleElidedText::sizeHint() const {
    return {QFontMetrics(font()).horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
}

void MiddleElidedText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedText::elide() {
    setText(QFontMetrics(font()).elidedText(full_, Qt::ElideMiddle, std::max(width(), 1)));
}

QWidget* decoration(const QString& symbol, const QColor& colour) {
    auto* icon = new QLabel;
    icon->setPixmap(SorvelSymbol::pixmap(symbol, 16, colour, icon->devicePixelRatioF()));
    icon->setFixedSize(18, 18);
    icon->setAlignment(Qt::AlignCenter);
    icon->setAccessibleName(QString());
    icon->setFocusPolicy(Qt::NoFocus);
    return icon;
}

}  // namespace tarvo::StackingControls
