/*
 * Checks that a Bayer pattern is read from an image's cards and that a mosaic expands into three
 * full colour planes. The tests build small mosaics, pass them through BayerPattern::of and
 * reveal, and compare the samples and the quality flags with exact numbers or with a slow
 * reference written out here. Planes lie one after another, so colour c at (x, y) has index c *
 * width * height + y * width + x, with red 0, green 1 and blue 2. Randomness comes from a seeded
 * generator, so a run can be repeated.
 */
#include "image/bayer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/chunkings.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

namespace tarvo {
namespace {

using test::planarImage;

FITS mosaicWith(std::vector<std::pair<std::string, std::string>> cards, int64_t channels = 1) {
    return planarImage(32, 32, channels, {}, cards);
}

// Only HDRError is caught here. Another kind of exception leaves the helper and fails the calling
// test, so the comparisons below check the type of the refusal as well as its text.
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
    // The colours list the top left 2 by 2 cell row by row. An x offset of 1 swaps the two entries
    // of each row, turning {0, 1, 1, 2} into {1, 0, 2, 1}, and a y offset of 1 swaps the rows.
    // Only the parity counts: -1 acts like 1, and (+3, 2) acts like (1, 0).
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
        // The offset cards are written only where a case gives them, so the table covers files
        // that lack one or both of them.
        if (!c.x.empty()) cards.emplace_back("XBAYROFF", c.x);
        if (!c.y.empty()) cards.emplace_back("YBAYROFF", c.y);
        const auto pattern = BayerPattern::of(mosaicWith(cards));
        // This must stop the test, since the next line dereferences the optional.
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->colors, c.colours) << c.pattern << " " << c.x << " " << c.y;
    }
    // A mosaic without the card is an ordinary answer, an empty optional, whereas a pattern that
    // is declared but cannot be used throws.
    EXPECT_FALSE(BayerPattern::of(mosaicWith({})));
    EXPECT_FALSE(BayerPattern::of(mosaicWith({{"BAYERPAT", "''"}})));
    // The message shows the pattern in upper case although the card holds it in lower case.
    EXPECT_EQ(refusal(mosaicWith({{"BAYERPAT", "'rgbg'"}})), "Mosaico Bayer incompatible: RGBG.");
    // The pattern itself is valid here. The three channels cause the refusal, because a mosaic has
    // a single plane.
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
                // The size mixes an odd width with an even height, so the right and bottom edges
                // cut the 2 by 2 cell differently. Its 130 pixels are the plane length used in the
                // indices below.
                const auto rgb = pattern.reveal(constantColour(pattern, 13, 10), method);
                ASSERT_EQ(rgb.channels, 3);
                for (int64_t c = 0; c < 3; ++c) {
                    const float expected = c == 0 ? 100 : c == 1 ? 200 : 37;
                    for (int64_t i = 0; i < 130; ++i) {
                        ASSERT_EQ(rgb.pixels[static_cast<size_t>(c * 130 + i)], expected)
                            << name << x << y << rawValue(method) << " c" << c << " i" << i;
                        // The mosaic carries no quality map, so whether a sample was saturated
                        // cannot be known, and each output sample must say so, interpolated or
                        // not.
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
    // The values jump about instead of rising evenly, because on a smooth ramp the mean of a wrong
    // but symmetric set of neighbours could equal the right one.
    for (int i = 0; i < 36; ++i) pixels[static_cast<size_t>(i)] = static_cast<float>(i * i % 17);
    const auto rgb = rggb.reveal(planarImage(6, 6, 1, pixels), BayerDemosaicing::bilinear);
    const auto at = [&](int c, int x, int y) { return rgb.pixels[static_cast<size_t>(c * 36 + y * 6 + x)]; };
    const auto p = [&](int x, int y) { return pixels[static_cast<size_t>(y * 6 + x)]; };
    // Red at (2, 2): green from its four edge neighbours, blue from its diagonals.
    EXPECT_EQ(at(0, 2, 2), p(2, 2));
    // The four greens have indices 8, 13, 15 and 20, hence values 13, 16, 4 and 9, and the mean is
    // 10.5. The diagonals give 15, 13, 4 and 16, and so a blue of 12.
    EXPECT_FLOAT_EQ(at(1, 2, 2), (p(2, 1) + p(1, 2) + p(3, 2) + p(2, 3)) / 4);
    EXPECT_FLOAT_EQ(at(2, 2, 2), (p(1, 1) + p(3, 1) + p(1, 3) + p(3, 3)) / 4);
    // Green at (3, 2) on a red row: red beside it, blue above and below.
    EXPECT_FLOAT_EQ(at(0, 3, 2), (p(2, 2) + p(4, 2)) / 2);
    EXPECT_FLOAT_EQ(at(2, 3, 2), (p(3, 1) + p(3, 3)) / 2);
    // The corner red pixel has one neighbour of each kind.
    EXPECT_EQ(at(1, 0, 0), (p(1, 0) + p(0, 1)) / 2);
    // The divisor is the number of neighbours that exist, not a fixed four: blue is the lone 15 at
    // (1, 1), and green is (1 + 2) / 2 = 1.5.
    EXPECT_EQ(at(2, 0, 0), p(1, 1));
}

TEST(Demosaicing, TinyImagesAndMissingSamples) {
    const BayerPattern rggb{{0, 1, 1, 2}};
    // The Malvar filter reaches two pixels each way and cannot fit in a single pixel, so this goes
    // through the fallback mean, which finds no neighbours either.
    const auto one = rggb.reveal(planarImage(1, 1, 1, {42}), BayerDemosaicing::malvar);
    EXPECT_EQ(one.pixels[0], 42);
    EXPECT_EQ((*one.quality)[0], PixelQuality::unknownSaturation);
    // With one pixel per plane, the index is also the plane. Green and blue have nothing to
    // average and come out as NaN.
    for (size_t c : {1u, 2u}) {
        EXPECT_TRUE(std::isnan(one.pixels[c]));
        EXPECT_EQ((*one.quality)[c], PixelQuality::invalid);  // no neighbour lent a flag
    }

    // A NaN beside a red pixel: the filters give way to the mean of the
    // other three greens, which carries the missing one's flag.
    auto mosaic = constantColour(rggb, 12, 12);
    mosaic.pixels.mutableSpan()[6 * 12 + 5] = NAN;  // green, left of red (6, 6)
    // The stored flags are all 0, so the invalid flags expected below can come only from the
    // sample that is not a number.
    mosaic.quality = SharedBuffer<uint8_t>::filled(144, 0);
    const auto rgb = rggb.reveal(mosaic, BayerDemosaicing::malvar);
    // The NaN enters neither the sum nor the count, so the result is 600 / 3 = 200. Counting it as
    // zero would give 150.
    EXPECT_EQ(rgb.pixels[144 + 6 * 12 + 6], 200);
    EXPECT_EQ((*rgb.quality)[144 + 6 * 12 + 6], PixelQuality::invalid);
    EXPECT_EQ((*rgb.quality)[288 + 6 * 12 + 6], 0);  // blue came from the diagonals
    // The mosaic's own sample is kept in its plane as it was, and is not filled in from its
    // neighbours.
    EXPECT_EQ((*rgb.quality)[6 * 12 + 5 + 144], PixelQuality::invalid);
}

TEST(Demosaicing, MalvarFiltersApplyTwoPixelsInsideTheEdges) {
    const BayerPattern rggb{{0, 1, 1, 2}};
    std::vector<float> pixels;
    // The surface must be curved, because on a flat slope the correction terms of the filters
    // cancel and both methods agree, which would make the comparison below meaningless.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) pixels.push_back(static_cast<float>(x * x + 3 * y * y + x * y));
    const auto mosaic = planarImage(10, 10, 1, pixels);
    const auto linear = rggb.reveal(mosaic, BayerDemosaicing::bilinear);
    const auto malvar = rggb.reveal(mosaic, BayerDemosaicing::malvar);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) {
            // The filters need two pixels on each side, so of 0 to 9 only the coordinates 2 to 7
            // qualify. The check works both ways: outside that square the methods must match in
            // all three planes, and inside it at least one plane must differ.
            const bool border = x < 2 || y < 2 || x > 7 || y > 7;
            const auto i = static_cast<size_t>(y * 10 + x);
            const bool same = linear.pixels[100 + i] == malvar.pixels[100 + i] &&
                              linear.pixels[200 + i] == malvar.pixels[200 + i] && linear.pixels[i] == malvar.pixels[i];
            EXPECT_EQ(same, border) << x << ", " << y;
        }
    }
    // Green at red (4, 4): (4P + 2(H1 + V1) - (H2 + V2)) / 8.
    const auto p = [&](int x, int y) { return pixels[static_cast<size_t>(y * 10 + x)]; };
    // Here P = 80, the near greens sum to 328 and the far reds to 352, so the filter gives (320 +
    // 656 - 352) / 8 = 78, where the bilinear mean is 82.
    EXPECT_FLOAT_EQ(
        malvar.pixels[100 + 44],
        (4 * p(4, 4) + 2 * (p(3, 4) + p(5, 4) + p(4, 3) + p(4, 5)) - (p(2, 4) + p(6, 4) + p(4, 2) + p(4, 6))) / 8);
}

