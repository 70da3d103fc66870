#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::TileUnshuffle {

// Byte planes back into whole elements; a tail shorter than one element stays.
std::vector<uint8_t> unshuffle(std::span<const uint8_t> data, int64_t elementBytes);
// The same, in place into out (out.size() == data.size()).
void unshuffle(std::span<const uint8_t> data, int64_t elementBytes, std::span<uint8_t> out);

}  // namespace tarvo::TileUnshuffle
