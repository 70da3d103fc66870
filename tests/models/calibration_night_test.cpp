// Whole nights of several filters calibrated through the stacking model: the
// flats of each night and filter must reach its lights, whatever the order
// in which the calibration was handed over.

#include "models/stacking_session.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::ManualScheduler;

constexpr int64_t width = 240;
constexpr int64_t height = 180;

// One field seen through a sensor whose vignetting differs with each night
// and filter (the flat panel or the focus moved), so that a flat of the
// wrong night or filter leaves a gradient of several percent.
class FilterNights {
public:
    test::TemporaryFolder folder;
    const std::vector<std::string> nights = {"2024-03-05", "2024-03-09"};

    test::SensorModel sensor(size_t night, size_t filter) const {
        return {.width = width,
                .height = height,
                .darkCurrent = 0,
                .vignetting = 0.2 + 0.1 * static_cast<double>(filter) + 0.06 * static_cast<double>(night)};
    }

    std::vector<fs::path> lights(size_t night, size_t filter, const std::string& name) const {
        std::vector<FITS> frames;
        for (int k = 0; k < 2; ++k) {
            const int dither = static_cast<int>(night) * 2 + k;
            const auto view = sky_.frame(
                {.pose = {.dx = dither * 1.5, .dy = -dither * 0.5}, .noiseSeed = static_cast<uint64_t>(dither + 1)});
            frames.push_back(test::withCards(
                test::lightFrame(sensor(night, filter), 300, {view.image.pixels.begin(), view.image.pixels.end()}),
                cards(night, name, "T22:00:00")));
        }
        fs::create_directories(folder / "lights");
        return test::writeFrames(folder / "lights", name + "-" + nights[night], frames);
    }

    std::vector<fs::path> flats(size_t night, size_t filter, const std::string& name,
                                const fs::path& into = "calibration") const {
        std::vector<FITS> frames;
        for (uint64_t k = 0; k < 3; ++k)
            frames.push_back(test::withCards(test::flatFrame(sensor(night, filter), 100 * night + 10 * filter + k),
                                             cards(night, name, "T19:00:00")));
        fs::create_directories(folder / into);
        return test::writeFrames(folder / into, "flat-" + name + "-" + nights[night], frames);
    }

    // Darks of the flats' exposure, dated on the night. Like most cameras'
    // they say only "Dark": their exposure makes them dark-flats, once a flat
    // of it has come.
    std::vector<fs::path> darkFlats(size_t night, const fs::path& into) const {
        std::vector<FITS> frames;
        for (uint64_t k = 0; k < 3; ++k)
            frames.push_back(test::withCards(test::darkFrame(sensor(night, 0), 2, 700 + 10 * night + k),
                                             {{"DATE-OBS", "'" + nights[night] + "T19:30:00'"}}));
        fs::create_directories(folder / into);
        return test::writeFrames(folder / into, "darkflat-" + nights[night], frames);
    }

    std::vector<fs::path> bias(const fs::path& into = "calibration") const {
        std::vector<FITS> frames;
        for (uint64_t k = 0; k < 3; ++k) frames.push_back(test::biasFrame(sensor(0, 0), 900 + k));
        fs::create_directories(folder / into);
        return test::writeFrames(folder / into, "bias", frames);
    }

private:
    test::SimulatedSky sky_{test::SkyOptions{.width = width, .height = height, .starCount = 50, .noise = 8}};

    std::vector<std::pair<std::string, std::string>> cards(size_t night, const std::string& filter,
                                                           const std::string& time) const {
        return {{"FILTER", "'" + filter + "'"}, {"DATE-OBS", "'" + nights[night] + time + "'"}};
    }
};

// The spread of the background across a master: the range of the medians of
// a 4 × 4 grid of tiles over their mean.
double backgroundSpread(const FITS& master) {
    std::vector<double> medians;
    for (int64_t ty = 0; ty < 4; ++ty) {
        for (int64_t tx = 0; tx < 4; ++tx) {
            std::vector<float> samples;
            for (int64_t y = ty * master.height / 4; y < (ty + 1) * master.height / 4; ++y)
                for (int64_t x = tx * master.width / 4; x < (tx + 1) * master.width / 4; ++x)
                    if (const float v = master.pixels[static_cast<size_t>(y * master.width + x)]; std::isfinite(v))
                        samples.push_back(v);
            if (samples.size() < 100) continue;
            std::ranges::nth_element(samples, samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2));
            medians.push_back(samples[samples.size() / 2]);
        }
    }
    const auto [low, high] = std::ranges::minmax(medians);
    double mean = 0;
    for (const double m : medians) mean += m / static_cast<double>(medians.size());
    return (high - low) / mean;
}

