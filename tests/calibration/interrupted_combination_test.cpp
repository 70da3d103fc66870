// A combination of compressed calibration frames keeps decoded copies in a
// working folder under TMPDIR. Killed at any moment, it leaves that folder
// unheld, and the next combination sweeps it.

#include "calibration/master_combination.h"
#include "image/temporary_ownership.h"
#include "support/calibration_frames.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/tile_fixtures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* framesVariable = "TARVO_INTERRUPTED_FRAMES";
constexpr int frameCount = 8;

std::vector<fs::path> packedFrames(const fs::path& folder) {
    std::vector<fs::path> frames;
    for (int k = 0; k < frameCount; ++k) frames.push_back(folder / fmt::format("bias-{}.fits.fz", k));
    return frames;
}

// Runs in the child: one whole combination, its copies in the TMPDIR it was given.
TEST(InterruptedCombinationChild, DISABLED_Run) {
    const char* folder = std::getenv(framesVariable);
    ASSERT_TRUE(folder);
    const auto frames = packedFrames(folder);
    stackCalibrationFrames(frames, {.role = StackCalibrationRole::bias, .label = "Bias"},
                           fs::path(folder) / "master_bias.fits");
}

TEST(InterruptedCombination, AKilledCombinationLeavesNoCopiesTheNextOneSweeps) {
    TARVO_REQUIRE_TOOL("fpack");
    const test::TemporaryFolder folder;
    const test::SensorModel sensor{.width = 1024, .height = 768};
    std::vector<FITS> biases;
    for (int k = 0; k < frameCount; ++k) biases.push_back(test::biasFrame(sensor, static_cast<uint64_t>(k + 1)));
    for (const auto& plain : test::writeFrames(folder.path(), "bias", biases)) {
        const auto packed = test::runCommand("fpack -g -D -Y " + test::shellQuoted(plain) + " 2>&1");
        ASSERT_EQ(packed.status, 0) << packed.output;
    }
    const auto scratch = folder / "tmp";
    fs::create_directory(scratch);
    const auto child = [&] {
        return test::ChildTest("InterruptedCombinationChild.DISABLED_Run",
                               {{framesVariable, folder.path().string()}, {"TMPDIR", scratch.string()}});
    };

    std::chrono::microseconds whole{};
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(child().wait(), 0);
        whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    EXPECT_TRUE(test::folderEntries(scratch).empty());

    int killed = 0;
    int leftBehind = 0;
    // Kills through the whole run, and closely at its end, where the copies
    // are being removed.
    constexpr std::array<int, 11> permille{100, 200, 300, 400, 500, 600, 700, 800, 900, 950, 980};
    for (const int at : permille) {
        killed += child().killAfter(whole * at / 1000) ? 1 : 0;
        leftBehind += static_cast<int>(test::folderEntries(scratch).size());
    }
    // The next combination, whichever process runs it, sweeps what the killed
    // ones left. A child killed between making its folder and locking it
    // leaves an empty one, which waits out its grace before a sweep takes it,
    // since another process may be about to lock it: nothing of a copy stays.
    ASSERT_EQ(child().wait(), 0);
    for (const auto& left : test::folderEntries(scratch)) {
        std::error_code error;
        EXPECT_TRUE(fs::is_directory(scratch / left, error) && fs::is_empty(scratch / left, error)) << left;
    }
    std::printf("%d of %zu combinations killed, %d working folders left behind, none after the next\n", killed,
                permille.size(), leftBehind);
    // A loaded machine may run each child at another pace than the timed
    // ones, so that no kill lands while a copy is held: then nothing was
    // left to sweep, and the test has shown nothing.
    if (leftBehind == 0) GTEST_SKIP() << "no kill landed while a decoded copy was held";
}

// A frame cut and written again while the darks are combined: the run ends
// with the frame's own message, or, when no page was read meanwhile, with the
// very master an undisturbed run makes. Never a signal, never another master.
TEST(InterruptedCombination, AFrameCutWhileItIsCombinedIsToldIncomplete) {
    const test::TemporaryFolder folder;
    const test::SensorModel sensor{.width = 1024, .height = 768};
    std::vector<FITS> darks;
    for (int k = 0; k < 6; ++k) darks.push_back(test::darkFrame(sensor, 300, static_cast<uint64_t>(k + 1)));
    const auto frames = test::writeFrames(folder.path(), "dark", darks);
    const CalibrationStackOptions options{.role = StackCalibrationRole::dark, .label = "Dark 300 s"};
    stackCalibrationFrames(frames, options, folder / "whole.fits");
    const auto whole = FITS::read(folder / "whole.fits");
    int made = 0;
    int incomplete = 0;
    {
        const test::FileShrinker shrinker(frames[3], test::readFile(frames[3]));
        for (int k = 0; k < 12; ++k) {
            try {
                stackCalibrationFrames(frames, options, folder / "master.fits");
                ASSERT_TRUE(FITS::read(folder / "master.fits").pixels == whole.pixels) << "a cut frame was combined";
                ++made;
            } catch (const HDRError& error) {
                ASSERT_EQ(error.message(), "El FITS dark-3.fits está incompleto.");
                ++incomplete;
            }
        }
    }
    std::printf("%d masters made whole, %d runs told the frame was incomplete\n", made, incomplete);
    EXPECT_EQ(made + incomplete, 12);
}

}  // namespace
}  // namespace tarvo
