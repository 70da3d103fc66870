/*
 * Sorts small sets of samples and merges each set into one value, with a count of those rejected.
 * For many positions at once, fillRow builds the rows of a tile and counts the finite values per
 * column, and sortColumns then orders each column with its finite values first, ready for
 * combineSorted with that count. combineCalibrationSamples does the same for a single set with a
 * plain sort.
 */
#include "calibration/sample_merging.h"

#include "platform/vector_lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarvo {

SortingNetwork::SortingNetwork(int64_t n) : n_(n) {
    int64_t padded = 1;
    while (padded < n) padded <<= 1;
    // Comparators reaching past n would only meet +∞ padding, which never
    // moves: leaving them out sorts n values exactly.
    for (int64_t p = 1; p < padded; p <<= 1) {
        // Each p merges sorted runs of p values into runs of 2p, comparing at distances k that
        // halve. The comparators depend on this order.
        for (int64_t k = p; k >= 1; k >>= 1) {
            for (int64_t j = k % p; j + k < padded; j += 2 * k) {
                for (int64_t i = 0; i < k && i + j + k < padded; ++i) {
                    const int64_t a = i + j;
                    const int64_t b = i + j + k;
                    // Both ends must lie in the same block of 2p values. For n = 3 the pairs are
                    // (0,1), (0,2) and (1,2); (2,3) and (1,3) reach the padding and are dropped.
                    if (a / (2 * p) == b / (2 * p) && b < n)
                        comparators_.emplace_back(static_cast<int32_t>(a), static_cast<int32_t>(b));
                }
            }
        }
    }
}

namespace {

// One comparator applied to a whole row of positions at once.
void compareExchange(float* __restrict low, float* __restrict high) {
    for (int64_t j = 0; j < SortingNetwork::columns; ++j) {
        // Both values are read before either is written. A NaN would break the exchange: one in
        // low makes both results NaN and loses the other number.
        const float x = low[j];
        const float y = high[j];
        low[j] = std::min(x, y);
        high[j] = std::max(x, y);
    }
}

}  // namespace

void SortingNetwork::sortColumns(float* tile) const {
    for (const auto& [a, b] : comparators_) compareExchange(tile + a * columns, tile + b * columns);
}

void SortingNetwork::fillRow(const float* source, int64_t count, float* row, std::array<uint32_t, columns>& finite) {
    constexpr auto infinity = std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity());
    // The test is made on the bits, which lets the loop vectorise.
    uint32_t bits[columns];
    std::memcpy(bits, source, static_cast<size_t>(count) * sizeof(float));
    for (int64_t j = count; j < columns; ++j) bits[j] = infinity;
    for (int64_t j = 0; j < columns; ++j) {
        const bool number = finiteBits(bits[j]);
        bits[j] = number ? bits[j] : infinity;
        // Adds to the caller's counts, which must be zero before a tile's first row.
        finite[static_cast<size_t>(j)] += number ? 1 : 0;
    }
    std::memcpy(row, bits, sizeof(bits));
}

CombinedSample combineSorted(const float* s, int64_t n) {
    if (n == 0) return {std::numeric_limits<float>::quiet_NaN(), 0};
    if (n == 1) return {s[0], 0};
    if (n == 2) return {(s[0] + s[1]) * 0.5f, 0};
    // Up to five samples nothing is rejected: the result is the median, and the count is 0.
    if (n == 3 || n == 5) return {s[n / 2], 0};
    if (n == 4) return {(s[1] + s[2]) * 0.5f, 0};

    const float median = n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5f;
    const int64_t q = (n - 1) / 4;
    // The interquartile range of a normal distribution is 1.349 σ.
    double sigma = (static_cast<double>(s[n - 1 - q]) - static_cast<double>(s[q])) / 1.349;
    // The middle half of the samples is equal, so there is no spread to clip with.
    if (!(sigma > 0)) return {median, 0};

    constexpr int maximumPasses = 4;
    double centre = median;
    int64_t previousLow = 0;
    int64_t previousHigh = n;
    int64_t finalLow = 0;
    int64_t finalHigh = n;
    // For 10, 10, 11, 11, 12, 12, 13, 13, 100 the median is 12 and sigma 2 / 1.349 = 1.48, so 100
    // falls out. The next pass, around the mean 11.5, keeps the same eight and ends: 11.5 with one
    // rejected.
    for (int pass = 1;; ++pass) {
        const double lowBound = centre - 3 * sigma;
        const double highBound = centre + 3 * sigma;
        int64_t low = 0;
        while (low < n && !(static_cast<double>(s[low]) >= lowBound)) ++low;
        int64_t high = n;
        while (high > low && static_cast<double>(s[high - 1]) > highBound) --high;
        // Too few would be left, so the range of the pass before stands, or all samples on the
        // first pass.
        if (high - low < 3) {
            finalLow = previousLow;
            finalHigh = previousHigh;
            break;
        }
        finalLow = low;
        finalHigh = high;
        if (low == previousLow && high == previousHigh) break;
        const auto k = static_cast<double>(high - low);
        double sum = 0;
        double squares = 0;
        for (int64_t i = low; i < high; ++i) {
            const auto v = static_cast<double>(s[i]);
            sum += v;
            squares += v * v;
        }
        // Rounding can make the difference slightly negative, which would give a NaN sigma. k is
        // at least 3 here.
        const double variance = std::max((squares - sum * sum / k) / (k - 1), 0.0);
        if (pass == maximumPasses) break;
        centre = sum / k;
        sigma = std::sqrt(variance);
        previousLow = low;
        previousHigh = high;
        if (!(sigma > 0)) break;
    }
    double sum = 0;
    // The input is sorted, so the kept samples are one contiguous run, never empty.
    for (int64_t i = finalLow; i < finalHigh; ++i) sum += static_cast<double>(s[i]);
    const int64_t kept = finalHigh - finalLow;
    return {static_cast<float>(sum / static_cast<double>(kept)), n - kept};
}

// Reorders the caller's values in place. They must be finite, and few, as the sort's cost grows
// with the square of their number.
CombinedSample combineCalibrationSamples(std::span<float> values) {
    insertionSort(values.data(), static_cast<int64_t>(values.size()));
    return combineSorted(values.data(), static_cast<int64_t>(values.size()));
}

}  // namespace tarvo
