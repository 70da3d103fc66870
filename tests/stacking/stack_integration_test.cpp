/*
 * Holds integrateStack to hand-worked results and to a plain second implementation of the same
 * rules. Group writes one cache file per light into a temporary folder and passes the records,
 * with weights and rejection models, to integrateStack, which returns a pixel and quality flags
 * per position and a rejected count per channel. Small tests state the expected number outright,
 * while the broad one feeds the same random values to Group and Rules and compares them bit for
 * bit. Others vary the chunking, watch the progress calls, cut a file short and check chunk sizes
 * and the background grid.
 */
#include "stacking/stack_integration.h"
#include "platform/errors.h"
#include "support/chunkings.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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
    // An empty quality means no flags. The lights of a group must have equally many samples,
    // because samples_ keeps the count of the latest one and integrate derives the plane from it.
    void add(std::vector<float> pixels, std::vector<uint8_t> quality = {}) {
        if (quality.empty()) quality.assign(pixels.size(), 0);
        samples_ = static_cast<int64_t>(pixels.size());
        files_.push_back(
            StackCacheFile::write(pixels, quality, folder_ / ("frame-" + std::to_string(files_.size()) + ".float"), 0));
    }
    // One value per light at a single position.
    void addValues(const std::vector<float>& values, const std::vector<uint8_t>& flags = {}) {
        // The braces make vectors of one element, so a value becomes a frame of a single sample.
        // flags must be empty or at least as long as values.
        for (size_t k = 0; k < values.size(); ++k) add({values[k]}, {flags.empty() ? uint8_t{0} : flags[k]});
    }

    // A light's channels follow one another in its file, so the plane is the sample count divided
    // by channels: 15 samples in 3 channels give planes of 5. Without weights, each light gets
    // 1.0.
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
    // To be set before integrate is called; tests that do not watch progress leave it empty.
    std::function<void(double)> progress;
    std::vector<StackCacheFile>& files() { return files_; }

private:
    // The records in files_ point into this folder, so the group must live until integrate has
    // returned.
    test::TemporaryFolder folder_;
    std::vector<StackCacheFile> files_;
    int64_t samples_ = 0;  // of each light
};

float single(const StackIntegration& result) { return result.pixels[0]; }

// Callers read the result after the group and its folder are gone.
StackIntegration ofValues(const std::vector<float>& values, const std::vector<uint8_t>& flags) {
    Group group;
    group.addValues(values, flags);
    return group.integrate();
}