// The demosaicing as its definition reads, one pixel and one window at a
// time, for the comparison with the image-wide implementation.
FITS demosaicPixelByPixel(const BayerPattern& pattern, const FITS& mosaic, BayerDemosaicing method) {
    const int64_t w = mosaic.width, h = mosaic.height, n = w * h;
    // Each entry is overwritten below: the pixel's own colour first, then the two missing ones,
    // either by malvarAt or by the mean of the neighbours.
    std::vector<float> pixels(static_cast<size_t>(3 * n), NAN);
    std::vector<uint8_t> quality(static_cast<size_t>(3 * n), PixelQuality::invalid);
    const auto sample = [&](int64_t x, int64_t y) { return mosaic.pixels[static_cast<size_t>(y * w + x)]; };
    // An empty optional means that the image has no map at all, which differs from a stored flag
    // of 0. PixelQuality::sample receives that distinction.
    const auto stored = [&](int64_t x, int64_t y) -> std::optional<uint8_t> {
        if (!mosaic.quality) return std::nullopt;
        return (*mosaic.quality)[static_cast<size_t>(y * w + x)];
    };
    const auto put = [&](int colour, int64_t i, float value, uint8_t flags) {
        pixels[static_cast<size_t>(colour * n + i)] = value;
        quality[static_cast<size_t>(colour * n + i)] = flags;
    };
    // Estimates both missing colours from thirteen samples, or returns false having written
    // nothing, so that the caller can fall back to the mean. The caller must keep (x, y) at least
    // two pixels from each edge, since sample does not check its bounds.
    const auto malvarAt = [&](int64_t x, int64_t y, int own) {
        const float P = sample(x, y);
        const float H1 = sample(x - 1, y) + sample(x + 1, y);
        const float V1 = sample(x, y - 1) + sample(x, y + 1);
        const float H2 = sample(x - 2, y) + sample(x + 2, y);
        const float V2 = sample(x, y - 2) + sample(x, y + 2);
        const float D = sample(x - 1, y - 1) + sample(x + 1, y - 1) + sample(x - 1, y + 1) + sample(x + 1, y + 1);
        // One sum tests all thirteen samples, as a NaN or an infinity carries through it. It also
        // rejects finite samples whose sum overflows, so that case belongs to the definition and
        // the real implementation has to match it.
        if (!std::isfinite(P + H1 + V1 + H2 + V2 + D)) return false;
        uint8_t flags = PixelQuality::unknownSaturation;
        if (mosaic.quality) {
            flags = 0;
            for (const auto& [dx, dy] : {std::pair{0, 0},
                                         {-1, 0},
                                         {1, 0},
                                         {0, -1},
                                         {0, 1},
                                         {-2, 0},
                                         {2, 0},
                                         {0, -2},
                                         {0, 2},
                                         {-1, -1},
                                         {1, -1},
                                         {-1, 1},
                                         {1, 1}})
                flags |= *stored(x + dx, y + dy);
            // One unusable flag among the thirteen rejects the filter. Flags that are still usable
            // are combined and handed to both estimates.
            if (!PixelQuality::isUsable(flags)) return false;
        }
        // Starting from P keeps the slot of the pixel's own colour finite for the test further
        // down; the other two slots are replaced.
        float value[3] = {P, P, P};
        if (own == BayerPattern::green) {
            // At a green pixel the neighbour to the right tells which colour shares the row, and
            // the one below gives the other colour.
            value[pattern.colorAt(x + 1, y)] = (5 * P + 4 * H1 - H2 - D + 0.5f * V2) / 8;
            value[pattern.colorAt(x, y + 1)] = (5 * P + 4 * V1 - V2 - D + 0.5f * H2) / 8;
        } else {
            value[BayerPattern::green] = (4 * P + 2 * (H1 + V1) - (H2 + V2)) / 8;
            // The expression 2 - own exchanges red and blue, 0 and 2.
            value[2 - own] = (6 * P + 2 * D - 1.5f * (H2 + V2)) / 8;
        }
        // An estimate can overflow although the plain sum did not: 5 * P is already infinite in
        // float for P = 1e38.
        if (!std::isfinite(value[0]) || !std::isfinite(value[1]) || !std::isfinite(value[2])) return false;
        for (int colour = 0; colour < 3; ++colour)
            if (colour != own) put(colour, y * w + x, value[colour], flags);
        return true;
    };
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            const int64_t i = y * w + x;
            const int own = pattern.colorAt(x, y);
            put(own, i, sample(x, y), PixelQuality::sample(sample(x, y), stored(x, y)));
            const bool inside = x >= 2 && x <= w - 3 && y >= 2 && y <= h - 3;
            // Only a successful filter skips the mean, since it has then filled both missing
            // colours.
            if (method == BayerDemosaicing::malvar && inside && malvarAt(x, y, own)) continue;
            // The sums start at positive zero, so neighbours that are all negative zero give a
            // positive zero. The bitwise comparison notices such a difference.
            float sum[3] = {0, 0, 0};
            int count[3] = {0, 0, 0};
            uint8_t flags[3] = {0, 0, 0};
            for (int64_t yy = std::max<int64_t>(y - 1, 0); yy <= std::min(y + 1, h - 1); ++yy) {
                for (int64_t xx = std::max<int64_t>(x - 1, 0); xx <= std::min(x + 1, w - 1); ++xx) {
                    const int colour = pattern.colorAt(xx, yy);
                    if (colour == own) continue;
                    // Flags are gathered before the test for finite values, so a missing neighbour
                    // still marks the mean it could not contribute to.
                    flags[colour] |= PixelQuality::sample(sample(xx, yy), stored(xx, yy));
                    if (std::isfinite(sample(xx, yy))) {
                        sum[colour] += sample(xx, yy);
                        ++count[colour];
                    }
                }
            }
            for (int colour = 0; colour < 3; ++colour) {
                if (colour == own) continue;
                // With no finite neighbour this is 0 / 0, a NaN, which the next line flags as
                // invalid.
                const float value = sum[colour] / static_cast<float>(count[colour]);
                put(colour, i, value, PixelQuality::sample(value, flags[colour]));
            }
        }
    }
    FITS result = mosaic;
    result.channels = 3;
    result.pixels = SharedBuffer<float>::copyOf(std::span<const float>(pixels));
    result.quality = SharedBuffer<uint8_t>::copyOf(std::span<const uint8_t>(quality));
    return result;
}

