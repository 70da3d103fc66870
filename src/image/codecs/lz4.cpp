// The LZ4 block format: sequences of a token, literal bytes and a
// back-reference into the bytes already produced.
//
//   token            high nibble: literal count, low nibble: match length - 4
//   [extension...]   when the literal nibble is 15: bytes added to it, the last below 255
//   literals
//   offset           2 bytes, little-endian; absent after the block's last literals
//   [extension...]   when the match nibble is 15, as for the literals

#include "image/codecs/lz4.h"

#include "platform/checked.h"
#include "platform/errors.h"

#include <cstring>

namespace tarvo::LZ4 {

namespace {

constexpr std::string_view truncated = "Datos LZ4 truncados.";
constexpr std::string_view damaged = "Datos LZ4 dañados.";
constexpr std::string_view incomplete = "Datos LZ4 incompletos.";

constexpr size_t minimumMatch = 4;
constexpr unsigned extendedLength = 15;
// No input byte yields more than 255 output bytes (a match-length extension
// byte), so a block cannot fill more than this many times its own size.
constexpr int64_t maximumRatio = 255;

class BlockDecoder {
public:
    BlockDecoder(std::span<const uint8_t> in, std::span<uint8_t> out) : in_(in), out_(out) {}

    // Decodes every sequence; returns the bytes produced.
    size_t run() {
        while (read_ < in_.size()) {
            const unsigned token = in_[read_++];
            copyLiterals(length(token >> 4));
            if (read_ == in_.size()) break;  // the last sequence has no match
            const size_t offset = matchOffset();
            copyMatch(offset, length(token & 0x0F) + minimumMatch);
        }
        return written_;
    }

private:
    size_t length(unsigned nibble) {
        size_t total = nibble;
        if (nibble != extendedLength) return total;
        for (;;) {
            if (read_ == in_.size()) throw HDRError::verbatim(truncated);
            const uint8_t more = in_[read_++];
            total += more;
            if (more != 255) return total;
        }
    }

    void copyLiterals(size_t count) {
        if (count > in_.size() - read_ || count > out_.size() - written_) throw HDRError::verbatim(damaged);
        if (count == 0) return;
        std::memcpy(out_.data() + written_, in_.data() + read_, count);
        read_ += count;
        written_ += count;
    }

    size_t matchOffset() {
        if (in_.size() - read_ < 2) throw HDRError::verbatim(truncated);
        const size_t offset = size_t{in_[read_]} | size_t{in_[read_ + 1]} << 8;
        read_ += 2;
        return offset;
    }

    void copyMatch(size_t offset, size_t count) {
        if (offset == 0 || offset > written_ || count > out_.size() - written_) throw HDRError::verbatim(damaged);
        uint8_t* to = out_.data() + written_;
        const uint8_t* from = to - offset;
        if (offset >= count) {
            std::memcpy(to, from, count);
        } else {
            // The match overlaps the bytes it produces: an offset of 1 repeats the last byte.
            for (size_t i = 0; i < count; ++i) to[i] = from[i];
        }
        written_ += count;
    }

    std::span<const uint8_t> in_;
    std::span<uint8_t> out_;
    size_t read_ = 0;
    size_t written_ = 0;
};

}  // namespace

std::vector<uint8_t> decode(std::span<const uint8_t> block, int64_t expected) {
    const auto most = checkedMultiply(static_cast<int64_t>(block.size()), maximumRatio);
    if (expected < 0 || !most || expected > *most) throw HDRError::verbatim(incomplete);
    std::vector<uint8_t> out(static_cast<size_t>(expected));
    if (BlockDecoder(block, out).run() != out.size()) throw HDRError::verbatim(incomplete);
    return out;
}

}  // namespace tarvo::LZ4
