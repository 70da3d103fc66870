#include "platform/cancellation.h"
#include "platform/errors.h"
#include "registration/alignment.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

namespace tarvo {
namespace {

using test::planarImage;

constexpr auto bilinear = RegistrationInterpolation::bilinear;
constexpr auto bicubic = RegistrationInterpolation::bicubic;

// Samples that change from pixel to pixel, with some that are no number.
FITS texture(int64_t width, int64_t height, int64_t channels = 1) {
    std::vector<float> pixels;
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x)
                pixels.push_back(100 + 37 * std::sin(0.7f * x + 0.3f * y + c) + 0.01f * x * y);
    pixels[5] = NAN;
    return planarImage(width, height, channels, pixels);
}

bool sameBits(const SharedBuffer<float>& a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size() * sizeof(float)) == 0;
}

TEST(Resampling, IdentityReproducesTheSourceWithBothKernels) {
    const auto image = texture(40, 33, 3);
    for (const auto kernel : {bilinear, bicubic}) {
        const auto out = Alignment{}.resample(image, 40, 33, {.interpolation = kernel});
        EXPECT_TRUE(sameBits(out.pixels, image.pixels.span())) << rawValue(kernel);
        for (size_t i = 0; i < out.quality.size(); ++i) {
            ASSERT_EQ(out.quality[i], std::isnan(image.pixels[i]) ? 9 : 1) << i;
        }
    }
}

TEST(Resampling, OutsideTheSourceIsNoDataInEveryChannel) {
    const auto image = texture(40, 30, 3);
    const auto out = Alignment{.x = 1}.resample(image, 40, 30);
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < 30; ++y) {
            const auto last = static_cast<size_t>(c * 1200 + y * 40 + 39);
            EXPECT_TRUE(std::isnan(out.pixels[last]));
            EXPECT_EQ(out.quality[last], PixelQuality::outside);
            // The column before the last reads the source's last column alone.
            EXPECT_EQ(out.pixels[last - 1], image.pixels[last]);
        }
    }
    // A grid larger than the source, and a position that is no number.
    const auto larger = Alignment{}.resample(image, 45, 30);
    EXPECT_EQ(larger.quality[44], PixelQuality::outside);
    EXPECT_EQ(Alignment{.x = NAN}.resample(image, 40, 30).quality[0], PixelQuality::outside);
}

TEST(Resampling, FlagsTravelWithTheSamplesThatCarryThem) {
    std::vector<float> pixels(32 * 32, 50);
    auto image = planarImage(32, 32, 1, pixels);
    std::vector<uint8_t> flags(32 * 32, 0);
    flags[10 * 32 + 10] = PixelQuality::rejectedSaturation;
    flags[20 * 32 + 20] = PixelQuality::saturated;
    image.quality = SharedBuffer<uint8_t>::copyOf(flags);
    for (const auto kernel : {bilinear, bicubic}) {
        const auto out = Alignment{.x = 0.5, .y = 0.25}.resample(image, 32, 32, {.interpolation = kernel});
        // Output (9, 9) and (10, 9) read from (9.5 .. 10.5, 9.25 .. 10.25), which holds (10, 10).
        EXPECT_EQ(out.quality[9 * 32 + 9] & PixelQuality::rejectedSaturation, PixelQuality::rejectedSaturation);
        EXPECT_EQ(out.quality[9 * 32 + 9] & PixelQuality::unusable, 0);
        EXPECT_EQ(out.pixels[9 * 32 + 9], 50);
        // A saturated contributor makes the bilinear value unusable too.
        EXPECT_EQ(out.quality[19 * 32 + 19], PixelQuality::saturated) << rawValue(kernel);
        EXPECT_EQ(out.quality[5 * 32 + 5], 0);
    }
}

