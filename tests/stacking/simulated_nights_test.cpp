// Whole nights of simulated lights stacked end to end and held against the
// sky they were rendered from: where the stars are, how wide they are, and
// which lights the run took.

#include "calibration/group_measurement.h"
#include "registration/light_grading.h"
#include "stacking/stack_run.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::FramePose;
using test::SimulatedSky;
using test::SkyOptions;

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const size_t n = values.size();
    return n == 0 ? NAN : (values[(n - 1) / 2] + values[n / 2]) / 2;
}

void addCard(FITS& image, const std::string& keyword, const std::string& value) {
    image.cards.push_back(test::headerCard(keyword, value));
    image.keywords[keyword] = value.front() == '\'' ? value.substr(1, value.size() - 2) : value;
}

StackLight writeLight(const fs::path& path, FITS image) {
    addCard(image, "DATE-OBS", "'2024-03-05T22:00:00'");
    test::writeFloatFITS(path, image);
    return StackLight::read(path);
}

// A star measured on a master: its flux-weighted centre and its width from
// the second moments, within 5 pixels of a guess, against the median of a
// ring 9 to 12 pixels out.
struct MeasuredStar {
    double x = 0, y = 0, fwhm = 0;
};

std::optional<MeasuredStar> measureStar(std::span<const float> plane, int64_t w, int64_t h, double x, double y) {
    constexpr int64_t reach = 5, ringInner = 9, ringOuter = 12;
    for (int pass = 0; pass < 3; ++pass) {
        const auto cx = static_cast<int64_t>(std::round(x)), cy = static_cast<int64_t>(std::round(y));
        if (cx < ringOuter || cy < ringOuter || cx + ringOuter >= w || cy + ringOuter >= h) return std::nullopt;
        std::vector<double> ring;
        for (int64_t dy = -ringOuter; dy <= ringOuter; ++dy)
            for (int64_t dx = -ringOuter; dx <= ringOuter; ++dx) {
                const int64_t d2 = dx * dx + dy * dy;
                if (d2 >= ringInner * ringInner && d2 <= ringOuter * ringOuter)
                    ring.push_back(plane[static_cast<size_t>((cy + dy) * w + cx + dx)]);
            }
        const double background = median(ring);
        double s = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
        for (int64_t dy = -reach; dy <= reach; ++dy)
            for (int64_t dx = -reach; dx <= reach; ++dx) {
                if (dx * dx + dy * dy > reach * reach) continue;
                const double v = plane[static_cast<size_t>((cy + dy) * w + cx + dx)] - background;
                const double px = static_cast<double>(cx + dx) - x, py = static_cast<double>(cy + dy) - y;
                s += v;
                sx += v * static_cast<double>(dx);
                sy += v * static_cast<double>(dy);
                sxx += v * px * px;
                syy += v * py * py;
            }
        if (!(s > 0)) return std::nullopt;
        const double nx = static_cast<double>(cx) + sx / s, ny = static_cast<double>(cy) + sy / s;
        if (pass == 2) return MeasuredStar{nx, ny, 2.355 * std::sqrt((sxx + syy) / (2 * s))};
        x = nx;
        y = ny;
    }
    return std::nullopt;
}

// How far the master's bright, isolated stars lie from the truth, and how wide they are.
struct MasterFigures {
    double offset = NAN;  // median distance from the true position, pixels
    double fwhm = NAN;    // median width
    int64_t stars = 0;
};

MasterFigures measureMaster(const FITS& master, const std::vector<test::SkyStar>& truth) {
    const auto luminance = master.luminance();
    const std::span<const float> plane(luminance.data(), luminance.size());
    std::vector<double> offsets, widths;
    for (const auto& star : truth) {
        if (star.peak < 1500) continue;
        const bool isolated = std::ranges::none_of(truth, [&](const test::SkyStar& other) {
            return &other != &star && std::hypot(other.x - star.x, other.y - star.y) < 18;
        });
        if (!isolated) continue;
        const auto measured = measureStar(plane, master.width, master.height, star.x, star.y);
        if (!measured) continue;
        offsets.push_back(std::hypot(measured->x - star.x, measured->y - star.y));
        widths.push_back(measured->fwhm);
    }
    return {median(offsets), median(widths), static_cast<int64_t>(offsets.size())};
}

