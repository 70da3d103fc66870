#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::test {

// How a test file stores its one image.
struct XISFLayout {
    enum class Place { attachment, inlined, embedded };

    int64_t width = 40;
    int64_t height = 33;
    int64_t channels = 1;
    std::string sampleFormat = "UInt16";  // UInt8, UInt16, UInt32, Float32 or Float64
    bool bigEndian = false;
    bool interleaved = false;  // pixelStorage="Normal"
    std::string codec;         // "", "zlib", "lz4" or "lz4hc"
    bool shuffled = false;     // bytes shuffled into planes before compression
    Place place = Place::attachment;
    std::string encoding = "base64";  // of an inline or embedded block: "base64" or "hex"
    std::string children;             // further markup inside the Image element
};

// Values that differ from sample to sample, from channel to channel and from
// row to row, spanning the sample format's range (its extremes included):
// planar, rows in stored order.
std::vector<double> patternedSamples(const XISFLayout& layout);

// A monolithic XISF file holding the planar samples as the layout says; the
// compressed blocks come from zlib and liblz4's encoders.
std::vector<uint8_t> xisfFile(const XISFLayout& layout, std::span<const double> samples);

// A file of the given XML header followed by the given bytes.
std::vector<uint8_t> xisfFile(std::string_view header, std::span<const uint8_t> data = {});

std::string base64(std::span<const uint8_t> bytes);
std::string hex(std::span<const uint8_t> bytes);

}  // namespace tarvo::test