// Imports each selection in turn, analyses and stacks every light; the
// notes of the last import go to `notes`.
std::vector<FITS> stack(StackingSession& session, ManualScheduler& scheduler, const fs::path& lights,
                        const std::vector<std::vector<fs::path>>& imports, const fs::path& output,
                        std::string* notes = nullptr) {
    session.addLights({lights}, true);
    scheduler.settle();
    for (const auto& selection : imports) {
        session.importCalibration(selection);
        scheduler.settle();
        if (notes) *notes = session.error().value_or("");
    }
    session.setConfiguringCalibration(true);
    session.analyze();
    scheduler.settle();
    session.stack(output, {});
    scheduler.settle();
    EXPECT_FALSE(session.error()) << *session.error();
    std::vector<FITS> masters;
    if (session.batch())
        for (const auto& master : session.batch()->masters) masters.push_back(FITS::read(master.url));
    return masters;
}

TEST(CalibrationNight, OneFolderOfTwoNightsAndThreeFiltersFlattensEverySession) {
    FilterNights night;
    const std::vector<std::string> filters = {"g", "r", "i"};
    for (size_t n = 0; n < 2; ++n) {
        for (size_t f = 0; f < filters.size(); ++f) {
            night.lights(n, f, filters[f]);
            night.flats(n, f, filters[f]);
        }
        night.flats(n, 3, "z");  // a filter without lights
    }
    night.bias();
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    std::string notes;
    const auto masters =
        stack(session, scheduler, night.folder / "lights", {{night.folder / "calibration"}}, output.path(), &notes);

    ASSERT_EQ(session.calibration().sessions.size(), 6u);
    for (const auto& s : session.calibration().sessions) {
        EXPECT_EQ(s.flatFrames.size(), 3u) << s.id;
        EXPECT_EQ(s.flatCorrection, FlatCorrection::bias) << s.id;
    }
    ASSERT_EQ(session.batch()->calibrationMasters.size(), 7u);  // the bias and a flat for each session
    ASSERT_EQ(masters.size(), 3u);
    for (const auto& master : masters) EXPECT_LT(backgroundSpread(master), 0.01) << *master.value("FILTER");
    EXPECT_EQ(notes, "6 flats o dark-flats de z no se usan: ningún light tiene ese filtro.");
}

TEST(CalibrationNight, TheFiltersWithoutLightsAreNamedAndARunOfOneFilterTakesItsFlat) {
    FilterNights night;
    night.lights(1, 1, "r");
    for (size_t n = 0; n < 2; ++n)
        for (size_t f = 0; f < 3; ++f) night.flats(n, f, std::vector<std::string>{"g", "r", "i"}[f]);
    night.bias();
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    const auto masters =
        stack(session, scheduler, night.folder / "lights", {{night.folder / "calibration"}}, output.path());
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_LT(backgroundSpread(masters[0]), 0.01);
    const auto& flats = session.calibration().flatFrames;
    ASSERT_EQ(flats.size(), 3u);
    for (const auto& flat : flats) EXPECT_TRUE(flat.filename().string().starts_with("flat-r-2024-03-09")) << flat;
    EXPECT_EQ(session.calibration().flatCorrection, FlatCorrection::bias);
}

TEST(CalibrationNight, TheOrderOfImportsChangesNoMaster) {
    struct Order {
        const char* name;
        std::vector<std::vector<std::string>> imports;
    };
    const std::vector<Order> orders = {
        {"bias, then flats, then dark-flats", {{"bias"}, {"flats"}, {"darkflats"}}},
        {"flats and bias, then dark-flats", {{"flats"}, {"bias"}, {"darkflats"}}},
        {"flats, then dark-flats and bias", {{"flats"}, {"darkflats", "bias"}}},
        {"all at once", {{"bias", "flats", "darkflats"}}},
    };
    FilterNights night;
    for (size_t n = 0; n < 2; ++n) {
        night.lights(n, 0, "Ha");
        night.flats(n, 0, "Ha", "flats");
        night.darkFlats(n, "darkflats");
    }
    night.bias("bias");
    std::optional<StackCalibration> first;
    std::vector<FITS> firstMasters;
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        std::vector<std::vector<fs::path>> imports;
        for (const auto& folders : order.imports) {
            imports.emplace_back();
            for (const auto& name : folders) imports.back().push_back(night.folder / name);
        }
        const test::TemporaryFolder output;
        ManualScheduler scheduler;
        StackingSession session(StackMode::normal, scheduler);
        auto masters = stack(session, scheduler, night.folder / "lights", imports, output.path());
        ASSERT_EQ(masters.size(), 1u);
        ASSERT_EQ(session.calibration().sessions.size(), 2u);
        for (const auto& s : session.calibration().sessions) {
            EXPECT_EQ(s.flatCorrection, FlatCorrection::darkFlat);
            EXPECT_EQ(s.darkFlatFrames.size(), 3u);
        }
        EXPECT_LT(backgroundSpread(masters[0]), 0.01);
        if (!first) {
            first = session.calibration();
            firstMasters = std::move(masters);
            continue;
        }
        EXPECT_EQ(session.calibration().sessions, first->sessions);
        EXPECT_TRUE(std::ranges::equal(masters[0].pixels, firstMasters[0].pixels,
                                       [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }));
    }
}

}  // namespace
}  // namespace tarvo
