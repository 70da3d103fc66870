#pragma once

#include "raw/camera_raw_reader.h"
#include "raw/raw_cards.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::CanonCR3 {

// One box of the ISO base-media structure. All numbers are big-endian.
struct Box {
    std::string type;
    int64_t body = 0;  // after the header (and the extended type of a uuid box)
    int64_t end = 0;
    std::string uuid;  // 32 lower-case hex digits for a uuid box, else empty
};

// The boxes that lie one after another from `from` up to `to`; a malformed
// tail is left out.
std::vector<Box> boxes(std::span<const uint8_t> file, int64_t from, int64_t to);

// The codec header of an image track, from the body of its CMP1 box.
struct Header {
    int64_t version = 0;
    int64_t width = 0;  // of the whole sensor mosaic
    int64_t height = 0;
    int64_t tileWidth = 0;  // in mosaic samples
    int64_t tileHeight = 0;
    int64_t bits = 0;
    int64_t planes = 0;
    int64_t layout = 0;  // 0 to 3: RGGB, GRBG, GBRG, BGGR
    int64_t encoding = 0;
    int64_t levels = 0;  // wavelet levels, 0 to 3
    int64_t headerSize = 0;
    int64_t medianBits = 0;

    Header() = default;
    // Throws HDRError for a short body or a codec variant not decoded.
    Header(std::span<const uint8_t> body, const std::string& name);

    // Tiles across and down the sensor.
    int64_t tileColumns() const;
    int64_t tileRows() const;
    // Refuses wavelet-coded frames of several tiles (C-RAW), which are not
    // decoded yet. Throws HDRError.
    void requireDecodableTiling(const std::string& name) const;
};

// What the container says of the sensor image.
struct File {
    Header header;
    int64_t dataOffset = 0;
    int64_t dataSize = 0;
    RawRect crop;
    std::string pattern;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<double> exposure;
    std::optional<int64_t> iso;
    std::optional<std::string> date;
    std::string name;

    // Walks the container and chooses the largest image track. Throws HDRError.
    File(std::span<const uint8_t> file, const std::string& name);

    // The whole mosaic, header.width × header.height samples. Throws HDRError or Cancelled.
    SharedBuffer<uint16_t> decode(std::span<const uint8_t> file) const;
};

// A CR3 file read as far as its mosaic.
CameraRaw::Mosaic read(std::span<const uint8_t> file, const std::string& name, bool headerOnly);

}  // namespace tarvo::CanonCR3
