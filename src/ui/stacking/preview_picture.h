#pragma once

#include "image/preview_image.h"
#include "stacking/stack_live_preview.h"

#include <QImage>
#include <QRectF>
#include <QSizeF>

class QPainter;

namespace tarvo {

// A picture made by the engines, wrapped for drawing without copying its
// bytes; the wrapper keeps them alive. Null for an absent or empty picture.
QImage pictureOf(const LiveImage& image);
// Takes the picture over; for the background threads that render previews.
QImage pictureOf(PreviewImage&& image);

// Where a picture of `picture` pixels goes when fitted whole into `area`,
// centred, keeping its shape; small pictures are enlarged.
QRectF fittedRect(QSizeF picture, const QRectF& area);

// Paints `picture` fitted into `area`, with hard pixels or smoothed, clipped
// to corners of `corner` (none at 0).
void paintFitted(QPainter& painter, const QImage& picture, const QRectF& area, bool hardPixels, double corner = 0);

}  // namespace tarvo
