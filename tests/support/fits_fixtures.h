#pragma once

#include "image/fits.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

// A plain FITS file described for a test: value cards as (keyword, value
// text) pairs and samples as doubles, stored in `bits`.
struct FITSFixture {
    int64_t bits = -32;
    int64_t width = 32;
    int64_t height = 32;
    int64_t channels = 1;
    std::vector<std::pair<std::string, std::string>> cards;
    std::vector<double> samples;  // width × height × channels, in file order; empty gives zeros
};

// Big-endian samples of the given BITPIX.
std::vector<uint8_t> encodeSamples(int64_t bits, std::span<const double> values);
std::vector<uint8_t> fixtureBytes(const FITSFixture& fixture);
void writeFixture(const std::filesystem::path& path, const FITSFixture& fixture);

// An in-memory image whose sample i is value(i).
FITS makeImage(int64_t width, int64_t height, int64_t channels, const std::function<float(int64_t)>& value);

// The planar samples as little-endian floats, the form expected.tsv hashes.
std::vector<uint8_t> littleEndianSamples(const FITS& image);

}  // namespace tarvo::test

namespace tarvo::test {
// A keyword's value text, or "<absent>".
inline std::string valueOf(const FITS& image, std::string_view keyword) {
    const auto* value = image.value(keyword);
    return value ? *value : std::string("<absent>");
}
}  // namespace tarvo::test
