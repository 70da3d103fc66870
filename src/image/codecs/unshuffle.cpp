/*
 * Turns data stored as byte planes (the first byte of every element, then every second byte, and
 * so on) back into whole elements; the vector overload only allocates the result and leaves the
 * work to the span overload.
 */
#include "image/codecs/unshuffle.h"

#include <cstring>

namespace tarvo::TileUnshuffle {

void unshuffle(std::span<const uint8_t> data, int64_t elementBytes, std::span<uint8_t> out) {
    if (data.empty()) return;
    // Fewer bytes than one element: all of it is tail.
    if (elementBytes < 2 || static_cast<uint64_t>(elementBytes) > data.size()) {
        std::memcpy(out.data(), data.data(), data.size());
        return;
    }
    const auto size = static_cast<size_t>(elementBytes);
    const size_t n = data.size() / size;
    for (size_t b = 0; b < size; ++b) {
        const uint8_t* plane = data.data() + b * n;
        // Byte b of element i is read from b * n + i: with four 2-byte elements, out[5] comes from
        // data[6].
        for (size_t i = 0; i < n; ++i) out[i * size + b] = plane[i];
    }
    const size_t tail = n * size;
    std::memcpy(out.data() + tail, data.data() + tail, data.size() - tail);
}

std::vector<uint8_t> unshuffle(std::span<const uint8_t> data, int64_t elementBytes) {
    std::vector<uint8_t> out(data.size());
    unshuffle(data, elementBytes, out);
    return out;
}

}  // namespace tarvo::TileUnshuffle
