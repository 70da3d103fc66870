#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// The three medians of the system, each with its own name, so that a caller
// says which one it means:
//   quantile(sorted, 0.5)  the lower middle element,
//   upperMedian(sorted)    the upper middle element,
//   meanMedian(values)     the mean of the two middle elements.

// The element of an ascending list at index trunc((n - 1) * q), clamped to the
// list; 0 for an empty list. The list is not sorted here. A q that is not a
// number picks the first element.
float quantile(std::span<const float> sorted, double q);

// The index quantile() picks in an ascending list of n values: (n - 1) × q
// truncated and limited to the list; 0 for a q that is not a number.
inline int64_t quantileIndex(int64_t n, double q) {
    const int64_t last = n - 1;
    const double position = static_cast<double>(last) * q;
    // Compared before the cast: a position outside the list is clamped, and
    // one that is not a number never reaches the conversion.
    if (position >= static_cast<double>(last)) return last;
    return position > 0 ? static_cast<int64_t>(position) : 0;
}

// The element quantile() would pick from the values once sorted, found by
// selection. It reorders the values; 0 when there are none. No value may be
// a NaN.
inline float selectQuantile(std::span<float> values, double q) {
    if (values.empty()) return 0;
    const auto k = quantileIndex(static_cast<int64_t>(values.size()), q);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[static_cast<size_t>(k)];
}

// The element at index n / 2 of an ascending list: the upper of the two
// middle elements for an even count. The list must not be empty.
template <class T>
T upperMedian(std::span<const T> sorted) {
    return sorted[sorted.size() / 2];
}

// The middle value of an odd count, the mean of the two middle values of an
// even count; nothing for an empty list. The values must be numbers.
std::optional<double> meanMedian(std::vector<double> values);

}  // namespace tarvo
