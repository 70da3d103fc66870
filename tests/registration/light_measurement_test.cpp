#include "registration/light_measurement.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "registration/light_grading.h"
#include "registration/stack_star_profile.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

using test::planarImage;
using test::SimulatedSky;
using test::SkyOptions;

TEST(LightMeasurement, MeasuresASimulatedLight) {
    const test::TemporaryFolder folder;
    const SimulatedSky sky(SkyOptions{});
    auto image = sky.frame().image;
    image.cards.push_back(test::headerCard("FILTER", "' Ha   '"));
    test::writeFloatFITS(folder / "light.fits", image);
    std::vector<std::tuple<int64_t, int64_t, std::string>> progress;
    const std::vector<LightFile> lights{{folder / "light.fits", 300}};
    const auto measured = measureLights(lights, {}, [&](int64_t index, int64_t total, const std::string& name) {
        progress.emplace_back(index, total, name);
    });
    ASSERT_EQ(measured.size(), 1u);
    const auto& m = measured[0];
    EXPECT_EQ(progress, (std::vector<std::tuple<int64_t, int64_t, std::string>>{{0, 1, "light.fits"}}));
    EXPECT_FALSE(m.problem);
    EXPECT_EQ(m.path, folder / "light.fits");
    EXPECT_EQ(m.seconds, 300);
    EXPECT_EQ(m.stars, 120);
    // Moments above a threshold of 6 % of the peak narrow a Gaussian of
    // FWHM 3 to about 2.72: the method's own bias.
    ASSERT_TRUE(m.fwhm);
    EXPECT_NEAR(*m.fwhm, 2.72, 0.03);
    ASSERT_TRUE(m.axisRatio);
    EXPECT_LT(*m.axisRatio, 1.08);
    EXPECT_NEAR(*m.sky, 1000, 1);
    EXPECT_NEAR(*m.noise, 10, 0.5);
    EXPECT_TRUE(m.brightFlux);
    EXPECT_EQ(m.fieldTiles, 16);
    EXPECT_EQ(m.filter, "Ha");
}

// The noise column follows the noise of the light's own samples: the quiet
// steps of an integer camera stay apart, a mosaic's noise is that of its
// samples, not of the plane its colours are filled into, and the faint stars
// of a dense field, beside most places of the sky, add nothing to it.
TEST(LightMeasurement, NoiseIsThatOfTheLightsOwnSamples) {
    const struct {
        double noise;
        std::string bayer;
        bool wholeNumbers;
        bool dense = false;
    } cases[] = {{1.1, "", true},
                 {1.3, "", true},
                 {1.45, "", true},
                 {12, "RGGB", false},
                 {30, "GBRG", true},
                 {1.1, "", true, true},
                 {1.44, "RGGB", true, true},
                 {6, "", true, true},
                 {32.8, "GBRG", true, true},
                 {32.8, "", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.noise << " " << c.bayer << (c.dense ? " dense" : ""));
        const test::TemporaryFolder folder;
        auto options = c.dense ? test::clippedDenseField(3, c.bayer)
                               : SkyOptions{.sky = 200, .bayer = c.bayer, .wholeNumbers = c.wholeNumbers};
        options.noise = c.noise;
        const SimulatedSky sky(options);
        test::writeFloatFITS(folder / "light.fits", sky.frame().image);
        const auto measured = measureLights(std::vector<LightFile>{{folder / "light.fits", 300}});
        ASSERT_TRUE(measured.at(0).noise);
        // Rounding adds the variance of a uniform step, 1/12.
        const double truth = std::sqrt(c.noise * c.noise + (c.wholeNumbers ? 1.0 / 12 : 0));
        EXPECT_NEAR(*measured[0].noise / truth, 1, 0.06) << *measured[0].noise;
    }
}

