/*
 * Draws a fixed-size strip of logo, one-pixel hairline and caption, centred on the widget's middle
 * line. sizeHint() adds up the same widths and gaps that paintEvent() steps through from left to
 * right, so a change to one must be made in the other or the caption is cut. Both take the logo's
 * area from logoSize().
 */
#include "ui/design/masthead.h"

#include "platform/localized_text.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <cmath>

namespace tarvo {

namespace {

constexpr double spacing = 13;
constexpr double hairlineHeight = 23;

const QImage& logo() {
    static const QImage image(QStringLiteral(":/TarvoLogo.png"));
    return image;
}

QFont captionFont() { return SorvelType::tracked(SorvelType::inter(9), 2.4); }

}  // namespace

SorvelMasthead::SorvelMasthead(double logoWidth, QWidget* parent)
    : SorvelMasthead(logoWidth, QString::fromStdString(LocalizedText::verbatim("ASTROFOTO").localized()), parent) {}

SorvelMasthead::SorvelMasthead(double logoWidth, QString caption, QWidget* parent)
    : QWidget(parent), logoWidth_(logoWidth), caption_(std::move(caption)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QString::fromStdString(localizedKey("Tarvo Sorvel")));
}

QSizeF SorvelMasthead::logoSize() const {
    const auto& image = logo();
    // Without an image the size is invalid, which isEmpty() reports as empty: the logo and the gap
    // after it are then left out of both measuring and painting.
    if (image.isNull()) return {};
    // The double comes first, so the ratio isn't cut to an integer: a 300 by 100 image at width 66
    // gives a height of 22.
    return {logoWidth_, logoWidth_ * image.height() / image.width()};
}

QSize SorvelMasthead::sizeHint() const {
    const QFontMetricsF metrics(captionFont());
    const auto logoArea = logoSize();
    // The leading 1 is the hairline's width.
    double width = 1 + spacing + metrics.horizontalAdvance(caption_);
    if (!logoArea.isEmpty()) width += logoArea.width() + spacing;
    const double height = std::max({hairlineHeight, logoArea.height(), metrics.height()});
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void SorvelMasthead::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const double middle = height() / 2.0;
    double x = 0;
    if (const auto area = logoSize(); !area.isEmpty()) {
        painter.drawImage(QRectF(QPointF(0, middle - area.height() / 2), area), logo());
        x += area.width() + spacing;
    }
    painter.fillRect(QRectF(x, middle - hairlineHeight / 2, 1, hairlineHeight), SorvelTheme::keyline());
    x += 1 + spacing;
    painter.setFont(captionFont());
    painter.setPen(SorvelTheme::parchment());
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, caption_);
}

}  // namespace tarvo
