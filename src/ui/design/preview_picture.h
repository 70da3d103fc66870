#pragma once

#include "image/preview_image.h"
#include "ui/design/picture.h"

#include <QImage>

#include <memory>

namespace tarvo {

// A picture made by the engines, wrapped for drawing without copying its
// bytes; the wrapper keeps them alive. Null for an absent or empty picture.
QImage pictureOf(const std::shared_ptr<const PreviewImage>& image);
// Takes the picture over; for the background threads that render previews.
QImage pictureOf(PreviewImage&& image);
// A copy of a picture that its owner keeps.
inline QImage pictureOf(const PreviewImage& image) { return pictureOf(PreviewImage(image)); }

}  // namespace tarvo
