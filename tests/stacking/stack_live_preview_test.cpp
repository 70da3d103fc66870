#include "stacking/stack_live_preview.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace tarvo {
namespace {

struct Receiver {
    std::vector<StackLiveSnapshot> sent;
    StackLivePreview live{[this](const StackLiveSnapshot& s) { sent.push_back(s); }};
};

FITS constantImage(float value, int64_t channels = 1) {
    return test::makeImage(64, 48, channels, [value](int64_t) { return value; });
}

StackFrameEvent accepted(FITS image, double weight = 1) {
    return {StackFrameEvent::Accepted{.registered = std::move(image), .filename = "a.fits", .weight = weight}};
}

TEST(StackLivePreview, FieldLimits) {
    constexpr uint64_t gib = uint64_t{1} << 30;
    EXPECT_EQ(StackLivePreview::fieldLimit(800, 8 * gib), 1140);
    EXPECT_EQ(StackLivePreview::fieldLimit(1800, 8 * gib), 1600);
    EXPECT_EQ(StackLivePreview::fieldLimit(1800, 16 * gib), 1800);
    EXPECT_EQ(StackLivePreview::fieldLimit(3000, 32 * gib), 2048);
}

TEST(StackLivePreview, AccumulatorRejectsLikeTheIntegration) {
    LivePreviewPixel one;
    one.add(42, 1);
    EXPECT_EQ(one.value({}, 0), 42);

    // Three values: the weighted mean without the lowest and the highest.
    LivePreviewPixel three;
    for (const float v : {9.0f, 1.0f, 5.0f}) three.add(v, 2);
    EXPECT_EQ(three.value({}, 0), 5);
    EXPECT_EQ(three.low[0], 1);
    EXPECT_EQ(three.high[0], 9);

    // The run's weights enter the sums in double precision.
    LivePreviewPixel two;
    two.add(1, 0.9);
    two.add(2, 0.2);
    EXPECT_EQ(two.value({}, 0), static_cast<float>((1 * 0.9 + 2 * 0.2) / (0.9 + 0.2)));

    // Five: the outlier falls outside the classic window and out of the mean.
    LivePreviewPixel five;
    for (const float v : {10.0f, 10.0f, 1000.0f, 10.0f, 10.0f}) five.add(v, 1);
    EXPECT_EQ(five.value({}, 0), 10);
    EXPECT_EQ(five.value(StackRejection{{0}, 1}, 0), 10);
    EXPECT_EQ(five.hits, 5);
}

// The layer takes its samples four at a time; each must come out as one
// accumulator of its own gives it, whatever its lane, past the last full
// four too, and with values that are not numbers left out; also while every
// light weighs 1, which the layer keeps in less memory, and after the first
// that does not.
TEST(StackLivePreview, LayerAddsEverySampleAsItsOwnAccumulator) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::vector<float>> lights = {
        {5, nan, 1, 3, inf, 2, nan},     {5, nan, 9, 3, 4, -inf, nan}, {1, nan, 9, 3, 4, 2, nan},
        {5, nan, 100, 3, 4, 2, nan},     {7, 7, -3, 3, 4, 2, nan},     {5, nan, 2, 3, -inf, 2, nan},
        {0.5f, nan, 1, 3, 4, 1e6f, nan},
    };
    const auto varied = [](size_t k) { return 0.3 + 0.25 * static_cast<double>(k); };
    const auto unitThenVaried = [](size_t k) { return k < 5 ? 1.0 : 0.5 * static_cast<double>(k); };
    for (const auto& rejection : {std::optional<StackRejection>{}, std::optional(StackRejection{{2}, 1})})
        for (const auto& weightOf :
             {std::function<double(size_t)>(varied), std::function<double(size_t)>(unitThenVaried)}) {
            LivePreviewLayer layer;
            std::vector<LivePreviewPixel> own(7);
            for (size_t k = 0; k < lights.size(); ++k) {
                const double weight = weightOf(k);
                layer.add(StackRaster{7, 1, 1, lights[k]}, weight);
                for (size_t i = 0; i < 7; ++i)
                    if (std::isfinite(lights[k][i])) own[i].add(lights[k][i], weight);
                const auto stack = layer.values(rejection);
                ASSERT_TRUE(stack);
                for (size_t i = 0; i < 7; ++i) {
                    const float expected = own[i].value(rejection, 0);
                    EXPECT_EQ(std::bit_cast<uint32_t>(stack->pixels[i]), std::bit_cast<uint32_t>(expected))
                        << k << " " << i;
                }
            }
        }
}

