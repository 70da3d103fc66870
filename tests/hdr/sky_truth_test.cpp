// The fusion's verdict, plateaus and restored light against simulated skies
// whose truth is known.

#include "hdr/hdr_session.h"
#include "hdr_fixtures.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

using test::TemporaryFolder;

// A field of sharp stars (sigma 1.7 px), a third of them past the long
// master's clipping, and no nebula.
test::SkyOptions starField(uint64_t seed = 3) {
    return {.width = 768,
            .height = 576,
            .seed = seed,
            .starCount = 110,
            .separation = 24,
            .fwhm = 1.7 * 2.3548,
            .faintestPeak = 2000,
            .brightestPeak = 250'000,
            .sky = test::skyLevel};
}

// A nebula whose smooth core of the given width stays below both clipping levels
// unless `corePeak` says otherwise.
test::SkyOptions nebulaField(double coreRadius, double corePeak) {
    return {.width = 512,
            .height = 384,
            .starCount = 80,
            .brightestPeak = 20000,
            .sky = test::skyLevel,
            .nebula = test::SkyNebula{
                .x = 260, .y = 190, .radius = 90, .peak = 3000, .coreRadius = coreRadius, .corePeak = corePeak}};
}

class SkyTruth : public ::testing::Test {
protected:
    HDRSession load(const test::Exposure& longExposure, const test::Exposure& shortExposure,
                    const std::vector<std::pair<std::string, std::string>>& longCards = {},
                    const std::vector<std::pair<std::string, std::string>>& shortCards = {}) {
        test::writeMaster(folder / "long.fits", longExposure.image, longCards);
        test::writeMaster(folder / "short.fits", shortExposure.image, shortCards);
        return HDRSession::load(folder / "long.fits", folder / "short.fits");
    }

    TemporaryFolder folder;
};

FusionOutput blended(const HDRSession& session) {
    auto options = session.suggestedOptions(FusionOptions{}).value_or(FusionOptions{});
    options.preserveLong.reset();
    return session.compose(options, {.locateCore = true});
}

// The light within `radius` of each star that the long master clipped, after
// the fusion, relative to the truth's light there: one error per star.
std::vector<double> clippedStarErrors(const FusionOutput& output, const test::Exposure& longExposure,
                                      const test::SimulatedSky& sky, double radius) {
    const int64_t w = output.image.width, h = output.image.height;
    std::vector<double> errors;
    for (const auto& star : sky.stars()) {
        if (!(star.peak > test::longClip)) continue;
        const auto x0 = static_cast<int64_t>(std::floor(star.x)), y0 = static_cast<int64_t>(std::floor(star.y));
        const auto r = static_cast<int64_t>(std::ceil(radius));
        if (x0 - r < 0 || y0 - r < 0 || x0 + r >= w || y0 + r >= h) continue;
        double fused = 0, truth = 0;
        for (int64_t y = y0 - r; y <= y0 + r; ++y)
            for (int64_t x = x0 - r; x <= x0 + r; ++x) {
                if (std::hypot(static_cast<double>(x) - star.x, static_cast<double>(y) - star.y) > radius) continue;
                const auto k = static_cast<size_t>(y * w + x);
                fused += output.image.pixels[k] - test::skyLevel;
                truth += longExposure.truth[k] - test::skyLevel;
            }
        errors.push_back(fused / truth - 1);
    }
    return errors;
}

double quantileOf(std::vector<double> values, double p) {
    std::ranges::sort(values);
    return values[static_cast<size_t>(std::round(p * static_cast<double>(values.size() - 1)))];
}

