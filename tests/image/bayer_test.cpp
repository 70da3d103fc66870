#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

namespace tarvo {
namespace {

using test::planarImage;

FITS mosaicWith(std::vector<std::pair<std::string, std::string>> cards, int64_t channels = 1) {
    return planarImage(32, 32, channels, {}, cards);
}

std::string refusal(const FITS& image) {
    try {
        BayerPattern::of(image);
    } catch (const HDRError& error) {
        return error.message();
    }
    return "";
}

TEST(BayerPattern, ReadsTheDeclaredPatternAndItsOffsets) {
    using Colours = std::array<int, 4>;
    const struct {
        std::string pattern, x, y;
        Colours colours;
    } cases[] = {
        {"'RGGB'", "", "", {0, 1, 1, 2}},    {"'rggb'", "", "", {0, 1, 1, 2}},     {"'BGGR'", "0", "0", {2, 1, 1, 0}},
        {"'GRBG'", "", "", {1, 0, 2, 1}},    {"'GBRG'", "", "", {1, 2, 0, 1}},     {"'RGGB'", "1", "0", {1, 0, 2, 1}},
        {"'RGGB'", "0", "1", {1, 2, 0, 1}},  {"'RGGB'", "1", "1", {2, 1, 1, 0}},   {"'RGGB'", "-1", "", {1, 0, 2, 1}},
        {"'RGGB'", "+3", "2", {1, 0, 2, 1}}, {"'RGGB'", "1.0", "x", {0, 1, 1, 2}},  // not integers: no offset
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> cards{{"BAYERPAT", c.pattern}};
        if (!c.x.empty()) cards.emplace_back("XBAYROFF", c.x);
        if (!c.y.empty()) cards.emplace_back("YBAYROFF", c.y);
        const auto pattern = BayerPattern::of(mosaicWith(cards));
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->colors, c.colours) << c.pattern << " " << c.x << " " << c.y;
    }
    EXPECT_FALSE(BayerPattern::of(mosaicWith({})));
    EXPECT_FALSE(BayerPattern::of(mosaicWith({{"BAYERPAT", "''"}})));
    EXPECT_EQ(refusal(mosaicWith({{"BAYERPAT", "'rgbg'"}})), "Mosaico Bayer incompatible: RGBG.");
    EXPECT_EQ(refusal(mosaicWith({{"BAYERPAT", "'RGGB'"}}, 3)), "Mosaico Bayer incompatible: RGGB.");
}

// Every cell holds its colour's constant: red 100, green 200, blue 37.
FITS constantColour(const BayerPattern& pattern, int64_t width, int64_t height) {
    constexpr float level[3] = {100, 200, 37};
    std::vector<float> pixels;
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) pixels.push_back(level[pattern.colorAt(x, y)]);
    return planarImage(width, height, 1, pixels);
}

TEST(Demosaicing, ConstantColourComesBackExactly) {
    for (const auto* name : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
        for (const auto& [x, y] : {std::pair{"0", "0"}, {"1", "0"}, {"0", "1"}, {"1", "1"}}) {
            const auto pattern = *BayerPattern::of(
                mosaicWith({{"BAYERPAT", std::string("'") + name + "'"}, {"XBAYROFF", x}, {"YBAYROFF", y}}));
            for (const auto method : allBayerDemosaicings) {
                const auto rgb = pattern.reveal(constantColour(pattern, 13, 10), method);
                ASSERT_EQ(rgb.channels, 3);
                for (int64_t c = 0; c < 3; ++c) {
                    const float expected = c == 0 ? 100 : c == 1 ? 200 : 37;
                    for (int64_t i = 0; i < 130; ++i) {
                        ASSERT_EQ(rgb.pixels[static_cast<size_t>(c * 130 + i)], expected)
                            << name << x << y << rawValue(method) << " c" << c << " i" << i;
                        ASSERT_EQ((*rgb.quality)[static_cast<size_t>(c * 130 + i)], PixelQuality::unknownSaturation);
                    }
                }
            }
        }
    }
}

TEST(Demosaicing, BilinearAveragesTheNeighboursOfEachMissingColour) {
    const BayerPattern rggb{{0, 1, 1, 2}};
    std::vector<float> pixels(36);
    for (int i = 0; i < 36; ++i) pixels[static_cast<size_t>(i)] = static_cast<float>(i * i % 17);
    const auto rgb = rggb.reveal(planarImage(6, 6, 1, pixels), BayerDemosaicing::bilinear);
    const auto at = [&](int c, int x, int y) { return rgb.pixels[static_cast<size_t>(c * 36 + y * 6 + x)]; };
    const auto p = [&](int x, int y) { return pixels[static_cast<size_t>(y * 6 + x)]; };
    // Red at (2, 2): green from its four edge neighbours, blue from its diagonals.
    EXPECT_EQ(at(0, 2, 2), p(2, 2));
    EXPECT_FLOAT_EQ(at(1, 2, 2), (p(2, 1) + p(1, 2) + p(3, 2) + p(2, 3)) / 4);
    EXPECT_FLOAT_EQ(at(2, 2, 2), (p(1, 1) + p(3, 1) + p(1, 3) + p(3, 3)) / 4);
    // Green at (3, 2) on a red row: red beside it, blue above and below.
    EXPECT_FLOAT_EQ(at(0, 3, 2), (p(2, 2) + p(4, 2)) / 2);
    EXPECT_FLOAT_EQ(at(2, 3, 2), (p(3, 1) + p(3, 3)) / 2);
    // The corner red pixel has one neighbour of each kind.
    EXPECT_EQ(at(1, 0, 0), (p(1, 0) + p(0, 1)) / 2);
    EXPECT_EQ(at(2, 0, 0), p(1, 1));
}

