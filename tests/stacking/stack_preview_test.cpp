/*
 * Checks the path from a FITS image to display bytes, one stage at a time. An image is sampled
 * into a raster with the top row first, the raster yields display levels, and raster and levels
 * together are rendered into four bytes per pixel. Two plain reference routines, one for the
 * sampling and one for the rendering, repeat the arithmetic sample by sample, and the results are
 * compared to the bit. So the order of float additions is part of what is tested, and a change to
 * that order has to be made in the reference as well.
 */
#include "stacking/stack_preview.h"
#include "image/bayer.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

namespace tarvo {
namespace {

// Sample i of a w × h image is i itself.
FITS counting(int64_t w, int64_t h) {
    // A float holds whole numbers exactly up to 2^24, so images with fewer samples than that can
    // be compared for equality.
    return test::makeImage(w, h, 1, [](int64_t i) { return static_cast<float>(i); });
}

TEST(StackPreview, SamplesTheWholeFieldTopRowFirst) {
    const FITS image = counting(100, 50);
    // The limit exceeds the longer side, and the scale does not go below 1, so the field keeps its
    // own size instead of being enlarged.
    const auto full = StackRaster::sample(image, 2560);
    ASSERT_EQ(full.width, 100);
    ASSERT_EQ(full.height, 50);
    EXPECT_EQ(full.pixels[0], 49 * 100);      // the last stored row is the top of the picture
    EXPECT_EQ(full.pixels[49 * 100 + 7], 7);  // the first stored row at the bottom

    // The scale is 100 / 40 = 2.5, hence 50 / 2.5 = 20 rows. The pixel checked below averages rows
    // 47, 48, 49 and columns 2, 3, 4, whose means are 48 and 3, giving 4803.
    const auto reduced = StackRaster::sample(image, 40);
    ASSERT_EQ(reduced.width, 40);
    ASSERT_EQ(reduced.height, 20);
    // Output row 0 covers stored rows ⌊2.5 × 19⌋ = 47 up to 50, column 1 columns 2 up to 5.
    EXPECT_FLOAT_EQ(reduced.pixels[1], 48 * 100 + 3);
}

TEST(StackPreview, CentreCropsAtOneToOne) {
    // Each sample is its column plus its stored row, so the bottom left pixel of a crop tells
    // where the crop begins in both directions.
    const FITS image =
        test::makeImage(5000, 3000, 1, [](int64_t i) { return static_cast<float>(i % 5000 + i / 5000); });
    // Index 359 × 360 is the first pixel of the last output row, which is the lowest stored row of
    // the crop. That row is round(2999 × 0.5) = 1500, less 180, so 1320.
    const auto centre = StackRaster::sample(image, 360, {.center = true});
    EXPECT_EQ(centre.width, 360);
    EXPECT_EQ(centre.height, 360);
    // Centred on column round(4999 × 0.5) = 2500, less 180.
    EXPECT_EQ(centre.pixels[359 * 360], 2320 + 1320);

    // A focus on the very corner would start the crop at 0 - 180, so the origin is held at 0 and
    // the crop keeps its full size.
    const auto corner = StackRaster::sample(image, 360, {.center = true, .focus = {0, 0}});
    EXPECT_EQ(corner.pixels[359 * 360], 0);  // column 0 of stored row 0, at the bottom left
}

TEST(StackPreview, AMosaicAtOneToOneKeepsEachSampleItsOwnColour) {
    // RGGB: red at even rows and columns.
    FITS mosaic = test::makeImage(40, 40, 1, [](int64_t i) {
        const int64_t x = i % 40;
        const int64_t y = i / 40;
        // Green carries its column number, so a green value averaged or taken from the wrong
        // column would show, while red and blue are constant and can be checked wherever they are
        // filled in.
        return static_cast<float>(y % 2 == 0 && x % 2 == 0 ? 100 : (y % 2 == 1 && x % 2 == 1 ? 300 : 200 + x));
    });
    mosaic.keywords["BAYERPAT"] = "RGGB";
    const auto raster = StackRaster::sample(mosaic, 2560, {.renderBayer = true});
    ASSERT_EQ(raster.channels, 3);
    // Stored row 10, column 11 is green (200 + 11): output row 29.
    const int64_t out = 29 * 40 + 11;
    // The sample's own green must come through untouched. Red comes from columns 10 and 12 of the
    // same stored row, blue from rows 9 and 11 above and below.
    EXPECT_EQ(raster.pixels[static_cast<size_t>(raster.plane() + out)], 211);
    EXPECT_EQ(raster.pixels[static_cast<size_t>(out)], 100);                       // red neighbours
    EXPECT_EQ(raster.pixels[static_cast<size_t>(2 * raster.plane() + out)], 300);  // blue neighbours
    // A reduced mosaic averages each colour over whole cells.
    const auto small = StackRaster::sample(mosaic, 10, {.renderBayer = true});
    // At a scale of 4 a box holds four whole cells. Red and blue stay constant under averaging,
    // which is why they are the planes compared here.
    EXPECT_EQ(small.channels, 3);
    EXPECT_EQ(small.pixels[0], 100);
    EXPECT_EQ(small.pixels[static_cast<size_t>(2 * small.plane())], 300);

    // A pattern that cannot be read is an error only when colour is asked for; otherwise the
    // mosaic is sampled as a plain image of one channel.
    mosaic.keywords["BAYERPAT"] = "RGBX";
    EXPECT_THROW(StackRaster::sample(mosaic, 100, {.renderBayer = true}), HDRError);
    EXPECT_EQ(StackRaster::sample(mosaic, 100).channels, 1);
}

// The picture of a reduced field or a crop, with each output pixel's box
// summed alone: the sums of a row's boxes, taken side by side, must come out
// the same to the bit. (A mosaic seen at 1:1 takes each sample's own colour
// and is not reduced.)
StackRaster boxByBox(const FITS& image, int64_t limit, const StackSampleOptions& options) {
    const auto pattern = options.renderBayer ? BayerPattern::of(image) : std::nullopt;
    const int64_t w = image.width;
    const int64_t h = image.height;
    int64_t cropWidth = w;
    int64_t cropHeight = h;
    // The crop is a square no larger than the limit or the shorter side of the image, so the scale
    // below is 1 for a centred view.
    if (options.center) cropWidth = cropHeight = std::min({w, std::max<int64_t>(limit, 1), h});
    const auto origin = [](int64_t size, int64_t crop, double focus) {
        // The origin is clamped so that the crop stays inside the image. With 500 columns, a crop
        // of 90 and focus 0.9 the centre is 449 and the origin 404; with 300 rows and focus 0.1
        // the centre is 30, and 30 - 45 is raised to 0.
        const double centre = std::round(static_cast<double>(size - 1) * focus);
        return std::max<int64_t>(std::min(static_cast<int64_t>(centre) - crop / 2, size - crop), 0);
    };
    const int64_t x0 = origin(w, cropWidth, options.focus.x);
    const int64_t y0 = origin(h, cropHeight, options.focus.y);
    // One scale serves both sides and is at least 1. For 600 × 400 at limit 114 it is about 5.26,
    // which gives 114 × 76.
    const double a = std::max(static_cast<double>(std::max(cropWidth, cropHeight)) / static_cast<double>(limit), 1.0);
    StackRaster raster;
    raster.width = std::max<int64_t>(1, static_cast<int64_t>(std::round(static_cast<double>(cropWidth) / a)));
    raster.height = std::max<int64_t>(1, static_cast<int64_t>(std::round(static_cast<double>(cropHeight) / a)));
    raster.channels = pattern ? 3 : image.channels;
    // A box without one finite sample keeps this NaN, which marks it as no data for the steps that
    // follow.
    raster.pixels.assign(static_cast<size_t>(raster.plane() * raster.channels), NAN);
    const auto even = [](int64_t v) { return v - (v & 1); };
    for (int64_t i = 0; i < raster.height; ++i) {
        // Output rows run downwards and stored rows upwards, so row i counts its boxes from the
        // far end.
        const int64_t r0 =
            std::min(cropHeight - 1, static_cast<int64_t>(std::floor(a * double(raster.height - 1 - i))));
        // A box has at least one row and ends inside the crop. Where the height was rounded down,
        // the last stored rows belong to no box: 61 rows at a scale of 97 / 7 give 4 output rows,
        // the topmost ends at ⌊55.43⌋ = 55, and rows 55 to 60 are not used.
        const int64_t r1 =
            std::max(r0 + 1, std::min(cropHeight, static_cast<int64_t>(std::floor(a * double(raster.height - i)))));
        for (int64_t j = 0; j < raster.width; ++j) {
            const int64_t c0 = std::min(cropWidth - 1, static_cast<int64_t>(std::floor(a * double(j))));
            const int64_t c1 =
                std::max(c0 + 1, std::min(cropWidth, static_cast<int64_t>(std::floor(a * double(j + 1)))));
            const int64_t out = i * raster.width + j;
            std::array<float, 3> sum{};
            std::array<float, 3> count{};
            if (!pattern) {
                for (int64_t c = 0; c < image.channels; ++c) {
                    // Sum and count are floats added row by row from left to right. Doubles or
                    // another order would round differently and break the comparison to the bit.
                    float s = 0;
                    float n = 0;
                    for (int64_t y = y0 + r0; y < y0 + r1; ++y)
                        for (int64_t x = x0 + c0; x < x0 + c1; ++x)
                            if (const float v = image.row(c, y)[static_cast<size_t>(x)]; std::isfinite(v)) {
                                s += v;
                                n += 1;
                            }
                    if (n > 0) raster.pixels[static_cast<size_t>(c * raster.plane() + out)] = s / n;
                }
                continue;
            }
            // The box is widened to whole cells of 2 × 2 so that it meets all the colours: rows 5
            // up to 10 become rows 4 to 9. The bound h - 2 leaves room for the cell's second row.
            // With 13 rows at a scale of two, the top box begins at row 12 and is moved back to
            // rows 11 and 12.
            const int64_t rowStart = std::min(h - 2, even(y0 + r0));
            const int64_t rowEnd = std::max(rowStart, std::min(h - 2, even(y0 + r1 - 1)));
            const int64_t columnStart = std::min(w - 2, even(x0 + c0));
            const int64_t columnEnd = std::max(columnStart, std::min(w - 2, even(x0 + c1 - 1)));
            // The steps of two start from rowStart, so an odd last row can drop out: with 13 rows,
            // a box over rows 10 to 12 has rowStart 10 and rowEnd 11, and only rows 10 and 11 are
            // read.
            for (int64_t y = rowStart; y <= rowEnd; y += 2)
                for (int64_t dy = 0; dy < 2; ++dy)
                    for (int64_t x = columnStart; x <= columnEnd; x += 2)
                        for (int64_t dx = 0; dx < 2; ++dx)
                            if (const float v = image.row(0, y + dy)[static_cast<size_t>(x + dx)]; std::isfinite(v)) {
                                // The colour is looked up from the position in the whole image,
                                // which stays right for a cell moved back onto an odd row or
                                // column and for a crop with an odd origin.
                                const auto colour = static_cast<size_t>(pattern->colorAt(x + dx, y + dy));
                                sum[colour] += v;
                                count[colour] += 1;
                            }
            for (size_t c = 0; c < 3; ++c)
                if (count[c] > 0)
                    raster.pixels[c * static_cast<size_t>(raster.plane()) + static_cast<size_t>(out)] =
                        sum[c] / count[c];
        }
    }
    return raster;
}

TEST(StackPreview, ReducedBoxesAreSummedAsEachAlone) {
    struct Case {
        int64_t width, height, channels;
        const char* pattern;  // nullptr: no mosaic
        int64_t limit;
        bool center;
        StackPreviewFocus focus;
    };
    const Case cases[] = {
        {600, 400, 1, nullptr, 114, false, {}},
        {601, 399, 3, nullptr, 114, false, {}},
        {97, 61, 3, nullptr, 7, false, {}},
        {97, 61, 1, nullptr, 1, false, {}},
        {500, 300, 3, nullptr, 90, true, {}},
        {500, 300, 1, nullptr, 90, true, {0.9, 0.1}},
        {600, 400, 1, "RGGB", 114, false, {}},
        {601, 401, 1, "BGGR", 114, false, {}},
        {333, 221, 1, "GRBG", 19, false, {}},
        {333, 221, 1, "GBRG", 40, false, {}},
        {65, 47, 1, "RGGB", 9, false, {}},
        // At a scale of two the last box of an odd side starts on its last row or column.
        {26, 13, 1, "GRBG", 13, false, {}},
        {13, 26, 1, "GBRG", 13, false, {}},
        // Boxes of one and two columns.
        {600, 400, 3, nullptr, 456, false, {}},
        {601, 399, 1, nullptr, 400, false, {}},
        {600, 400, 1, nullptr, 300, false, {}},
        // A row of such boxes that is not a whole number of fours.
        {603, 401, 3, nullptr, 451, false, {}},
    };
    for (const auto& c : cases) {
        // Values of several magnitudes, with samples that are not finite.
        FITS image = test::makeImage(c.width, c.height, c.channels, [](int64_t i) {
            // The index is 64 bits wide, so the product does not overflow before it is cut to 32
            // bits, and the values are the same in each run.
            const auto hash = static_cast<uint32_t>(i * 2654435761u);
            if (hash % 97 == 0) return hash % 2 ? NAN : INFINITY;
            // One value in about five is some thousand times smaller than the rest, so adding in
            // another order changes the last bits of a sum.
            return static_cast<float>(hash % 10007) * (hash % 5 == 0 ? 1e-3f : 3.7f) + 0.1f;
        });
        if (c.pattern) image.keywords["BAYERPAT"] = c.pattern;
        const StackSampleOptions options{.center = c.center, .focus = c.focus, .renderBayer = c.pattern != nullptr};
        // Also into the storage of an earlier raster, larger and full of other values.
        const auto reused = StackRaster::sample(image, c.limit, options, std::vector<float>(700'000, 7.0f));
        const auto sampled = StackRaster::sample(image, c.limit, options);
        const auto expected = boxByBox(image, c.limit, options);
        ASSERT_EQ(reused.pixels.size(), sampled.pixels.size());
        // Compared as bytes because NaN does not equal itself, and boxes without data hold NaN.
        // The size check before it shows that the larger storage was cut down to the raster.
        EXPECT_EQ(std::memcmp(reused.pixels.data(), sampled.pixels.data(), sampled.pixels.size() * sizeof(float)), 0);
        SCOPED_TRACE(testing::Message() << c.width << " × " << c.height << " × " << c.channels << " "
                                        << (c.pattern ? c.pattern : "plain") << " limit " << c.limit);
        ASSERT_EQ(sampled.width, expected.width);
        ASSERT_EQ(sampled.height, expected.height);
        ASSERT_EQ(sampled.channels, expected.channels);
        ASSERT_EQ(sampled.pixels.size(), expected.pixels.size());
        for (size_t k = 0; k < expected.pixels.size(); ++k)
            ASSERT_EQ(std::bit_cast<uint32_t>(sampled.pixels[k]), std::bit_cast<uint32_t>(expected.pixels[k]))
                << "sample " << k;
    }
}

TEST(StackPreview, DisplayLevels) {
    const StackRaster constant{50, 40, 3, std::vector<float>(6000, 7)};
    const auto levels = constant.displayLevels();
    EXPECT_EQ(levels.red, (StackDisplayChannel{7, 1}));
    EXPECT_EQ(levels.blue.gain, 1);
    // A constant raster has no spread. Pedestal and range still come out positive, which matters
    // because rendering divides by the range.
    EXPECT_DOUBLE_EQ(levels.pedestal, 4e-13);
    EXPECT_DOUBLE_EQ(levels.range, 1e-10 + 4e-13);

    // A sky with noise and stars: the sky is the median, white covers the stars.
    const test::SimulatedSky sky({.width = 400, .height = 300, .sky = 1000, .noise = 10});
    const auto raster = StackRaster::sample(sky.frame().image, 400);
    const auto measured = raster.displayLevels();
    EXPECT_NEAR(measured.red.sky, 1000, 3);
    EXPECT_GT(measured.range, 3 * 10.0);
    EXPECT_GT(measured.pedestal, 0);

    StackRaster oneEmpty{10, 10, 3, std::vector<float>(300, 1)};
    // Samples 100 to 199 are the whole second plane. One colour without valid pixels is enough for
    // the error, although the other two are full.
    std::fill(oneEmpty.pixels.begin() + 100, oneEmpty.pixels.begin() + 200, NAN);
    try {
        oneEmpty.displayLevels();
        // Without this the test would pass when nothing is thrown.
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "No hay píxeles válidos para la vista previa.");
    }
}

TEST(StackPreview, LevelArithmetic) {
    EXPECT_DOUBLE_EQ(StackPreview::skyTarget(35), 0.2);
    EXPECT_DOUBLE_EQ(StackPreview::skyTarget(0), 0.03);
    EXPECT_DOUBLE_EQ(StackPreview::skyTarget(100), 0.45);
    // The first argument is the balance: at 0.5 a value comes back as it is, a value equal to the
    // balance goes to one half, and the ends 0 and 1 stay where they are.
    EXPECT_DOUBLE_EQ(StackPreview::midtones(0.5, 0.3), 0.3);
    EXPECT_DOUBLE_EQ(StackPreview::midtones(0.2, 0.2), 0.5);
    EXPECT_EQ(StackPreview::midtones(0.1, 0), 0);
    EXPECT_EQ(StackPreview::midtones(0.1, 1), 1);

    const StackDisplayLevels levels{{110, 1}, {120, 1.5}, {130, 0.5}, 4, 40};
    FITS master;
    master.channels = 3;
    // A sky becomes (sky - offset) / scale: (110 - 10) / 2 = 50 and (130 - 30) / 2 = 50. Green has
    // no offset keyword and counts as 0, so 120 / 2 = 60. Pedestal and range are differences and
    // are only divided; gains stay.
    master.keywords = {{"QZLSCALE", "2"}, {"QZBGOFF1", "10"}, {"QZBGOFF3", "30"}};
    const auto stored = levels.storedUnits(master);
    EXPECT_EQ(stored.red.sky, 50);
    EXPECT_EQ(stored.green.sky, 60);
    EXPECT_EQ(stored.blue.sky, 50);
    EXPECT_EQ(stored.green.gain, 1.5);
    EXPECT_EQ(stored.pedestal, 2);
    EXPECT_EQ(stored.range, 20);
    // A scale of 0 cannot be divided by, so the levels come back whole, without the offsets being
    // taken off either.
    master.keywords["QZLSCALE"] = "0";
    EXPECT_EQ(levels.storedUnits(master), levels);

    const StackDisplayLevels target{{210, 2}, {220, 2.5}, {230, 1.5}, 14, 140};
    // Sky, gain and range all move by the given fraction: 110 goes halfway to 210, 1 to 2 and 40
    // to 140.
    const auto halfway = levels.approaching(target, 0.5);
    EXPECT_EQ(halfway.red, (StackDisplayChannel{160, 1.5}));
    EXPECT_EQ(halfway.range, 90);
    // Only the skies are taken from the target; gain and pedestal remain those of the levels it is
    // called on.
    const auto skies = levels.withSky(target);
    EXPECT_EQ(skies.blue, (StackDisplayChannel{230, 0.5}));
    EXPECT_EQ(skies.pedestal, 4);
}

TEST(StackPreview, FlattensASmoothBackground) {
    // A raster this narrow, like the one below with only 23 rows, is returned as it came.
    const StackRaster narrow{31, 100, 1, std::vector<float>(3100, 1)};
    EXPECT_EQ(narrow.flattenedBackground().pixels, narrow.pixels);
    const StackRaster low{100, 23, 1, std::vector<float>(2300, 1)};
    EXPECT_EQ(low.flattenedBackground().pixels, low.pixels);

    // A gradient from left to right becomes flat at the median cell (the upper middle of eight).
    StackRaster gradient{160, 120, 1, std::vector<float>(160 * 120)};
    // The values run from 100 to 259. Eight cells across are 20 columns each; the fifth covers
    // columns 80 to 99, whose middle is 89.5, hence the 189.5 expected below at columns that
    // started as 140, 180 and 220.
    for (int64_t i = 0; i < gradient.plane(); ++i)
        gradient.pixels[static_cast<size_t>(i)] = 100.0f + static_cast<float>(i % 160);
    // A pixel without data must remain so, and not be filled with the background.
    gradient.pixels[500] = NAN;
    const auto flat = gradient.flattenedBackground();
    EXPECT_TRUE(std::isnan(flat.pixels[500]));
    for (const int64_t i : {60 * 160 + 40, 60 * 160 + 80, 60 * 160 + 120})
        EXPECT_NEAR(flat.pixels[static_cast<size_t>(i)], 189.5, 0.01) << i;
}

TEST(StackPreview, RendersThroughTheMidtones) {
    StackRaster raster{4, 2, 1, {0, 10, 20, 1000, NAN, 10, 10, 10}};
    // The sky of 10 lands at 5 / 50 = 0.1 of the range, and 1000 at (5 + 990) / 50 = 19.9, far
    // beyond white.
    const StackDisplayLevels levels{{10, 1}, {10, 1}, {10, 1}, 5, 50};
    const auto image = StackPreview(raster, levels).render();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 4);
    EXPECT_EQ(image->bytes.size(), 32u);
    EXPECT_EQ(image->bytes[4 * 4], 0);    // no data is black
    EXPECT_EQ(image->bytes[4 * 3], 255);  // above the range is white
    EXPECT_EQ(image->bytes[4 * 1], 51);   // the sky at the target brightness, ⌊0.2 × 255⌋
    EXPECT_EQ(image->bytes[4 * 1 + 1], 51);
    EXPECT_GT(image->bytes[4 * 2], 51);
    EXPECT_EQ(image->bytes[4 * 1 + 3], 255);

    // Colour: a grey pixel among grey ones stays grey.
    const StackRaster grey{3, 3, 3, std::vector<float>(27, 10)};
    const auto colour = StackPreview(grey, levels).render();
    ASSERT_TRUE(colour);
    // Byte 16 begins pixel 4, the middle of the 3 × 3, which has all eight neighbours for the
    // colour averaging.
    EXPECT_EQ(colour->bytes[16], colour->bytes[17]);
    EXPECT_EQ(colour->bytes[17], colour->bytes[18]);
}

// The picture as the rendering steps state it, one sample after another.
std::vector<uint8_t> renderedByTheSteps(const StackRaster& raster, const StackDisplayLevels& levels, double stretch) {
    const int64_t w = raster.width, h = raster.height, p = raster.plane();
    // Swapping target and position gives the balance that sends the sky to its target. For a
    // target of 0.2 and a sky at 0.1, midtones(0.2, 0.1) is about 0.308, and midtones(0.308, 0.1)
    // is 0.2 again. The clamp keeps the position off both ends, where no balance could do this.
    const double m =
        StackPreview::midtones(StackPreview::skyTarget(stretch), std::clamp(levels.pedestal / levels.range, 1e-6, 0.9));
    const StackDisplayChannel channel[3] = {levels.red, levels.green, levels.blue};
    std::vector<float> shown(raster.pixels.size());
    for (int64_t s = 0; s < raster.channels * p; ++s) {
        const float v = raster.pixels[static_cast<size_t>(s)];
        const auto& c = channel[s / p];
        // The gain acts on the distance from the sky, so the sky lands at pedestal / range
        // whatever the gain. With sky 120, gain 0.7, pedestal 8 and range 400, 120 gives 0.02 and
        // 220 gives 78 / 400 = 0.195. Infinite samples turn black like NaN, not white.
        const double t = (levels.pedestal + c.gain * (static_cast<double>(v) - c.sky)) / levels.range;
        shown[static_cast<size_t>(s)] = std::isfinite(v) ? static_cast<float>(StackPreview::midtones(m, t)) : 0.0f;
    }
    // Values are capped at 1 before scaling, since converting a float above 255 to a byte is
    // undefined, and are cut down rather than rounded.
    const auto byte = [](float v) { return v > 0 ? static_cast<uint8_t>(std::floor(std::min(v, 1.0f) * 255)) : 0; };
    // Filled with 255 because the loops write only three bytes of each pixel; the fourth, the
    // opacity, keeps this value.
    std::vector<uint8_t> bytes(static_cast<size_t>(4 * p), 255);
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            const auto at = [&](int64_t c, int64_t u, int64_t v) {
                return shown[static_cast<size_t>(c * p + v * w + u)];
            };
            const auto luma = [&](int64_t u, int64_t v) {
                return 0.23f * at(0, u, v) + 0.59f * at(1, u, v) + 0.18f * at(2, u, v);
            };
            for (int64_t c = 0; c < 3; ++c) {
                if (raster.channels == 1) {
                    bytes[static_cast<size_t>(4 * (y * w + x) + c)] = byte(at(0, x, y));
                    continue;
                }
                const int64_t x0 = std::max<int64_t>(0, x - 1), x1 = std::min(w - 1, x + 1);
                const int64_t y0 = std::max<int64_t>(0, y - 1), y1 = std::min(h - 1, y + 1);
                float sum = 0;
                // Columns are summed first and then added together; a plain run over the nine
                // pixels could differ in the last bit.
                for (int64_t u = x0; u <= x1; ++u) {
                    float column = 0;
                    for (int64_t v = y0; v <= y1; ++v) column += at(c, u, v) - luma(u, v);
                    sum += column;
                }
                // The divisor counts the neighbours that exist: 9 inside, 4 in a corner, 1 for a
                // picture of one pixel.
                const float mean = sum / (static_cast<float>(y1 - y0 + 1) * static_cast<float>(x1 - x0 + 1));
                // Only the colour's difference from the luma is averaged. The pixel's own luma is
                // added back unsmoothed, so fine detail in brightness survives.
                bytes[static_cast<size_t>(4 * (y * w + x) + c)] = byte(luma(x, y) + mean);
            }
        }
    }
    return bytes;
}