// Lanes whose extremes lie outside the window one to four deep on either
// side: each is left out, or kept, as a single accumulator does it,
// whichever the other lanes of its block leave out.
TEST(StackLivePreview, LayerLeavesOutTheExtremesAccumulatorByAccumulator) {
    constexpr size_t lanes = 9;
    constexpr size_t lightCount = 24;
    for (const auto& rejection : {std::optional<StackRejection>{}, std::optional(StackRejection{{100}, 2})})
        for (const double weightStep : {0.0, 0.05}) {
            LivePreviewLayer layer;
            std::vector<LivePreviewPixel> own(lanes);
            for (size_t k = 0; k < lightCount; ++k) {
                std::vector<float> light(lanes);
                for (size_t i = 0; i < lanes; ++i) {
                    // Lane i has i / 2 + (i % 2) outliers low, i / 2 high.
                    const size_t lowOutliers = i / 2 + i % 2;
                    const size_t highOutliers = i / 2;
                    float v = 100.0f + static_cast<float>((k * 7 + i * 3) % 5) - 2.0f;
                    if (k < lowOutliers) v = -400.0f - 50.0f * static_cast<float>(k);
                    if (k >= lightCount - highOutliers) v = 900.0f + 70.0f * static_cast<float>(lightCount - k);
                    light[i] = v;
                }
                const double weight = 1.0 + weightStep * static_cast<double>(k);
                layer.add(StackRaster{static_cast<int64_t>(lanes), 1, 1, light}, weight);
                for (size_t i = 0; i < lanes; ++i) own[i].add(light[i], weight);
            }
            const auto stack = layer.values(rejection);
            ASSERT_TRUE(stack);
            for (size_t i = 0; i < lanes; ++i) {
                const float expected = own[i].value(rejection, 0);
                EXPECT_EQ(std::bit_cast<uint32_t>(stack->pixels[i]), std::bit_cast<uint32_t>(expected)) << i;
                // The robust window leaves out two on each side wherever
                // there are no more, so that the second of each goes too.
                if (rejection && i <= 4) {
                    EXPECT_NEAR(expected, 100, 3) << i;
                }
            }
        }
}

TEST(StackLivePreview, EventsBecomeSnapshots) {
    Receiver receiver;
    receiver.live.receive(accepted(constantImage(5)));
    receiver.live.receive({StackFrameEvent::Integrating{}});
    EXPECT_TRUE(receiver.sent.empty());  // nothing before a group starts

    receiver.live.receive({StackFrameEvent::Start{.seconds = 300, .total = 3}});
    ASSERT_EQ(receiver.sent.size(), 1u);
    EXPECT_EQ(receiver.sent[0].count, 0);
    EXPECT_FALSE(receiver.sent[0].cumulative);
    EXPECT_EQ(receiver.sent[0].seconds, 300);

    // Before any light is accepted, the master changes nothing.
    receiver.live.receive({StackFrameEvent::Finished{constantImage(5)}});
    ASSERT_EQ(receiver.sent.size(), 2u);
    EXPECT_FALSE(receiver.sent[1].cumulative);

    const test::SimulatedSky sky({.width = 200, .height = 150});
    receiver.live.receive(
        {StackFrameEvent::Processing{.original = sky.frame().image, .filename = "l1.fits", .index = 1}});
    ASSERT_EQ(receiver.sent.size(), 3u);
    EXPECT_EQ(receiver.sent[2].processingIndex, 1);
    EXPECT_EQ(receiver.sent[2].filename, "l1.fits");
    ASSERT_TRUE(receiver.sent[2].original);
    ASSERT_TRUE(receiver.sent[2].originalDetail);

    receiver.live.receive(accepted(sky.frame({.noiseSeed = 2}).image));
    ASSERT_EQ(receiver.sent.size(), 4u);
    EXPECT_EQ(receiver.sent[3].count, 1);
    EXPECT_FALSE(receiver.sent[3].processingIndex);
    EXPECT_TRUE(receiver.sent[3].cumulative);
    EXPECT_TRUE(receiver.sent[3].fieldLevels);
    EXPECT_EQ(receiver.sent[3].filename, "l1.fits");
    EXPECT_TRUE(receiver.sent[3].original);

    // Integration begins: the processing index was already cleared, nothing to tell.
    receiver.live.receive({StackFrameEvent::Integrating{}});
    EXPECT_EQ(receiver.sent.size(), 4u);
    receiver.live.receive(
        {StackFrameEvent::Processing{.original = sky.frame().image, .filename = "l2.fits", .index = 2}});
    receiver.live.receive({StackFrameEvent::Integrating{}});
    receiver.live.receive({StackFrameEvent::Integrating{}});
    EXPECT_EQ(receiver.sent.size(), 6u);

    receiver.live.receive({StackFrameEvent::Finished{sky.frame().image}});
    ASSERT_EQ(receiver.sent.size(), 7u);
    EXPECT_NE(receiver.sent[6].cumulative, receiver.sent[5].cumulative);
    EXPECT_EQ(receiver.sent[6].fieldLevels, receiver.sent[5].fieldLevels);

    receiver.live.receive({StackFrameEvent::Start{.seconds = 60, .total = 2}});
    EXPECT_EQ(receiver.sent.back().count, 0);
    EXPECT_FALSE(receiver.sent.back().fieldLevels);
}