// A sky-like mosaic with shares of awkward samples: ones that are not
// finite, signed zeros, and extremes (subnormal, or so large that a sum of
// two overflows). With a map, a share of the flags say saturated, outside
// or invalid.
struct Awkwardness {
    // The first three are shares of the samples and exclude one another, so together they should
    // not exceed 1. The share flagged is drawn separately and can fall on an ordinary or an
    // awkward sample.
    double notFinite = 0;
    double zeros = 0;
    double extremes = 0;
    double flagged = 0;
};

FITS awkwardMosaic(int64_t width, int64_t height, const Awkwardness& awkwardness, bool withMap, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(0, 1);
    constexpr float notFinite[] = {NAN, INFINITY, -INFINITY};
    constexpr float zeros[] = {-0.0f, -0.0f, 0.0f};
    constexpr float extremes[] = {1e-40f, 3e38f, -3e38f};
    constexpr uint8_t flags[] = {0, 1, 16, 17, PixelQuality::saturated, PixelQuality::outside, PixelQuality::invalid};
    const auto pick = [&](const auto& choices) { return choices[random() % std::size(choices)]; };
    std::vector<float> pixels;
    std::vector<uint8_t> quality;
    for (int64_t i = 0; i < width * height; ++i) {
        // A single draw chooses the kind by stacking the shares: with 0.003, 0.01 and 0.01, a draw
        // of 0.005 lands among the zeros and one of 0.5 is an ordinary sample.
        const double draw = uniform(random);
        if (draw < awkwardness.notFinite)
            pixels.push_back(pick(notFinite));
        else if (draw < awkwardness.notFinite + awkwardness.zeros)
            pixels.push_back(pick(zeros));
        else if (draw < awkwardness.notFinite + awkwardness.zeros + awkwardness.extremes)
            pixels.push_back(pick(extremes));
        else
            pixels.push_back(900 + 600 * uniform(random));
        const bool flagged = uniform(random) < awkwardness.flagged;
        // Samples that are not picked for flagging still get the flag 1 about once in sixteen. The
        // flags are drawn even when no map is wanted, so withMap does not alter the pixels that a
        // seed gives.
        quality.push_back(flagged ? pick(flags) : static_cast<uint8_t>(random() % 16 == 0));
    }
    auto image = planarImage(width, height, 1, pixels);
    if (withMap) image.quality = SharedBuffer<uint8_t>::copyOf(std::span<const uint8_t>(quality));
    return image;
}

