#include "registration/order_statistics.h"

#include <cstdint>

namespace tarvo {

float quantile(std::span<const float> sorted, double q) {
    if (sorted.empty()) return 0;
    const auto last = static_cast<int64_t>(sorted.size()) - 1;
    const double position = static_cast<double>(last) * q;
    // Compared before the cast: a position outside the list is clamped, and
    // one that is not a number never reaches the conversion.
    int64_t index = 0;
    if (position >= static_cast<double>(last)) {
        index = last;
    } else if (position > 0) {
        index = static_cast<int64_t>(position);
    }
    return sorted[static_cast<size_t>(index)];
}

std::optional<double> meanMedian(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const size_t n = values.size();
    return (values[n / 2] + values[(n - 1) / 2]) / 2;
}

}  // namespace tarvo
