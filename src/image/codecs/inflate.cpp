#include "image/codecs/inflate.h"

#include "platform/errors.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

namespace tarvo::Inflate {

namespace {

constexpr std::string_view damaged = "Datos comprimidos incompletos o dañados.";

enum class Check { adler32, crc32 };

// One raw-DEFLATE state per thread, reset between streams: tiles are small
// and many, and initialising zlib for each would cost more than decoding.
class RawInflater {
public:
    RawInflater() {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~RawInflater() { inflateEnd(&stream_); }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // Inflates the stream into out, which it must fill exactly; returns the
    // bytes consumed, the total produced and its checksum. A stream that goes
    // on past out is damage, and decoding stops at its first surplus byte: a
    // small tile that inflates to gigabytes of zeros costs no more than one
    // that ends where it should.
    struct Result {
        size_t consumed = 0;
        uint64_t produced = 0;
        uLong checksum = 0;
    };
    Result run(std::span<const uint8_t> in, std::span<uint8_t> out, Check check) {
        inflateReset(&stream_);
        Result result;
        result.checksum = check == Check::adler32 ? adler32(0, nullptr, 0) : crc32(0, nullptr, 0);
        stream_.next_in = const_cast<Bytef*>(in.data());
        stream_.avail_in = static_cast<uInt>(in.size());
        uint8_t surplus = 0;  // room for one byte past out, to learn whether the stream ends there
        for (;;) {
            const bool full = result.produced >= out.size();
            uint8_t* target = full ? &surplus : out.data() + result.produced;
            const size_t room =
                full ? 1 : std::min<size_t>(out.size() - static_cast<size_t>(result.produced), 1u << 30);
            stream_.next_out = target;
            stream_.avail_out = static_cast<uInt>(room);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const size_t made = room - stream_.avail_out;
            if (full && made > 0) throw HDRError::verbatim(damaged);
            result.checksum = check == Check::adler32 ? adler32(result.checksum, target, static_cast<uInt>(made))
                                                      : crc32(result.checksum, target, static_cast<uInt>(made));
            result.produced += made;
            if (status == Z_STREAM_END) break;
            if (status != Z_OK && status != Z_BUF_ERROR) throw HDRError::verbatim(damaged);
            if (status == Z_BUF_ERROR && stream_.avail_in == 0) throw HDRError::verbatim(damaged);  // input ended early
        }
        result.consumed = in.size() - stream_.avail_in;
        return result;
    }

private:
    z_stream stream_{};
};

RawInflater& inflater() {
    thread_local RawInflater instance;
    return instance;
}

// DEFLATE expands at most 1032 to 1: a stream too short for what it is
// said to hold is refused before anything is allocated.
constexpr int64_t largestExpansion = 1032;
constexpr int64_t smallestStream = 16;

std::vector<uint8_t> inflateChecked(std::span<const uint8_t> deflate, int64_t expected, Check check) {
    const auto available = static_cast<int64_t>(deflate.size()) + smallestStream;
    if (expected < 0 || expected / largestExpansion > available) throw HDRError::verbatim(damaged);
    std::vector<uint8_t> out(static_cast<size_t>(expected));
    const auto result = inflater().run(deflate, out, check);
    if (result.produced < out.size()) throw HDRError::verbatim(damaged);
    const auto trailer = deflate.subspan(result.consumed);
    if (check == Check::adler32) {
        if (trailer.size() < 4) throw HDRError::verbatim(damaged);
        const uLong stored = uLong{trailer[0]} << 24 | uLong{trailer[1]} << 16 | uLong{trailer[2]} << 8 | trailer[3];
        if (stored != result.checksum) throw HDRError::verbatim(damaged);
    } else {
        if (trailer.size() < 8) throw HDRError::verbatim(damaged);
        const uLong stored = uLong{trailer[3]} << 24 | uLong{trailer[2]} << 16 | uLong{trailer[1]} << 8 | trailer[0];
        const uint32_t size =
            uint32_t{trailer[7]} << 24 | uint32_t{trailer[6]} << 16 | uint32_t{trailer[5]} << 8 | trailer[4];
        if (stored != result.checksum || size != static_cast<uint32_t>(result.produced))
            throw HDRError::verbatim(damaged);
    }
    return out;
}

}  // namespace

std::vector<uint8_t> zlib(std::span<const uint8_t> data, int64_t expected) {
    if (data.size() < 2) throw HDRError::verbatim("Datos zlib inválidos.");
    const unsigned cmf = data[0];
    const unsigned flg = data[1];
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8) throw HDRError::verbatim("Datos zlib inválidos.");
    // A preset dictionary is not supported; its identifier would be read as data and fail the check.
    return inflateChecked(data.subspan(2), expected, Check::adler32);
}

std::vector<uint8_t> gzip(std::span<const uint8_t> data, int64_t expected) {
    const size_t n = data.size();
    if (n < 18 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) return zlib(data, expected);
    const unsigned flags = data[3];
    size_t position = 10;
    const auto skipZeroTerminated = [&] {
        while (position < n && data[position] != 0) ++position;
        position = position < n ? position + 1 : n + 1;
    };
    if (flags & 0x04) position = 12 + (size_t{data[10]} | size_t{data[11]} << 8);
    if (flags & 0x08) skipZeroTerminated();
    if (flags & 0x10) skipZeroTerminated();
    if (flags & 0x02) position += 2;
    if (position >= n) throw HDRError::verbatim("Datos gzip inválidos.");
    return inflateChecked(data.subspan(position), expected, Check::crc32);
}

}  // namespace tarvo::Inflate
