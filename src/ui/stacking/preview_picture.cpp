#include "ui/stacking/preview_picture.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <memory>

namespace tarvo {

namespace {

constexpr int bytesPerPixel = 4;  // red, green, blue and one ignored byte

void release(void* held) { delete static_cast<std::shared_ptr<const PreviewImage>*>(held); }

QImage wrap(std::shared_ptr<const PreviewImage> image) {
    if (!image || image->width <= 0 || image->height <= 0) return {};
    const int64_t stride = image->width * bytesPerPixel;
    if (static_cast<int64_t>(image->bytes.size()) < stride * image->height) return {};
    // QImage asks for mutable bytes but only reads them for drawing.
    auto* bytes = const_cast<uchar*>(image->bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    const int width = static_cast<int>(image->width);
    const int height = static_cast<int>(image->height);
    auto* held = new std::shared_ptr<const PreviewImage>(std::move(image));
    return {bytes, width, height, static_cast<qsizetype>(stride), QImage::Format_RGBX8888, release, held};
}

}  // namespace

QImage pictureOf(const LiveImage& image) { return wrap(image); }

QImage pictureOf(PreviewImage&& image) { return wrap(std::make_shared<const PreviewImage>(std::move(image))); }

QRectF fittedRect(QSizeF picture, const QRectF& area) {
    if (picture.width() <= 0 || picture.height() <= 0 || area.isEmpty()) return {};
    const double scale = std::min(area.height() / picture.height(), area.width() / picture.width());
    const QSizeF shown = picture * scale;
    return {area.center().x() - shown.width() / 2, area.center().y() - shown.height() / 2, shown.width(),
            shown.height()};
}

void paintFitted(QPainter& painter, const QImage& picture, const QRectF& area, bool hardPixels, double corner) {
    const QRectF target = fittedRect(picture.size(), area);
    if (target.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !hardPixels);
    painter.setRenderHint(QPainter::Antialiasing);
    if (corner > 0) {
        QPainterPath clip;
        clip.addRoundedRect(target, corner, corner);
        painter.setClipPath(clip, Qt::IntersectClip);
    }
    painter.drawImage(target, picture);
    painter.restore();
}

}  // namespace tarvo
