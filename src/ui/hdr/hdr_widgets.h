#pragma once

// The small pieces the HDR pages are made of: their text styles, a progress
// spinner, a middle-truncated file line, a symbol badge, a segmented picker
// and the canvas that draws a rendered preview.

#include "image/preview_image.h"
#include "ui/design/layout.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <fmt/printf.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// The desktop's standard orange, for doubtful settings and the model's messages.
QColor hdrOrange();

// Text styles of the HDR pages.
TextStyle hdrText(const QFont& font, const QColor& colour, bool wraps = false);
TextStyle hdrCaption(const QColor& colour);  // 10, wrapping
TextStyle hdrMutedCaption();

std::string localizedFormatOf(std::string_view format);
// A printf-style format looked up in the localisation table and filled
// without the user's locale, so that a point is the decimal separator.
template <class... Args>
QString filledFormat(std::string_view format, const Args&... args) {
    return QString::fromStdString(fmt::sprintf(localizedFormatOf(format), args...));
}
// A slider value as its label shows it: the whole number, the fraction dropped.
long long whole(double value);
// A localised key filled with texts for its "%@".
QString localizedText(std::string_view key, const std::vector<std::string>& arguments);

// A small spinning arc: the progress of work whose end is not known. It turns
// only while shown.
class BusyIndicator : public QWidget {
public:
    explicit BusyIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

// One line of text cut in the middle when it does not fit: file names keep
// their beginning and their extension.
class FileNameLine : public QWidget {
public:
    FileNameLine(const TextStyle& style, QWidget* parent = nullptr);
    void setText(const QString& text);
    void setColour(const QColor& colour);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;
};

// A symbol on a rounded square tinted with its accent.
class SymbolBadge : public QWidget {
public:
    SymbolBadge(QString symbol, const QColor& accent, int side = 34, double symbolSize = 17, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {side_, side_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QColor accent_;
    int side_;
    double symbolSize_;
};

// A symbol alone, `size` pixels square.
QWidget* symbolGlyph(const QString& symbol, const QColor& colour, int size);
// A symbol followed by a text, in one colour.
QWidget* symbolTitle(const QString& symbol, const DisplayText& text, const QFont& font, const QColor& colour);

// A row of mutually exclusive choices drawn as one segmented bar.
class ChoiceBar : public QWidget {
public:
    struct Choice {
        int tag;
        QString title;
    };

    ChoiceBar(const QString& accessibleName, std::function<void(int)> chosen, QWidget* parent = nullptr);
    void setChoices(std::vector<Choice> choices);
    void setSelected(int tag);
    int selected() const { return selected_; }
    const std::vector<Choice>& choices() const { return choices_; }
    // The segment of a tag, in the widget's coordinates; empty when absent.
    QRect segment(int tag) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::function<void(int)> chosen_;
    std::vector<Choice> choices_;
    int selected_ = -1;
};

// A rendered 8-bit preview as the screens draw it, or a null image when the
// bytes do not make one.
QImage previewPicture(const PreviewImage& image);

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
