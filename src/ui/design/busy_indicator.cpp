/*
 * Draws an endless spinner: a timer advances an angle and asks for a repaint, painting turns the
 * angle into the start of the arc, and the show and hide events start and stop the timer, so a
 * hidden indicator causes no ticks.
 */
#include "ui/design/busy_indicator.h"

#include "ui/design/theme.h"

#include <QPainter>

namespace tarvo {

namespace {
constexpr int stepMilliseconds = 80;
constexpr int stepDegrees = 30;
constexpr int arcDegrees = 100;
constexpr double lineWidth = 1.6;
}  // namespace

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    timer_.setInterval(stepMilliseconds);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees close the circle, so a turn takes 12 * 80 = 960 ms.
        angle_ = (angle_ + stepDegrees) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(SorvelTheme::keyline(), lineWidth));
    painter.drawEllipse(box);
    painter.setPen(QPen(SorvelTheme::gold(), lineWidth, Qt::SolidLine, Qt::RoundCap));
    // Positive angles run counter-clockwise in Qt; the minus sign makes the arc turn clockwise.
    painter.drawArc(box, -angle_ * 16, arcDegrees * 16);  // QPainter counts sixteenths of a degree
}

void BusyIndicator::showEvent(QShowEvent* /*event*/) { timer_.start(); }
void BusyIndicator::hideEvent(QHideEvent* /*event*/) { timer_.stop(); }

}  // namespace tarvo
