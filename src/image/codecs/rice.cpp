// Rice decoding of one tile of a tile-compressed FITS image.
//
// The stream starts with the first pixel value in full; then, block by block,
// a split parameter k and the block's differences. k = 0 marks a block of
// zero differences, k - 1 equal to the raw mark a block of raw mapped
// differences, and any other k differences coded as a unary high part and
// k - 1 low bits. Signed differences are folded into unsigned ones as
// 0, -1, 1, -2, 2 ... -> 0, 1, 2, 3, 4 ...

#include "image/codecs/rice.h"

#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

namespace tarvo::RiceDecoder {

namespace {

constexpr std::string_view truncatedMessage = "Datos Rice truncados.";

struct Parameters {
    int splitBits;  // width of the split-parameter field
    int rawMark;    // split value that marks a block of raw values
    int valueBits;  // width of a value
};

Parameters parametersFor(int64_t bytePix) {
    switch (bytePix) {
        case 1:
            return {3, 6, 8};
        case 2:
            return {4, 14, 16};
        case 4:
            return {5, 25, 32};
        default:
            throw HDRError("Compresión Rice con %@ bytes por píxel no admitida.", bytePix);
    }
}

// Bits from the most significant end of each byte first. The next bits
// stand at the top of a 64-bit word, `available` of them valid; reads past
// the last byte throw.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : next_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // The next n bits (0 <= n <= 32), first bit most significant.
    [[gnu::always_inline]] uint64_t read(int n) {
        if (n <= 0) return 0;
        if (available_ < n) refill();
        if (available_ < n) throw HDRError::verbatim(truncatedMessage);
        const uint64_t value = bits_ >> (64 - n);
        consume(n);
        return value;
    }

    // The number of 0 bits before the next 1 bit, which is consumed too.
    [[gnu::always_inline]] uint64_t zeros() {
        uint64_t count = 0;
        for (;;) {
            const int leading = std::countl_zero(bits_);
            if (leading < available_) {
                consume(leading + 1);
                return count + static_cast<uint64_t>(leading);
            }
            count += static_cast<uint64_t>(available_);
            bits_ = 0;
            available_ = 0;
            refill();
            if (available_ == 0) throw HDRError::verbatim(truncatedMessage);
        }
    }

private:
    // Tops the word up to at least 56 valid bits, or to the end of the bytes.
    // Bits below the valid ones are either zero or the stream's own next bits,
    // so that or-ing a later load over them changes nothing.
    [[gnu::always_inline]] void refill() {
        if (end_ - next_ >= 8) [[likely]] {
            bits_ |= loadBE64(next_) >> available_;
            const int taken = (63 - available_) / 8;
            next_ += taken;
            available_ += 8 * taken;
            return;
        }
        refillNearTheEnd();
    }
    [[gnu::noinline]] void refillNearTheEnd() {
        while (available_ <= 55 && next_ != end_) {
            bits_ |= uint64_t{*next_++} << (56 - available_);
            available_ += 8;
        }
    }
    // At most 63 bits are valid, so a shift never reaches 64.
    [[gnu::always_inline]] void consume(int n) {
        bits_ <<= n;
        available_ -= n;
    }

    const uint8_t* next_;
    const uint8_t* end_;
    uint64_t bits_ = 0;
    int available_ = 0;
};

// The most values a stream of `bytes` can yield: every block needs at least
// its split field after the starting value.
std::optional<int64_t> mostValues(int64_t bytes, const Parameters& p, int64_t block) {
    const auto bits = checkedMultiply(bytes, 8);
    if (!bits || *bits < p.valueBits) return 0;
    return checkedMultiply((*bits - p.valueBits) / p.splitBits, block);
}

}  // namespace

int64_t mostValues(int64_t bytes, int64_t bytePix, int64_t block) {
    constexpr int64_t unbounded = std::numeric_limits<int64_t>::max();
    if (bytePix != 1 && bytePix != 2 && bytePix != 4) return unbounded;  // refused where decoded
    if (block <= 0) return 0;
    return mostValues(bytes, parametersFor(bytePix), block).value_or(unbounded);
}

std::vector<int64_t> decode(std::span<const uint8_t> bytes, int64_t count, int64_t bytePix, int64_t block) {
    const Parameters p = parametersFor(bytePix);
    BitReader in(bytes);
    const uint64_t mask = p.valueBits == 64 ? ~uint64_t{0} : (uint64_t{1} << p.valueBits) - 1;
    const uint64_t signBit = uint64_t{1} << (p.valueBits - 1);
    uint64_t running = in.read(p.valueBits);
    if (count <= 0) return {};
    // A block of 0 or less makes no progress, and a stream that cannot hold
    // count values would fail at its end: both fail here, before the result
    // is reserved.
    const auto most = block > 0 ? mostValues(static_cast<int64_t>(bytes.size()), p, block) : std::optional<int64_t>(0);
    if (most && *most < count) throw HDRError::verbatim(truncatedMessage);

    std::vector<int64_t> values(static_cast<size_t>(count));
    int64_t* out = values.data();
    const auto signExtended = [&](uint64_t v) {
        return static_cast<int64_t>((v ^ signBit) - signBit);  // two's complement of valueBits
    };
    const auto append = [&](uint64_t mapped) {
        // Even mapped values are non-negative differences, odd ones negative.
        const uint64_t difference = (mapped & 1) ? ~(mapped >> 1) : mapped >> 1;
        running = (running + difference) & mask;
        *out++ = signExtended(running);
    };

    for (int64_t done = 0; done < count;) {
        const int64_t n = std::min(block, count - done);
        const auto k = static_cast<int>(in.read(p.splitBits));
        if (k == 0) {
            const int64_t value = signExtended(running);
            std::fill_n(out, n, value);
            out += n;
        } else if (k - 1 == p.rawMark) {
            for (int64_t i = 0; i < n; ++i) append(in.read(p.valueBits));
        } else {
            const int low = k - 1;
            for (int64_t i = 0; i < n; ++i) {
                const uint64_t high = in.zeros();
                append(high << low | in.read(low));
            }
        }
        done += n;
    }
    return values;
}

}  // namespace tarvo::RiceDecoder
