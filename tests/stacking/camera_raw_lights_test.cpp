// Camera files are lights like any other: a folder of DNG frames stacks into
// a colour master.

#include "calibration/stack_input.h"
#include "image/bayer.h"
#include "image/fits.h"
#include "stacking/stack_run.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/raw_files.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The sky's mosaic as a 16-bit camera would record it.
std::vector<uint16_t> cameraSamples(const FITS& frame) {
    std::vector<uint16_t> samples(static_cast<size_t>(frame.plane()));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>(std::clamp(std::round(frame.pixels[i]), 0.0f, 65535.0f));
    return samples;
}

// The noise of one channel: the median difference between samples four
// columns apart, which neither stars nor the sky's slow gradients move much.
double noiseLevel(const FITS& image, int64_t channel) {
    std::vector<double> differences;
    for (int64_t y = 8; y < image.height - 8; ++y)
        for (int64_t x = 8; x + 4 < image.width - 8; ++x) {
            const auto at = [&](int64_t column) {
                return image.pixels[static_cast<size_t>(channel * image.plane() + y * image.width + column)];
            };
            differences.push_back(std::abs(at(x + 4) - at(x)));
        }
    std::nth_element(differences.begin(), differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2),
                     differences.end());
    return differences[differences.size() / 2];
}

TEST(CameraRawLights, AFolderOfDNGLightsStacksIntoAColourMaster) {
    const test::TemporaryFolder input;
    const test::TemporaryFolder output;
    constexpr int64_t width = 320, height = 240;
    const test::SimulatedSky sky{
        test::SkyOptions{.width = width, .height = height, .starCount = 70, .noise = 12, .bayer = "RGGB"}};
    const test::FramePose poses[] = {{}, {.dx = 2}, {.dx = -2, .dy = 2}, {.dx = 4, .dy = -2}, {.dy = 4}, {.dx = -4}};

    StackGroup group{.seconds = 120};
    for (size_t k = 0; k < std::size(poses); ++k) {
        const auto frame = sky.frame({.pose = poses[k], .noiseSeed = k + 1});
        const auto file = test::buildDNG({.width = width,
                                          .height = height,
                                          .bits = 16,
                                          .white = 65535,
                                          .mosaic = cameraSamples(frame.image),
                                          .exposureTime = std::pair{120u, 1u}});
        const fs::path path = input / fmt::format("light_{}.dng", k);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
        const auto light = StackLight::read(path);
        ASSERT_EQ(light.seconds(), 120);
        group.lights.push_back(light);
    }

    const auto batch = stackExposures({group}, StackCalibration{}, output.path());
    ASSERT_EQ(batch.masters.size(), 1u);
    EXPECT_EQ(batch.masters[0].accepted, static_cast<int64_t>(std::size(poses)));

    const FITS master = FITS::read(batch.masters[0].url, {.detectSaturation = false});
    EXPECT_EQ(master.channels, 3);
    EXPECT_EQ(master.width, width);
    EXPECT_EQ(master.height, height);
    EXPECT_EQ(master.value("BAYERPAT"), nullptr);
    // Six lights average the noise down: the master's sky is visibly smoother
    // than one demosaiced light's, in the master's own stored units.
    const double scale = master.doubleValue("QZLSCALE").value_or(1);
    const FITS single = FITS::read(group.lights[0].url, {.detectSaturation = false});
    const auto pattern = BayerPattern::of(single);
    ASSERT_TRUE(pattern);
    const FITS developed = pattern->reveal(single, BayerDemosaicing::bilinear);
    for (int64_t c = 0; c < 3; ++c) {
        const double stacked = noiseLevel(master, c) * scale;
        const double one = noiseLevel(developed, c);
        EXPECT_LT(stacked, 0.6 * one) << c;
    }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// A camera user knows no FITS keywords: a camera file without an exposure
// time is told so in the camera's words, and a FITS file in FITS words.
TEST(CameraRawLights, ALightWithoutAnExposureTimeIsToldInItsOwnWords) {
    const test::TemporaryFolder folder;
    const auto dng = folder / "IMG_0001.dng";
    test::writeFile(dng, test::buildDNG({.exposureTime = std::pair{0u, 1'000'000u}}).bytes);
    const auto fits = folder / "light.fits";
    test::writeFile(fits, test::fixtureBytes({.bits = 16}));
    const auto message = [](const fs::path& path) {
        try {
            StackLight::read(path);
        } catch (const HDRError& error) {
            return error.message();
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(message(dng), "IMG_0001.dng no registra el tiempo de exposición: sin él no se puede agrupar.");
    EXPECT_EQ(message(fits), "light.fits necesita EXPTIME o EXPOSURE para agruparlo.");
}

}  // namespace
}  // namespace tarvo
