#include "registration/star_detection.h"
#include "image/bayer.h"
#include "platform/cancellation.h"
#include "registration/light_measurement.h"
#include "registration/order_statistics.h"
#include "support/chunkings.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

namespace tarvo {
namespace {

using test::planarImage;
using test::SimulatedSky;
using test::SkyOptions;

// A flat field with Gaussian stars of FWHM 3 centred where asked.
FITS field(int64_t width, int64_t height, const std::vector<std::array<double, 3>>& stars, float sky = 100) {
    std::vector<float> pixels(static_cast<size_t>(width * height), sky);
    const double sigma = 3 / 2.3548;
    for (const auto& [sx, sy, peak] : stars) {
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - sy;
                pixels[static_cast<size_t>(y * width + x)] +=
                    static_cast<float>(peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
            }
        }
    }
    return planarImage(width, height, 1, std::move(pixels));
}

const Star* nearestTo(const std::vector<Star>& stars, double x, double y) {
    const Star* best = nullptr;
    for (const auto& s : stars) {
        if (!best || std::hypot(s.x - x, s.y - y) < std::hypot(best->x - x, best->y - y)) best = &s;
    }
    return best;
}

// The true stars that a detection found within half a pixel.
int foundWithinHalfAPixel(const std::vector<Star>& found, const std::vector<test::SkyStar>& truth) {
    int matched = 0;
    for (const auto& t : truth)
        if (const auto* star = nearestTo(found, t.x, t.y); star && std::hypot(star->x - t.x, star->y - t.y) < 0.5)
            ++matched;
    return matched;
}

// A colour field of 30 stars on a mosaic with 120 hot pixels and 30 2 × 2
// cells of them, 600 to 18,000 above the sky.
SkyOptions hotColourField(double fwhm) {
    return {.width = 480,
            .height = 320,
            .seed = 4,
            .starCount = 30,
            .separation = 40,
            .fwhm = fwhm,
            .hotPixels = 120,
            .hotAboveSky = std::array<double, 2>{600, 18000},
            .hotCells = 30,
            .bayer = "RGGB"};
}

TEST(Quantile, PicksTheLowerElementAtTheTruncatedIndex) {
    const std::vector<float> values{1, 2, 3, 4};
    EXPECT_EQ(quantile(values, 0.5), 2);
    EXPECT_EQ(quantile(values, 0.999), 3);
    EXPECT_EQ(quantile(values, 1), 4);
    EXPECT_EQ(quantile(values, 7), 4);
    EXPECT_EQ(quantile(values, -1), 1);
    EXPECT_EQ(quantile(values, NAN), 1);
    EXPECT_EQ(quantile({}, 0.5), 0);
    const std::vector<double> sorted{1, 2, 3, 4};
    EXPECT_EQ(upperMedian(std::span<const double>(sorted)), 3);
    EXPECT_EQ(meanMedian({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(meanMedian({3, 1, 2}), 2);
    EXPECT_FALSE(meanMedian({}));
}

TEST(StarDetection, FindsEverySimulatedStarWithinAQuarterPixel) {
    const SimulatedSky sky(SkyOptions{});
    const auto frame = sky.frame();
    ASSERT_EQ(frame.stars.size(), 120u);
    const auto found = findStarField(frame.image);
    const auto strict = findStarField(frame.image, {.quality = true});
    // The normal threshold lets a few noise peaks through; the strict one none.
    EXPECT_GE(found.stars.size(), 120u);
    EXPECT_LE(found.stars.size(), 125u);
    EXPECT_EQ(strict.stars.size(), 120u);
    for (const auto* stars : {&found.stars, &strict.stars}) {
        for (const auto& truth : frame.stars) {
            const auto* star = nearestTo(*stars, truth.x, truth.y);
            ASSERT_NE(star, nullptr);
            EXPECT_LT(std::hypot(star->x - truth.x, star->y - truth.y), 0.25) << truth.x << ", " << truth.y;
        }
    }
    EXPECT_NEAR(found.sky, 1000, 1);
    EXPECT_NEAR(found.noise, 10, 1);
    // Brightest first, by their light: in the order of the true fluxes, up
    // to the noise.
    const auto fluxOf = [&](const Star& star) {
        const auto truth = std::ranges::find_if(
            frame.stars, [&](const test::SkyStar& s) { return std::hypot(s.x - star.x, s.y - star.y) < 0.5; });
        return truth == frame.stars.end() ? 0.0 : truth->flux;
    };
    for (size_t i = 1; i < strict.stars.size(); ++i)
        EXPECT_GE(fluxOf(strict.stars[i - 1]), 0.9 * fluxOf(strict.stars[i])) << i;
}

// A glow across the frame, as a cloud lit by the moon or a town gives it,
// leaves the stars' centres where they are: the light of each is measured
// above the sky that slopes beneath it, mono and demosaiced.
TEST(StarDetection, AGlowLeavesTheCentresWhereTheyAre) {
    for (const std::string bayer : {"", "GRBG"}) {
        SCOPED_TRACE(bayer);
        const SimulatedSky sky(SkyOptions{.width = 900, .height = 600, .seed = 50, .starCount = 90, .bayer = bayer});
        const auto frame = sky.frame({.transparency = 0.5, .skyOffset = 1500, .skyGlow = {3000, 1000}});
        const auto image = bayer.empty()
                               ? frame.image
                               : BayerPattern::of(frame.image)->reveal(frame.image, BayerDemosaicing::bilinear);
        const auto found = findStars(image);
        double dx = 0, dy = 0;
        int matched = 0;
        for (const auto& truth : frame.stars) {
            const auto* star = nearestTo(found, truth.x, truth.y);
            if (!star || std::hypot(star->x - truth.x, star->y - truth.y) > 1.5) continue;
            dx += star->x - truth.x;
            dy += star->y - truth.y;
            ++matched;
        }
        ASSERT_GE(matched, 80);
        // Uphill, a constant sky under each star would pull them all by some hundredths.
        EXPECT_LT(std::abs(dx / matched), 0.005);
        EXPECT_LT(std::abs(dy / matched), 0.005);
    }
}

// Wide fields and short lenses give stars of one or two pixels: a plain
// one-channel light keeps them all, however sharp.
TEST(StarDetection, SharpStarsOfAOneChannelLightAreAllFound) {
    for (const double fwhm : {1.2, 1.3, 1.5, 1.8, 2.1}) {
        SCOPED_TRACE(testing::Message() << "FWHM " << fwhm);
        const SimulatedSky sky(SkyOptions{.fwhm = fwhm});
        const auto frame = sky.frame();
        const auto found = findStarField(frame.image, {.quality = true});
        const int matched = foundWithinHalfAPixel(found.stars, frame.stars);
        EXPECT_GE(matched, 114);  // 95 % of the 120
    }
}

TEST(StarDetection, ColourImagesAreSearchedOnTheirLuminance) {
    const auto frame = SimulatedSky(SkyOptions{.width = 300, .height = 200, .starCount = 30}).frame().image;
    std::vector<float> rgb;
    for (int c = 0; c < 3; ++c)
        for (const float v : frame.pixels) rgb.push_back(v * (0.5f + 0.25f * static_cast<float>(c)));
    const auto colour = planarImage(300, 200, 3, rgb);
    auto plane = planarImage(300, 200, 1, {});
    plane.pixels = colour.luminance();
    const auto a = findStarField(colour), b = findStarField(plane);
    ASSERT_EQ(a.stars.size(), b.stars.size());
    EXPECT_GT(a.stars.size(), 25u);
    for (size_t i = 0; i < a.stars.size(); ++i) {
        EXPECT_EQ(a.stars[i].x, b.stars[i].x);
        EXPECT_EQ(a.stars[i].y, b.stars[i].y);
    }
    EXPECT_EQ(a.sky, b.sky);
    EXPECT_EQ(a.noise, b.noise);
}

TEST(StarDetection, ShapeTestsRejectWhatIsNoStar) {
    std::vector<float> pixels(64 * 64, 100);
    pixels[20 * 64 + 20] = 5000;  // a hot pixel
    for (int y = 40; y < 43; ++y)
        for (int x = 40; x < 43; ++x) pixels[static_cast<size_t>(y * 64 + x)] = 3000;  // a flat block
    const auto found = findStarField(planarImage(64, 64, 1, pixels));
    EXPECT_TRUE(found.stars.empty());
    EXPECT_EQ(found.count, 0);

    // Too small to have an interior.
    EXPECT_TRUE(findStarField(field(10, 40, {{5, 20, 1000}})).stars.empty());
}

// What the sensor or a satellite leaves is no star: hot pixels and 2 × 2
// cells of them on a mosaic, seen through the green fill of the analysis or
// through demosaicing, and a bright trail.
TEST(StarDetection, HotPixelsAndTrailsAreNoStars) {
    const SimulatedSky sky(hotColourField(3));
    const auto frame = sky.frame({.trail = test::SkyTrail{.x = 40, .y = 30, .angle = 31, .fwhm = 3, .peak = 40000}});
    const auto& mosaic = frame.image;
    const auto demosaiced = BayerPattern::of(mosaic)->reveal(mosaic, BayerDemosaicing::bilinear);
    const struct {
        const char* name;
        StarField field;
    } cases[] = {
        {"analysis", findStarField(qualityLuminance(mosaic), {.quality = true, .mosaic = &mosaic})},
        {"demosaiced", findStarField(demosaiced)},
    };
    for (const auto& c : cases) {
        int real = 0;
        for (const auto& star : c.field.stars) {
            const bool onSky = std::ranges::any_of(
                frame.stars, [&](const test::SkyStar& s) { return std::hypot(s.x - star.x, s.y - star.y) < 1.5; });
            EXPECT_TRUE(onSky) << c.name << " (" << star.x << ", " << star.y << ")";
            real += onSky ? 1 : 0;
        }
        EXPECT_GE(real, 20) << c.name;
    }
}

// Sharp stars of a colour camera are stars in the analysis plane of its
// mosaic, searched through the mosaic's own samples, while its hot pixels and
// 2 × 2 cells of them stay out, as they do once demosaiced.
TEST(StarDetection, SharpStarsOfAMosaicAreFoundAndItsDefectsAreNot) {
    const struct {
        double fwhm;
        int fewest;  // of 30
    } cases[] = {{1.3, 24}, {1.5, 28}, {1.8, 28}, {2.1, 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "FWHM " << c.fwhm);
        const SimulatedSky sky(hotColourField(c.fwhm));
        const auto frame = sky.frame();
        ASSERT_EQ(frame.stars.size(), 30u);
        const auto found = findStarField(qualityLuminance(frame.image), {.quality = true, .mosaic = &frame.image});
        for (const auto& star : found.stars) {
            EXPECT_TRUE(std::ranges::any_of(
                frame.stars, [&](const test::SkyStar& s) { return std::hypot(s.x - star.x, s.y - star.y) < 1.5; }))
                << "(" << star.x << ", " << star.y << ")";
        }
        const int matched = foundWithinHalfAPixel(found.stars, frame.stars);
        EXPECT_GE(matched, c.fewest);
    }
}

// A colour light as the run sees it, demosaiced: its sharp stars are stars
// and its hot pixels and 2 × 2 cells of them are not. Two of the stars have
// a hot cell beside their core, which pulls their centres by more than half
// a pixel; with the trial method one of those blends is found beside its star.
TEST(StarDetection, SharpStarsOfADemosaicedLightAreFoundAndItsDefectsAreNot) {
    const struct {
        double fwhm;
        int fewest;  // of 30
    } cases[] = {{1.3, 22}, {1.5, 28}, {1.8, 28}, {2.1, 28}};
    for (const auto method : allBayerDemosaicings)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << rawValue(method) << ", FWHM " << c.fwhm);
            const SimulatedSky sky(hotColourField(c.fwhm));
            const auto frame = sky.frame();
            ASSERT_EQ(frame.stars.size(), 30u);
            const auto found = findStarField(BayerPattern::of(frame.image)->reveal(frame.image, method));
            int elsewhere = 0;
            for (const auto& star : found.stars) {
                const bool onSky = std::ranges::any_of(
                    frame.stars, [&](const test::SkyStar& s) { return std::hypot(s.x - star.x, s.y - star.y) < 1.5; });
                EXPECT_TRUE(onSky || method == BayerDemosaicing::malvar) << "(" << star.x << ", " << star.y << ")";
                elsewhere += onSky ? 0 : 1;
            }
            EXPECT_LE(elsewhere, 1);
            const int matched = foundWithinHalfAPixel(found.stars, frame.stars);
            EXPECT_GE(matched, c.fewest);
        }
}

TEST(StarDetection, StarOnAPixelCentreHasThatPosition) {
    const auto found = findStars(field(64, 64, {{30, 25, 1000}}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].x, 30);
    EXPECT_EQ(found[0].y, 25);
    ASSERT_TRUE(found[0].estimatedWidth);
    EXPECT_NEAR(*found[0].estimatedWidth, 3, 0.1);
}

TEST(StarDetection, KeepsStarsMoreThanTwelvePixelsApart) {
    const auto close = findStarField(field(80, 64, {{20, 30, 2000}, {32, 30, 1000}}));
    EXPECT_EQ(close.count, 2);
    ASSERT_EQ(close.stars.size(), 1u);
    EXPECT_EQ(close.stars[0].x, 20);
    EXPECT_EQ(findStars(field(80, 64, {{20, 30, 2000}, {32, 31, 1000}})).size(), 2u);  // 12.04 px
}

TEST(StarDetection, KeepsTheBrightest150AndCountsThemAll) {
    std::vector<std::array<double, 3>> stars;
    for (int j = 0; j < 14; ++j)
        for (int i = 0; i < 14; ++i) stars.push_back({10.0 + 16 * i, 10.0 + 16 * j, 500.0 + 10 * (j * 14 + i)});
    const auto found = findStarField(field(236, 236, stars));
    EXPECT_EQ(found.count, 196);
    ASSERT_EQ(found.stars.size(), 150u);
    // Kept brightest first: star k of the grid (peak 500 + 10 k) is the
    // (196 − k)th kept, down to k = 46.
    for (size_t n = 0; n < found.stars.size(); ++n) {
        const auto& star = found.stars[n];
        const auto i = std::lround((star.x - 10) / 16), j = std::lround((star.y - 10) / 16);
        EXPECT_EQ(j * 14 + i, 195 - static_cast<long>(n)) << n;
        EXPECT_NEAR(star.score, 500 + 10 * (j * 14 + i), 1) << n;
    }
}

// A smeared star holds more light than a sharp one with a higher peak, and
// a star clipped flat more than one of the same peak that is not.
TEST(StarDetection, RanksByTheLightWithinTheStarNotItsPeak) {
    constexpr int64_t w = 96, h = 64;
    const auto image = [&](const std::vector<std::array<double, 4>>& stars) {
        std::vector<float> pixels(static_cast<size_t>(w * h), 100);
        for (const auto& [sx, sy, peak, fwhm] : stars) {
            const double sigma = fwhm / 2.3548;
            for (int64_t y = 0; y < h; ++y)
                for (int64_t x = 0; x < w; ++x) {
                    const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - sy;
                    auto& v = pixels[static_cast<size_t>(y * w + x)];
                    v = std::min(4095.0, v + peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
                }
        }
        return planarImage(w, h, 1, std::move(pixels));
    };
    const auto order = [](const std::vector<Star>& stars) {
        std::vector<long> xs;
        for (const auto& s : stars) xs.push_back(std::lround(s.x));
        return xs;
    };
    // Smeared (FWHM 5, peak 1000) against sharp (FWHM 2, peak 1500).
    EXPECT_EQ(order(findStars(image({{25, 30, 1500, 2}, {70, 30, 1000, 5}}))), (std::vector<long>{70, 25}));
    EXPECT_EQ(order(findStars(image({{70, 30, 1500, 2}, {25, 30, 1000, 5}}))), (std::vector<long>{25, 70}));
    // Two stars clipped at 4095, equal in peak: the broader top first.
    EXPECT_EQ(order(findStars(image({{25, 18, 8000, 2.5}, {70, 44, 8000, 4}}))), (std::vector<long>{70, 25}));
}

TEST(StarDetection, SamplesThatAreNoNumberWeighNothing) {
    auto image = field(64, 64, {{20, 20, 1000}, {44, 40, 800}, {44, 14, 600}});
    auto pixels = image.pixels.mutableSpan();
    pixels[22 * 64 + 21] = INFINITY;  // inside the first star's window
    pixels[41 * 64 + 45] = NAN;       // inside the second's
    const auto found = findStars(image);
    ASSERT_EQ(found.size(), 3u);
    for (const auto& s : found) {
        EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
    }
    EXPECT_NEAR(nearestTo(found, 20, 20)->x, 20, 0.1);
    EXPECT_NEAR(nearestTo(found, 44, 40)->y, 40, 0.1);
}

TEST(StarDetection, CancelledQualityScanKeepsTheRowsBeforeTheFirstCheck) {
    const auto image = field(64, 400, {{30, 60, 1000}, {30, 200, 1000}, {30, 330, 1000}});
    std::stop_source stop;
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    const auto quality = findStarField(image, {.quality = true});
    ASSERT_EQ(quality.stars.size(), 1u);
    EXPECT_EQ(quality.stars[0].y, 60);
    EXPECT_EQ(findStarField(image).stars.size(), 3u);
}

TEST(StarDetection, SameStarsOnOneWorkerAndOnMany) {
    const auto image = SimulatedSky(SkyOptions{.width = 2000, .height = 1500, .starCount = 400}).frame().image;
    const auto one = test::underChunking({1, 0}, [&] { return findStarField(image); });
    for (const auto& chunking : test::chunkings) {
        const auto other = test::underChunking(chunking, [&] { return findStarField(image); });
        ASSERT_EQ(other.stars.size(), one.stars.size()) << chunking.name();
        EXPECT_EQ(other.count, one.count) << chunking.name();
        for (size_t i = 0; i < one.stars.size(); ++i) {
            EXPECT_EQ(other.stars[i].x, one.stars[i].x) << chunking.name();
            EXPECT_EQ(other.stars[i].y, one.stars[i].y) << chunking.name();
            EXPECT_EQ(other.stars[i].score, one.stars[i].score) << chunking.name();
        }
    }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// The detection threshold comes from the sky, not from a line across it: a
// bright trail of any angle, width and level, up to saturation, leaves the
// stars found as they are without it, mono and colour.
TEST(StarDetection, ABrightTrailLeavesTheThresholdToTheSky) {
    const struct {
        double angle, fwhm, peak;
        const char* bayer;
    } cases[] = {
        {0, 3, 48'000, ""},      {31, 2, 60'000, ""},     {90, 5, 64'000, ""},      {-57, 3, 20'000, ""},
        {12, 3, 48'000, "RGGB"}, {77, 5, 64'000, "RGGB"}, {-35, 2, 30'000, "RGGB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.angle << "°, FWHM " << c.fwhm << ", peak " << c.peak << " " << c.bayer);
        const SimulatedSky sky({.width = 1500,
                                .height = 1000,
                                .seed = 11,
                                .starCount = 250,
                                .separation = 24,
                                .saturation = 65535,
                                .bayer = c.bayer});
        const auto frame =
            sky.frame({.trail = test::SkyTrail{.x = 700, .y = 480, .angle = c.angle, .fwhm = c.fwhm, .peak = c.peak}});
        const auto detect = [&](const FITS& image) {
            if (!*c.bayer) return findStarField(image);
            return findStarField(BayerPattern::of(image)->reveal(image, BayerDemosaicing::bilinear));
        };
        const auto without = detect(frame.trailless);
        const auto with = detect(frame.image);
        EXPECT_GE(without.count, 230);
        EXPECT_GE(static_cast<double>(with.count), 0.96 * static_cast<double>(without.count));
        EXPECT_NEAR(with.noise, without.noise, 0.05 * without.noise);
    }
}

}  // namespace
}  // namespace tarvo
