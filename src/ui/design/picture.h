#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <span>

class QPainter;

namespace tarvo {

// Rows of `width` × `height` pixels, each red, green, blue and one ignored
// byte, wrapped as a picture without copying them: the picture keeps `owner`,
// which holds the bytes, alive. Null when the bytes do not make such a picture.
QImage rgbxPicture(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes, int64_t width, int64_t height);

// Where a picture of `picture` pixels goes when fitted whole into `area`,
// centred, keeping its shape; small pictures are enlarged.
QRectF fittedRect(QSizeF picture, const QRectF& area);

// Paints `picture` fitted into `area`, with hard pixels or smoothed, clipped
// to corners of `corner` (none at 0).
void paintFitted(QPainter& painter, const QImage& picture, const QRectF& area, bool hardPixels, double corner = 0);

}  // namespace tarvo
