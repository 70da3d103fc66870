#pragma once

#include <algorithm>
#include <cstddef>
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