struct StackedNight {
    StackBatch batch;
    FITS master;
    std::map<std::string, double> weights;  // by file name
};

StackedNight stack(const StackGroup& group, const StackCalibration& settings, const fs::path& output) {
    StackedNight night;
    night.batch = stackExposures({group}, settings, output, {}, [&](const StackFrameEvent& event) {
        if (const auto* accepted = std::get_if<StackFrameEvent::Accepted>(&event.value))
            night.weights[accepted->filename] = accepted->weight;
    });
    night.master = FITS::read(night.batch.masters.at(0).url);
    return night;
}

// A dithered colour night: every light shifted by up to ten pixels, one
// turned half a turn, one lost to cloud.
constexpr int64_t turnedLight = 5;
constexpr int64_t cloudedLight = 8;

FramePose ditheredPose(int64_t k) {
    if (k == 0) return {};
    return {.dx = 9.3 * std::sin(static_cast<double>(k) * 1.7),
            .dy = 7.1 * std::cos(static_cast<double>(k) * 2.3),
            .rotation = k == turnedLight ? 180.0 : 0.0};
}

SkyOptions colourNight(double hotShare, double fwhm = 3, int stars = 110) {
    SkyOptions sky{.width = 640, .height = 432, .seed = 11, .starCount = stars, .fwhm = fwhm, .bayer = "RGGB"};
    const auto pixels = static_cast<double>(sky.width * sky.height);
    sky.hotPixels = static_cast<int>(std::round(pixels * hotShare * 0.8));
    sky.hotCells = static_cast<int>(std::round(pixels * hotShare * 0.2 / 4));
    sky.hotAboveSky = std::array<double, 2>{600, 18000};
    return sky;
}

struct ColourNight {
    test::TemporaryFolder input;
    test::TemporaryFolder output;
    SimulatedSky sky;
    StackGroup group{.seconds = 300};
    std::vector<test::SkyStar> truth;  // on the first light's grid

    explicit ColourNight(const SkyOptions& options, int64_t lights = 12) : sky(options) {
        for (int64_t k = 0; k < lights; ++k) {
            const auto frame = sky.frame({.pose = ditheredPose(k),
                                          .transparency = k == cloudedLight ? 0.0 : 1.0,
                                          .noiseSeed = static_cast<uint64_t>(k + 1)});
            if (k == 0) truth = frame.stars;
            group.lights.push_back(writeLight(input / fmt::format("light_{:02}.fits", k), frame.image));
        }
    }
};

struct NightStars {
    const char* name;
    double fwhm;
    int count;
    int64_t measured;  // bright isolated stars the master shows at least
};

class ColourNightWithoutDarks : public testing::TestWithParam<NightStars> {};

TEST_P(ColourNightWithoutDarks, IsAlignedOnItsStarsNotOnItsHotPixels) {
    const auto& stars = GetParam();
    const ColourNight clean(colourNight(0, stars.fwhm, stars.count));
    const ColourNight hot(colourNight(0.00025, stars.fwhm, stars.count));
    const auto expected = stack(clean.group, {}, clean.output.path());
    const auto stacked = stack(hot.group, {}, hot.output.path());

    const auto& result = stacked.batch.masters.at(0);
    EXPECT_EQ(result.accepted, 11);
    ASSERT_EQ(result.rejected.size(), 1u);
    EXPECT_TRUE(result.rejected[0].starts_with("light_08.fits · ")) << result.rejected[0];
    EXPECT_TRUE(stacked.weights.contains(fmt::format("light_{:02}.fits", turnedLight)));

    const auto truth = measureMaster(expected.master, clean.truth);
    const auto figures = measureMaster(stacked.master, hot.truth);
    ASSERT_GE(figures.stars, stars.measured);
    EXPECT_LT(figures.offset, 0.1);
    EXPECT_NEAR(figures.fwhm / truth.fwhm, 1, 0.05);
}

