#pragma once

#include <cstdint>
#include <optional>

namespace tarvo {

// Sizes from files are signed 64-bit; their sums and products are checked.
inline std::optional<int64_t> checkedAdd(int64_t a, int64_t b) {
    int64_t result;
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}
inline std::optional<int64_t> checkedMultiply(int64_t a, int64_t b) {
    int64_t result;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}
// The product of non-negative factors, or nothing when one is negative or it overflows.
template <class... T>
std::optional<int64_t> checkedSize(int64_t first, T... rest) {
    if (first < 0) return std::nullopt;
    std::optional<int64_t> product = first;
    ((product = (product && rest >= 0) ? checkedMultiply(*product, rest) : std::nullopt), ...);
    return product;
}
// n rounded up to a multiple of block (block > 0), or nothing on overflow.
inline std::optional<int64_t> roundedUp(int64_t n, int64_t block) {
    const auto padded = checkedAdd(n, block - 1);
    if (!padded) return std::nullopt;
    return *padded / block * block;
}

}  // namespace tarvo
