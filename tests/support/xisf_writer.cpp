/*
 * Writes XISF files in memory for tests, from planar samples and a description of how to store
 * them. Samples are first laid out as bytes in the wanted order and endianness, then optionally
 * shuffled and compressed into one block. The block goes either after the XML header, which then
 * gives its position and size, or into the XML itself as base64 or hex text. A lower-level
 * overload puts the signature and length in front of any header, so tests can also supply their
 * own XML.
 */
#include "support/xisf_writer.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tarvo::test {

namespace {

// A name not listed here counts as 8 bytes wide, which is how Float64 gets its size.
int64_t sampleBytes(std::string_view format) {
    if (format == "UInt8") return 1;
    if (format == "UInt16") return 2;
    if (format == "UInt32" || format == "Float32") return 4;
    return 8;
}

// One sample in the format's own bytes, little-endian.
void storeSample(std::string_view format, double value, uint8_t* out) {
    uint64_t bits = 0;
    if (format == "Float32")
        bits = std::bit_cast<uint32_t>(static_cast<float>(value));
    else if (format == "Float64")
        bits = std::bit_cast<uint64_t>(value);
    else
        bits = static_cast<uint64_t>(value);
    for (int64_t b = 0; b < sampleBytes(format); ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
}

std::vector<uint8_t> sampleBytes(const XISFLayout& layout, std::span<const double> samples) {
    const int64_t size = sampleBytes(layout.sampleFormat);
    const int64_t plane = layout.width * layout.height;
    std::vector<uint8_t> bytes(samples.size() * static_cast<size_t>(size));
    for (int64_t c = 0; c < layout.channels; ++c) {
        for (int64_t p = 0; p < plane; ++p) {
            // The source is planar either way and only the target index changes. With 3 channels
            // of 4 pixels, pixel 2 of channel 1 is read from 6 and goes to 7 when interleaved.
            // samples must hold width × height × channels values.
            const int64_t index = layout.interleaved ? p * layout.channels + c : c * plane + p;
            uint8_t* out = bytes.data() + index * size;
            storeSample(layout.sampleFormat, samples[static_cast<size_t>(c * plane + p)], out);
            if (layout.bigEndian) std::reverse(out, out + size);
        }
    }
    return bytes;
}

// Gathers the first bytes of all items, then the second bytes, and so on: the two-byte items 01 02
// and 03 04 become 01 03 02 04. Starting from a copy keeps any tail shorter than an item in place.
std::vector<uint8_t> shuffled(std::span<const uint8_t> bytes, int64_t itemSize) {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    const size_t n = bytes.size() / static_cast<size_t>(itemSize);
    for (size_t i = 0; i < n; ++i)
        for (size_t b = 0; b < static_cast<size_t>(itemSize); ++b)
            out[b * n + i] = bytes[i * static_cast<size_t>(itemSize) + b];
    return out;
}

std::vector<uint8_t> compressed(std::string_view codec, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    if (codec == "zlib") {
        uLongf size = compressBound(static_cast<uLong>(bytes.size()));
        out.resize(size);
        if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9) != Z_OK)
            throw std::runtime_error("zlib failed");
        out.resize(size);
    } else {
        const int source = static_cast<int>(bytes.size());
        out.resize(static_cast<size_t>(LZ4_compressBound(source)));
        const auto* in = reinterpret_cast<const char*>(bytes.data());
        auto* to = reinterpret_cast<char*>(out.data());
        const int size = codec == "lz4hc" ? LZ4_compress_HC(in, to, source, static_cast<int>(out.size()), 9)
                                          : LZ4_compress_default(in, to, source, static_cast<int>(out.size()));
        // LZ4 reports failure as a size of 0 or less, which counts as an error only for input that
        // isn't empty.
        if (size <= 0 && source > 0) throw std::runtime_error("LZ4 failed");
        out.resize(static_cast<size_t>(size));
    }
    return out;
}

}  // namespace

std::vector<double> patternedSamples(const XISFLayout& layout) {
    const int64_t plane = layout.width * layout.height;
    std::vector<double> samples(static_cast<size_t>(plane * layout.channels));
    const bool real = layout.sampleFormat.starts_with("Float");
    const double top = std::ldexp(1.0, 8 * static_cast<int>(sampleBytes(layout.sampleFormat))) - 1;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto n = static_cast<uint64_t>(i);
        // A multiplicative hash walks the whole range; the first and last samples are its ends.
        const double unit = static_cast<double>(n * 2654435761u % 1000003u) / 1000002.0;
        // unit runs from 0 to 1, so real samples lie between -250 and just above 750, and integers
        // between 0 and top. Sample 1 has unit 427799 / 1000002, which is 28036 in UInt16.
        samples[i] =
            real ? (unit - 0.25) * 1000.0 + std::ldexp(static_cast<double>(n % 7), -20) : std::round(unit * top);
    }
    if (!real && !samples.empty()) {
        samples.front() = 0;
        // Written last, so a lone sample holds top rather than 0.
        samples.back() = top;
    }
    return samples;
}

