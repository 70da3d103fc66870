#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::LZ4 {

// One LZ4 block (no frame) to exactly `expected` bytes.
std::vector<uint8_t> decode(std::span<const uint8_t> block, int64_t expected);

}  // namespace tarvo::LZ4
