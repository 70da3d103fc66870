/*
 * Holds small parts for the HDR pages: a text style, a number helper, a slider under a live title
 * and the canvas that shows a preview. The canvas's setters store a value and ask for a repaint.
 * Painting and clicks both use fitted(), so a click is measured against the area the picture was
 * drawn in. The marker and the clicks are fractions of that area, which makes them independent of
 * the widget's size.
 */
#include "ui/hdr/hdr_widgets.h"

#include "ui/design/controls.h"
#include "ui/design/panel.h"
#include "ui/design/picture.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace tarvo {

TextStyle hdrText(const QFont& font, const QColor& colour, bool wraps) {
    return {.font = font, .colour = colour, .wraps = wraps};
}

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Infinities and NaN give 0, and the clamp keeps
// the cast within the range of long long, outside which the conversion is undefined.
long long whole(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<long long>(std::trunc(std::clamp(value, -1e15, 1e15)));
}

QWidget* titledSlider(Ui& ui, std::function<QString()> title, const Link<double>& value, double minimum, double maximum,
                      int steps, const DisplayText& accessibleName, const QFont& font) {
    auto* slider = ui.slider(value, minimum, maximum, steps);
    slider->setAccessibleName(accessibleName.text());
    slider->setMinimumWidth(150);
    return column(2, {ui.text(std::move(title), hdrText(font, SorvelTheme::text())), slider});
}

// Preview canvas.

PreviewCanvas::PreviewCanvas(const QColor& frame, const DisplayText& placeholder, QString symbol, QWidget* parent)
    : QWidget(parent), frame_(frame), placeholder_(new SorvelImagePlaceholder(placeholder, std::move(symbol), this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(120, 120);
}

void PreviewCanvas::setImage(QImage image) {
    image_ = std::move(image);
    // The placeholder is a child widget and would be painted over the picture, so it shows only
    // without one.
    placeholder_->setVisible(image_.isNull());
    update();
}

void PreviewCanvas::setSharp(bool sharp) {
    if (sharp_ == sharp) return;
    sharp_ = sharp;
    update();
}

void PreviewCanvas::setMarker(std::optional<std::pair<double, double>> marker) {
    if (marker_ == marker) return;
    marker_ = marker;
    update();
}

QRectF PreviewCanvas::fitted() const {
    if (image_.isNull()) return {};
    return fittedRect(image_.size(), QRectF(rect()));
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 3, 3);
    painter.setClipPath(clip);
    painter.fillRect(rect(), SorvelTheme::ink());
    if (!image_.isNull()) {
        const QRectF area = fitted();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, !sharp_);
        painter.drawImage(area, image_);
        if (marker_) {
            // With an area starting at 10 and 200 wide, a first value of 0.25 puts the centre at x
            // = 60.
            const QPointF centre(area.left() + area.width() * marker_->first,
                                 area.top() + area.height() * marker_->second);
            painter.setPen(QPen(QColor(0, 255, 255), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(centre, 6, 6);
        }
    }
    // The frame is drawn unclipped, so the rounded clip does not cut into its smoothed edge.
    painter.setClipping(false);
    strokeInside(painter, QRectF(rect()), 3, frame_);
}

void PreviewCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !clicked_) return;
    const QRectF area = fitted();
    // Clicks beside the picture are ignored. The size tests also cover the empty area of a missing
    // image and keep the divisions below from dividing by zero.
    if (area.width() <= 0 || area.height() <= 0 || !area.contains(event->position())) return;
    clicked_((event->position().x() - area.left()) / area.width(),
             (event->position().y() - area.top()) / area.height());
}

// The placeholder is in no layout, so it is resized by hand.
void PreviewCanvas::resizeEvent(QResizeEvent*) { placeholder_->setGeometry(rect()); }

}  // namespace tarvo