TEST(Resampling, EachPlaneOfAColourLightKeepsItsOwnFlags) {
    constexpr int64_t side = 16, plane = side * side;
    std::vector<float> pixels;
    for (int64_t c = 0; c < 3; ++c) pixels.insert(pixels.end(), plane, 50 + 10 * static_cast<float>(c));
    std::vector<uint8_t> flags(pixels.size(), 0);
    const auto at = [](int64_t c, int64_t x, int64_t y) { return static_cast<size_t>(c * plane + y * side + x); };
    flags[at(1, 8, 8)] = PixelQuality::saturated;
    pixels[at(2, 4, 4)] = NAN;
    pixels[at(0, 12, 12)] = NAN;  // a usable corner without a number, beside a saturated one
    flags[at(0, 13, 12)] = PixelQuality::saturated;
    auto image = planarImage(side, side, 3, pixels);
    image.quality = SharedBuffer<uint8_t>::copyOf(flags);
    // Every output pixel reads the middle of a cell, where all four corners weigh.
    const auto out = Alignment{.x = 0.5, .y = 0.5}.resample(image, side, side);
    const struct {
        int64_t x, y;
        std::array<uint8_t, 3> flags;
    } cases[] = {
        {7, 7, {0, PixelQuality::saturated, 0}},
        {3, 3, {0, 0, PixelQuality::invalid}},
        {12, 11, {PixelQuality::saturated | PixelQuality::invalid, 0, 0}},
        {1, 12, {0, 0, 0}},
    };
    for (const auto& expected : cases) {
        for (int64_t c = 0; c < 3; ++c) {
            const auto i = at(c, expected.x, expected.y);
            EXPECT_EQ(out.quality[i], expected.flags[static_cast<size_t>(c)]) << expected.x << ", " << c;
            EXPECT_EQ(std::isnan(out.pixels[i]), (out.quality[i] & PixelQuality::invalid) != 0) << expected.x;
            if (out.quality[i] == 0) {
                EXPECT_EQ(out.pixels[i], 50 + 10 * c);
            }
        }
    }
}

TEST(Resampling, BicubicStaysWithinItsSamplesAndFallsBackWhereItMust) {
    // A sharp star on a flat sky: Catmull-Rom would ring below the sky.
    std::vector<float> pixels(32 * 32, 100);
    pixels[16 * 32 + 16] = 10000;
    pixels[8 * 32 + 24] = NAN;
    const auto image = planarImage(32, 32, 1, pixels);
    const Alignment half{.x = 0.5, .y = 0.5};
    const auto cubic = half.resample(image, 32, 32, {.interpolation = bicubic});
    const auto linear = half.resample(image, 32, 32, {.interpolation = bilinear});
    for (size_t i = 0; i < cubic.pixels.size(); ++i) {
        if (std::isnan(cubic.pixels[i])) continue;
        EXPECT_GE(cubic.pixels[i], 100) << i;
        EXPECT_LE(cubic.pixels[i], 10000) << i;
    }
    EXPECT_NE(cubic.pixels[15 * 32 + 15], linear.pixels[15 * 32 + 15]);
    // Beside the border and beside the NaN the kernel is bilinear.
    EXPECT_EQ(cubic.pixels[0], linear.pixels[0]);
    EXPECT_EQ(std::memcmp(&cubic.pixels[7 * 32 + 23], &linear.pixels[7 * 32 + 23], sizeof(float)), 0);
    EXPECT_EQ(cubic.pixels[7 * 32 + 21], linear.pixels[7 * 32 + 21]);
    EXPECT_TRUE(std::isnan(cubic.pixels[7 * 32 + 23]));
    EXPECT_EQ(cubic.quality[7 * 32 + 23], 9);
}

TEST(Resampling, ReportsProgressPerChunkAndStopsWhenCancelled) {
    for (const auto& [height, reports] : {std::pair{100, 25}, std::pair{24, 24}, std::pair{1, 1}}) {
        const auto image = texture(40, 30);
        std::vector<double> seen;
        Alignment{}.resample(image, 10, height, {.progress = [&](double f) { seen.push_back(f); }});
        ASSERT_EQ(static_cast<int>(seen.size()), reports) << height;
        EXPECT_EQ(seen.front(), 0);
        EXPECT_LT(seen.back(), 1);
    }
    std::stop_source stop;
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(Alignment{}.resample(texture(40, 30), 40, 30), Cancelled);
}

