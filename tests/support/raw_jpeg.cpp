/*
 * Turns 16-bit samples into a complete lossless JPEG stream. encodeLosslessJPEG writes the header
 * segments, then predicts each sample from its neighbours and hands a BitWriter the Huffman code
 * of the difference's category, followed by the difference's extra bits. The table in the header
 * and the codes in the data both come from categoryCode, which keeps them in agreement. BitWriter
 * and HuffmanCode hold nothing specific to this stream, so other encoders can use them too.
 */
#include "support/raw_jpeg.h"

#include <bit>
#include <cstdlib>
#include <map>

namespace tarvo::test {

// The zero after 0xFF keeps coded data from being read as a marker.
void BitWriter::byte(uint8_t b) {
    bytes_.push_back(b);
    if (stuffed_ && b == 0xFF) bytes_.push_back(0);
}

// Bits of value above the lowest ones asked for are ignored, and a count of zero writes nothing.
// Up to seven bits wait in buffer_, missing from bytes(), until a later put() or align() completes
// the byte.
void BitWriter::put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        buffer_ = buffer_ << 1 | ((value >> i) & 1);
        if (++count_ == 8) {
            byte(static_cast<uint8_t>(buffer_));
            buffer_ = 0;
            count_ = 0;
        }
    }
}

void BitWriter::align() {
    while (count_ != 0) put(1, 1);
}

// Codes count up within a length and double on the step to the next: two codes each of 2 and 3
// bits give 00, 01, 100, 101. A symbol that has no code keeps length 0.
std::vector<std::pair<uint32_t, int>> HuffmanCode::codes() const {
    std::vector<std::pair<uint32_t, int>> out(256, {0, 0});
    uint32_t code = 0;
    size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[static_cast<size_t>(length - 1)]; ++i, ++k, ++code)
            if (k < symbols.size() && out[symbols[k]].second == 0) out[symbols[k]] = {code, length};
        code <<= 1;
    }
    return out;
}

namespace {

// Codes of 2 to 7 bits for categories 0 to 11, and of 11 to 13 bits, beyond
// the decoder's lookup table, for 12 to 16.
const HuffmanCode categoryCode{{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 2, 2, 0, 0, 0},
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

void segment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& body) {
    // The length counts its own two bytes but not the marker, so a body can hold at most 65533
    // bytes.
    const size_t length = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

std::vector<uint8_t> encodeLosslessJPEG(std::span<const uint16_t> samples, const LosslessJPEGOptions& o) {
    std::vector<uint8_t> out{0xFF, 0xD8};
    std::vector<uint8_t> dht{0x00};
    dht.insert(dht.end(), categoryCode.counts.begin(), categoryCode.counts.end());
    dht.insert(dht.end(), categoryCode.symbols.begin(), categoryCode.symbols.end());
    segment(out, 0xC4, dht);
    std::vector<uint8_t> sof{uint8_t(o.precision),  uint8_t(o.height >> 8), uint8_t(o.height),
                             uint8_t(o.width >> 8), uint8_t(o.width),       uint8_t(o.components)};
    for (int c = 0; c < o.components; ++c) sof.insert(sof.end(), {uint8_t(c + 1), 0x11, 0});
    segment(out, 0xC3, sof);
    if (o.restartInterval > 0) segment(out, 0xDD, {uint8_t(o.restartInterval >> 8), uint8_t(o.restartInterval)});
    std::vector<uint8_t> sos{uint8_t(o.components)};
    for (int c = 0; c < o.components; ++c) sos.insert(sos.end(), {uint8_t(c + 1), 0x00});
    sos.insert(sos.end(), {uint8_t(o.predictor), 0, uint8_t(o.transform)});
    segment(out, 0xDA, sos);

    const auto codes = categoryCode.codes();
    BitWriter bits(true);
    const int64_t columns = o.width * o.components;
    const auto at = [&](int64_t row, int64_t i) -> int32_t {
        return samples[static_cast<size_t>(row * columns + i)] >> o.transform;
    };
    // Half the range left after the transform: precision 14 and transform 0 give 8192.
    const int32_t initial = int32_t{1} << (o.precision - o.transform - 1);
    int64_t sinceRestart = 0;
    int64_t restartRow = 0;
    int restarts = 0;
    bool first = true;
    for (int64_t row = 0; row < o.height; ++row) {
        for (int64_t column = 0; column < o.width; ++column) {
            if (o.restartInterval > 0 && sinceRestart == o.restartInterval) {
                // The marker must start on a byte boundary, and it goes straight into the bytes
                // because put() would stuff its 0xFF.
                bits.align();
                bits.bytes().insert(bits.bytes().end(), {0xFF, uint8_t(0xD0 + restarts++ % 8)});
                sinceRestart = 0;
                // The rest of this row is predicted from the left, as in the first row of the
                // scan.
                restartRow = row;
                first = true;
            }
            for (int64_t c = 0; c < o.components; ++c) {
                const int64_t i = column * o.components + c;
                int32_t prediction;
                if (first) {
                    prediction = initial;
                } else if (row == restartRow) {
                    prediction = column > 0 ? at(row, i - o.components) : at(row - 1, i);
                } else if (column == 0) {
                    prediction = at(row - 1, i);
                } else {
                    const int32_t ra = at(row, i - o.components), rb = at(row - 1, i),
                                  rc = at(row - 1, i - o.components);
                    // The predictor indexes this array, so it must lie in 0 to 7.
                    const int32_t predictions[8] = {
                        0, ra, rb, rc, ra + rb - rc, ra + ((rb - rc) >> 1), rb + ((ra - rc) >> 1), (ra + rb) >> 1};
                    prediction = predictions[o.predictor];
                }
                // Differences wrap modulo 65536 into -32768 to 32767: sample 0 with prediction
                // 65535 gives 1.
                int32_t d = (at(row, i) - prediction) & 0xFFFF;
                if (d >= 32768) d -= 65536;
                const int s = d == -32768 ? 16 : std::bit_width(static_cast<uint32_t>(std::abs(d)));
                bits.put(codes[static_cast<size_t>(s)].first, codes[static_cast<size_t>(s)].second);
                // Negative differences are stored offset by 2^s - 1: with s = 2, -3 becomes 00, -2
                // becomes 01 and 3 stays 11. Category 16 stands for -32768 alone and takes no
                // extra bits.
                if (s > 0 && s < 16) bits.put(static_cast<uint32_t>(d >= 0 ? d : d + (1 << s) - 1), s);
            }
            // Cleared only after the whole column, so that every component of it starts from the
            // initial prediction.
            first = false;
            ++sinceRestart;
        }
    }
    bits.align();
    out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

}  // namespace tarvo::test
