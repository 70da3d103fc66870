// A run killed at any moment leaves no incomplete file under a final name and
// touches no input; the next run clears what it left. Two runs into one folder
// at once both finish.

#include "calibration/stack_input.h"
#include "image/fits.h"
#include "image/temporary_ownership.h"
#include "stacking/stack_run.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* inputVariable = "TARVO_INTERRUPTED_INPUT";
constexpr const char* outputVariable = "TARVO_INTERRUPTED_OUTPUT";
constexpr int lightCount = 8;

std::map<std::string, std::string> hashes(const fs::path& folder) {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        result[entry.path().filename().string()] = test::sha256(bytes);
    }
    return result;
}

StackGroup groupOf(const fs::path& input) {
    StackGroup group{.seconds = 120};
    for (int k = 0; k < lightCount; ++k)
        group.lights.push_back(StackLight::read(input / fmt::format("light_{}.fits", k)));
    return group;
}

// What a killed run may leave: its hidden working folder, or a finished
// folder whose master reads whole.
void expectNothingIncomplete(const fs::path& output) {
    for (const auto& entry : fs::directory_iterator(output)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(TemporaryOwnership::stagingPrefix)) continue;
        ASSERT_TRUE(name.starts_with("Másteres HDR ")) << name;
        const fs::path master = entry.path() / "master_120s.fits";
        ASSERT_TRUE(fs::exists(entry.path() / "Registro.txt")) << name;
        EXPECT_EQ(FITS::read(master, {.detectSaturation = false}).width, 320) << name;
    }
}

class InterruptedRun : public ::testing::Test {
protected:
    void SetUp() override {
        const test::SimulatedSky sky{test::SkyOptions{.width = 320, .height = 240, .starCount = 60, .noise = 10}};
        for (int k = 0; k < lightCount; ++k) {
            FITS frame =
                sky.frame({.pose = {.dx = 1.5 * k, .dy = -0.7 * k}, .noiseSeed = static_cast<uint64_t>(k + 1)}).image;
            frame.cards.push_back(test::headerCard("EXPTIME", "120.0"));
            frame.keywords["EXPTIME"] = "120.0";
            test::writeFloatFITS(input / fmt::format("light_{}.fits", k), frame);
        }
        inputHashes = hashes(input.path());
    }

    test::ChildTest child() const {
        return test::ChildTest("InterruptedRunChild.DISABLED_Run",
                               {{inputVariable, input.path().string()}, {outputVariable, output.path().string()}});
    }

    test::TemporaryFolder input;
    test::TemporaryFolder output;
    std::map<std::string, std::string> inputHashes;
};

// Runs in the child: one whole run, then a normal exit. It takes no fixture,
// whose folders a killed child would leave behind.
TEST(InterruptedRunChild, DISABLED_Run) {
    const char* from = std::getenv(inputVariable);
    const char* to = std::getenv(outputVariable);
    ASSERT_TRUE(from && to);
    stackExposures({groupOf(from)}, StackCalibration{}, to);
}

TEST_F(InterruptedRun, AKilledRunLeavesNothingIncompleteAndTheNextOneClearsIt) {
    // How long a whole run takes here, caches warm, to spread the kills across it.
    std::chrono::microseconds whole{};
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(child().wait(), 0);
        whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    expectNothingIncomplete(output.path());

    int killed = 0;
    for (int step = 1; step <= 16; ++step) {
        auto run = child();
        killed += run.killAfter(whole * step / 20) ? 1 : 0;
        expectNothingIncomplete(output.path());
        EXPECT_EQ(hashes(input.path()), inputHashes);
    }
    EXPECT_GE(killed, 4);  // a loaded machine may finish some runs first

    // The next run sweeps every abandoned working folder. One killed between
    // its creation and its lock cannot be told from a run starting in another
    // process, so it waits until it is stale.
    stackExposures({groupOf(input.path())}, StackCalibration{}, output.path());
    for (const auto& entry : fs::directory_iterator(output.path())) {
        if (entry.path().filename().string().starts_with(TemporaryOwnership::stagingPrefix)) {
            EXPECT_FALSE(fs::exists(entry.path() / TemporaryOwnership::lockName)) << entry.path().filename();
        }
    }
    expectNothingIncomplete(output.path());
}

TEST_F(InterruptedRun, TwoRunsIntoOneFolderAtOnceBothFinish) {
    auto first = child();
    auto second = child();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    int finished = 0;
    for (const auto& entry : fs::directory_iterator(output.path())) {
        ASSERT_TRUE(entry.path().filename().string().starts_with("Másteres HDR ")) << entry.path().filename();
        ++finished;
    }
    EXPECT_EQ(finished, 2);
    expectNothingIncomplete(output.path());
    EXPECT_EQ(hashes(input.path()), inputHashes);
}

}  // namespace
}  // namespace tarvo