TEST(Demosaicing, TinyImagesAndMissingSamples) {
    const BayerPattern rggb{{0, 1, 1, 2}};
    const auto one = rggb.reveal(planarImage(1, 1, 1, {42}), BayerDemosaicing::malvar);
    EXPECT_EQ(one.pixels[0], 42);
    EXPECT_EQ((*one.quality)[0], PixelQuality::unknownSaturation);
    for (size_t c : {1u, 2u}) {
        EXPECT_TRUE(std::isnan(one.pixels[c]));
        EXPECT_EQ((*one.quality)[c], PixelQuality::invalid);  // no neighbour lent a flag
    }

    // A NaN beside a red pixel: the filters give way to the mean of the
    // other three greens, which carries the missing one's flag.
    auto mosaic = constantColour(rggb, 12, 12);
    mosaic.pixels.mutableSpan()[6 * 12 + 5] = NAN;  // green, left of red (6, 6)
    mosaic.quality = SharedBuffer<uint8_t>::filled(144, 0);
    const auto rgb = rggb.reveal(mosaic, BayerDemosaicing::malvar);
    EXPECT_EQ(rgb.pixels[144 + 6 * 12 + 6], 200);
    EXPECT_EQ((*rgb.quality)[144 + 6 * 12 + 6], PixelQuality::invalid);
    EXPECT_EQ((*rgb.quality)[288 + 6 * 12 + 6], 0);  // blue came from the diagonals
    EXPECT_EQ((*rgb.quality)[6 * 12 + 5 + 144], PixelQuality::invalid);
}

TEST(Demosaicing, MalvarFiltersApplyTwoPixelsInsideTheEdges) {
    const BayerPattern rggb{{0, 1, 1, 2}};
    std::vector<float> pixels;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) pixels.push_back(static_cast<float>(x * x + 3 * y * y + x * y));
    const auto mosaic = planarImage(10, 10, 1, pixels);
    const auto linear = rggb.reveal(mosaic, BayerDemosaicing::bilinear);
    const auto malvar = rggb.reveal(mosaic, BayerDemosaicing::malvar);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) {
            const bool border = x < 2 || y < 2 || x > 7 || y > 7;
            const auto i = static_cast<size_t>(y * 10 + x);
            const bool same = linear.pixels[100 + i] == malvar.pixels[100 + i] &&
                              linear.pixels[200 + i] == malvar.pixels[200 + i] && linear.pixels[i] == malvar.pixels[i];
            EXPECT_EQ(same, border) << x << ", " << y;
        }
    }
    // Green at red (4, 4): (4P + 2(H1 + V1) - (H2 + V2)) / 8.
    const auto p = [&](int x, int y) { return pixels[static_cast<size_t>(y * 10 + x)]; };
    EXPECT_FLOAT_EQ(
        malvar.pixels[100 + 44],
        (4 * p(4, 4) + 2 * (p(3, 4) + p(5, 4) + p(4, 3) + p(4, 5)) - (p(2, 4) + p(6, 4) + p(4, 2) + p(4, 6))) / 8);
}

TEST(Demosaicing, SameImageOnOneWorkerAndOnMany) {
    auto sky = test::SimulatedSky(test::SkyOptions{.width = 640, .height = 480, .bayer = "GRBG"}).frame().image;
    const auto pattern = *BayerPattern::of(sky);
    auto flags = SharedBuffer<uint8_t>::filled(sky.pixels.size(), 0);
    flags.mutableSpan()[5000] = PixelQuality::saturated;
    sky.quality = flags;
    for (const auto method : allBayerDemosaicings) {
        const auto many = pattern.reveal(sky, method);
        FITS one;
        {
            const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
            one = pattern.reveal(sky, method);
        }
        EXPECT_TRUE(one.pixels == many.pixels);
        EXPECT_TRUE(*one.quality == *many.quality);
        EXPECT_EQ(one.cards, sky.cards);
    }
    std::stop_source stop;
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(pattern.reveal(sky, BayerDemosaicing::bilinear), Cancelled);
}

TEST(Demosaicing, MethodNamesAreTheChoicesShown) {
    EXPECT_EQ(rawValue(BayerDemosaicing::bilinear), "Bilineal");
    EXPECT_EQ(rawValue(BayerDemosaicing::malvar), "Malvar\u2013He\u2013Cutler (prueba)");
    EXPECT_EQ(bayerDemosaicing("Malvar\u2013He\u2013Cutler (prueba)"), BayerDemosaicing::malvar);
    EXPECT_FALSE(bayerDemosaicing("Malvar-He-Cutler (prueba)"));
}

}  // namespace
}  // namespace tarvo