// A rich field, and a sparse wide field whose stars are a pixel and a half
// wide, as short focal lengths give them.
INSTANTIATE_TEST_SUITE_P(Fields, ColourNightWithoutDarks,
                         testing::Values(NightStars{"Rich", 3, 110, 20}, NightStars{"SparseAndSharp", 1.6, 15, 10}),
                         [](const testing::TestParamInfo<NightStars>& field) { return std::string(field.param.name); });

TEST(SimulatedNights, HotPixelsChangeNeitherTheAnalysisNorTheReferenceChoice) {
    test::TemporaryFolder folder;
    const SimulatedSky clean(colourNight(0));
    const SimulatedSky hot(colourNight(0.00025));
    StackGroup group{.seconds = 300};
    std::vector<LightFile> files;
    for (int k = 0; k < 4; ++k) {
        const test::FrameOptions frame{.pose = ditheredPose(k), .noiseSeed = static_cast<uint64_t>(k + 1)};
        for (const auto* sky : {&clean, &hot}) {
            const auto path = folder / fmt::format("{}_{}.fits", sky == &clean ? "clean" : "hot", k);
            auto light = writeLight(path, sky->frame(frame).image);
            files.push_back({path, 300});
            if (sky == &hot) group.lights.push_back(std::move(light));
        }
    }
    const auto measured = measureLights(files);
    for (size_t k = 0; k < measured.size(); k += 2) {
        const auto& expected = measured[k];
        const auto& found = measured[k + 1];
        ASSERT_TRUE(expected.fwhm && found.fwhm);
        EXPECT_NEAR(static_cast<double>(found.stars) / static_cast<double>(expected.stars), 1, 0.1);
        EXPECT_NEAR(*found.fwhm / *expected.fwhm, 1, 0.1);
    }
    const auto reference = preferredRegistrationReference(group, measured);
    ASSERT_TRUE(reference);
    EXPECT_GT(*reference->fwhm, 2.5);
}

// Spearman's rank correlation of two lists of equal length without ties.
double rankCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
    const auto ranks = [](const std::vector<double>& v) {
        std::vector<size_t> order(v.size());
        std::iota(order.begin(), order.end(), 0);
        std::ranges::stable_sort(order, [&](size_t i, size_t j) { return v[i] < v[j]; });
        std::vector<double> rank(v.size());
        for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<double>(r);
        return rank;
    };
    const auto ra = ranks(a), rb = ranks(b);
    double d2 = 0;
    for (size_t i = 0; i < a.size(); ++i) d2 += (ra[i] - rb[i]) * (ra[i] - rb[i]);
    const auto n = static_cast<double>(a.size());
    return 1 - 6 * d2 / (n * (n * n - 1));
}

