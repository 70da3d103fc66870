// An export killed at any moment leaves the old file or the whole new one
// under its name, never a part; the next export clears what the killed one left.

#include "hdr/display_tiff.h"
#include "hdr/hdr_session.h"
#include "hdr/highlight_compression.h"
#include "hdr_fixtures.h"
#include "image/temporary_ownership.h"
#include "support/child_process.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* folderVariable = "TARVO_INTERRUPTED_EXPORT";
const char* const targets[] = {"M42_HDR.fits", "M42_HDR_compresion_local.fits", "M42_HDR_vista.tiff"};
constexpr const char* exportsBegin = "exportando";

std::string hashOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return test::sha256(bytes);
}

// Runs in the child: the three exports of one fusion, one after the other.
TEST(InterruptedExport, DISABLED_Child) {
    const char* folder = std::getenv(folderVariable);
    ASSERT_TRUE(folder);
    const fs::path root(folder);
    const auto session = HDRSession::load(root / "long.fits", root / "short.fits");
    const auto output = session.compose(*session.suggestedOptions(FusionOptions{}));
    // The exports begin: the parent times its kills from here.
    test::writeFile(root / exportsBegin, "");
    output.image.save(root / targets[0], {.history = "Threshold 88%.", .referenceWhite = session.referenceWhite});
    saveCompressedFITS(root / targets[1], session, output.image, 60);
    saveDisplayTIFF(root / targets[2], session, output.image, 2.2, {});
}

TEST(InterruptedExport, LeavesTheOldFileOrTheWholeNewOne) {
    const test::TemporaryFolder folder;
    const test::SimulatedSky sky{test::hdrSky(320, 240)};
    test::writeMaster(folder / "long.fits", test::longExposure(sky).image);
    test::writeMaster(folder / "short.fits", test::shortExposure(sky).image);
    using Clock = std::chrono::steady_clock;
    // A child started, once its exports have begun: loading and fusing take
    // most of its time, and no kill is spent on them.
    const auto exporting = [&] {
        fs::remove(folder / exportsBegin);
        auto child = std::make_unique<test::ChildTest>(
            "InterruptedExport.DISABLED_Child",
            std::map<std::string, std::string>{{folderVariable, folder.path().string()}});
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!fs::exists(folder / exportsBegin) && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return child;
    };
    const auto writeOld = [&] {
        for (const auto* target : targets) test::writeFile(folder / target, "an earlier export");
    };

    // The files whole exports write, and how long they take, caches warm.
    std::chrono::microseconds whole{};
    for (int round = 0; round < 2; ++round) {
        auto child = exporting();
        const auto start = Clock::now();
        ASSERT_EQ(child->wait(), 0);
        whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    }
    std::map<std::string, std::string> finished;
    for (const auto* target : targets) finished[target] = hashOf(folder / target);
    writeOld();
    const auto old = hashOf(folder / targets[0]);

    int killed = 0;
    constexpr int steps = 10;
    for (int step = 1; step <= steps; ++step) {
        killed += exporting()->killAfter(whole * step / (steps + 2)) ? 1 : 0;
        for (const auto* target : targets) {
            const auto now = hashOf(folder / target);
            EXPECT_TRUE(now == old || now == finished[target]) << target << " after a kill at step " << step;
        }
        // What the killed export left goes with the next output written in
        // the folder, whatever its name.
        { const FITSFileWriter other(folder / "otra_salida.fits"); }
        for (const auto& name : test::folderEntries(folder.path()))
            EXPECT_FALSE(TemporaryOwnership::isPartialName(name, std::nullopt)) << name << " after step " << step;
        writeOld();
    }
    EXPECT_GE(killed, 3);  // a loaded machine may finish some exports first

    // A whole export sweeps what the killed ones left beside their files.
    ASSERT_EQ(exporting()->wait(), 0);
    for (const auto& name : test::folderEntries(folder.path()))
        EXPECT_TRUE(name == "long.fits" || name == "short.fits" || name == exportsBegin || finished.contains(name))
            << name;
}

}  // namespace
}  // namespace tarvo
