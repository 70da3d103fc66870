#include "stacking/stack_run.h"
#include "image/temporary_ownership.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "registration/light_measurement.h"
#include "registration/star_detection.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::FramePose;
using test::SimulatedSky;
using test::SkyFrame;
using test::SkyOptions;

void addCard(FITS& image, const std::string& keyword, const std::string& value) {
    image.cards.push_back(test::headerCard(keyword, value));
    image.keywords[keyword] = value.front() == '\'' ? value.substr(1, value.size() - 2) : value;
}

// Writes a frame as a light of the given night and filter; returns its header-only light.
StackLight writeLight(const fs::path& path, FITS image, const std::string& date = "2024-03-05T22:00:00",
                      const std::string& filter = {}) {
    addCard(image, "DATE-OBS", "'" + date + "'");
    if (!filter.empty()) addCard(image, "FILTER", "'" + filter + "'");
    test::writeFloatFITS(path, image);
    return StackLight::read(path);
}

// A master's samples in the units of its lights: stored × QZLSCALE + the channel's offset.
FITS inputUnits(FITS master) {
    const double scale = master.doubleValue("QZLSCALE").value_or(1);
    auto pixels = master.pixels.mutableSpan();
    for (int64_t c = 0; c < master.channels; ++c) {
        const double offset = master.doubleValue(FITS::backgroundOffsetKeys[c]).value_or(0);
        for (int64_t i = c * master.plane(); i < (c + 1) * master.plane(); ++i)
            pixels[static_cast<size_t>(i)] = static_cast<float>(pixels[static_cast<size_t>(i)] * scale + offset);
    }
    return master;
}

std::vector<std::string> names(const fs::path& folder) { return test::folderEntries(folder); }

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// The robust spread of a plane's samples in a box without stars.
double spread(std::span<const float> plane, int64_t width, int64_t x0, int64_t y0, int64_t size) {
    std::vector<double> values;
    for (int64_t y = y0; y < y0 + size; ++y)
        for (int64_t x = x0; x < x0 + size; ++x) values.push_back(plane[static_cast<size_t>(y * width + x)]);
    const double m = median(values);
    for (auto& v : values) v = std::abs(v - m);
    return 1.4826 * median(values);
}

struct Night {
    test::TemporaryFolder input;
    test::TemporaryFolder output;
    SimulatedSky sky{SkyOptions{.width = 480, .height = 360, .starCount = 90, .noise = 10}};

    StackGroup group(double seconds = 300) const { return StackGroup{.seconds = seconds}; }
    StackLight light(const std::string& name, const test::FrameOptions& options) const {
        return writeLight(input / name, sky.frame(options).image);
    }
};

// Ten lights dithered by a few pixels, one of them turned half a turn.
std::vector<FramePose> ditheredPoses() {
    std::vector<FramePose> poses;
    for (int k = 0; k < 10; ++k)
        poses.push_back({.dx = k == 0 ? 0 : 3.3 * std::sin(k * 1.7),
                         .dy = k == 0 ? 0 : 2.7 * std::cos(k * 2.3),
                         .rotation = k == 6 ? 180.0 : 0.0});
    return poses;
}

TEST(StackRun, DitheredLightsStackOnTheFirst) {
    Night night;
    StackGroup group = night.group();
    const auto poses = ditheredPoses();
    for (size_t k = 0; k < poses.size(); ++k)
        group.lights.push_back(night.light(fmt::format("light_{:02}.fits", k), {.pose = poses[k], .noiseSeed = k + 1}));
    // A frame of cloud: no stars at all.
    FITS cloud = night.sky.frame({.transparency = 0, .noiseSeed = 99}).image;
    group.lights.push_back(writeLight(night.input / "light_99.fits", cloud));

    std::vector<double> fractions;
    const auto batch = stackExposures({group}, StackCalibration{}, night.output.path(), {}, {},
                                      [&](const std::string&, double f) { fractions.push_back(f); });

    ASSERT_EQ(batch.masters.size(), 1u);
    const auto& result = batch.masters[0];
    EXPECT_EQ(result.accepted, 10);
    EXPECT_EQ(result.total, 11);
    ASSERT_EQ(result.rejected.size(), 1u);
    EXPECT_TRUE(result.rejected[0].starts_with("light_99.fits · ")) << result.rejected[0];
    EXPECT_EQ(batch.referenceFilename, "light_00.fits");
    EXPECT_EQ(result.url.filename(), "master_300s.fits");
    EXPECT_EQ(names(batch.directory), (std::vector<std::string>{"Registro.txt", "master_300s.fits"}));
    EXPECT_EQ(names(night.output.path()), (std::vector<std::string>{batch.directory.filename().string()}));
    EXPECT_TRUE(std::ranges::is_sorted(fractions));
    EXPECT_EQ(fractions.back(), 1);

    const FITS master = inputUnits(FITS::read(result.url));
    ASSERT_EQ(master.width, 480);
    const double single = night.sky.options().noise;
    const double noise = spread(master.planeSpan(0), master.width, 20, 20, 60);
    EXPECT_LE(noise, 1.1 * single / std::sqrt(10.0)) << noise;

    // Stars where the reference has them, with their flux and about their width.
    const SkyFrame reference = night.sky.frame({.noise = false});
    const auto found = findStars(master);
    int matched = 0;
    std::vector<double> errors;
    for (const auto& truth : reference.stars) {
        if (truth.peak < 2000) continue;
        const auto nearest = std::ranges::min_element(
            found, {}, [&](const Star& s) { return std::hypot(s.x - truth.x, s.y - truth.y); });
        const double distance = std::hypot(nearest->x - truth.x, nearest->y - truth.y);
        if (distance > 2) continue;
        ++matched;
        errors.push_back(distance);
        const auto measured = profileStar(*nearest, master, static_cast<float>(noise), false);
        const auto expected = profileStar(*nearest, reference.image, static_cast<float>(single), false);
        if (!measured || !expected) continue;
        EXPECT_NEAR(measured->flux / expected->flux, 1, 0.02) << truth.x << "," << truth.y;
        EXPECT_LT(measured->width / expected->width, 1.08) << truth.x << "," << truth.y;
    }
    EXPECT_GT(matched, 20);
    EXPECT_LT(median(errors), 0.15);

    const std::string log = [&] {
        std::ifstream in(batch.directory / "Registro.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_TRUE(log.starts_with("Cuadrícula de referencia: light_00.fits\n")) << log;
    EXPECT_NE(log.find("300 s · 10/11 lights · master_300s.fits"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(result.rejected[0] + "\n")) << log;
}

}  // namespace
}  // namespace tarvo