TEST(SimulatedNights, StellarWeightsFollowTheSeeingOfEachLight) {
    test::TemporaryFolder input, output;
    // A sparse field, whose faintest detections are noise.
    const SimulatedSky sky(SkyOptions{.width = 1600,
                                      .height = 1200,
                                      .seed = 31,
                                      .starCount = 14,
                                      .fwhm = 2.6,
                                      .faintestPeak = 150,
                                      .brightestPeak = 3000});
    // The seeing of each light, in an order that is no order of the files.
    const std::vector<double> widths{3.4, 2.6, 4.2, 3.0, 3.8, 2.8, 4.0, 3.2, 3.6, 2.7};
    StackGroup group{.seconds = 300};
    for (size_t k = 0; k < widths.size(); ++k) {
        test::FrameOptions options{.pose = ditheredPose(static_cast<int64_t>(k)),
                                   .fwhmScale = widths[k] / 2.6,
                                   .noiseSeed = static_cast<uint64_t>(k + 1)};
        const auto frame = sky.frame(options);
        group.lights.push_back(writeLight(input / fmt::format("light_{:02}.fits", k), frame.image));
    }
    const auto stacked = stack(group, {.normalizeLights = true, .weighting = StackWeighting::stars}, output.path());
    std::vector<double> weights;
    for (size_t k = 0; k < widths.size(); ++k) {
        weights.push_back(stacked.weights.at(fmt::format("light_{:02}.fits", k)));
        // The noise is the same in every light: the weight is the ratio of
        // the star areas, up to the noise of 14 stars' profiles.
        const double areas = widths[0] * widths[0] / (widths[k] * widths[k]);
        EXPECT_NEAR(weights.back() / areas, 1, 0.16) << k;
    }
    EXPECT_LE(rankCorrelation(weights, widths), -0.8);

    // Each light's log line shows its profile on the stars it shares with the
    // reference light, and the reference's on the stars the others share:
    // widths in one proportion to the seeing, the reference's included.
    const auto& log = stacked.batch.masters.at(0).weightingLog;
    ASSERT_EQ(log.size(), widths.size());
    std::vector<double> proportions;
    for (size_t k = 0; k < widths.size(); ++k) {
        const auto at = log[k].find("FWHM aprox. ");
        ASSERT_NE(at, std::string::npos) << log[k];
        std::string width = log[k].substr(at + 12, log[k].find(' ', at + 12) - at - 12);
        std::ranges::replace(width, ',', '.');  // the log writes a decimal comma
        proportions.push_back(std::stod(width) / widths[k]);
    }
    const double typical = median(std::vector<double>(proportions.begin() + 1, proportions.end()));
    EXPECT_NEAR(proportions[0] / typical, 1, 0.1) << log[0];
}

// ---- Imperfect references -----------------------------------------------------

// A satellite's trail across one light of a robust colour night that clips
// at 50,000: 3 pixels wide, flaring as it tumbles.
struct TrailCase {
    const char* name;
    double peak;
    double angle;  // degrees from the x axis
    int64_t trailed;
    double width = 3;
    std::string bayer = "RGGB";
};

class TrailedNight : public testing::TestWithParam<TrailCase> {};

TEST_P(TrailedNight, TheTrailIsNeitherStarsNorSignal) {
    const auto& trail = GetParam();
    test::TemporaryFolder input, output, plainOutput;
    const SimulatedSky sky(SkyOptions{
        .width = 1500, .height = 1000, .seed = 23, .starCount = 250, .saturation = 50000, .bayer = trail.bayer});
    StackGroup group{.seconds = 300}, plain{.seconds = 300};
    std::vector<test::SkyStar> truth;
    const double slope = std::tan(trail.angle * std::numbers::pi / 180);
    const double x0 = 100, y0 = 500 - slope * 650;  // the line crosses the middle of the frame
    // Where the line lies on the reference's grid, which the trailed light's
    // pose shifts it from.
    const auto pose = ditheredPose(trail.trailed);
    const double gridY0 = y0 - pose.dy + slope * pose.dx;
    for (int64_t k = 0; k < 10; ++k) {
        test::FrameOptions options{.pose = ditheredPose(k), .noiseSeed = static_cast<uint64_t>(k + 1)};
        if (k == turnedLight) options.pose.rotation = 0;
        if (k == trail.trailed)
            options.trail = test::SkyTrail{
                .x = x0, .y = y0, .angle = trail.angle, .fwhm = trail.width, .peak = trail.peak, .flicker = 0.5};
        const auto frame = sky.frame(options);
        if (k == 0) truth = frame.stars;
        const auto name = fmt::format("light_{:02}.fits", k);
        group.lights.push_back(writeLight(input / name, frame.image));
        plain.lights.push_back(writeLight(input / ("plain_" + name), frame.trailless));
    }
    const StackCalibration settings{.normalizeLights = true, .robustRejection = true};
    const auto stacked = stack(group, settings, output.path());
    const auto expected = stack(plain, settings, plainOutput.path());
    EXPECT_EQ(stacked.batch.masters.at(0).accepted, 10);
    EXPECT_LT(measureMaster(stacked.master, truth).offset, 0.05);

    // Along the trail the master keeps the sky of the night without it.
    const auto with = stacked.master.luminance(), without = expected.master.luminance();
    const int64_t w = stacked.master.width, h = stacked.master.height;
    double along = 0;
    int64_t count = 0;
    std::vector<double> beside;
    for (int64_t x = 20; x < w - 20; ++x) {
        const auto row = static_cast<int64_t>(std::round(gridY0 + slope * (static_cast<double>(x) - x0)));
        if (row < 20 || row >= h - 20) continue;
        const auto i = static_cast<size_t>(row * w + x);
        along += with[i] - without[i];
        ++count;
        beside.push_back(without[static_cast<size_t>((row < h / 2 ? row + 100 : row - 100) * w + x)]);
    }
    const double m = median(beside);
    for (auto& d : beside) d = std::abs(d - m);
    EXPECT_LT(std::abs(along / static_cast<double>(count)), 0.5 * 1.4826 * median(beside));
}

