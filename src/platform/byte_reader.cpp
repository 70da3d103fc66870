/*
 * Does the bounds checks and byte assembly behind ByteReader. The reads go through take(), which
 * moves the position only after checkedEnd() has accepted the count, so a failed read leaves it
 * where it was.
 */
#include "platform/byte_reader.h"

#include "platform/checked.h"

namespace tarvo {

// A negative count and a sum that overflows both end in fail(), like a count past the end.
int64_t ByteReader::checkedEnd(int64_t count) const {
    const auto end = count >= 0 ? checkedAdd(position_, count) : std::nullopt;
    if (!end || *end > size()) fail();
    return *end;
}

void ByteReader::seek(int64_t position) {
    // A position equal to size() is allowed: it is the end, with nothing left to read.
    if (position < 0 || position > size()) fail();
    position_ = position;
}

std::span<const uint8_t> ByteReader::take(int64_t count) {
    const int64_t end = checkedEnd(count);
    const auto piece = bytes_.subspan(static_cast<size_t>(position_), static_cast<size_t>(count));
    position_ = end;
    return piece;
}

uint64_t ByteReader::ordered(int bytes, Endian endian) {
    const auto piece = take(bytes);
    uint64_t value = 0;
    if (endian == Endian::big) {
        for (const auto b : piece) value = value << 8 | b;
    } else {
        // Starts from the last byte, the most significant one: 34 12 gives 0x12, then 0x1234.
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | piece[static_cast<size_t>(i)];
    }
    return value;
}

std::string ByteReader::fourCC() {
    const auto piece = take(4);
    return {piece.begin(), piece.end()};
}

}  // namespace tarvo
