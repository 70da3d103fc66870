#pragma once

// The small pieces of the HDR pages that no other screen shares: their text
// styles and the canvas that draws a rendered preview.

#include "ui/design/binding.h"
#include "ui/design/layout.h"
#include "ui/design/type.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// Text styles of the HDR pages.
TextStyle hdrText(const QFont& font, const QColor& colour, bool wraps = false);

// A slider value as its label shows it: the whole number, the fraction dropped.
long long whole(double value);

// A label over a slider bound to `value`; `title` gives the label for the current value.
QWidget* titledSlider(Ui& ui, std::function<QString()> title, const Link<double>& value, double minimum, double maximum,
                      int steps, const DisplayText& accessibleName, const QFont& font = SorvelType::callout());

// Draws one preview image fitted into its area on the ink ground, or a
// placeholder while there is none. A click reports where it fell as
// fractions of the shown image, y from the top edge.
class PreviewCanvas : public QWidget {
public:
    // `frame` is the colour of the outline.
    PreviewCanvas(const QColor& frame, const DisplayText& placeholder, QString symbol, QWidget* parent = nullptr);

    void setImage(QImage image);
    const QImage& image() const { return image_; }
    // Hard pixel edges in place of smoothing.
    void setSharp(bool sharp);
    bool sharp() const { return sharp_; }
    // The marker's centre as fractions of the shown image, or none.
    void setMarker(std::optional<std::pair<double, double>> marker);
    const std::optional<std::pair<double, double>>& marker() const { return marker_; }
    void setClicked(std::function<void(double, double)> clicked) { clicked_ = std::move(clicked); }

    // Where the image is drawn, in the widget's coordinates.
    QRectF fitted() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor frame_;
    QWidget* placeholder_;
    QImage image_;
    bool sharp_ = false;
    std::optional<std::pair<double, double>> marker_;
    std::function<void(double, double)> clicked_;
};

}  // namespace tarvo