TEST_F(SkyTruth, DeclaredLevelsNeverMakeTheVerdictWorse) {
    const test::SimulatedSky sky(starField());
    const auto flagged = test::simulatedExposure(sky, {.clip = test::longClip, .channels = 1});
    auto unflagged = flagged;
    unflagged.image.quality.reset();
    auto shortExposure = test::shortExposure(sky, {.dx = 3.4, .dy = -2.1}, 1);
    shortExposure.image.quality.reset();  // its peak stays far below 65000
    const std::vector<std::pair<std::string, std::string>> longLevel{{"SATURATE", "60000"}},
        shortLevel{{"SATURATE", "65000"}};

    const auto undeclared = load(unflagged, shortExposure);
    EXPECT_TRUE(undeclared.exposureAssessment.isRecoverable()) << undeclared.exposureAssessment.name();
    struct Case {
        const char* name;
        const test::Exposure& longExposure;
        std::vector<std::pair<std::string, std::string>> longCards;
        std::vector<std::pair<std::string, std::string>> shortCards;
    };
    const Case cases[] = {{"long flagged", flagged, {}, shortLevel},
                          {"both declared", unflagged, longLevel, shortLevel},
                          {"long declared only", unflagged, longLevel, {}},
                          {"long flagged, short undeclared", flagged, {}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = load(c.longExposure, shortExposure, c.longCards, c.shortCards);
        EXPECT_TRUE(session.exposureAssessment.isRecoverable()) << session.exposureAssessment.name();
    }
}

TEST_F(SkyTruth, ClippingInBothMastersStillShowsAsSharedPlateaus) {
    const test::SimulatedSky sky(test::hdrSky(512, 384));
    // The core's top clips in the short master too, at 15000 of its units,
    // well inside the long master's clipped area. Calibrated elsewhere, a
    // master may carry no flags and tops uneven by 0.1 % from pixel to pixel.
    const auto longOf = [&](double spread, bool flags) {
        return test::simulatedExposure(
            sky, {.clip = test::longClip, .clippedSpread = spread, .channels = 1, .flags = flags});
    };
    const auto shortOf = [&](double spread) {
        return test::simulatedExposure(sky, {.exposure = 30,
                                             .divisor = 10,
                                             .pedestal = 200,
                                             .clip = 15000,
                                             .clippedSpread = spread,
                                             .noiseScale = 0.3,
                                             .noiseSeed = 2,
                                             .pose = {.dx = 2.3, .dy = -1.6},
                                             .channels = 1,
                                             .flags = false});
    };
    // Around the short master's clipped top, its unclipped samples supply
    // the long one's flagged samples, whether its level is known or not;
    // with neither level known, the verdict comes from the levels alone.
    struct Case {
        const char* name;
        double spread;
        bool longFlagged;
        std::vector<std::pair<std::string, std::string>> shortCards;
        ExposureAssessment verdict;
    };
    const Case cases[] = {
        {"short saturation unknown", 0, true, {}, ExposureAssessment::recoverable(98)},
        {"short saturation unknown, uneven tops", 0.001, true, {}, ExposureAssessment::recoverable(98)},
        {"no saturation known, uneven tops", 0.001, false, {}, ExposureAssessment::recoverable(95)},
        {"short level declared", 0, true, {{"SATURATE", "15000"}}, ExposureAssessment::recoverable(98)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = load(longOf(c.spread, c.longFlagged), shortOf(c.spread), {}, c.shortCards);
        EXPECT_EQ(session.sharedPlateauChannels, std::vector<std::string>{"Mono"});
        EXPECT_EQ(session.exposureAssessment, c.verdict) << session.exposureAssessment.name();
    }
}

TEST_F(SkyTruth, BroadUnclippedCoresRaiseNoPlateau) {
    // Every core width once, mono and colour, saturation known and unknown
    // each twice: the broader a smooth core, the flatter its top looks.
    struct Case {
        double width;
        int64_t channels;
        bool saturationKnown;
    };
    for (const auto& c : {Case{12, 1, true}, Case{25, 3, false}, Case{40, 1, false}, Case{55, 3, true}}) {
        SCOPED_TRACE(testing::Message() << "core sigma " << c.width << ", channels " << c.channels
                                        << (c.saturationKnown ? "" : ", saturation unknown"));
        const test::SimulatedSky sky(nebulaField(c.width, 45'000));
        auto longExposure = test::longExposure(sky, c.channels);
        auto shortExposure = test::shortExposure(sky, {.dx = 2.3, .dy = -1.6}, c.channels);
        if (!c.saturationKnown) {
            longExposure.image.quality.reset();
            shortExposure.image.quality.reset();
        }
        const auto session = load(longExposure, shortExposure);
        EXPECT_TRUE(session.sharedPlateauChannels.empty());
        EXPECT_EQ(session.exposureAssessment, ExposureAssessment::consistent());
    }
    // A bright colour core that the long master clips and the short one,
    // declaring the level it never reaches, does not.
    const test::SimulatedSky sky(nebulaField(25, 500'000));
    auto shortExposure = test::shortExposure(sky, {.dx = 2.3, .dy = -1.6});
    shortExposure.image.quality.reset();
    const auto session = load(test::longExposure(sky), shortExposure, {}, {{"SATURATE", "65000"}});
    EXPECT_TRUE(session.sharedPlateauChannels.empty());
    EXPECT_TRUE(session.exposureAssessment.isRecoverable()) << session.exposureAssessment.name();
}

// Resampling the short master lowers and widens its stars; the gain must not
// follow, whatever the sub-pixel shift.
TEST_F(SkyTruth, RestoredStarsCarryTheirTrueLight) {
    for (const uint64_t seed : {3, 8}) {
        const test::SimulatedSky sky(starField(seed));
        const auto longExposure = test::simulatedExposure(sky, {.clip = test::longClip, .channels = 1});
        for (const test::FramePose pose :
             {test::FramePose{.dx = 3.4, .dy = -2.1}, test::FramePose{.dx = 0.5, .dy = 0.5},
              test::FramePose{.dx = -7.25, .dy = 4.8, .rotation = 0.7}}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", shift " << pose.dx << ", " << pose.dy);
            const auto session = load(longExposure, test::shortExposure(sky, pose, 1));
            std::vector<double> errors;
            for (const double e : clippedStarErrors(blended(session), longExposure, sky, 7))
                errors.push_back(std::abs(e));
            ASSERT_GT(errors.size(), 15u);
            EXPECT_LT(quantileOf(errors, 0.5), 0.01);
            EXPECT_LT(quantileOf(errors, 0.9), 0.03);
        }
    }
}

TEST_F(SkyTruth, RestoredNebulaCoresCarryTheirTrueLight) {
    const test::SimulatedSky sky(test::hdrSky());
    const auto longExposure = test::longExposure(sky);
    for (const test::FramePose pose : {test::FramePose{}, test::FramePose{.dx = 3.4, .dy = -2.1}}) {
        SCOPED_TRACE(testing::Message() << "shift " << pose.dx << ", " << pose.dy);
        const auto session = load(longExposure, test::shortExposure(sky, pose));
        const auto output = blended(session);
        double fused = 0, truth = 0;
        for (size_t k = 0; k < longExposure.truth.size(); ++k) {
            if (!((*longExposure.image.quality)[k] & PixelQuality::saturated)) continue;
            fused += output.image.pixels[k] - test::skyLevel;
            truth += longExposure.truth[k] - test::skyLevel;
        }
        EXPECT_NEAR(fused / truth, 1, 0.01);
        for (const float gain : session.gains) EXPECT_NEAR(gain, 10, 0.05);
    }
}

}  // namespace
}  // namespace tarvo
