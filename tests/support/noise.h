#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace tarvo::test {

// Counter-based randomness for simulated frames: every value depends only on
// its key and index, so any split of the rows over workers gives the same
// samples.

inline uint64_t mixBits(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A uniform number in (0, 1) from a hash.
inline double unitOf(uint64_t h) { return (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53; }

// A standard normal number for sample `index` of the stream `key`.
inline double gaussianNoise(uint64_t key, int64_t index) {
    const uint64_t h = mixBits(key ^ mixBits(static_cast<uint64_t>(index)));
    return std::sqrt(-2 * std::log(unitOf(h))) * std::cos(2 * std::numbers::pi * unitOf(mixBits(h)));
}

}  // namespace tarvo::test