// A light behind a thin cloud that a town's glow lights: its stars are as
// wide as the clear light's and their flux follows the cloud, whichever way
// the glow runs, in the review and in a run's star profile. The spread of
// the sky's samples is no noise to cut the profiles at.
TEST(LightMeasurement, AGlowingCloudLeavesTheStarsTheirWidth) {
    const SimulatedSky sky(SkyOptions{.width = 640, .height = 480, .seed = 43, .starCount = 80});
    const auto clear = sky.frame();
    const auto measure = [](const FITS& image) {
        const test::TemporaryFolder folder;
        test::writeFloatFITS(folder / "light.fits", image);
        return measureLights(std::vector<LightFile>{{folder / "light.fits", 300}}).at(0);
    };
    const auto expected = measure(clear.image);
    ASSERT_TRUE(expected.fwhm && expected.brightFlux);
    const auto referenceStars = findStars(clear.image);
    const auto clearProfile = measureStackStarProfile(clear.image, findStarField(clear.image), referenceStars, {});
    ASSERT_TRUE(clearProfile);
    for (const auto& glow : {std::array<double, 2>{3000, 1000}, {0, 2500}, {-2000, 2000}}) {
        SCOPED_TRACE(testing::Message() << "glow " << glow[0] << ", " << glow[1]);
        const auto frame =
            sky.frame({.pose = {.dx = 2.5, .dy = 1.5}, .transparency = 0.7, .skyOffset = 2000, .skyGlow = glow});
        const auto measured = measure(frame.image);
        ASSERT_TRUE(measured.fwhm && measured.brightFlux);
        EXPECT_NEAR(*measured.fwhm / *expected.fwhm, 1, 0.05);
        EXPECT_NEAR(*measured.brightFlux / *expected.brightFlux, 0.7, 0.05);
        const auto profile =
            measureStackStarProfile(frame.image, findStarField(frame.image), referenceStars, frame.truth);
        ASSERT_TRUE(profile);
        EXPECT_NEAR(profile->fwhm / clearProfile->fwhm, 1, 0.05);
    }
}

// A colour light measured from its mosaic with its hot pixels and 2 × 2 cells
// of them gives the figures of the same light calibrated with a dark, which
// leaves it without them, sharp stars included.
TEST(LightMeasurement, HotPixelsOfAMosaicChangeNeitherItsStarsNorTheirWidth) {
    for (const double fwhm : {1.5, 2.9}) {
        SCOPED_TRACE(testing::Message() << "FWHM " << fwhm);
        const test::TemporaryFolder folder;
        SkyOptions options{.width = 480, .height = 320, .seed = 4, .starCount = 40, .fwhm = fwhm, .bayer = "RGGB"};
        std::vector<LightFile> lights;
        for (const int hot : {0, 1}) {
            options.hotPixels = 120 * hot;
            options.hotCells = 30 * hot;
            options.hotAboveSky = std::array<double, 2>{600, 18000};
            const auto path = folder / (std::to_string(hot) + ".fits");
            test::writeFloatFITS(path, SimulatedSky(options).frame().image);
            lights.push_back({path, 60});
        }
        const auto measured = measureLights(lights);
        const auto& calibrated = measured[0];
        const auto& hot = measured[1];
        EXPECT_GE(calibrated.stars, 36);
        EXPECT_NEAR(static_cast<double>(hot.stars) / static_cast<double>(calibrated.stars), 1, 0.1);
        ASSERT_TRUE(calibrated.fwhm && hot.fwhm);
        EXPECT_NEAR(*hot.fwhm / *calibrated.fwhm, 1, 0.1);
    }
}

TEST(LightMeasurement, GradingRejectsTheDefocusedLight) {
    const test::TemporaryFolder folder;
    const SimulatedSky sky(SkyOptions{.seed = 11});
    std::vector<LightFile> lights;
    for (int k = 0; k < 5; ++k) {
        const auto frame = sky.frame({.pose = {.dx = 3.0 * k, .dy = -2.0 * k},
                                      .fwhmScale = k == 3 ? 2.0 : 1.0,
                                      .noiseSeed = static_cast<uint64_t>(k + 1)});
        const auto path = folder / ("light-" + std::to_string(k) + ".fits");
        test::writeFloatFITS(path, frame.image);
        lights.push_back({path, 120});
    }
    const auto measured = measureLights(lights);
    const auto grades = gradeLights(measured, QualityPreset::standard);
    ASSERT_EQ(grades.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        const auto& grade = grades[static_cast<size_t>(k)];
        if (k == 3) {
            EXPECT_FALSE(grade.recommended());
            EXPECT_EQ(grade.reasons, std::vector<std::string>{"Estrellas anchas · posible desenfoque"});
        } else {
            EXPECT_TRUE(grade.recommended()) << k << ": " << grade.verdict();
        }
    }
}

