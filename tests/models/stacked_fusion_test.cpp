// The two workflows meet: masters written by one stacking run fuse as well as
// masters made by hand.

#include "calibration/stack_input.h"
#include "hdr/hdr_session.h"
#include "image/fits.h"
#include "stacking/stack_run.h"
#include "support/files.h"
#include "support/fits_fixtures.h"

#include "../hdr/hdr_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// A mono light of one exposure, with the camera's clipping level declared.
StackLight writeLight(const fs::path& path, FITS image, float saturation) {
    image.cards.push_back(test::headerCard("SATURATE", fmt::format("{}", saturation)));
    // The card carries the quotes that FITS puts around string values, while the keyword map below
    // holds the bare text.
    image.cards.push_back(test::headerCard("DATE-OBS", "'2024-03-05T22:00:00'"));
    image.keywords["SATURATE"] = fmt::format("{}", saturation);
    image.keywords["DATE-OBS"] = "2024-03-05T22:00:00";
    image.quality.reset();
    test::writeFloatFITS(path, image);
    // The light is built from the file just written, not from the image in memory, so the stack
    // sees what a reader of the file would see.
    return StackLight::read(path);
}

TEST(StackedFusion, TheMastersOfOneHDRRunFuseOnTheirSharedGrid) {
    const test::TemporaryFolder input;
    const test::TemporaryFolder output;
    const test::SimulatedSky sky{test::hdrSky(640, 480)};
    constexpr int lightsPerExposure = 4;
    // The first pose is the default one, with no shift or rotation; the others move the frame by a
    // few pixels, so the lights must be aligned before they can be combined.
    const test::FramePose poses[lightsPerExposure] = {
        {}, {.dx = 3.2, .dy = -1.7}, {.dx = -2.4, .dy = 2.9, .rotation = 0.4}, {.dx = 1.1, .dy = 3.6}};

    StackGroup longGroup{.seconds = 300};
    StackGroup shortGroup{.seconds = 30};
    test::Exposure reference;
    for (int k = 0; k < lightsPerExposure; ++k) {
        auto longLight = test::simulatedExposure(sky, {.exposure = 300,
                                                       .clip = test::longClip,
                                                       .noiseSeed = static_cast<uint64_t>(10 + k),
                                                       .pose = poses[k],
                                                       .channels = 1});
        // Frame 0 has the unshifted pose, so its truth array serves as the yardstick for the fused
        // result at the end.
        if (k == 0) reference = longLight;
        longGroup.lights.push_back(writeLight(input / fmt::format("long_{}.fits", k), longLight.image, test::longClip));
        // Poses are taken one place further on than for the long lights: short 0 uses poses[1] and
        // short 3 wraps round to poses[0]. Frames with the same index therefore never line up
        // across the two groups. Seeds 20 to 23 also stay clear of the long lights' 10 to 13, so
        // no two frames share a seed.
        const auto shortLight = test::simulatedExposure(sky, {.exposure = 30,
                                                              .divisor = 10,
                                                              .pedestal = 200,
                                                              .clip = 65000,
                                                              .noiseScale = 0.3,
                                                              .noiseSeed = static_cast<uint64_t>(20 + k),
                                                              .pose = poses[(k + 1) % lightsPerExposure],
                                                              .channels = 1});
        shortGroup.lights.push_back(writeLight(input / fmt::format("short_{}.fits", k), shortLight.image, 65000));
    }

    // Group order matters, since the masters are read back by position: index 0 is the long one
    // and index 1 the short one, the order in which load receives them.
    const auto batch = stackExposures({longGroup, shortGroup}, StackCalibration{}, output.path());
    ASSERT_EQ(batch.masters.size(), 2u);
    EXPECT_EQ(batch.masters[0].accepted, lightsPerExposure);
    EXPECT_EQ(batch.masters[1].accepted, lightsPerExposure);

    const auto session = HDRSession::load(batch.masters[0].url, batch.masters[1].url);
    ASSERT_FALSE(session.gains.empty());
    // The session works in stored units; each master records its own power-of-two scale.
    const auto storedScale = [](const FITS& master) { return master.doubleValue("QZLSCALE").value_or(1); };
    const FITS shortHeader = FITS::readHeader(batch.masters[1].url);
    // The session's gain relates stored values, so each master's scale has to be put back to get
    // the ratio of the inputs. With a long scale of 2 and a short scale of 1, for example, a
    // stored gain of 5 means an input gain of 10. A master without the keyword counts as scale 1.
    const double inputGain = session.gains[0] * storedScale(session.longMaster) / storedScale(shortHeader);
    EXPECT_NEAR(inputGain, 10, 0.2);
    EXPECT_TRUE(session.exposureAssessment.isRecoverable());
    // One run's masters share the reference's grid: nothing is resampled.
    EXPECT_TRUE(session.shortMaster.pixels.empty());

    const auto suggested = session.suggestedOptions(FusionOptions{});
    // Stops the test here when there is no suggestion, because the next line dereferences it.
    ASSERT_TRUE(suggested);
    const auto fused = session.compose(*suggested);

    // The master's stored units: (input − offset) / QZLSCALE.
    const double scale = storedScale(session.longMaster);
    const double offset = session.longMaster.doubleValue(FITS::backgroundOffsetKeys[0]).value_or(0);
    double worst = 0;
    int64_t core = 0;
    // Truth and fused pixels are compared index by index, which holds only while the fused image
    // keeps the grid of the first long light.
    for (size_t k = 0; k < reference.truth.size(); ++k) {
        const double truth = reference.truth[k];
        if (truth < 2 * test::longClip) continue;  // well inside the clipped core
        ++core;
        // Undoes the storage scaling, then takes the error relative to the truth: 101000 against a
        // truth of 100000 gives 0.01, within the limit of 0.02.
        worst = std::max(worst, std::abs(fused.image.pixels[k] * scale + offset - truth) / truth);
    }
    // Without enough core pixels the loop could leave worst at 0, and the accuracy check below
    // would pass without having compared anything.
    EXPECT_GT(core, 20);
    EXPECT_LT(worst, 0.02);
}

}  // namespace
}  // namespace tarvo
