/*
 * Hands a PreviewImage to rgbxPicture as both the source of the bytes and the owner that keeps
 * them.
 */
#include "ui/design/preview_picture.h"

namespace tarvo {

QImage pictureOf(const std::shared_ptr<const PreviewImage>& image) {
    if (!image) return {};
    return rgbxPicture(image, image->bytes, image->width, image->height);
}

QImage pictureOf(PreviewImage&& image) { return pictureOf(std::make_shared<const PreviewImage>(std::move(image))); }

}  // namespace tarvo
