#include "platform/cancellation.h"
#include "platform/errors.h"
#include "registration/alignment.h"
#include "support/chunkings.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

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

// The rules of resampling, pixel by pixel and as plainly as they can be
// written, for the resampler to be held to.
ResampledSamples plainResample(const Alignment& alignment, const FITS& image, int64_t width, int64_t height,
                               RegistrationInterpolation kernel) {
    const int64_t ws = image.width, hs = image.height, plane = ws * hs, outPlane = width * height;
    std::vector<float> pixels(static_cast<size_t>(outPlane * image.channels));
    std::vector<uint8_t> quality(pixels.size());
    const auto sample = [&](int64_t c, int64_t x, int64_t y) { return image.pixels[c * plane + y * ws + x]; };
    const auto stored = [&](int64_t c, int64_t x, int64_t y) -> std::optional<uint8_t> {
        if (!image.quality) return std::nullopt;
        return (*image.quality)[c * plane + y * ws + x];
    };
    for (int64_t Y = 0; Y < height; ++Y) {
        for (int64_t X = 0; X < width; ++X) {
            double sx = alignment.x - alignment.b * static_cast<double>(Y);
            double sy = alignment.y + alignment.a * static_cast<double>(Y);
            sx += alignment.a * static_cast<double>(X);
            sy += alignment.b * static_cast<double>(X);
            if (alignment.warp) {
                const auto d = alignment.warp->offset({static_cast<double>(X), static_cast<double>(Y)});
                sx += d.x;
                sy += d.y;
            }
            const bool inside =
                sx >= 0 && sx <= static_cast<double>(ws - 1) && sy >= 0 && sy <= static_cast<double>(hs - 1);
            int64_t x0 = 0, y0 = 0;
            float fx = 0, fy = 0;
            if (inside) {
                x0 = std::min(ws - 2, static_cast<int64_t>(sx));
                y0 = std::min(hs - 2, static_cast<int64_t>(sy));
                fx = static_cast<float>(sx - static_cast<double>(x0));
                fy = static_cast<float>(sy - static_cast<double>(y0));
            }
            const bool cubic =
                kernel == bicubic && (fx != 0 || fy != 0) && x0 >= 1 && y0 >= 1 && x0 + 2 <= ws - 1 && y0 + 2 <= hs - 1;
            const auto weights = [](float t) {
                const float t2 = t * t, t3 = t2 * t;
                return std::array<float, 4>{-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1,
                                            -1.5f * t3 + 2 * t2 + 0.5f * t, 0.5f * t3 - 0.5f * t2};
            };
            const auto wx = weights(fx), wy = weights(fy);
            for (int64_t c = 0; c < image.channels; ++c) {
                const auto at = static_cast<size_t>(c * outPlane + Y * width + X);
                if (!inside) {
                    pixels[at] = NAN;
                    quality[at] = PixelQuality::outside;
                    continue;
                }
                if (cubic) {
                    float sum = 0, low = INFINITY, high = -INFINITY;
                    uint8_t used = 0;
                    bool usable = true;
                    for (int64_t k = 0; k < 4 && usable; ++k) {
                        if (wy[static_cast<size_t>(k)] == 0) continue;
                        float v = 0;
                        for (int64_t i = 0; i < 4 && usable; ++i) {
                            if (wx[static_cast<size_t>(i)] == 0) continue;
                            const float s = sample(c, x0 - 1 + i, y0 - 1 + k);
                            const auto flags = stored(c, x0 - 1 + i, y0 - 1 + k);
                            usable = std::isfinite(s) && (!flags || PixelQuality::isUsable(*flags));
                            used |= flags.value_or(0);
                            low = std::min(low, s);
                            high = std::max(high, s);
                            v += wx[static_cast<size_t>(i)] * s;
                        }
                        sum += wy[static_cast<size_t>(k)] * v;
                    }
                    if (usable && std::isfinite(sum)) {
                        pixels[at] = std::min(std::max(sum, low), high);
                        quality[at] = image.quality ? used : PixelQuality::unknownSaturation;
                        continue;
                    }
                }
                const float s00 = sample(c, x0, y0), s01 = sample(c, x0 + 1, y0);
                const float s10 = sample(c, x0, y0 + 1), s11 = sample(c, x0 + 1, y0 + 1);
                const float top = fx == 0 ? s00 : fx == 1 ? s01 : (1 - fx) * s00 + fx * s01;
                const float bottom = fx == 0 ? s10 : fx == 1 ? s11 : (1 - fx) * s10 + fx * s11;
                const float value = fy == 0 ? top : fy == 1 ? bottom : (1 - fy) * top + fy * bottom;
                uint8_t flags = PixelQuality::sample(value, std::nullopt);
                if (image.quality) {
                    uint8_t corners = 0;
                    const auto lend = [&](bool weighs, float s, int64_t x, int64_t y) {
                        if (weighs) corners |= PixelQuality::sample(s, stored(c, x, y));
                    };
                    lend(fy != 1 && fx != 1, s00, x0, y0);
                    lend(fy != 1 && fx != 0, s01, x0 + 1, y0);
                    lend(fy != 0 && fx != 1, s10, x0, y0 + 1);
                    lend(fy != 0 && fx != 0, s11, x0 + 1, y0 + 1);
                    flags = PixelQuality::sample(value, corners);
                }
                pixels[at] = value;
                quality[at] = flags;
            }
        }
    }
    return {SharedBuffer<float>::copyOf(pixels), SharedBuffer<uint8_t>::copyOf(quality)};
}

