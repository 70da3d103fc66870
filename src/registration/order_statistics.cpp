/*
 * Picks quantiles from lists already in order, and medians from a copy it sorts.
 */
#include "registration/order_statistics.h"

namespace tarvo {

float quantile(std::span<const float> sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<size_t>(quantileIndex(static_cast<int64_t>(sorted.size()), q))];
}

std::optional<double> meanMedian(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    const size_t n = values.size();
    // Five values read index 2 twice; four read 2 and 1.
    return (values[n / 2] + values[(n - 1) / 2]) / 2;
}

}  // namespace tarvo