// On a dense field of a 12-bit camera, stars seven pixels apart and
// hundreds of them clipped, each star is profiled on its own light, not its
// neighbours': the round lights read round and are kept, and the smeared one
// stands out, mono and on a mosaic.
TEST(LightMeasurement, StarsOfADenseFieldAreProfiledOnTheirOwnLight) {
    for (const std::string bayer : {"", "GRBG"}) {
        SCOPED_TRACE(bayer);
        const test::TemporaryFolder folder;
        const SimulatedSky sky(test::clippedDenseField(47, bayer));
        std::vector<LightFile> lights;
        constexpr int smeared = 2;
        for (int k = 0; k < 8; ++k) {
            test::FrameOptions options{.pose = {.dx = 0.6 * k, .dy = -0.4 * k},
                                       .noiseSeed = static_cast<uint64_t>(k + 1)};
            if (k == smeared) {
                options.fwhmScale = 1.1;
                options.elongation = 1.71;
                options.elongationAngle = 30;
            }
            const auto path = folder / ("light-" + std::to_string(k) + ".fits");
            test::writeFloatFITS(path, sky.frame(options).image);
            lights.push_back({path, 60});
        }
        const auto grades = gradeLights(measureLights(lights), QualityPreset::standard);
        for (int k = 0; k < 8; ++k) {
            const auto& grade = grades[static_cast<size_t>(k)];
            ASSERT_TRUE(grade.measurement.axisRatio) << k;
            if (k == smeared) {
                EXPECT_GT(*grade.measurement.axisRatio, 1.5);
                EXPECT_FALSE(grade.recommended());
            } else {
                EXPECT_LT(*grade.measurement.axisRatio, 1.25) << k;
                EXPECT_TRUE(grade.recommended()) << k << ": " << grade.verdict();
            }
        }
    }
}

TEST(LightMeasurement, ALightThatCannotBeMeasuredKeepsItsProblem) {
    const test::TemporaryFolder folder;
    const auto frame = SimulatedSky(SkyOptions{.width = 200, .height = 160, .starCount = 10}).frame().image;
    test::writeFloatFITS(folder / "good.fits", frame);
    auto odd = frame;
    odd.cards.push_back(test::headerCard("BAYERPAT", "'rgbg'"));
    test::writeFloatFITS(folder / "odd.fits", odd);
    const std::vector<LightFile> lights{{folder / "missing.fits", 60},
                                        {folder / "odd.fits", 60},
                                        {folder / "good.fits", 60},
                                        {folder / "good.fits", 30}};

    std::vector<double> calibrated;
    const auto measured = measureLights(lights, [&](const FITS& light, double seconds) {
        calibrated.push_back(seconds);
        if (seconds == 30) throw HDRError::verbatim("Escalar el dark exige un máster bias.");
        return light;
    });
    ASSERT_EQ(measured.size(), 4u);
    EXPECT_TRUE(measured[0].problem);
    EXPECT_EQ(measured[1].problem, "Mosaico Bayer incompatible: RGBG.");
    EXPECT_FALSE(measured[2].problem);
    EXPECT_GE(measured[2].stars, 10);
    EXPECT_EQ(measured[3].problem, "Escalar el dark exige un máster bias.");
    EXPECT_EQ(calibrated, (std::vector<double>{60, 60, 30}));
    for (const size_t k : {0u, 1u, 3u}) {
        EXPECT_EQ(measured[k].stars, 0);
        EXPECT_EQ(measured[k].fieldTiles, 0);
        EXPECT_FALSE(measured[k].sky || measured[k].noise || measured[k].fwhm || measured[k].brightFlux);
        EXPECT_EQ(measured[k].seconds, lights[k].seconds);
    }

    std::stop_source stop;
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(measureLights(lights), Cancelled);
}

TEST(LightMeasurement, BrightFluxNeedsSixProfiledStars) {
    const test::TemporaryFolder folder;
    std::vector<LightFile> lights;
    for (const int stars : {5, 6}) {
        const auto path = folder / (std::to_string(stars) + ".fits");
        test::writeFloatFITS(path,
                             SimulatedSky(SkyOptions{.width = 300, .height = 200, .starCount = stars}).frame().image);
        lights.push_back({path, 10});
    }
    const auto measured = measureLights(lights);
    EXPECT_EQ(measured[0].stars, 5);
    EXPECT_TRUE(measured[0].fwhm);
    EXPECT_FALSE(measured[0].brightFlux);
    EXPECT_EQ(measured[1].stars, 6);
    EXPECT_TRUE(measured[1].brightFlux);
}