std::vector<uint8_t> xisfFile(const XISFLayout& layout, std::span<const double> samples) {
    const int64_t size = sampleBytes(layout.sampleFormat);
    std::vector<uint8_t> block = sampleBytes(layout, samples);
    // The size before compression, taken now because block is replaced below. The default layout
    // with zlib and shuffling gives "zlib+sh:2640:2", from 40 × 33 samples of 2 bytes.
    const auto expected = std::to_string(block.size());
    std::string compression;
    if (!layout.codec.empty()) {
        if (layout.shuffled) block = shuffled(block, size);
        block = compressed(layout.codec, block);
        compression =
            layout.codec + (layout.shuffled ? "+sh:" + expected + ":" + std::to_string(size) : ":" + expected);
    }

    std::string attributes = "geometry=\"" + std::to_string(layout.width) + ":" + std::to_string(layout.height) + ":" +
                             std::to_string(layout.channels) + "\" sampleFormat=\"" + layout.sampleFormat +
                             "\" colorSpace=\"" + (layout.channels == 3 ? "RGB" : "Gray") + "\"";
    if (layout.interleaved) attributes += " pixelStorage=\"Normal\"";
    if (layout.bigEndian) attributes += " byteOrder=\"big\"";
    // Encodes the block as it stands when called, so after any compression. An encoding other than
    // "hex" is written as base64.
    const auto text = [&] { return layout.encoding == "hex" ? hex(block) : base64(block); };
    const auto header = [&](int64_t position) {
        std::string image = "<Image " + attributes;
        std::string body = layout.children;
        switch (layout.place) {
            case XISFLayout::Place::attachment:
                image +=
                    " location=\"attachment:" + std::to_string(position) + ":" + std::to_string(block.size()) + "\"";
                if (!compression.empty()) image += " compression=\"" + compression + "\"";
                break;
            case XISFLayout::Place::inlined:
                image += " location=\"inline:" + layout.encoding + "\"";
                if (!compression.empty()) image += " compression=\"" + compression + "\"";
                body = "\n  " + text() + "\n" + body;
                break;
            case XISFLayout::Place::embedded:
                image += " location=\"embedded\"";
                body = "<Data encoding=\"" + layout.encoding + "\"" +
                       (compression.empty() ? "" : " compression=\"" + compression + "\"") + ">" + text() + "</Data>" +
                       body;
                break;
        }
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\">" + image + ">" + body +
               "</Image></xisf>";
    };

    if (layout.place != XISFLayout::Place::attachment) return xisfFile(header(0));
    // The block follows the header, whose length depends on the position it gives.
    int64_t position = 0;
    // Tries positions until the header that names one fits before it; 16 is the signature, length
    // and reserved bytes. If position 0 needs 350 bytes, the next try is 352; its two extra digits
    // make the need 352, which fits. Growth stops because a larger position adds only a few
    // digits.
    for (;;) {
        const int64_t needed = 16 + static_cast<int64_t>(header(position).size());
        if (needed <= position) break;
        position = (needed + 15) / 16 * 16;
    }
    const std::string xml = header(position);
    // Zeros fill the gap between the header and the position it names. The loop ended with needed
    // <= position, so this size can't go below zero.
    std::vector<uint8_t> data(static_cast<size_t>(position) - 16 - xml.size(), 0);
    data.insert(data.end(), block.begin(), block.end());
    return xisfFile(xml, data);
}

std::vector<uint8_t> xisfFile(std::string_view header, std::span<const uint8_t> data) {
    std::vector<uint8_t> file{'X', 'I', 'S', 'F', '0', '1', '0', '0'};
    const auto length = static_cast<uint32_t>(header.size());
    for (int b = 0; b < 4; ++b) file.push_back(static_cast<uint8_t>(length >> (8 * b)));
    // Four reserved bytes, which complete the 16 counted when the attachment is placed.
    file.insert(file.end(), 4, 0);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

std::string base64(std::span<const uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (n > 1) group |= uint32_t{bytes[i + 1]} << 8;
        if (n > 2) group |= bytes[i + 2];
        // n bytes give n + 1 characters, and '=' fills the rest of the four: the single byte 0x4D
        // becomes "TQ==".
        for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[group >> (18 - 6 * k) & 0x3F] : '=';
    }
    return out;
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace tarvo::test
