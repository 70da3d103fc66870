/*
 * Reads numbers and byte runs from memory in either byte order. ByteReader keeps a position and
 * checks each read against the end, while the free load and store functions at the bottom work on
 * a bare pointer and check nothing, so their callers must have made sure of the room. The reader
 * doesn't own its bytes: they must outlive it, its sub-readers and the spans it returns.
 */
#pragma once

#include "platform/errors.h"
#include "platform/localized_text.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tarvo {

enum class Endian { little, big };

// The one way bytes from a file are read: every read is checked against the
// end, in release builds too, and a read past it throws the reader's message.
class ByteReader {
public:
    // `truncated` is the message thrown by any read or seek that leaves the bytes.
    ByteReader(std::span<const uint8_t> bytes, LocalizedText truncated, Endian endian = Endian::big)
        : bytes_(bytes), truncated_(std::move(truncated)), endian_(endian) {}

    int64_t position() const { return position_; }
    int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
    int64_t remaining() const { return size() - position_; }
    bool atEnd() const { return position_ >= size(); }
    Endian endian() const { return endian_; }
    void setEndian(Endian endian) { endian_ = endian; }

    void seek(int64_t position);
    // Forward only: a negative count fails, while seek() can go back.
    void skip(int64_t count) { seek(checkedEnd(count)); }
    // Returns a view into the bytes, not a copy, and moves past it.
    std::span<const uint8_t> take(int64_t count);
    // A reader over the next count bytes, which this one skips.
    ByteReader sub(int64_t count) { return {take(count), truncated_, endian_}; }

    uint8_t u8() { return take(1)[0]; }
    // The plain names follow the reader's current byte order, so setEndian() affects the reads
    // after it; the names ending in be or le ignore it.
    uint16_t u16() { return static_cast<uint16_t>(unsigned_(2)); }
    uint32_t u32() { return static_cast<uint32_t>(unsigned_(4)); }
    uint64_t u64() { return unsigned_(8); }
    // Reads the same bits as unsigned and reinterprets them: FF FE in big-endian order gives -2.
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint16_t u16be() { return static_cast<uint16_t>(ordered(2, Endian::big)); }
    uint32_t u32be() { return static_cast<uint32_t>(ordered(4, Endian::big)); }
    uint16_t u16le() { return static_cast<uint16_t>(ordered(2, Endian::little)); }
    uint32_t u32le() { return static_cast<uint32_t>(ordered(4, Endian::little)); }
    uint64_t u64be() { return ordered(8, Endian::big); }
    uint64_t u64le() { return ordered(8, Endian::little); }
    std::string fourCC();

    // Never returns, so the checks that call it need no path for carrying on.
    [[noreturn]] void fail() const { throw HDRError(truncated_); }

private:
    int64_t checkedEnd(int64_t count) const;
    uint64_t unsigned_(int bytes) { return ordered(bytes, endian_); }
    uint64_t ordered(int bytes, Endian endian);

    std::span<const uint8_t> bytes_;
    LocalizedText truncated_;
    Endian endian_;
    // Stays between 0 and size(), since it changes only after a check.
    int64_t position_ = 0;
};

// Big- and little-endian loads from a place already checked.
inline uint16_t loadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened to 32 unsigned bits first; left as it is, it would become a signed int, and
// a top byte of 0x80 or more would reach the sign bit.
inline uint32_t loadBE32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// The first four bytes form the high half; loadLE64() takes its high half from the last four.
inline uint64_t loadBE64(const uint8_t* p) { return uint64_t{loadBE32(p)} << 32 | loadBE32(p + 4); }
inline uint16_t loadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t loadLE32(const uint8_t* p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
inline uint64_t loadLE64(const uint8_t* p) { return uint64_t{loadLE32(p + 4)} << 32 | loadLE32(p); }
// Writes the most significant byte first, so 0x01020304 is stored as 01 02 03 04 and loadBE32()
// reads it back.
inline void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void storeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace tarvo