// Every brightness, faint, bright and clipped, width and direction across
// the reference, mono and mosaics, and a trail on another light.
INSTANTIATE_TEST_SUITE_P(Levels, TrailedNight,
                         testing::Values(TrailCase{"Faint", 3000, 23, 0}, TrailCase{"Bright", 12000, -61, 0},
                                         TrailCase{"NearlyClipped", 48000, 23, 0}, TrailCase{"Clipped", 120000, -61, 0},
                                         TrailCase{"OnAnotherLight", 48000, 23, 4},
                                         TrailCase{"WideAcrossAnotherMosaic", 20000, 80, 0, 6, "BGGR"},
                                         TrailCase{"ClippedNarrowAlongTheRows", 60000, 0, 0, 2, "GBRG"},
                                         TrailCase{"ClippedWideOnMono", 90000, 88, 0, 5, ""},
                                         TrailCase{"ClippedWideOnAnotherLight", 120000, 88, 9, 5, "BGGR"}),
                         [](const testing::TestParamInfo<TrailCase>& c) { return std::string(c.param.name); });

// The light a bright trail crosses is graded on its stars: as sharp and
// round as the others, so "Apta".
TEST(SimulatedNights, ATrailedLightIsGradedOnItsStars) {
    for (const double peak : {12000.0, 48000.0, 120000.0}) {
        SCOPED_TRACE(testing::Message() << "trail " << peak);
        test::TemporaryFolder folder;
        const SimulatedSky sky(SkyOptions{.width = 1500,
                                          .height = 1000,
                                          .seed = 23,
                                          .starCount = 250,
                                          .saturation = 50000,
                                          .bayer = "RGGB",
                                          .wholeNumbers = true});
        std::vector<LightFile> files;
        for (int k = 0; k < 6; ++k) {
            test::FrameOptions options{.pose = ditheredPose(k), .noiseSeed = static_cast<uint64_t>(k + 1)};
            if (k == 0)
                options.trail = test::SkyTrail{.x = 100, .y = 60, .angle = 23, .fwhm = 3, .peak = peak, .flicker = 0.5};
            const auto path = folder / fmt::format("light_{}.fits", k);
            writeLight(path, sky.frame(options).image);
            files.push_back({path, 300});
        }
        const auto grades = gradeLights(measureLights(files), QualityPreset::standard);
        EXPECT_EQ(grades[0].verdict(), "Apta");
        ASSERT_TRUE(grades[0].measurement.fwhm && grades[1].measurement.fwhm);
        EXPECT_NEAR(*grades[0].measurement.fwhm / *grades[1].measurement.fwhm, 1, 0.05);
        EXPECT_LT(*grades[0].measurement.axisRatio, 1.1);
    }
}

// A night of a 12-bit camera on a dense field: hundreds of stars clip at
// 4095, every list is capped, and the field drifts slowly from light to
// light. One light, the reference or another, is smeared or trailed.
struct DenseNight {
    const char* name;
    uint64_t seed;
    double elongation;  // of the troubled light's stars
    double angle;       // of their long axis, degrees
    int64_t troubled;
    std::string bayer;
};