// Every width and height about the groups of samples the rendering takes at
// once, in one and three channels, with samples that are not numbers, below
// the sky and beyond the range; the buffers of one picture serve the next.
TEST(StackPreview, RendersEverySampleAsTheStepsSay) {
    const StackDisplayLevels levels{{100, 1}, {120, 0.7}, {90, 1.6}, 8, 400};
    StackRenderBuffers buffers;
    uint32_t state = 7;
    // Three channels come first and the sizes shrink and grow, so the shared buffers often hold
    // more than the next picture needs, and leftovers would show.
    for (const int64_t channels : {3, 1}) {
        for (const auto& [w, h] :
             {std::pair<int64_t, int64_t>{9, 7}, {1, 1}, {2, 3}, {5, 2}, {6, 1}, {13, 4}, {3, 9}}) {
            StackRaster raster{w, h, channels, std::vector<float>(static_cast<size_t>(w * h * channels))};
            for (auto& v : raster.pixels) {
                state = state * 1664525u + 1013904223u;
                // The upper 12 bits give values from -50 to just under 650. For the first channel
                // 400 + 100 - 8 = 492 is already white, so both ends are passed.
                v = static_cast<float>(state >> 20) / 4096.0f * 700 - 50;
                if ((state >> 8) % 17 == 0) v = NAN;
                if ((state >> 8) % 29 == 0) v = INFINITY;
            }
            for (const double stretch : {35.0, 80.0}) {
                const auto image = StackPreview(raster, levels).render(stretch, buffers);
                ASSERT_TRUE(image);
                EXPECT_EQ(image->bytes, renderedByTheSteps(raster, levels, stretch))
                    << channels << " " << w << "×" << h;
            }
        }
    }
}

TEST(StackPreview, ReadsAFile) {
    const test::TemporaryFolder folder;
    const test::SimulatedSky sky({.width = 300, .height = 200, .bayer = "RGGB"});
    const auto path = folder / "light.fits";
    test::writeFloatFITS(path, sky.frame().image);
    const auto preview = StackPreview::read(path, 150);
    EXPECT_EQ(preview.raster.channels, 3);
    // The mosaic is reduced from 300 to 150 columns and comes back in colour without an option
    // asking for it.
    EXPECT_EQ(preview.raster.width, 150);
    EXPECT_TRUE(preview.render());
    const auto loaded = loadStackPreview(path, 100, {.center = true}).get();
    EXPECT_EQ(loaded.raster.width, 100);
    // Two previews of one file have different ids, so the id cannot stand for the path.
    EXPECT_NE(loaded.id, preview.id);
}

}  // namespace
}  // namespace tarvo