TEST(Demosaicing, EverySampleAndFlagAsThePixelByPixelDefinitionGives) {
    // Small and odd sizes, and rows long enough for the interior to go in
    // runs, with a remainder that is not a whole run.
    const std::pair<int64_t, int64_t> sizes[] = {{1, 1},  {2, 2},  {3, 5},  {5, 3},  {1, 7},  {7, 1},   {6, 7},
                                                 {66, 4}, {67, 5}, {68, 6}, {69, 7}, {70, 8}, {133, 9}, {200, 6}};
    const BayerPattern patterns[] = {{{0, 1, 1, 2}}, {{2, 1, 1, 0}}, {{1, 0, 2, 1}}, {{1, 2, 0, 1}}};
    const Awkwardness awkwardnesses[] = {
        {},
        {.flagged = 0.01},
        {.zeros = 0.8},
        {.extremes = 0.05},
        {.notFinite = 0.003, .zeros = 0.01, .extremes = 0.01, .flagged = 0.003},
        {.notFinite = 0.05},
    };
    // Bit for bit, NaN for NaN.
    const auto sameSample = [](float a, float b) {
        // A plain comparison would call the two signed zeros equal and a NaN different from
        // itself. Comparing the bits separates the zeros, and the second test accepts a NaN
        // whatever its payload.
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    uint32_t seed = 1;
    for (const auto& [width, height] : sizes) {
        for (const auto& pattern : patterns) {
            for (const auto& awkwardness : awkwardnesses) {
                for (const bool withMap : {false, true}) {
                    // Each combination of size, pattern, awkwardness and map gets its own seed,
                    // and both methods then run on the same mosaic.
                    const auto mosaic = awkwardMosaic(width, height, awkwardness, withMap, seed++);
                    for (const auto method : allBayerDemosaicings) {
                        const auto rgb = pattern.reveal(mosaic, method);
                        const auto expected = demosaicPixelByPixel(pattern, mosaic, method);
                        ASSERT_EQ(rgb.pixels.size(), expected.pixels.size());
                        // The text is built only when an assertion fails, so the loop over the
                        // samples does not pay for it.
                        const auto where = [&](size_t i) {
                            return testing::Message()
                                   << width << " × " << height << " pattern " << pattern.colors[0] << pattern.colors[1]
                                   << pattern.colors[2] << pattern.colors[3] << " awkward " << awkwardness.notFinite
                                   << "/" << awkwardness.zeros << "/" << awkwardness.extremes << "/"
                                   << awkwardness.flagged << (withMap ? " with map " : " without map ")
                                   << rawValue(method) << " plane " << i / static_cast<size_t>(width * height)
                                   << " pixel " << i % static_cast<size_t>(width * height);
                        };
                        for (size_t i = 0; i < rgb.pixels.size(); ++i) {
                            ASSERT_TRUE(sameSample(rgb.pixels[i], expected.pixels[i]))
                                << where(i) << ": " << rgb.pixels[i] << " against " << expected.pixels[i];
                            ASSERT_EQ((*rgb.quality)[i], (*expected.quality)[i]) << where(i);
                        }
                    }
                }
            }
        }
    }
}

// The total of the window is -1.2e38 - 0.4e38 - 2e38 = -3.6e38, below the lowest float of about
// -3.4e38. The filters alone would give a green of -0.15e38 and a red of 0.375e38, both finite and
// both different from the means expected below, so the test shows which path was taken.
TEST(Demosaicing, FiltersGiveWayWhereTheirSumOverflowsThoughTheirEstimatesDoNot) {
    const BayerPattern rggb{{0, 1, 1, 2}};
    constexpr int64_t width = 80, height = 7, x = 37, y = 3;  // a blue pixel
    std::vector<float> pixels(static_cast<size_t>(width * height), 1000);
    const auto set = [&](int64_t dx, int64_t dy, float value) {
        pixels[static_cast<size_t>((y + dy) * width + x + dx)] = value;
    };
    // P + H1 + V1 + H2 + V2 falls below the lowest float, while its two
    // estimates, and every other filter of the row, stay finite.
    for (const auto& [dx, dy] : {std::pair{0, 0}, {-2, 0}, {2, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}) set(dx, dy, 0);
    set(-1, 0, -0.6e38f);
    set(1, 0, -0.6e38f);
    set(0, -1, -0.2e38f);
    set(0, 1, -0.2e38f);
    set(0, -2, -1e38f);
    set(0, 2, -1e38f);
    const auto mosaic = planarImage(width, height, 1, pixels);
    const auto rgb = rggb.reveal(mosaic, BayerDemosaicing::malvar);
    const size_t i = static_cast<size_t>(y * width + x), plane = static_cast<size_t>(width * height);
    // The nesting repeats the order in which the window is scanned, top, left, right, bottom,
    // because float addition rounds differently in another order.
    EXPECT_EQ(rgb.pixels[plane + i], ((((0.0f + -0.2e38f) + -0.6e38f) + -0.6e38f) + -0.2e38f) / 4);  // the four greens
    EXPECT_EQ(rgb.pixels[i], 0);                                                                     // the four reds
    const auto expected = demosaicPixelByPixel(rggb, mosaic, BayerDemosaicing::malvar);
    EXPECT_TRUE(rgb.pixels == expected.pixels);
    EXPECT_TRUE(*rgb.quality == *expected.quality);
}

TEST(Demosaicing, SameImageForAnyWorkersAndChunks) {
    auto sky = test::SimulatedSky(test::SkyOptions{.width = 640, .height = 480, .bayer = "GRBG"}).frame().image;
    const auto pattern = *BayerPattern::of(sky);
    auto flags = SharedBuffer<uint8_t>::filled(sky.pixels.size(), 0);
    // A single marked sample in an otherwise clear map shows whether flags also reach the same
    // neighbours when the work is cut up differently.
    flags.mutableSpan()[5000] = PixelQuality::saturated;
    sky.quality = flags;
    for (const auto method : allBayerDemosaicings) {
        // This run is the reference for the others, which must match it exactly rather than
        // closely, for pixels and for flags.
        const auto one = test::underChunking({1, 0}, [&] { return pattern.reveal(sky, method); });
        for (const auto& chunking : test::chunkings) {
            const auto other = test::underChunking(chunking, [&] { return pattern.reveal(sky, method); });
            EXPECT_TRUE(one.pixels == other.pixels) << chunking.name();
            EXPECT_TRUE(*one.quality == *other.quality) << chunking.name();
        }
        EXPECT_EQ(one.cards, sky.cards);
    }
    std::stop_source stop;
    stop.request_stop();
    // The scope needs a name so that it lives until the end of the test. Its token is already
    // stopped, so reveal has to notice it during the work instead of returning an image.
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(pattern.reveal(sky, BayerDemosaicing::bilinear), Cancelled);
}

TEST(Demosaicing, MethodNamesAreTheChoicesShown) {
    EXPECT_EQ(rawValue(BayerDemosaicing::bilinear), "Bilineal");
    EXPECT_EQ(rawValue(BayerDemosaicing::malvar), "Malvar\u2013He\u2013Cutler (prueba)");
    EXPECT_EQ(bayerDemosaicing("Malvar\u2013He\u2013Cutler (prueba)"), BayerDemosaicing::malvar);
    // The lookup is exact: the real name has en dashes, and the same text with plain hyphens is
    // not recognised.
    EXPECT_FALSE(bayerDemosaicing("Malvar-He-Cutler (prueba)"));
}

}  // namespace
}  // namespace tarvo
