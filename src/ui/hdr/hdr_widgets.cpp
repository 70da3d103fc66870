#include "ui/hdr/hdr_widgets.h"

#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tarvo {

QColor hdrOrange() { return {255, 159, 10}; }

TextStyle hdrText(const QFont& font, const QColor& colour, bool wraps) {
    return {.font = font, .colour = colour, .wraps = wraps};
}
TextStyle hdrCaption(const QColor& colour) { return hdrText(SorvelType::caption(), colour, true); }
TextStyle hdrMutedCaption() { return hdrCaption(SorvelTheme::muted()); }

std::string localizedFormatOf(std::string_view format) { return localizedFormat(format); }

long long whole(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<long long>(std::trunc(std::clamp(value, -1e15, 1e15)));
}

QString localizedText(std::string_view key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(LocalizedText::fill(LocalizedText::translation(key), arguments));
}

// Busy indicator.

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(SorvelTheme::keyline(), 1.6));
    painter.drawEllipse(box);
    painter.setPen(QPen(SorvelTheme::gold(), 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void BusyIndicator::showEvent(QShowEvent*) { timer_.start(); }
void BusyIndicator::hideEvent(QHideEvent*) { timer_.stop(); }

// Middle-elided text.

FileNameLine::FileNameLine(const TextStyle& style, QWidget* parent) : QWidget(parent), colour_(style.colour) {
    setFont(style.font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FileNameLine::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void FileNameLine::setColour(const QColor& colour) {
    colour_ = colour;
    update();
}

QSize FileNameLine::sizeHint() const { return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()}; }
QSize FileNameLine::minimumSizeHint() const { return {24, fontMetrics().height()}; }

void FileNameLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(colour_);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text_, Qt::ElideMiddle, width()));
}

// Symbol badge and label.

SymbolBadge::SymbolBadge(QString symbol, const QColor& accent, int side, double symbolSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), accent_(accent), side_(side), symbolSize_(symbolSize) {
    setFixedSize(side, side);
}

void SymbolBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SorvelTheme::withOpacity(accent_, 0.12));
    painter.drawRoundedRect(QRectF(rect()), 9, 9);
    SorvelSymbol::paint(painter, symbol_, QRectF(rect()), symbolSize_, accent_);
}

namespace {

class SymbolGlyph : public QWidget {
public:
    SymbolGlyph(QString symbol, const QColor& colour, int size) : symbol_(std::move(symbol)), colour_(colour) {
        setFixedSize(size, size);
    }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        SorvelSymbol::paint(painter, symbol_, QRectF(rect()), width(), colour_);
    }

private:
    QString symbol_;
    QColor colour_;
};

}  // namespace

QWidget* symbolGlyph(const QString& symbol, const QColor& colour, int size) {
    return new SymbolGlyph(symbol, colour, size);
}

QWidget* symbolTitle(const QString& symbol, const DisplayText& text, const QFont& font, const QColor& colour) {
    const int size = QFontMetrics(font).height() - 2;
    return row(5, {new SymbolGlyph(symbol, colour, size), label(text, hdrText(font, colour))});
}

// Segmented picker.

ChoiceBar::ChoiceBar(const QString& accessibleName, std::function<void(int)> chosen, QWidget* parent)
    : QWidget(parent), chosen_(std::move(chosen)) {
    setAccessibleName(accessibleName);
    setFont(SorvelType::callout());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void ChoiceBar::setChoices(std::vector<Choice> choices) {
    choices_ = std::move(choices);
    updateGeometry();
    update();
}

void ChoiceBar::setSelected(int tag) {
    if (selected_ == tag) return;
    selected_ = tag;
    update();
}

QRect ChoiceBar::segment(int tag) const {
    // Each segment is as wide as its title, and the room left over is shared evenly.
    const auto count = static_cast<int>(choices_.size());
    int natural = 0;
    for (const auto& choice : choices_) natural += fontMetrics().horizontalAdvance(choice.title);
    const double extra = count > 0 ? static_cast<double>(width() - natural) / count : 0;
    double left = 0;
    for (const auto& choice : choices_) {
        const double right = left + fontMetrics().horizontalAdvance(choice.title) + extra;
        if (choice.tag == tag)
            return {static_cast<int>(std::lround(left)), 0, static_cast<int>(std::lround(right) - std::lround(left)),
                    height()};
        left = right;
    }
    return {};
}

QSize ChoiceBar::sizeHint() const {
    int natural = 0;
    for (const auto& choice : choices_) natural += fontMetrics().horizontalAdvance(choice.title) + 20;
    return {natural, fontMetrics().height() + 10};
}
QSize ChoiceBar::minimumSizeHint() const { return sizeHint(); }

void ChoiceBar::paintEvent(QPaintEvent*) {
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
            painter.setPen(QPen(SorvelTheme::keyline(), 1));
            painter.drawLine(QPointF(box.left(), box.top() + 5), QPointF(box.left(), box.bottom() - 5));
        }
        painter.setPen(on && enabled ? SorvelTheme::ink() : (enabled ? SorvelTheme::text() : SorvelTheme::muted()));
        painter.drawText(box, Qt::AlignCenter,
                         fontMetrics().elidedText(choice.title, Qt::ElideRight, static_cast<int>(box.width()) - 6));
    }
    strokeInside(painter, QRectF(rect()), 3, SorvelTheme::keyline());
}

void ChoiceBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (const auto& choice : choices_) {
        if (!segment(choice.tag).contains(event->position().toPoint())) continue;
        if (choice.tag != selected_) {
            setSelected(choice.tag);
            chosen_(choice.tag);
        }
        return;
    }
}

void ChoiceBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

// Preview canvas.

QImage previewPicture(const PreviewImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.width > 1 << 15 || image.height > 1 << 15) return {};
    const auto stride = image.width * 4;
    if (static_cast<int64_t>(image.bytes.size()) < stride * image.height) return {};
    // The bytes are already the screen's layout; copying them is all it takes.
    return QImage(image.bytes.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                  static_cast<qsizetype>(stride), QImage::Format_RGBX8888)
        .copy();
}

PreviewCanvas::PreviewCanvas(const QColor& frame, const DisplayText& placeholder, QString symbol, QWidget* parent)
    : QWidget(parent), frame_(frame), placeholder_(new SorvelImagePlaceholder(placeholder, std::move(symbol), this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(120, 120);
}

void PreviewCanvas::setImage(QImage image) {
    image_ = std::move(image);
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
    const double scale =
        std::min(static_cast<double>(width()) / image_.width(), static_cast<double>(height()) / image_.height());
    const QSizeF shown(scale * image_.width(), scale * image_.height());
    return {QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown};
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
            const QPointF centre(area.left() + area.width() * marker_->first,
                                 area.top() + area.height() * marker_->second);
            painter.setPen(QPen(QColor(0, 255, 255), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(centre, 6, 6);
        }
    }
    painter.setClipping(false);
    strokeInside(painter, QRectF(rect()), 3, frame_);
}

void PreviewCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !clicked_) return;
    const QRectF area = fitted();
    if (area.width() <= 0 || area.height() <= 0 || !area.contains(event->position())) return;
    clicked_((event->position().x() - area.left()) / area.width(),
             (event->position().y() - area.top()) / area.height());
}

void PreviewCanvas::resizeEvent(QResizeEvent*) { placeholder_->setGeometry(rect()); }

}  // namespace tarvo
