#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::RiceDecoder {

// One RICE_1 tile to `count` values, each sign-extended from 8 × bytePix bits.
std::vector<int64_t> decode(std::span<const uint8_t> bytes, int64_t count, int64_t bytePix, int64_t block);

// The most values a RICE_1 tile of `bytes` bytes can yield with blocks of
// `block` values, as decode() counts them; the largest integer for a pixel
// size that decode() refuses.
int64_t mostValues(int64_t bytes, int64_t bytePix, int64_t block);

}  // namespace tarvo::RiceDecoder
