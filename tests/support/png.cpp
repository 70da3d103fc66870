/*
 * Builds a complete PNG in memory from a picture of four bytes per pixel, then writes it in one
 * go. writePNG lays out the rows, compresses them with zlib and passes header, pixels and end
 * marker through chunk, which frames each with its length and checksum.
 */
#include "support/png.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarvo::test {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so the start is taken after the length
    // is written.
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

void writePNG(const std::filesystem::path& path, const PreviewImage& image) {
    std::vector<uint8_t> rows;
    for (int64_t y = 0; y < image.height; ++y) {
        rows.push_back(0);  // no filter
        // Copies three of each pixel's four bytes and drops the fourth; with the filter byte, a
        // row two pixels wide takes 7 bytes.
        for (int64_t x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c) rows.push_back(image.bytes[static_cast<size_t>(4 * (y * image.width + x) + c)]);
    }
    // Goes into compress as the buffer's capacity and comes back as the length used, hence the
    // resize afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size())) != Z_OK)
        throw std::runtime_error("cannot compress the picture");
    packed.resize(packedSize);

    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(image.width));
    put32(header, static_cast<uint32_t>(image.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(file, "IHDR", header);
    chunk(file, "IDAT", packed);
    chunk(file, "IEND", {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // A failed open is caught here too, since the stream stays in its failed state through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tarvo::test
