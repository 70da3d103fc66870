#include "registration/rank_selection.h"

#include "registration/order_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace tarvo {
namespace {

// The elements a sort puts at every quantile the statistics use, on values
// of every shape a frame gives: a noisy sky, whole numbers with their ties,
// a few levels, negative residuals, a bright tail, an order that hides
// the bulk from a sample, and one level alone.
TEST(RankSelection, PicksWhatASortPutsAtEachIndex) {
    const struct {
        const char* name;
        size_t count;
        std::function<float(std::mt19937&, size_t)> value;
    } cases[] = {
        {"sky", 81'000, [](std::mt19937& r, size_t) { return std::normal_distribution<float>(1500, 12)(r); }},
        {"whole numbers", 20'000,
         [](std::mt19937& r, size_t) { return std::round(std::normal_distribution<float>(1500, 12)(r)); }},
        {"two levels", 9'000, [](std::mt19937&, size_t i) { return i % 3 == 0 ? 4095.0f : 0.0f; }},
        {"residuals", 30'000, [](std::mt19937& r, size_t) { return std::normal_distribution<float>(0, 3)(r); }},
        {"stars", 50'000,
         [](std::mt19937& r, size_t i) {
             const float sky = std::normal_distribution<float>(300, 6)(r);
             return i % 97 == 0 ? sky + 60'000.0f / static_cast<float>(1 + i % 13) : sky;
         }},
        // An evenly spread sample that sees only the zeros among them.
        {"hidden from a sample", 8'192,
         [](std::mt19937&, size_t i) { return i % 8 == 0 ? 0.0f : 1000.0f + static_cast<float>(i % 1000); }},
        {"one level", 5'000, [](std::mt19937&, size_t) { return 7.5f; }},
        {"few", 40, [](std::mt19937& r, size_t) { return std::uniform_real_distribution<float>(-1, 1)(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(3);
        std::vector<float> values(c.count);
        for (size_t i = 0; i < c.count; ++i) values[i] = c.value(random, i);
        std::vector<float> sorted = values;
        std::ranges::sort(sorted);
        const auto n = static_cast<int64_t>(c.count);
        const std::vector<int64_t> indices{0,
                                           quantileIndex(n, 0.25),
                                           quantileIndex(n, 0.5),
                                           quantileIndex(n, 0.5),
                                           quantileIndex(n, 0.75),
                                           quantileIndex(n, 0.999),
                                           n - 1};
        std::vector<float> found(indices.size());
        const std::vector<float> before = values;
        selectRanks(values, indices, found);
        EXPECT_EQ(values, before);  // left as they were
        for (size_t i = 0; i < indices.size(); ++i)
            EXPECT_EQ(found[i], sorted[static_cast<size_t>(indices[i])]) << "index " << indices[i];
        for (const double q : {0.5, 0.999}) EXPECT_EQ(rankQuantile(values, q), quantile(sorted, q)) << q;
    }
    EXPECT_EQ(rankQuantile({}, 0.5), 0);
}

}  // namespace
}  // namespace tarvo
