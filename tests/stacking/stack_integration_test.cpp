#include "stacking/stack_integration.h"
#include "platform/errors.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

namespace tarvo {
namespace {

constexpr uint8_t saturated = PixelQuality::saturated;
constexpr uint8_t outside = PixelQuality::outside;

// Cache files of one-sample-per-light positions: values[k] and flags[k]
// fill the whole frame of light k.
class Group {
public:
    void add(std::vector<float> pixels, std::vector<uint8_t> quality = {}) {
        if (quality.empty()) quality.assign(pixels.size(), 0);
        samples_ = static_cast<int64_t>(pixels.size());
        files_.push_back(
            StackCacheFile::write(pixels, quality, folder_ / ("frame-" + std::to_string(files_.size()) + ".float"), 0));
    }
    // One value per light at a single position.
    void addValues(const std::vector<float>& values, const std::vector<uint8_t>& flags = {}) {
        for (size_t k = 0; k < values.size(); ++k) add({values[k]}, {flags.empty() ? uint8_t{0} : flags[k]});
    }

    StackIntegration integrate(std::vector<double> weights = {}, std::optional<StackRejection> rejection = {},
                               std::optional<StackRejection> noiseModel = {}, int64_t channels = 1) const {
        if (weights.empty()) weights.assign(files_.size(), 1.0);
        return integrateStack({.files = files_,
                               .weights = weights,
                               .plane = samples_ / channels,
                               .channels = channels,
                               .rejection = std::move(rejection),
                               .noiseModel = std::move(noiseModel),
                               .progress = progress});
    }
    std::function<void(double)> progress;
    std::vector<StackCacheFile>& files() { return files_; }

private:
    test::TemporaryFolder folder_;
    std::vector<StackCacheFile> files_;
    int64_t samples_ = 0;  // of each light
};

float single(const StackIntegration& result) { return result.pixels[0]; }

StackIntegration ofValues(const std::vector<float>& values, const std::vector<uint8_t>& flags) {
    Group group;
    group.addValues(values, flags);
    return group.integrate();
}

TEST(StackIntegration, ChunkSizes) {
    EXPECT_EQ(integrationChunk(32, int64_t{1} << 30), 32'768);
    EXPECT_EQ(integrationChunk(33, int64_t{1} << 30), 28'672);
    EXPECT_EQ(integrationChunk(256, int64_t{1} << 30), 4'096);
    EXPECT_EQ(integrationChunk(257, int64_t{1} << 30), 4'080);
    EXPECT_EQ(integrationChunk(300, int64_t{1} << 30), 3'495);
    EXPECT_EQ(integrationChunk(2'000'000, int64_t{1} << 30), 1);
    EXPECT_EQ(integrationChunk(5, 1'000), 1'000);
}

TEST(StackIntegration, EstimatesByTheNumberOfValues) {
    const StackRejection model{{0.0}, 1.0};
    struct Case {
        const char* what;
        std::vector<float> values;
        std::vector<double> weights;
        bool robust;
        bool noise;
        float expected;
        int64_t rejected;
    };
    const std::vector<Case> cases = {
        {"one value", {42}, {}, false, false, 42, 0},
        {"two, mean", {4, 8}, {}, false, false, 6, 0},
        {"two, weighted", {4, 8}, {1, 3}, false, false, 7, 0},
        {"three, middle", {5, 7, 100}, {}, false, false, 7, 0},
        {"four, middle two", {1, 5, 7, 100}, {}, false, false, 6, 0},
        // Weighted: the first lowest and the last highest are left out.
        {"three, weighted ties", {5, 5, 9}, {1, 2, 4}, false, false, 5, 0},
        {"three, weighted highest last", {3, 7, 7}, {1, 2, 4}, false, false, 7, 0},
        {"three, median window", {5, 7, 100}, {}, false, true, 6, 0},
        {"three, median window counted", {5, 7, 100}, {}, true, true, 6, 1},
        {"five, classic", {10, 10, 10, 10, 1000}, {}, false, false, 10, 0},
        {"five, robust", {10, 10, 10, 10, 1000}, {}, true, true, 10, 1},
        {"five, weighted classic", {10, 10, 20, 10, 1000}, {1, 1, 2, 1, 1}, false, false, 14, 0},
        {"weights of one are no weights", {5, 5, 9}, {1, 1, 1}, false, false, 5, 0},
        {"0.999 weighs", {2, 4, 9}, {1, 0.999, 1}, false, false, 4, 0},
    };
    for (const auto& c : cases) {
        Group group;
        group.addValues(c.values);
        const auto result = group.integrate(c.weights, c.robust ? std::optional(model) : std::nullopt,
                                            c.noise ? std::optional(model) : std::nullopt);
        EXPECT_FLOAT_EQ(single(result), c.expected) << c.what;
        EXPECT_EQ(result.rejected[0], c.rejected) << c.what;
        EXPECT_EQ(result.quality[0], 0) << c.what;

        // Many positions of the same values go through the tiles: the same sample at each.
        Group wide;
        for (const float v : c.values) wide.add(std::vector<float>(1'000, v));
        const auto many = wide.integrate(c.weights, c.robust ? std::optional(model) : std::nullopt,
                                         c.noise ? std::optional(model) : std::nullopt);
        for (size_t i = 0; i < 1'000; ++i) ASSERT_EQ(many.pixels[i], result.pixels[0]) << c.what << " " << i;
        EXPECT_EQ(many.rejected[0], 1'000 * c.rejected) << c.what;
    }
}

TEST(StackIntegration, QualityFlags) {
    // One light saturated among usable ones: it is left out and said so.
    auto result = ofValues({10, 12, 60000}, {0, 0, saturated});
    EXPECT_FLOAT_EQ(single(result), 11);
    EXPECT_EQ(result.quality[0], PixelQuality::rejectedSaturation);

    // All saturated: the mean of their finite values, flagged saturated.
    result = ofValues({60000, 62000, NAN}, {saturated, saturated, saturated});
    EXPECT_FLOAT_EQ(single(result), 61000);
    EXPECT_EQ(result.quality[0], saturated);

    // All outside the registered area: no data.
    result = ofValues({1, 2}, {outside, outside | PixelQuality::unknownSaturation});
    EXPECT_TRUE(std::isnan(single(result)));
    EXPECT_EQ(result.quality[0], outside | PixelQuality::unknownSaturation);

    // The same across many positions, where a block's flags are looked at one by one.
    Group wide;
    const std::vector<float> values{10, 12, 11, 13, 60000, 12};
    for (size_t k = 0; k < values.size(); ++k) {
        std::vector<uint8_t> flags(5'000, 0);
        for (size_t i = 0; i < flags.size(); i += 3) flags[i] = k == 4 ? saturated : 0;
        wide.add(std::vector<float>(5'000, values[k]), flags);
    }
    result = wide.integrate();
    EXPECT_FLOAT_EQ(result.pixels[0], 11.6f);  // the five usable values, all inside the classic window
    EXPECT_EQ(result.quality[0], PixelQuality::rejectedSaturation);
    EXPECT_EQ(result.quality[1], 0);
    for (size_t i = 0; i < 5'000; i += 3) ASSERT_EQ(result.pixels[i], result.pixels[0]) << i;

    // Usable flags of the kept values are carried over.
    result = ofValues({5, 6}, {PixelQuality::unknownSaturation, 0});
    EXPECT_EQ(result.quality[0], PixelQuality::unknownSaturation);
}

TEST(StackIntegration, OneLightIsItself) {
    Group group;
    std::vector<float> pixels(10'000);
    std::vector<uint8_t> quality(10'000, 0);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 97);
    for (size_t i = 5000; i < 5100; ++i) quality[i] = outside;
    group.add(pixels, quality);
    const auto result = group.integrate();
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(result.quality[i], quality[i]) << i;
        if (quality[i] == 0) {
            ASSERT_EQ(result.pixels[i], pixels[i]) << i;
        }
    }
    EXPECT_EQ(result.rejected, std::vector<int64_t>{0});
}

TEST(StackIntegration, RefusesACacheFileCutShort) {
    Group group;
    group.addValues({1, 2, 3});
    std::filesystem::resize_file(group.files()[1].url, 3);
    try {
        group.integrate();
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Un temporal de apilado está incompleto.");
    }
}

TEST(StackIntegration, SameSamplesForAnyNumberOfWorkers) {
    // Three channels of 400 × 300, eight lights: several chunks and workers,
    // mixed quality blocks, robust rejection and weights.
    constexpr int64_t plane = 400 * 300;
    Group group;
    std::mt19937 random(11);
    std::normal_distribution<float> noise(100, 5);
    for (int k = 0; k < 8; ++k) {
        std::vector<float> pixels(3 * plane);
        std::vector<uint8_t> quality(3 * plane, 0);
        for (auto& v : pixels) v = noise(random);
        for (int64_t i = k * 9000; i < k * 9000 + 3000; ++i)
            quality[static_cast<size_t>(i)] = (i % 7 == 0) ? outside : 0;
        pixels[static_cast<size_t>(1000 + k)] = 5000;  // outliers
        group.add(pixels, quality);
    }
    const StackRejection model{{100, 100, 100}, 5};
    const std::vector<double> weights{1, 0.5, 2, 1, 1, 1.5, 1, 0.8};
    const auto many = group.integrate(weights, model, model, 3);
    StackIntegration one;
    {
        const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 1);
        one = group.integrate(weights, model, model, 3);
    }
    EXPECT_TRUE(many.pixels == one.pixels);
    EXPECT_TRUE(many.quality == one.quality);
    EXPECT_EQ(many.rejected, one.rejected);
    EXPECT_GT(many.rejected[0], 8);
}

// Chunks are integrated side by side, yet progress is told after the first
// chunk, after every 32 more and after the last, in order, from the caller.
TEST(StackIntegration, ProgressAfterTheFirstChunkAndEveryThirtySecond) {
    constexpr int64_t chunk = 32'768;
    constexpr int64_t samples = 36 * chunk + 20'000;  // 37 chunks, the last short
    Group group;
    for (int k = 0; k < 3; ++k) group.add(std::vector<float>(samples, static_cast<float>(k)));
    std::vector<double> told;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    group.progress = [&](double f) {
        elsewhere |= std::this_thread::get_id() != caller;
        told.push_back(f);
    };
    const auto result = group.integrate();
    const auto t = static_cast<double>(samples);
    EXPECT_EQ(told, (std::vector<double>{chunk / t, 33 * chunk / t, 1.0}));
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(result.pixels[samples - 1], 1.0f);
}

TEST(StackIntegration, BackgroundGrid) {
    const auto locations = StackRejection::locations(64, 64);
    ASSERT_EQ(locations.size(), 1024u);
    EXPECT_EQ(locations[0], 65);
    EXPECT_EQ(locations[1], 67);
    EXPECT_EQ(locations[2], 69);
    EXPECT_EQ(locations.back(), 63 * 64 + 63);

    FITS image;
    image.width = 64;
    image.height = 64;
    image.channels = 2;
    std::vector<float> pixels(2 * 64 * 64, 7.0f);
    for (size_t i = 4096; i < pixels.size(); ++i) pixels[i] = NAN;
    image.pixels = SharedBuffer<float>::copyOf(pixels);
    EXPECT_EQ(StackRejection::measureBackground(image, locations), (std::vector<double>{7.0, 0.0}));
}

}  // namespace
}  // namespace tarvo
