/*
 * Wraps engine pictures as QImage; a moved-in picture first gets a shared owner, passed to
 * rgbxPicture with its bytes.
 */
#include "ui/stacking/preview_picture.h"

#include <memory>

namespace tarvo {

QImage pictureOf(const LiveImage& image) {
    if (!image) return {};
    return rgbxPicture(image, image->bytes, image->width, image->height);
}

QImage pictureOf(PreviewImage&& image) {
    return pictureOf(LiveImage(std::make_shared<const PreviewImage>(std::move(image))));
}

}  // namespace tarvo