class DenseClippedNight : public testing::TestWithParam<DenseNight> {};

TEST_P(DenseClippedNight, KeepsEveryLight) {
    const auto& night = GetParam();
    test::TemporaryFolder input, output;
    const SimulatedSky sky(test::clippedDenseField(night.seed, night.bayer));
    StackGroup group{.seconds = 60};
    constexpr int64_t lights = 12;
    for (int64_t k = 0; k < lights; ++k) {
        const double t = static_cast<double>(k);
        test::FrameOptions options{.pose = {.dx = 0.7 * t, .dy = -0.3 * t}, .noiseSeed = static_cast<uint64_t>(k + 1)};
        if (k == night.troubled) {
            options.fwhmScale = 1.1;
            options.elongation = night.elongation;
            options.elongationAngle = night.angle;
        }
        group.lights.push_back(writeLight(input / fmt::format("light_{:03}.fits", k), sky.frame(options).image));
    }
    const auto stacked = stack(group, {.normalizeLights = true}, output.path());
    const auto& master = stacked.batch.masters.at(0);
    EXPECT_EQ(master.accepted, lights) << fmt::format("{}", fmt::join(master.rejected, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Troubles, DenseClippedNight,
                         testing::Values(DenseNight{"SmearedReference", 3, 1.71, 30, 0, ""},
                                         DenseNight{"SmearedAcross", 8, 1.71, 100, 0, ""},
                                         DenseNight{"TrailedReference", 5, 3, 60, 0, ""},
                                         DenseNight{"ReferenceTrailedAlongTheRows", 11, 3, 0, 0, ""},
                                         DenseNight{"ReferenceTrailedAlongTheColumns", 12, 3, 90, 0, ""},
                                         DenseNight{"ColourReferenceTrailedAlongTheRows", 13, 3, 0, 0, "GBRG"},
                                         DenseNight{"SmearedLaterLight", 3, 1.71, 30, 6, ""},
                                         DenseNight{"SmearedColourReference", 5, 1.71, 30, 0, "RGGB"}),
                         [](const testing::TestParamInfo<DenseNight>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

struct PrecisionCase {
    const char* name;
    uint64_t seed;
    int stars;
    double elongation;  // of the first light's stars
    double drift;       // pixels over the night
    std::string bayer;
    double within;  // pixels from the truth, at most
    double fwhm = 2.6;
};

class PreciseNight : public testing::TestWithParam<PrecisionCase> {};

TEST_P(PreciseNight, PutsTheStarsWhereTheyAre) {
    const auto& c = GetParam();
    test::TemporaryFolder input, output;
    const SimulatedSky sky(SkyOptions{.width = 900,
                                      .height = 700,
                                      .seed = c.seed,
                                      .starCount = c.stars,
                                      .separation = 40,
                                      .margin = 60,
                                      .fwhm = 2.6,
                                      .faintestPeak = 800,
                                      .brightestPeak = 20000,
                                      .noise = 12,
                                      .bayer = c.bayer});
    StackGroup group{.seconds = 300};
    std::vector<test::SkyStar> truth;
    constexpr int64_t lights = 12;
    for (int64_t k = 0; k < lights; ++k) {
        const double t = static_cast<double>(k) / (lights - 1);
        test::FrameOptions options{.pose = {.dx = c.drift * t + 0.37 * std::sin(3.1 * static_cast<double>(k)),
                                            .dy = -0.4 * c.drift * t + 0.29 * std::cos(1.7 * static_cast<double>(k))},
                                   .noiseSeed = static_cast<uint64_t>(k + 1)};
        if (k == 0) {
            options.fwhmScale = 1.1;
            options.elongation = c.elongation;
            options.elongationAngle = 35;
        }
        const auto frame = sky.frame(options);
        if (k == 0) truth = frame.stars;
        group.lights.push_back(writeLight(input / fmt::format("light_{:02}.fits", k), frame.image));
    }
    const auto stacked = stack(group, {.normalizeLights = true}, output.path());
    EXPECT_EQ(stacked.batch.masters.at(0).accepted, lights);
    const auto figures = measureMaster(stacked.master, truth);
    EXPECT_GE(figures.stars, 10);
    EXPECT_LT(figures.offset, c.within);
}

INSTANTIATE_TEST_SUITE_P(Fields, PreciseNight,
                         testing::Values(PrecisionCase{"FortyStars", 7, 40, 1, 6, "", 0.025},
                                         PrecisionCase{"FortyStarsOtherSky", 12, 40, 1, 6, "", 0.025},
                                         PrecisionCase{"FortyColourStars", 7, 40, 1, 6, "RGGB", 0.025},
                                         PrecisionCase{"FortySharpStars", 9, 40, 1, 6, "", 0.025, 1.7},
                                         PrecisionCase{"SmearedReference", 7, 60, 1.71, 80, "", 0.02},
                                         PrecisionCase{"SmearedReferenceOtherSky", 12, 60, 1.71, 80, "", 0.02}),
                         [](const testing::TestParamInfo<PrecisionCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// The medians of the master's 8 × 8 tiles, ascending, in the lights' units.
std::vector<double> skyTiles(const FITS& master) {
    const auto luminance = master.luminance();
    const int64_t w = master.width, h = master.height;
    const auto scale = master.keywords.find("QZLSCALE");
    const double units = scale == master.keywords.end() ? 1 : std::stod(scale->second);
    std::vector<double> tiles;
    for (int64_t ty = 0; ty < 8; ++ty)
        for (int64_t tx = 0; tx < 8; ++tx) {
            std::vector<double> values;
            for (int64_t y = ty * h / 8; y < (ty + 1) * h / 8; ++y)
                for (int64_t x = tx * w / 8; x < (tx + 1) * w / 8; ++x)
                    if (const float v = luminance[static_cast<size_t>(y * w + x)]; std::isfinite(v))
                        values.push_back(v);
            tiles.push_back(units * median(values));
        }
    std::ranges::sort(tiles);
    return tiles;
}

// The spread of the master's sky: the 5th to 95th percentile of the medians
// of its tiles, over the median sky.
double flatness(const FITS& master) {
    const auto tiles = skyTiles(master);
    return (tiles[60] - tiles[3]) / median(tiles);
}

// The same spread in the lights' units.
double skySpread(const FITS& master) {
    const auto tiles = skyTiles(master);
    return tiles[60] - tiles[3];
}

// Lights behind cloud, lit by a glow across the frame: their sky is matched
// to the reference's even where their stars are too faint to give a gain.
TEST(SimulatedNights, CloudedLightsWithGlowKeepTheMasterFlat) {
    for (const auto weighting : {StackWeighting::uniform, StackWeighting::nebula}) {
        test::TemporaryFolder input, output;
        const SimulatedSky sky(SkyOptions{.width = 640, .height = 480, .seed = 41, .starCount = 80});
        const std::map<int64_t, std::pair<double, double>> clouded{
            {3, {0.5, 1000}}, {5, {0.3, 6000}}, {7, {0.7, 3000}}, {9, {0.15, 4500}}};
        StackGroup group{.seconds = 300};
        for (int64_t k = 0; k < 12; ++k) {
            test::FrameOptions options{.pose = ditheredPose(k), .noiseSeed = static_cast<uint64_t>(k + 1)};
            if (k == turnedLight) options.pose.rotation = 0;
            if (const auto found = clouded.find(k); found != clouded.end()) {
                options.transparency = found->second.first;
                options.skyOffset = found->second.second / 2;
                options.skyGlow = {found->second.second, found->second.second / 3};
            }
            group.lights.push_back(writeLight(input / fmt::format("light_{:02}.fits", k), sky.frame(options).image));
        }
        const auto stacked = stack(group, {.normalizeLights = true, .weighting = weighting}, output.path());
        const auto& master = stacked.batch.masters.at(0);
        EXPECT_EQ(master.accepted, 12);
        EXPECT_LT(flatness(stacked.master), 0.005);
        // The two thinnest lights show too few stars for a gain and are told so.
        EXPECT_EQ(master.normalizationMisses, 2);
        EXPECT_TRUE(master.normalizationLog[5].starts_with("light_05.fits · revisar: sin ganancia fiable"))
            << master.normalizationLog[5];
    }
}

// Lights lit by glows of their own, the first light, the transparency
// reference, among them or not: the master keeps the sky of the night
// without them, a glow all the lights share included, whether the odd glow
// is the reference's or that of most of the other lights.
struct GlowingReference {
    const char* name;
    uint64_t seed;
    std::map<int64_t, std::pair<double, double>> clouded;  // light: transparency, glow
    std::array<double, 2> sharedGlow;
    std::string bayer;
};

class GlowingReferenceNight : public testing::TestWithParam<GlowingReference> {};

TEST_P(GlowingReferenceNight, KeepsTheSkyTheLightsShare) {
    const auto& c = GetParam();
    const SimulatedSky sky(SkyOptions{.width = 640, .height = 480, .seed = c.seed, .starCount = 80, .bayer = c.bayer});
    const auto night = [&](bool clouded, const fs::path& input, const fs::path& output) {
        StackGroup group{.seconds = 300};
        for (int64_t k = 0; k < 12; ++k) {
            test::FrameOptions options{.pose = ditheredPose(k), .noiseSeed = static_cast<uint64_t>(k + 1)};
            if (k == turnedLight) options.pose.rotation = 0;
            options.skyGlow = c.sharedGlow;
            if (const auto found = c.clouded.find(k); found != c.clouded.end() && clouded) {
                options.transparency = found->second.first;
                options.skyOffset = found->second.second / 2;
                options.skyGlow[0] += found->second.second;
                options.skyGlow[1] += found->second.second / 3;
            }
            group.lights.push_back(writeLight(input / fmt::format("light_{:02}.fits", k), sky.frame(options).image));
        }
        return stack(group, {.normalizeLights = true, .weighting = StackWeighting::nebula}, output);
    };
    test::TemporaryFolder input, output, plainInput, plainOutput;
    const auto stacked = night(true, input.path(), output.path());
    const auto plain = night(false, plainInput.path(), plainOutput.path());
    EXPECT_EQ(stacked.batch.masters.at(0).accepted, 12);
    // Within a few units of the lights' noise, or a twentieth of the glow they share.
    const double expected = skySpread(plain.master);
    EXPECT_NEAR(skySpread(stacked.master), expected, std::max(3.0, 0.05 * expected));
}

INSTANTIATE_TEST_SUITE_P(
    Glows, GlowingReferenceNight,
    testing::Values(GlowingReference{"Alone", 41, {{0, {0.5, 3000}}}, {0, 0}, ""},
                    GlowingReference{"WithAnotherClouded", 7, {{0, {0.8, 6000}}, {4, {0.3, 2000}}}, {0, 0}, ""},
                    GlowingReference{"Colour", 9, {{0, {0.6, 2500}}, {6, {0.5, 1000}}}, {0, 0}, "RGGB"},
                    GlowingReference{"OverAGlowAllShare", 13, {{0, {1, 3000}}, {7, {1, 1500}}}, {1500, -600}, ""},
                    GlowingReference{"OnlyTheGlowAllShare", 17, {}, {1500, -600}, "GBRG"},
                    GlowingReference{"MostOthers",
                                     19,
                                     {{1, {0.8, 2500}},
                                      {2, {0.7, 2600}},
                                      {3, {0.8, 2400}},
                                      {4, {0.6, 2700}},
                                      {6, {0.8, 2500}},
                                      {7, {0.7, 2550}},
                                      {9, {0.8, 2450}}},
                                     {0, 0},
                                     ""}),
    [](const testing::TestParamInfo<GlowingReference>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tarvo