TEST(StackLivePreview, NoDataStaysBlack) {
    Receiver receiver;
    receiver.live.receive({StackFrameEvent::Start{.seconds = 1, .total = 2}});
    auto image = test::makeImage(64, 48, 1, [](int64_t i) { return static_cast<float>(i % 13); });
    auto pixels = image.pixels.mutableSpan();
    std::fill(pixels.begin(), pixels.begin() + 64, NAN);  // the first stored row, the picture's bottom
    receiver.live.receive(accepted(image));
    receiver.live.receive(accepted(image, 2));
    const auto& shown = receiver.sent.back();
    ASSERT_TRUE(shown.cumulative);
    const auto& bytes = shown.cumulative->bytes;
    const size_t bottomRow = static_cast<size_t>(47 * 64 * 4);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(bytes[bottomRow + 4 * i], 0) << i;
}

TEST(StackLivePreview, ABrighterLightLooksBrighter) {
    Receiver receiver;
    receiver.live.receive({StackFrameEvent::Start{.seconds = 1, .total = 2}});
    const test::SimulatedSky sky({.width = 200, .height = 150, .sky = 1000});
    const FITS first = sky.frame().image;
    FITS second = first;
    for (auto& v : second.pixels.mutableSpan()) v *= 2;
    // The stars' pixels: the sky keeps its own level in each light.
    const auto bright = [](const LiveImage& image) {
        int64_t count = 0;
        for (size_t i = 0; i < image->bytes.size(); i += 4) count += image->bytes[i] > 200;
        return count;
    };
    receiver.live.receive({StackFrameEvent::Processing{.original = first, .filename = "1", .index = 1}});
    const auto dim = bright(receiver.sent.back().original);
    receiver.live.receive({StackFrameEvent::Processing{.original = second, .filename = "2", .index = 2}});
    EXPECT_GT(bright(receiver.sent.back().original), dim + dim / 5);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST(StackLivePreview, OnePassGivesWhatTwoGive) {
    const test::SimulatedSky sky({.width = 200, .height = 150});
    LivePreviewLayer apart;
    LivePreviewLayer together;
    const StackRejection rejection{{1000}, 10};
    for (uint64_t k = 1; k <= 6; ++k) {
        const auto raster = StackRaster::sample(sky.frame({.noiseSeed = k}).image, 100);
        apart.add(raster, 0.5 + 0.1 * static_cast<double>(k));
        const auto [image, levels] = apart.render(35, rejection);
        const auto [fused, fusedLevels] =
            together.addAndRender(raster, 0.5 + 0.1 * static_cast<double>(k), 35, rejection);
        ASSERT_TRUE(image && fused);
        EXPECT_EQ(image->bytes, fused->bytes) << k;
        EXPECT_EQ(levels, fusedLevels) << k;
    }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A light taken in behind the run is folded into the stack unseen and shown
// with the next picture, which is the one the lights in turn would draw.
TEST(StackLivePreview, LightsTakenInBehindTheRunShowWithTheNextPicture) {
    const test::SimulatedSky sky({.width = 200, .height = 150});
    const auto light = [&](uint64_t k) { return sky.frame({.noiseSeed = k}).image; };
    const auto behind = [](StackFrameEvent event) {
        event.superseded = true;
        return event;
    };
    Receiver receiver;
    receiver.live.receive({StackFrameEvent::Start{.seconds = 300, .total = 4}});
    receiver.live.receive(
        behind({StackFrameEvent::Processing{.original = light(9), .filename = "l1.fits", .index = 1}}));
    receiver.live.receive(behind(accepted(light(1), 1.0)));
    receiver.live.receive(behind(accepted(light(2), 0.5)));
    EXPECT_EQ(receiver.sent.size(), 1u);  // nothing drawn behind the run

    receiver.live.receive(accepted(light(3), 2.0));
    ASSERT_EQ(receiver.sent.size(), 2u);
    EXPECT_EQ(receiver.sent[1].count, 3);
    EXPECT_FALSE(receiver.sent[1].original);
    // The field and the centre detail, each stacked on its own in turn; at
    // 1:1 the view takes the detail's stack from the field's.
    for (const bool detail : {false, true}) {
        const auto sample = [&](uint64_t k) {
            return detail ? StackRaster::sample(light(k), StackLivePreview::detailLimit, {.center = true})
                          : StackRaster::sample(light(k), StackLivePreview::defaultFieldLimit);
        };
        LivePreviewLayer inTurn;
        inTurn.add(sample(1), 1.0);
        inTurn.add(sample(2), 0.5);
        const auto [picture, levels] = inTurn.addAndRender(sample(3), 2.0, 35, {});
        const auto& shown = detail ? receiver.sent[1].cumulativeDetail : receiver.sent[1].cumulative;
        ASSERT_TRUE(shown && picture);
        EXPECT_EQ(shown->bytes, picture->bytes) << detail;
        EXPECT_EQ(detail ? receiver.sent[1].detailLevels : receiver.sent[1].fieldLevels, levels) << detail;
    }

    // The last lights taken in behind are drawn when integration begins.
    receiver.live.receive(behind(accepted(light(4))));
    receiver.live.receive({StackFrameEvent::Integrating{}});
    ASSERT_EQ(receiver.sent.size(), 3u);
    EXPECT_EQ(receiver.sent[2].count, 4);
    EXPECT_NE(receiver.sent[2].cumulative, receiver.sent[1].cumulative);
}

}  // namespace
}  // namespace tarvo