TEST(StackIntegration, ChunkSizes) {
    // The figures fit a budget of 2^20 samples shared among the lights, with chunks of at most
    // 32,768. 33 lights allow 31,775, cut to 7 × 4,096 = 28,672, a whole number of blocks; 257
    // lights allow 4,080, less than one block, so that stands.
    EXPECT_EQ(integrationChunk(32, int64_t{1} << 30), 32'768);
    EXPECT_EQ(integrationChunk(33, int64_t{1} << 30), 28'672);
    EXPECT_EQ(integrationChunk(256, int64_t{1} << 30), 4'096);
    EXPECT_EQ(integrationChunk(257, int64_t{1} << 30), 4'080);
    EXPECT_EQ(integrationChunk(300, int64_t{1} << 30), 3'495);
    // The share would round down to 0 here, so 1 is the floor. In the next line the frame's own
    // 1,000 samples are the cap.
    EXPECT_EQ(integrationChunk(2'000'000, int64_t{1} << 30), 1);
    EXPECT_EQ(integrationChunk(5, 1'000), 1'000);
}

TEST(StackIntegration, EstimatesByTheNumberOfValues) {
    // Background 0 and noise 1 give a window of at least 4.5 to either side. For 5, 7 and 100 the
    // centre is 7, so 5 stays, 100 goes and the mean is 6.
    const StackRejection model{{0.0}, 1.0};
    struct Case {
        const char* what;
        std::vector<float> values;
        std::vector<double> weights;
        // robust passes the model as rejection, noise passes it as noise model. Values left out
        // are counted under robust alone, so the same 5, 7, 100 expect 0 rejected and then 1.
        bool robust;
        bool noise;
        float expected;
        int64_t rejected;
    };
    // In the weighted five the classic centre is 40 / 3 = 13.3 and the limit 20.2, so 1,000 falls
    // outside and the weighted mean of the others is 70 / 5 = 14.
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
        // rejected adds up over a channel's positions, hence 1,000 times the single count below.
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
        // A flag on one position in three changes too often for spans, so the blocks of light 4
        // are stored as literal bytes.
        for (size_t i = 0; i < flags.size(); i += 3) flags[i] = k == 4 ? saturated : 0;
        wide.add(std::vector<float>(5'000, values[k]), flags);
    }
    result = wide.integrate();
    // The centre is 35 / 3 = 11.67 and the limit 2.02, so even 10 and 13 stay: 58 / 5 = 11.6.
    EXPECT_FLOAT_EQ(result.pixels[0], 11.6f);  // the five usable values, all inside the classic window
    EXPECT_EQ(result.quality[0], PixelQuality::rejectedSaturation);
    // Light 4 has no flag here, so its 60,000 counts as usable and is dropped by the window
    // instead, which leaves no mark in the quality.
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
    // These positions lie within the second block, which therefore has three runs of flags.
    for (size_t i = 5000; i < 5100; ++i) quality[i] = outside;
    group.add(pixels, quality);
    const auto result = group.integrate();
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(result.quality[i], quality[i]) << i;
        // Where the sole light is outside, the pixel has no value to compare, so just the flag is
        // checked.
        if (quality[i] == 0) {
            ASSERT_EQ(result.pixels[i], pixels[i]) << i;
        }
    }
    EXPECT_EQ(result.rejected, std::vector<int64_t>{0});
}

TEST(StackIntegration, RefusesACacheFileCutShort) {
    Group group;
    group.addValues({1, 2, 3});
    // A file here is one four-byte sample, so 3 bytes leave it one short.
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
        // The flagged stretches of different lights do not overlap, so a position loses at most
        // one light of eight. No pixel becomes NaN, which would not equal itself when the runs are
        // compared.
        for (int64_t i = k * 9000; i < k * 9000 + 3000; ++i)
            quality[static_cast<size_t>(i)] = (i % 7 == 0) ? outside : 0;
        pixels[static_cast<size_t>(1000 + k)] = 5000;  // outliers
        group.add(pixels, quality);
    }
    const StackRejection model{{100, 100, 100}, 5};
    const std::vector<double> weights{1, 0.5, 2, 1, 1, 1.5, 1, 0.8};
    const auto integrated = [&] { return group.integrate(weights, model, model, 3); };
    const auto one = test::underChunking({1, 0}, integrated);
    // The planted outliers lie in channel 0, one per light at positions 1,000 to 1,007, so a count
    // above 8 shows that ordinary noise is clipped as well.
    EXPECT_GT(one.rejected[0], 8);
    for (const auto& chunking : test::chunkings) {
        const auto other = test::underChunking(chunking, integrated);
        EXPECT_TRUE(other.pixels == one.pixels) << chunking.name();
        EXPECT_TRUE(other.quality == one.quality) << chunking.name();
        EXPECT_EQ(other.rejected, one.rejected) << chunking.name();
    }
}

// The rules of the integration written out one position at a time, as
// plainly as they read, for integrateStack to be held against.
class Rules {
public:
    // Keeps references to its arguments, so they must outlive the object; an optional made on the
    // spot from a model would dangle. The weights matter once one of them differs from 1.0.
    Rules(const std::vector<std::vector<float>>& values, const std::vector<std::vector<uint8_t>>& flags,
          const std::vector<double>& weights, int64_t plane, const std::optional<StackRejection>& rejection,
          const std::optional<StackRejection>& noiseModel)
        : values_(values),
          flags_(flags),
          weights_(weights),
          plane_(plane),
          rejection_(rejection),
          noiseModel_(noiseModel),
          weighted_(std::ranges::any_of(weights, [](double w) { return w != 1.0; })) {}

    // Results of the latest call of at, overwritten by the next.
    float pixel = 0;
    uint8_t quality = 0;
    int64_t rejected = 0;

    // Splits the lights at position s into usable and excluded, picks an estimate or a window by
    // how many are usable, then averages what the window lets in. Channels follow one another, so
    // s / plane_ is the channel whose background applies.
    void at(size_t s) {
        const auto background = [&](const StackRejection& model) { return model.background[s / plane_]; };
        std::vector<size_t> files;  // of the usable values, in order
        uint8_t excluded = 0;
        uint8_t kept = 0;
        double sum = 0;
        double squares = 0;
        for (size_t k = 0; k < values_.size(); ++k) {
            const uint8_t q = flags_[k][s];
            if (!PixelQuality::isUsable(q)) {
                excluded |= q;
                continue;
            }
            kept |= q;
            files.push_back(k);
            // Summed in double and in the order of the lights: another order could round
            // differently, and the results are compared bit for bit.
            sum += values_[k][s];
            squares += static_cast<double>(values_[k][s]) * values_[k][s];
        }
        rejected = 0;
        const size_t n = files.size();
        if (n == 0) {
            pixel = std::numeric_limits<float>::quiet_NaN();
            // With nothing usable the combined flags go out as they are, without the
            // PixelQuality::sample step at the end. The pixel stays NaN unless a saturated light
            // has a finite value.
            quality = excluded;
            double saturatedSum = 0;
            int saturatedCount = 0;
            for (size_t k = 0; k < values_.size(); ++k) {
                if ((flags_[k][s] & saturated) && std::isfinite(values_[k][s])) {
                    saturatedSum += values_[k][s];
                    ++saturatedCount;
                }
            }
            if ((excluded & saturated) && saturatedCount > 0) pixel = static_cast<float>(saturatedSum / saturatedCount);
            return;
        }

        const auto value = [&](size_t i) { return values_[files[i]][s]; };
        const auto weight = [&](size_t i) { return weighted_ ? weights_[files[i]] : 1.0; };
        size_t lowestAt = 0;   // the first of the lowest
        size_t highestAt = 0;  // the last of the highest
        // One comparison is strict and the other is not, so ties give the first lowest and the
        // last highest. For 7, 7, 7 these are entries 0 and 2: two different entries are left out
        // even when the values are equal.
        for (size_t i = 1; i < n; ++i) {
            if (value(i) < value(lowestAt)) lowestAt = i;
            if (value(i) >= value(highestAt)) highestAt = i;
        }
        const double lowest = value(lowestAt);
        const double highest = value(highestAt);

        double estimate = 0;
        std::optional<StackClipping> window;
        // Tested first, so with a noise model three or four values get a window even when they are
        // weighted. Without one, the branches below drop the extremes outright.
        if ((n == 3 || n == 4) && noiseModel_) {
            const float a = value(0), b = value(1), c = value(2);
            // The median without sorting: for 5, 7 and 100, max(5, min(100, 7)) is 7. For four
            // values it is the mean of the middle two.
            const double center =
                n == 3 ? std::max(std::min(a, b), std::min(c, std::max(a, b))) : (sum - lowest - highest) * 0.5;
            // The widest of four limits applies. With noise 5, background 40 and centre 100 they
            // are 22.5, 9.6, 0.001 and 0.000001, so the window is 22.5 to either side.
            window = {center,
                      std::max({4.5 * noiseModel_->noise, 0.16 * std::max(center - background(*noiseModel_), 0.0),
                                1e-5 * std::abs(center), 1e-6})};
        } else if (n == 1 || (n == 2 && !weighted_)) {
            // A lone value is returned as it is, whatever its weight; multiplying and dividing by
            // the weight could change its last bits.
            estimate = sum / static_cast<double>(n);
        } else if (n <= 4 && !weighted_) {
            estimate = (sum - lowest - highest) / static_cast<double>(n - 2);
        } else if (n <= 4) {
            double numerator = 0;
            double denominator = 0;
            for (size_t i = 0; i < n; ++i) {
                // Two values are both kept; leaving out the extremes would leave nothing to divide
                // by.
                if (n >= 3 && (i == lowestAt || i == highestAt)) continue;
                numerator += weight(i) * value(i);
                denominator += weight(i);
            }
            estimate = numerator / denominator;
        } else if (rejection_) {
            // At least five values reach this branch, so removing two at each end leaves one or
            // more. With exactly five, lo2 and hi2 are the same middle value.
            std::vector<float> sorted(n);
            for (size_t i = 0; i < n; ++i) sorted[i] = value(i);
            std::ranges::sort(sorted);
            const double lo0 = sorted[0], lo1 = sorted[1], lo2 = sorted[2];
            const double hi0 = sorted[n - 1], hi1 = sorted[n - 2], hi2 = sorted[n - 3];
            const auto m = static_cast<double>(n);
            const double trimmed = sum - lo0 - lo1 - hi0 - hi1;
            const double center = trimmed / (m - 4);
            // The two values dropped at each end are replaced by the nearest one kept. For 98, 99,
            // 100, 102, 103, 500 the centre is 202 / 2 = 101, this sum is 202 + 2 × 202 = 606 and
            // the squares give 61,212, so the variance is (61,212 − 606² / 6) / 5 = 1.2.
            const double winsorised = trimmed + 2 * (lo2 + hi2);
            const double winsorisedSquares =
                squares - lo0 * lo0 - lo1 * lo1 - hi0 * hi0 - hi1 * hi1 + 2 * (lo2 * lo2 + hi2 * hi2);
            double variance = (winsorisedSquares - winsorised * winsorised / m) / (m - 1);
            // Rounding can take the variance of nearly equal values below zero. Written this way
            // the test also catches NaN, and both become 0 before the square root.
            if (!(variance > 0)) variance = 0;
            // Replacing the ends narrows the spread, so it is widened again: in the example 1.2 ×
            // 6 / 2 = 3.6, and sigma is 1.9.
            const double sigma = std::sqrt(variance * m / (m - 4));
            window = {center, std::max({4.5 * std::max(rejection_->noise, sigma),
                                        0.16 * std::max(center - background(*rejection_), 0.0), 1e-5 * std::abs(center),
                                        1e-6})};
        } else {
            // Five values or more without a rejection model: one is dropped at each end and the
            // spread of the others sets the window. The dropped ones are tested against it again
            // below, so they may come back.
            const auto m = static_cast<double>(n - 2);
            const double center = (sum - lowest - highest) / m;
            double variance = (squares - lowest * lowest - highest * highest - center * center * m) / (m - 1);
            if (!(variance > 0)) variance = 0;
            window = {center, std::max({3.5 * std::sqrt(variance), 1e-5 * std::abs(center), 1e-6})};
        }

        if (window) {
            double numerator = 0;
            double denominator = 0;
            for (size_t i = 0; i < n; ++i) {
                // A value exactly at the limit stays.
                if (std::abs(value(i) - window->center) <= window->limit) {
                    numerator += weight(i) * value(i);
                    denominator += weight(i);
                } else if (rejection_) {
                    // Counting depends on the rejection model, not on which model made the window,
                    // so a noise model alone counts nothing.
                    ++rejected;
                }
            }
            // The window can be empty: 10, 20, 200, 210 with noise 1 and background 0 have centre
            // 110 and limit 17.6, and no value is that near. The centre is then the result.
            estimate = denominator > 0 ? numerator / denominator : window->center;
        }
        // Rounded to float first, because the flags are derived from the stored pixel and not from
        // the double.
        pixel = static_cast<float>(estimate);
        // Values excluded for other reasons leave no mark once something usable remains.
        if (excluded & saturated) kept |= PixelQuality::rejectedSaturation;
        quality = PixelQuality::sample(pixel, kept);
    }

private:
    const std::vector<std::vector<float>>& values_;
    const std::vector<std::vector<uint8_t>>& flags_;
    const std::vector<double>& weights_;
    int64_t plane_;
    const std::optional<StackRejection>& rejection_;
    const std::optional<StackRejection>& noiseModel_;
    bool weighted_;
};

// Every position of varied groups, bit for bit as the rules give it: few
// and many usable values, ties, outliers, non-finite values, blocks of
// flags that need no look and tiles that cross channels.
TEST(StackIntegration, EveryPositionAsTheRulesGiveIt) {
    struct Case {
        const char* what;
        int files;
        int64_t plane;
        int64_t channels;
        bool weighted;
        bool robust;
        bool noise;
    };
    // Planes of 3,000 put the channel borders at 3,000 and 6,000, inside blocks of 4,096. The tiny
    // case has 15 samples and stays in the first block, so none of its values is made unusable.
    const std::vector<Case> cases = {
        {"one light", 1, 9'001, 1, false, false, false},
        {"two, weighted", 2, 9'001, 1, true, false, false},
        {"four, median windows", 4, 3'000, 3, false, false, true},
        {"seven, classic", 7, 3'000, 3, false, false, false},
        {"seven, classic, weighted", 7, 3'000, 3, true, false, true},
        {"nine, robust", 9, 3'000, 3, false, true, true},
        {"nine, robust, weighted", 9, 3'000, 3, true, true, true},
        {"forty, robust, weighted", 40, 7'000, 1, true, true, false},
        {"tiny", 6, 5, 3, true, true, true},
    };
    for (const auto& c : cases) {
        const int64_t samples = c.plane * c.channels;
        // Seeded from the case, so a failure repeats on the next run.
        std::mt19937 random(static_cast<uint32_t>(c.files * 131 + c.plane));
        std::normal_distribution<float> sky(100, 5);
        std::vector<std::vector<float>> values(static_cast<size_t>(c.files));
        std::vector<std::vector<uint8_t>> flags(static_cast<size_t>(c.files));
        for (int k = 0; k < c.files; ++k) {
            auto& v = values[static_cast<size_t>(k)];
            auto& q = flags[static_cast<size_t>(k)];
            v.resize(static_cast<size_t>(samples));
            // One light in three bears a usable flag. It must reach the result wherever that light
            // is usable, even if the window drops its value.
            q.assign(static_cast<size_t>(samples), k % 3 == 1 ? PixelQuality::unknownSaturation : 0);
            for (int64_t s = 0; s < samples; ++s) {
                const auto i = static_cast<size_t>(s);
                const int64_t block = s / StackCacheFile::blockSamples;
                // Whole blocks without flags to look at, then blocks where
                // ever more values are unusable.
                const double unusableShare = block == 0 ? 0.0 : 0.1 * static_cast<double>(s % 11);
                const uint32_t roll = random() % 1000;
                v[i] = roll < 100 ? std::round(sky(random)) : sky(random);     // ties
                // 900 adds 20 and 960 subtracts 80, so the shifts run from 20 to 79 up and from 41
                // to 80 down, on both sides of a limit such as 22.5.
                if (roll >= 900) v[i] += static_cast<float>(roll % 160) - 80;  // about the windows' edges
                if (roll >= 990) v[i] *= 50;                                   // far outside
                if (roll == 0) v[i] = -0.0f;
                // The share rises with s % 11 from 0 to 1: at a remainder of 10 each light is made
                // unusable, which reaches the rules for positions without values. The first block
                // is passed over and keeps its uniform flags.
                if (block == 0 || std::uniform_real_distribution<double>(0, 1)(random) >= unusableShare) continue;
                switch (random() % 4) {
                    case 0:
                        q[i] = PixelQuality::outside;
                        break;
                    case 1:
                        // Both finite and NaN saturated values occur, so the mean of saturated
                        // lights has something to leave out.
                        q[i] = saturated, v[i] = random() % 2 ? 60'000.0f : NAN;
                        break;
                    case 2:
                        q[i] = PixelQuality::invalid, v[i] = random() % 2 ? INFINITY : NAN;
                        break;
                    default:
                        q[i] = saturated | PixelQuality::unknownSaturation;
                        break;
                }
            }
        }
        Group group;
        for (int k = 0; k < c.files; ++k) group.add(values[static_cast<size_t>(k)], flags[static_cast<size_t>(k)]);
        std::vector<double> weights(static_cast<size_t>(c.files), 1.0);
        if (c.weighted)
            for (size_t k = 0; k < weights.size(); ++k) weights[k] = 0.5 + 0.137 * static_cast<double>(k % 7);
        // A background well below the sky widens its channel's windows.
        const StackRejection model{std::vector<double>{100.0, 40.0, -200.0}, 5};
        const auto rejection = c.robust ? std::optional(model) : std::nullopt;
        const auto noiseModel = c.noise ? std::optional(model) : std::nullopt;
        const auto result = group.integrate(weights, rejection, noiseModel, c.channels);

        Rules rules(values, flags, weights, c.plane, rejection, noiseModel);
        std::vector<int64_t> rejected(static_cast<size_t>(c.channels), 0);
        for (int64_t s = 0; s < samples; ++s) {
            const auto i = static_cast<size_t>(s);
            rules.at(i);
            rejected[static_cast<size_t>(s / c.plane)] += rules.rejected;
            // Bits are compared because a NaN does not equal itself, while -0.0 and 0.0 would pass
            // as equal.
            ASSERT_EQ(std::bit_cast<uint32_t>(result.pixels[i]), std::bit_cast<uint32_t>(rules.pixel))
                << c.what << " at " << s << ": " << result.pixels[i] << " against " << rules.pixel;
            ASSERT_EQ(result.quality[i], rules.quality) << c.what << " at " << s;
        }
        EXPECT_EQ(result.rejected, rejected) << c.what;
    }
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
    // The callback changes plain locals without a lock, which relies on its being called from the
    // thread that called integrate.
    group.progress = [&](double f) {
        elsewhere |= std::this_thread::get_id() != caller;
        told.push_back(f);
    };
    const auto result = group.integrate();
    const auto t = static_cast<double>(samples);
    // The calls follow chunks 1, 33 and 37. The fraction counts samples, not chunks, so the short
    // last chunk still ends at exactly 1.0.
    EXPECT_EQ(told, (std::vector<double>{chunk / t, 33 * chunk / t, 1.0}));
    EXPECT_FALSE(elsewhere);
    // The lights hold 0, 1 and 2, so the middle value is 1; the last sample shows that the short
    // chunk was filled to its end.
    EXPECT_EQ(result.pixels[samples - 1], 1.0f);
}

TEST(StackIntegration, BackgroundGrid) {
    // Every second column of every second row, starting at 1: row 1, column 1 is 64 + 1 = 65, and
    // 32 × 32 points make 1,024.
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
    // The second channel starts at 64 × 64 = 4,096 and has no finite sample, for which the
    // expected background is 0.
    for (size_t i = 4096; i < pixels.size(); ++i) pixels[i] = NAN;
    image.pixels = SharedBuffer<float>::copyOf(pixels);
    EXPECT_EQ(StackRejection::measureBackground(image, locations), (std::vector<double>{7.0, 0.0}));
}

}  // namespace
}  // namespace tarvo
