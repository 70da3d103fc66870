#pragma once

#include "calibration/master_combination.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tarvo {

// A fixed network of compare-exchanges that sorts n values (Batcher's
// odd-even merge, cut to n). Applied to a tile of n rows by many columns it
// sorts every column at once, which vectorises where a per-column sort cannot.
class SortingNetwork {
public:
    explicit SortingNetwork(int64_t n);

    int64_t size() const { return n_; }
    const std::vector<std::pair<int32_t, int32_t>>& comparators() const { return comparators_; }

    // Positions sorted together: enough to vectorise, few enough rows ×
    // columns to stay in the first-level cache.
    static constexpr int64_t columns = 64;

    // Sorts each column of a row-major tile of size() rows of `columns`
    // values. The values must not be NaN.
    void sortColumns(float* tile) const;

    // One row of such a tile: `count` values (at most `columns`) from
    // `source`, +inf in place of each that is not finite and in the columns
    // beyond `count`, which the network sorts to the end; adds 1 to
    // finite[j] for each finite value.
    static void fillRow(const float* source, int64_t count, float* row, std::array<uint32_t, columns>& finite);

private:
    int64_t n_;
    std::vector<std::pair<int32_t, int32_t>> comparators_;
};

// The merge of n ascending finite values, as combineCalibrationSamples gives it.
CombinedSample combineSorted(const float* sorted, int64_t n);

// Sorts a few values ascending in place; equal values keep their order.
inline void insertionSort(float* values, int64_t n) {
    for (int64_t i = 1; i < n; ++i) {
        const float v = values[i];
        int64_t j = i;
        for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
        values[j] = v;
    }
}

// The middle value of an odd count, the mean of the two middle values of an
// even count, NaN for none: the median of the repairs and quick medians.
inline float middleMean(const float* sorted, int64_t n) {
    if (n == 0) return std::numeric_limits<float>::quiet_NaN();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5f;
}

}  // namespace tarvo
