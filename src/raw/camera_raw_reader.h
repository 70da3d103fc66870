#pragma once

#include "platform/buffer.h"
#include "raw/raw_cards.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::CameraRaw {

// A camera file read as far as the mosaic: the whole stored mosaic (absent
// when only the header was asked for), the image pixels inside it and the
// header cards.
struct Mosaic {
    std::string format;  // CR2, CR3, DNG, NEF, ARW or RAW
    int64_t width = 0;
    int64_t height = 0;
    RawRect crop;
    std::vector<std::string> cards;
    std::optional<SharedBuffer<uint16_t>> samples;
};

// Recognises the container by content and reads it. name names the file in
// messages. Throws HDRError or Cancelled.
Mosaic read(std::span<const uint8_t> bytes, const std::string& name, bool headerOnly);

}  // namespace tarvo::CameraRaw