TEST(QualityLuminance, FillsRedAndBlueWithTheMedianOfTheirGreenNeighbours) {
    // RGGB: red at even rows and columns, blue at odd ones.
    std::vector<float> pixels(32 * 32);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i % 97);
    pixels[1] = NAN;              // green right of the first red
    pixels[20 * 32 + 21] = 5000;  // a hot green, between reds left and right, blues below and above
    auto mosaic = planarImage(32, 32, 1, pixels, {{"BAYERPAT", "'RGGB'"}});
    const auto lum = qualityLuminance(mosaic);
    ASSERT_EQ(lum.channels, 1);
    ASSERT_FALSE(lum.quality);
    const auto p = [&](int x, int y) { return pixels[static_cast<size_t>(y * 32 + x)]; };
    const auto l = [&](int x, int y) { return lum.pixels[static_cast<size_t>(y * 32 + x)]; };
    EXPECT_EQ(l(0, 0), p(0, 1));  // its other neighbour is no number
    // The mean of the two middle ones of the four.
    EXPECT_EQ(p(5, 6), 3);
    EXPECT_EQ(p(5, 4), 36);
    EXPECT_EQ(p(4, 5), 67);
    EXPECT_EQ(p(6, 5), 69);
    EXPECT_EQ(l(5, 5), (36.0f + 67.0f) / 2);
    EXPECT_EQ(l(4, 6), (p(5, 6) + p(4, 7)) / 2);  // of 1, 3, 34 and 67
    // The hot green stays a lone pixel.
    EXPECT_EQ(l(21, 20), 5000);
    for (const auto& [x, y] : {std::pair{20, 20}, {22, 20}, {21, 19}, {21, 21}})
        EXPECT_LT(l(x, y), 97) << x << ", " << y;
    EXPECT_EQ(l(5, 6), p(5, 6));
    EXPECT_TRUE(std::isnan(l(1, 0)));

    // Without a pattern the samples are measured as they are.
    const auto plain = planarImage(32, 32, 1, pixels);
    EXPECT_TRUE(qualityLuminance(plain).pixels.sharesStorageWith(plain.pixels));
    EXPECT_EQ(qualityLuminance(mosaic).cards, mosaic.cards);
}

TEST(StarProfile, NeedsRoomABackgroundAndMoreThanOnePixel) {
    const auto gaussian = [](double cx, double cy) {
        std::vector<float> pixels(40 * 40, 100);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                pixels[static_cast<size_t>(y * 40 + x)] +=
                    static_cast<float>(1000 * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 3.24));
        return planarImage(40, 40, 1, pixels);
    };
    const Star at9{.x = 9, .y = 20, .score = 1000};
    const auto profile = profileStar(at9, gaussian(9, 20), 1, false);
    ASSERT_TRUE(profile);
    EXPECT_NEAR(profile->ratio, 1, 1e-9);
    EXPECT_NEAR(profile->width, 2.72, 0.05);
    EXPECT_FALSE(profileStar({.x = 8.4, .y = 20, .score = 1000}, gaussian(8, 20), 1, false));
    EXPECT_FALSE(profileStar({.x = 30.5, .y = 20, .score = 1000}, gaussian(31, 20), 1, false));  // rounds to 31

    std::vector<float> spike(40 * 40, 100);
    spike[20 * 40 + 20] = 5000;
    EXPECT_FALSE(profileStar({.x = 20, .y = 20, .score = 4900}, planarImage(40, 40, 1, spike), 1, false));

    auto holes = gaussian(20, 20);
    auto samples = holes.pixels.mutableSpan();
    for (const int at : {11 * 40 + 11, 11 * 40 + 20, 29 * 40 + 29}) samples[static_cast<size_t>(at)] = NAN;
    EXPECT_FALSE(profileStar({.x = 20, .y = 20, .score = 1000}, holes, 1, false));

    // With requireUsable a flagged sample in the disc discards the star.
    auto flagged = gaussian(20, 20);
    EXPECT_TRUE(profileStar({.x = 20, .y = 20, .score = 1000}, flagged, 1, true));
    std::vector<uint8_t> flags(1600, 0);
    flags[22 * 40 + 21] = PixelQuality::saturated;
    flagged.quality = SharedBuffer<uint8_t>::copyOf(flags);
    EXPECT_TRUE(profileStar({.x = 20, .y = 20, .score = 1000}, flagged, 1, false));
    EXPECT_FALSE(profileStar({.x = 20, .y = 20, .score = 1000}, flagged, 1, true));
}

}  // namespace
}  // namespace tarvo
