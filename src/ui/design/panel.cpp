/*
 * Paints the surfaces that content stands on: filled panels with a keyline, frames that round the
 * corners of their content, and artwork that fills its area. Panels and frames share
 * strokeInside() for their outlines. Artwork goes from the image table through paintFilling(),
 * which works out the covering size and asks scaledCopy() for a copy in device pixels. The table
 * and the scaled copies are static and shared by every caller.
 */
#include "ui/design/panel.h"

#include <QBoxLayout>
#include <QHash>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvo {

void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the path moves in by half the pen's width to keep the
    // stroke inside `rect`. The radius shrinks by the same half: 3 becomes 2.5, and the stroke's
    // outer edge still has radius 3.
    const auto inset = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    const double r = std::max(0.0, radius - 0.5);
    if (r > 0) {
        painter.drawRoundedRect(inset, r, r);
    } else {
        painter.drawRect(inset);
    }
    painter.restore();
}

SorvelPanel::SorvelPanel(QWidget* content, int padding, double corner) : corner_(corner) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    // Without content the panel is an empty surface; otherwise the layout makes the content a
    // child of the panel.
    if (content) layout->addWidget(content);
}

void SorvelPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SorvelTheme::panel());
    painter.drawRoundedRect(QRectF(rect()), corner_, corner_);
    // Stroked after the fill, which would otherwise cover the keyline.
    strokeInside(painter, rect(), corner_, SorvelTheme::keyline());
}

SorvelPanel* sorvelPanel(QWidget* content, PanelShape shape) {
    return new SorvelPanel(content, shape.padding, shape.corner);
}

namespace {

constexpr double frameRadius = 3;

class FrameOutline : public QWidget {
public:
    FrameOutline(QColor accent, QWidget* parent) : QWidget(parent), accent_(accent) {
        // The outline lies over the whole content, so clicks must pass through it to reach what is
        // below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        strokeInside(painter, rect(), frameRadius, accent_);
    }

private:
    QColor accent_;
};

// A rectangle of `size` with its corners cut to `radius`, pixel by pixel: every
// pixel of the edges but the corners' belongs to it.
QRegion roundedRegion(QSize size, double radius) {
    const int w = size.width(), h = size.height();
    // At most half the height, so that the top and bottom rows never overlap in a low rectangle.
    const int rows = std::min(static_cast<int>(std::ceil(radius)), h / 2);
    QRegion region(0, rows, w, h - 2 * rows);
    for (int y = 0; y < rows; ++y) {
        const double dy = radius - (y + 0.5);
        // The distance from the edge to the arc, measured at the middle of the pixel row. With
        // radius 3, row 0 has dy = 2.5 and gives 3 - 1.66 = 1.34, rounded to 1; rows 1 and 2 round
        // to 0. Each corner thus loses a single pixel.
        const int inset = static_cast<int>(std::lround(radius - std::sqrt(std::max(0.0, radius * radius - dy * dy))));
        region += QRegion(inset, y, w - 2 * inset, 1);
        region += QRegion(inset, h - 1 - y, w - 2 * inset, 1);
    }
    return region;
}

class ImageFrame : public QWidget {
public:
    // `content` must not be null, as each resize sets its mask. The outline stays out of the
    // layout, which would place it below the content instead of over it.
    ImageFrame(QWidget* content, QColor accent) : content_(content) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        outline_ = new FrameOutline(accent, this);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // No layout sizes the outline, so it follows the frame here. The mask can use the frame's
        // size because the layout has no margins and the content starts at (0, 0).
        outline_->setGeometry(rect());
        outline_->raise();
        // The corners are cut by a mask; the outline's antialiasing smooths the cut.
        content_->setMask(roundedRegion(event->size(), frameRadius));
    }

private:
    QWidget* content_;
    FrameOutline* outline_ = nullptr;
};

struct ArtworkTable {
    QImage veil;
    QImage heart;
};

const ArtworkTable& artworkTable() {
    static const ArtworkTable table{QImage(QStringLiteral(":/veil.jpg")), QImage(QStringLiteral(":/heart.jpg"))};
    return table;
}

// Pictures are large and screens repaint often: each size they are shown at is
// scaled once, and the few latest sizes are kept.
QImage scaledCopy(const QImage& image, QSize size) {
    struct Entry {
        qint64 key;
        QSize size;
        QImage scaled;
    };
    // Ordered from the latest used to the oldest. The cache key tells pictures apart without
    // comparing pixels, and QImage shares its data, so returning a copy is cheap.
    static std::vector<Entry> recent;
    constexpr size_t kept = 8;
    for (auto at = recent.begin(); at != recent.end(); ++at) {
        if (at->key == image.cacheKey() && at->size == size) {
            // Moves the entry found to the front and shifts those before it back by one: A, B, C
            // with a hit on C becomes C, A, B. The pop_back() below therefore drops the size
            // unused for longest.
            std::rotate(recent.begin(), at, at + 1);
            return recent.front().scaled;
        }
    }
    auto scaled = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    recent.insert(recent.begin(), {image.cacheKey(), size, scaled});
    if (recent.size() > kept) recent.pop_back();
    return scaled;
}

}  // namespace

QWidget* sorvelImageFrame(QWidget* content, QColor accent) { return new ImageFrame(content, accent); }

SorvelArtwork::SorvelArtwork(Asset asset, QWidget* parent) : QWidget(parent), asset_(asset) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void SorvelArtwork::setAsset(Asset asset) {
    asset_ = asset;
    update();
}

QString SorvelArtwork::rawValue(Asset asset) {
    return asset == Asset::veil ? QStringLiteral("veil") : QStringLiteral("heart");
}

std::optional<SorvelArtwork::Asset> SorvelArtwork::assetNamed(const QString& raw) {
    if (raw == QLatin1String("veil")) return Asset::veil;
    if (raw == QLatin1String("heart")) return Asset::heart;
    return std::nullopt;
}

const QImage& SorvelArtwork::image(Asset asset) {
    return asset == Asset::veil ? artworkTable().veil : artworkTable().heart;
}

void SorvelArtwork::paintFilling(QPainter& painter, const QImage& image, const QRectF& area) {
    if (image.isNull() || area.isEmpty()) return;
    // The larger ratio covers the area in both directions. A 400 by 200 image in a 100 by 100 area
    // has ratios 0.25 and 0.5; at 0.5 it is shown 200 by 100, and the clip cuts 50 from each side.
    const double scale = std::max(area.width() / image.width(), area.height() / image.height());
    const QSizeF shown(image.width() * scale, image.height() * scale);
    const QRectF target(area.center().x() - shown.width() / 2, area.center().y() - shown.height() / 2, shown.width(),
                        shown.height());
    // The copy is made in device pixels to stay sharp on dense screens: a shown size of 200 by 100
    // at ratio 2 needs 400 by 200. Each side is at least 1, since scaling to an empty size gives a
    // null image.
    const double pixelRatio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels(std::max(1, static_cast<int>(std::lround(shown.width() * pixelRatio))),
                       std::max(1, static_cast<int>(std::lround(shown.height() * pixelRatio))));
    painter.save();
    // Intersecting keeps a clip the caller has already set.
    painter.setClipRect(area, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, scaledCopy(image, pixels));
    painter.restore();
}

void SorvelArtwork::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintFilling(painter, image(asset_), rect());
}

}  // namespace tarvo