// Samples of every kind: ordinary, no number, infinite either way, so large
// that sums overflow, and zeros of both signs; flags of every bit.
FITS awkwardImage(int64_t width, int64_t height, int64_t channels, bool withMap, uint32_t seed) {
    std::mt19937 random(seed);
    const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<float> pixels(static_cast<size_t>(width * height * channels));
    constexpr std::array<float, 6> odd = {NAN, INFINITY, -INFINITY, 3e38f, 0.0f, -0.0f};
    for (auto& v : pixels) v = below(12) == 0 ? odd[below(6)] : 100 + static_cast<float>(below(100'000)) / 97;
    auto image = planarImage(width, height, channels, pixels);
    if (withMap) {
        constexpr std::array<uint8_t, 8> bits = {1, 2, 4, 8, 16, 17, 18, 255};
        std::vector<uint8_t> flags(pixels.size());
        for (auto& f : flags) f = below(4) == 0 ? bits[below(8)] : 0;
        image.quality = SharedBuffer<uint8_t>::copyOf(flags);
    }
    return image;
}

// The same flags, and the same values bit for bit; a NaN matches any NaN,
// as its sign depends on which operand the compiler put first.
::testing::AssertionResult sameResult(const ResampledSamples& expected, const ResampledSamples& actual) {
    if (expected.pixels.size() != actual.pixels.size() || expected.quality.size() != actual.quality.size())
        return ::testing::AssertionFailure() << "sizes differ";
    for (size_t i = 0; i < expected.pixels.size(); ++i) {
        const float e = expected.pixels[i], a = actual.pixels[i];
        if ((std::bit_cast<uint32_t>(e) != std::bit_cast<uint32_t>(a) && !(std::isnan(e) && std::isnan(a))) ||
            expected.quality[i] != actual.quality[i])
            return ::testing::AssertionFailure() << "sample " << i << ": " << a << " flags " << int{actual.quality[i]}
                                                 << ", expected " << e << " flags " << int{expected.quality[i]};
    }
    return ::testing::AssertionSuccess();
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
        const auto resampled = [&] { return turned.resample(image, 700, 500, {.interpolation = kernel}); };
        const auto one = test::underChunking({1, 0}, resampled);
        for (const auto& chunking : test::chunkings) {
            const auto other = test::underChunking(chunking, resampled);
            EXPECT_TRUE(sameBits(one.pixels, other.pixels.span())) << chunking.name();
            EXPECT_TRUE(one.quality == other.quality) << chunking.name();
        }
    }
}

TEST(Resampling, FollowsThePlainRulesOverVariedAlignmentsAndSamples) {
    DistortionWarp warp(3, 20, 14, 25, {0.2, 0.1, -0.3, 0.4, 0.2, -0.1, 0.3, 0.1, -0.2, 0.05},
                        {-0.1, 0.2, 0.1, -0.2, 0.3, 0.1, -0.1, 0.2, 0.1, -0.3}, {-0.6, 0.5, -0.4, 0.7});
    const double turn = 0.3;
    const struct {
        const char* name;
        Alignment alignment;
        bool warped;
    } alignments[] = {
        {"identity", {}, false},
        {"a column on", {.x = 1}, false},
        {"half a pixel", {.x = 0.5, .y = -0.5}, false},
        {"turned", {.a = std::cos(turn), .b = std::sin(turn), .x = -3.2, .y = 4.9}, false},
        {"slightly turned and scaled", {.a = 1.003, .b = 0.014, .x = 1.7, .y = -0.6}, false},
        {"halved", {.a = 0.5, .x = 0.25, .y = 0.75}, false},
        {"mirrored", {.a = -1, .x = 38.5}, false},
        {"onto the last column and row", {.x = 2, .y = 3}, false},
        {"a hair off the grid", {.x = 1e-17, .y = -1e-300}, false},
        {"no number", {.x = NAN}, false},
        {"infinite", {.b = INFINITY}, false},
        {"warped", {.a = 0.98, .b = 0.05, .x = 2, .y = -1}, true},
    };
    const struct {
        int64_t width, height, channels, outWidth, outHeight;
    } grids[] = {
        {2, 2, 1, 3, 2}, {3, 5, 3, 3, 5}, {41, 29, 3, 41, 29}, {40, 30, 2, 37, 33}, {6, 40, 4, 9, 7},
    };
    uint32_t seed = 1;
    for (const auto& grid : grids) {
        for (const bool withMap : {false, true}) {
            const auto image = awkwardImage(grid.width, grid.height, grid.channels, withMap, seed++);
            for (const auto& [name, base, warped] : alignments) {
                Alignment alignment = base;
                if (warped) alignment.warp = warp;
                for (const auto kernel : {bilinear, bicubic}) {
                    EXPECT_TRUE(
                        sameResult(plainResample(alignment, image, grid.outWidth, grid.outHeight, kernel),
                                   alignment.resample(image, grid.outWidth, grid.outHeight, {.interpolation = kernel})))
                        << name << ", " << grid.width << " × " << grid.height << " × " << grid.channels
                        << (withMap ? " with flags, " : ", ") << rawValue(kernel);
                }
            }
        }
    }
    // A grid that the workers share.
    const auto large = awkwardImage(515, 512, 3, true, seed);
    const Alignment turned{.a = 0.9998, .b = 0.0175, .x = -4.3, .y = 2.6};
    EXPECT_TRUE(sameResult(plainResample(turned, large, 515, 512, bilinear), turned.resample(large, 515, 512)));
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
