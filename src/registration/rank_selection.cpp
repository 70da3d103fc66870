#include "registration/rank_selection.h"

#include "registration/order_statistics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace tarvo {

namespace {

// Below this many values a selection by comparison is as quick.
constexpr size_t fewValues = 4096;
// Values taken, evenly spread, to bracket the indices, and how far beyond
// the indices' places among them the bracket reaches: some four deviations
// of a place for values in any order.
constexpr size_t sampleSize = 1024;
constexpr size_t bracketReach = 64;
// The bracket is counted in this many bins.
constexpr int binBits = 11;
constexpr uint32_t binCount = uint32_t{1} << binBits;

constexpr uint32_t signBit = 0x8000'0000u;

// A key that orders like the value: positive values above negative ones,
// and among negative ones the larger magnitude lower.
uint32_t orderKey(float value) {
    const auto bits = std::bit_cast<uint32_t>(value);
    return (bits & signBit) ? ~bits : bits | signBit;
}

float valueOf(uint32_t key) { return std::bit_cast<float>((key & signBit) ? key & ~signBit : ~key); }

// Each index is selected on the side the previous one left for it.
void compareAll(std::span<const float> values, std::span<const int64_t> indices, std::span<float> out) {
    std::vector<float> copy(values.begin(), values.end());
    int64_t from = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
        const int64_t k = indices[i];
        if (k >= from) std::nth_element(copy.begin() + from, copy.begin() + k, copy.end());
        out[i] = copy[static_cast<size_t>(k)];
        from = k + 1;
    }
}

// The keys between two of the sampled values that hold every index, and
// their bins.
struct Bracket {
    uint32_t low = 0;
    uint32_t span = 0;  // keys above low
    int shift = 0;      // a bin holds 2^shift keys

    // The bin of a key in the bracket; binCount for one outside it.
    uint32_t binOf(uint32_t key) const {
        const uint32_t offset = key - low;  // wraps around for keys below
        return offset <= span ? offset >> shift : binCount;
    }
};

Bracket bracketFor(std::span<const float> values, std::span<const int64_t> indices) {
    uint32_t least = orderKey(values[0]), largest = least;
    for (const float v : values) {
        const uint32_t key = orderKey(v);
        least = std::min(least, key);
        largest = std::max(largest, key);
    }
    std::array<float, sampleSize> sample{};
    for (size_t j = 0; j < sampleSize; ++j) sample[j] = values[j * values.size() / sampleSize];
    const auto placeOf = [&](int64_t k) { return static_cast<size_t>(k) * sampleSize / values.size(); };
    const size_t first = placeOf(indices.front()), last = placeOf(indices.back());
    // A bracket at an end of the sample runs on to the end of the values.
    uint32_t low = least, high = largest;
    auto end = sample.end();
    if (last + bracketReach + 1 < sampleSize) {
        end = sample.begin() + static_cast<std::ptrdiff_t>(last + bracketReach);
        std::nth_element(sample.begin(), end, sample.end());
        high = orderKey(*end);
    }
    if (first > bracketReach) {
        const auto at = sample.begin() + static_cast<std::ptrdiff_t>(first - bracketReach);
        std::nth_element(sample.begin(), at, end);
        low = orderKey(*at);
    }
    Bracket bracket{.low = low, .span = high - low};
    while ((bracket.span >> bracket.shift) >= binCount) ++bracket.shift;
    return bracket;
}

}  // namespace

void selectRanks(std::span<const float> values, std::span<const int64_t> indices, std::span<float> out) {
    if (indices.empty()) return;
    if (values.size() < fewValues) return compareAll(values, indices, out);

    // The values are counted in the bins of a bracket around every index,
    // then those of each index's bin are gathered and compared: three passes
    // for all the indices, without a branch that the values decide except
    // where they fall in a bin that is looked for.
    const Bracket bracket = bracketFor(values, indices);
    std::vector<int64_t> counts(binCount + 1, 0);  // the last one for keys outside
    int64_t below = 0;
    for (const float v : values) {
        const uint32_t key = orderKey(v);
        below += static_cast<int64_t>(key < bracket.low);
        ++counts[bracket.binOf(key)];
    }
    struct Wanted {
        uint32_t bin = 0;
        int64_t index = 0;  // within the bin
        std::vector<float> values;
    };
    std::vector<Wanted> wanted;
    for (const auto k : indices) {
        int64_t index = k - below;
        uint32_t bin = 0;
        while (bin < binCount && index >= counts[bin]) index -= counts[bin++];
        // An index outside the bracket: values in an order the sample did
        // not see through. Rare, and then the values are compared.
        if (index < 0 || bin == binCount) return compareAll(values, indices, out);
        wanted.push_back({.bin = bin, .index = index});
    }
    // A bin of one key is that key; the others are gathered.
    const bool gather = bracket.shift > 0;
    if (gather) {
        std::array<int16_t, binCount + 1> slot;
        slot.fill(-1);
        for (size_t i = 0; i < wanted.size(); ++i) slot[wanted[i].bin] = static_cast<int16_t>(i);
        for (const float v : values) {
            if (const auto s = slot[bracket.binOf(orderKey(v))]; s >= 0)
                wanted[static_cast<size_t>(s)].values.push_back(v);
        }
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        auto& w = wanted[i];
        if (!gather) {
            out[i] = valueOf(bracket.low + w.bin);
            continue;
        }
        // Indices sharing a bin read what the last of them gathered.
        auto& from =
            *std::ranges::find_if(wanted, [&](const Wanted& o) { return o.bin == w.bin && !o.values.empty(); });
        std::vector<float> copy(from.values);
        std::nth_element(copy.begin(), copy.begin() + w.index, copy.end());
        out[i] = copy[static_cast<size_t>(w.index)];
    }
}

float rankQuantile(std::span<const float> values, double q) {
    if (values.empty()) return 0;
    const int64_t index = quantileIndex(static_cast<int64_t>(values.size()), q);
    float value = 0;
    selectRanks(values, std::span(&index, 1), std::span(&value, 1));
    return value;
}

}  // namespace tarvo
