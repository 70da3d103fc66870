#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::Inflate {

// zlib data (RFC 1950) to exactly `expected` bytes, its Adler-32 verified.
// A stream that ends before or goes on past `expected` is damage; decoding
// stops at the first byte beyond it.
std::vector<uint8_t> zlib(std::span<const uint8_t> data, int64_t expected);
// gzip data (RFC 1952), or zlib data, to exactly `expected` bytes; the first
// member's CRC-32 is verified.
std::vector<uint8_t> gzip(std::span<const uint8_t> data, int64_t expected);

}  // namespace tarvo::Inflate