TEST(Resampling, RefusesGridsItCannotFill) {
    const auto image = texture(40, 30);
    const auto refuses = [&](const FITS& source, int64_t width, int64_t height) {
        try {
            Alignment{}.resample(source, width, height);
        } catch (const HDRError& error) {
            return error.message() == "Las dimensiones de la imagen no permiten remuestrear el registro.";
        }
        return false;
    };
    EXPECT_TRUE(refuses(image, 0, 10));
    EXPECT_TRUE(refuses(image, 10, -1));
    EXPECT_TRUE(refuses(planarImage(1, 30, 1, std::vector<float>(30, 1)), 10, 10));
    EXPECT_TRUE(refuses(planarImage(40, 30, 1, {}), 10, 10));  // a header without samples
}

TEST(Resampling, WarpIsEvaluatedAtEveryOutputPixel) {
    const auto image = texture(64, 48, 1);
    Alignment warped{.a = 0.98, .b = 0.05, .x = 2, .y = -1};
    warped.warp = DistortionWarp(3, 31.5, 23.5, 40, {0.2, 0.1, -0.3, 0.4, 0.2, -0.1, 0.3, 0.1, -0.2, 0.05},
                                 {-0.1, 0.2, 0.1, -0.2, 0.3, 0.1, -0.1, 0.2, 0.1, -0.3});
    const auto out = warped.resample(image, 64, 48);
    const auto plain = Alignment{.a = 0.98, .b = 0.05, .x = 2, .y = -1};
    for (int64_t Y = 0; Y < 48; Y += 7) {
        for (int64_t X = 0; X < 64; X += 5) {
            // The same pixel resampled by a similarity that lands where the warp does.
            const auto p = warped.point({static_cast<double>(X), static_cast<double>(Y)});
            const auto q = plain.point({static_cast<double>(X), static_cast<double>(Y)});
            Alignment shifted = plain;
            shifted.x += p.x - q.x;
            shifted.y += p.y - q.y;
            const auto one = shifted.resample(image, 64, 48);
            const auto i = static_cast<size_t>(Y * 64 + X);
            if (std::isnan(out.pixels[i])) {
                EXPECT_TRUE(std::isnan(one.pixels[i]));
            } else {
                EXPECT_NEAR(out.pixels[i], one.pixels[i], 1e-3) << X << ", " << Y;
            }
        }
    }
}

TEST(Resampling, SameSamplesOnOneWorkerAndOnMany) {
    const auto sky = test::SimulatedSky(test::SkyOptions{.width = 700, .height = 500}).frame().image;
    auto image = sky;
    std::vector<uint8_t> flags(sky.pixels.size(), 0);
    flags[1234] = PixelQuality::saturated;
    image.quality = SharedBuffer<uint8_t>::copyOf(flags);
    const Alignment turned{.a = 0.999, .b = 0.035, .x = -8.3, .y = 4.1};
    for (const auto kernel : {bilinear, bicubic}) {
        const auto many = turned.resample(image, 700, 500, {.interpolation = kernel});
        ResampledSamples one;
        {
            const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            one = turned.resample(image, 700, 500, {.interpolation = kernel});
        }
        EXPECT_TRUE(sameBits(one.pixels, many.pixels.span()));
        EXPECT_TRUE(one.quality == many.quality);
    }
}

TEST(Resampling, InterpolationNamesAreTheChoicesShown) {
    EXPECT_EQ(rawValue(bilinear), "Bilineal");
    EXPECT_EQ(rawValue(bicubic), "Bicúbica (prueba)");
    EXPECT_EQ(registrationInterpolation("Bicúbica (prueba)"), bicubic);
    EXPECT_FALSE(registrationInterpolation("bilineal"));
    EXPECT_EQ(allRegistrationInterpolations[0], bilinear);
}

}  // namespace
}  // namespace tarvo
