/*
 * Wraps raw pixel rows as a QImage that shares their memory, and paints pictures scaled to fit an
 * area. The shared owner travels with the image as its cleanup argument, and fittedRect supplies
 * the target for both the drawing and the rounded clip in paintFitted.
 */
#include "ui/design/picture.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tarvo {

namespace {

constexpr int64_t bytesPerPixel = 4;
// The largest side a QImage takes.
constexpr int64_t largestSide = int64_t{1} << 15;

// QImage calls this when the last copy using the buffer goes away; deleting the heap-held pointer
// gives up the picture's share in the owner.
void release(void* held) { delete static_cast<std::shared_ptr<const void>*>(held); }

}  // namespace

QImage rgbxPicture(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes, int64_t width, int64_t height) {
    // Limiting the sides first keeps the products below within 64 bits: at most 32768 * 4 * 32768
    // = 2^32.
    if (!owner || width <= 0 || height <= 0 || width > largestSide || height > largestSide) return {};
    const int64_t stride = width * bytesPerPixel;
    if (static_cast<int64_t>(bytes.size()) < stride * height) return {};
    // QImage asks for mutable bytes but only reads them for drawing.
    auto* data = const_cast<uchar*>(bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    auto* held = new std::shared_ptr<const void>(std::move(owner));
    return {data,
            static_cast<int>(width),
            static_cast<int>(height),
            static_cast<qsizetype>(stride),
            QImage::Format_RGBX8888,
            release,
            held};
}

QRectF fittedRect(QSizeF picture, const QRectF& area) {
    if (picture.width() <= 0 || picture.height() <= 0 || area.isEmpty()) return {};
    // The smaller ratio wins: 200 × 100 in an area of 100 × 100 gives min(1, 0.5) = 0.5, so 100 ×
    // 50 with 25 free above and below.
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
