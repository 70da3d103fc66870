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
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::ManualScheduler;

// The sensor and the sky share this size, so a sky frame's pixels fit the sensor pixel for pixel.
// In backgroundSpread it gives tiles of 60 × 45, or 2700 samples.
constexpr int64_t width = 240;
constexpr int64_t height = 180;

// One field seen through a sensor whose vignetting differs with each night
// and filter (the flat panel or the focus moved), so that a flat of the
// wrong night or filter leaves a gradient of several percent.
class FilterNights {
public:
    // Holds the files that the methods write; the paths they return are good only while this
    // object lives.
    test::TemporaryFolder folder;
    // The night index used by the methods points into this list; the date goes into both the file
    // names and DATE-OBS.
    const std::vector<std::string> nights = {"2024-03-05", "2024-03-09"};

    // Night 0 gives vignettings of 0.2, 0.3, 0.4 and 0.5 for filters 0 to 3, and night 1 gives
    // 0.26, 0.36, 0.46 and 0.56. All eight differ, so a flat of the wrong session cannot pass for
    // the right one. The dark current is zero, so these nights need no darks.
    test::SensorModel sensor(size_t night, size_t filter) const {
        return {.width = width,
                .height = height,
                .darkCurrent = 0,
                .vignetting = 0.2 + 0.1 * static_cast<double>(filter) + 0.06 * static_cast<double>(night)};
    }

    std::vector<fs::path> lights(size_t night, size_t filter, const std::string& name) const {
        std::vector<FITS> frames;
        for (int k = 0; k < 2; ++k) {
            // Runs from 0 to 3 over the two nights, so the four lights of a filter differ in pose
            // and noise. The filter plays no part: frames of the same night and k show the same
            // view through each filter.
            const int dither = static_cast<int>(night) * 2 + k;
            const auto view = sky_.frame(
                {.pose = {.dx = dither * 1.5, .dy = -dither * 0.5}, .noiseSeed = static_cast<uint64_t>(dither + 1)});
            frames.push_back(test::withCards(
                test::lightFrame(sensor(night, filter), 300, {view.image.pixels.begin(), view.image.pixels.end()}),
                cards(night, name, "T22:00:00")));
        }
        fs::create_directories(folder / "lights");
        // Filter and night are both in the stem, as in r-2024-03-09, because the lights of all
        // sessions share one folder and would otherwise overwrite each other.
        return test::writeFrames(folder / "lights", name + "-" + nights[night], frames);
    }

    std::vector<fs::path> flats(size_t night, size_t filter, const std::string& name,
                                const fs::path& into = "calibration") const {
        // The noise seeds keep the sets apart: night 1 with filter 2 takes 120, 121 and 122. The
        // time is 19:00 and the lights' 22:00 of the same date, so both belong to one night.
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
        // No FILTER card is written, so the night alone ties these frames to their flats. Seeds
        // 700 to 702 and 710 to 712 keep the two nights' noise apart.
        std::vector<FITS> frames;
        for (uint64_t k = 0; k < 3; ++k)
            frames.push_back(test::withCards(test::darkFrame(sensor(night, 0), 2, 700 + 10 * night + k),
                                             {{"DATE-OBS", "'" + nights[night] + "T19:30:00'"}}));
        fs::create_directories(folder / into);
        return test::writeFrames(folder / into, "darkflat-" + nights[night], frames);
    }

    // Bias frames carry neither date nor filter, so one set serves the sessions of both nights and
    // all filters.
    std::vector<fs::path> bias(const fs::path& into = "calibration") const {
        std::vector<FITS> frames;
        for (uint64_t k = 0; k < 3; ++k) frames.push_back(test::biasFrame(sensor(0, 0), 900 + k));
        fs::create_directories(folder / into);
        return test::writeFrames(folder / into, "bias", frames);
    }

private:
    // One sky for the whole object: lights of different nights and filters show the same stars and
    // can be stacked together.
    test::SimulatedSky sky_{test::SkyOptions{.width = width, .height = height, .starCount = 50, .noise = 8}};

    std::vector<std::pair<std::string, std::string>> cards(size_t night, const std::string& filter,
                                                           const std::string& time) const {
        // Text values in a FITS card stand between single quotes, so the quotes are part of the
        // value: 'Ha', '2024-03-05T19:00:00'.
        return {{"FILTER", "'" + filter + "'"}, {"DATE-OBS", "'" + nights[night] + time + "'"}};
    }
};

// The spread of the background across a master: the range of the medians of
// a 4 × 4 grid of tiles over their mean.
double backgroundSpread(const FITS& master) {
    // Each tile gives one median, which stars hardly move, so the result follows the slow gradient
    // a wrong flat leaves and not the stars or the noise.
    std::vector<double> medians;
    for (int64_t ty = 0; ty < 4; ++ty) {
        for (int64_t tx = 0; tx < 4; ++tx) {
            std::vector<float> samples;
            // Multiplying before dividing makes each tile end where the next begins, so the grid
            // covers the master without gaps even when its sides are not multiples of four. Pixels
            // that are not finite are passed over, because a NaN would break the ordering
            // nth_element relies on.
            for (int64_t y = ty * master.height / 4; y < (ty + 1) * master.height / 4; ++y)
                for (int64_t x = tx * master.width / 4; x < (tx + 1) * master.width / 4; ++x)
                    if (const float v = master.pixels[static_cast<size_t>(y * master.width + x)]; std::isfinite(v))
                        samples.push_back(v);
            // A tile with few finite pixels, as at a border the dithered lights do not cover, has
            // no steady median and is left out.
            if (samples.size() < 100) continue;
            // Finds the middle sample without a full sort. For an even count it is the upper of
            // the two middle ones: index 1350 of 2700.
            std::ranges::nth_element(samples, samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2));
            medians.push_back(samples[samples.size() / 2]);
        }
    }
    // At least one tile must have passed the limit above, because minmax needs a range that is not
    // empty.
    const auto [low, high] = std::ranges::minmax(medians);
    double mean = 0;
    for (const double m : medians) mean += m / static_cast<double>(medians.size());
    // Medians from 99 to 101 with a mean of 100 give 0.02, which makes the limits in the tests
    // fractions of the background level.
    return (high - low) / mean;
}

// The median over the finite pixels, used as the level of a master. The image must have at least
// one finite pixel.
double median(const FITS& image) {
    std::vector<float> samples;
    for (const float v : image.pixels)
        if (std::isfinite(v)) samples.push_back(v);
    std::ranges::nth_element(samples, samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2));
    return samples[samples.size() / 2];
}

// Imports each selection in turn, analyses and stacks every light; the
// notes of the last import go to `notes`.
std::vector<FITS> stack(StackingSession& session, ManualScheduler& scheduler, const fs::path& lights,
                        const std::vector<std::vector<fs::path>>& imports, const fs::path& output,
                        std::string* notes = nullptr) {
    // The lights come first, so each import below already has lights to be matched and judged
    // against.
    session.addLights({lights}, true);
    scheduler.settle();
    // Each selection is settled before the next is imported, so the session really sees them in
    // this order and not as one import.
    for (const auto& selection : imports) {
        session.importCalibration(selection);
        scheduler.settle();
        // The notes of an import are read from error(), which here carries messages for the user
        // and not just failures. Each round overwrites the last.
        if (notes) *notes = session.error().value_or("");
    }
    session.setConfiguringCalibration(true);
    session.analyze();
    scheduler.settle();
    session.stack(output, {});
    scheduler.settle();
    // The notes of the imports must be gone by now: whatever error() holds after stacking counts
    // as a failure of the run.
    EXPECT_FALSE(session.error()) << *session.error();
    std::vector<FITS> masters;
    // Without a batch the result is empty, so callers assert the number of masters before they
    // index it.
    if (session.batch())
        for (const auto& master : session.batch()->masters) masters.push_back(FITS::read(master.url));
    return masters;
}

TEST(CalibrationNight, OneFolderOfTwoNightsAndThreeFiltersFlattensEverySession) {
    FilterNights night;
    const std::vector<std::string> filters = {"g", "r", "i"};
    // The filter's index picks the vignetting and its name goes into the cards, so lights and
    // flats must be written with the same pair for a flat to match.
    for (size_t n = 0; n < 2; ++n) {
        for (size_t f = 0; f < filters.size(); ++f) {
            night.lights(n, f, filters[f]);
            night.flats(n, f, filters[f]);
        }
        // Index 3 gives z a vignetting that none of the filters with lights has.
        night.flats(n, 3, "z");  // a filter without lights
    }
    night.bias();
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    std::string notes;
    const auto masters =
        stack(session, scheduler, night.folder / "lights", {{night.folder / "calibration"}}, output.path(), &notes);

    // One session for each pair of night and filter: 2 × 3. The flats of z make none, since no
    // light has that filter.
    ASSERT_EQ(session.calibration().sessions.size(), 6u);
    for (const auto& s : session.calibration().sessions) {
        EXPECT_EQ(s.flatFrames.size(), 3u) << s.id;
        // There are no dark-flats here, so the bias is what is taken from the flats.
        EXPECT_EQ(s.flatCorrection, FlatCorrection::bias) << s.id;
    }
    // 1 + 6, which also shows that no time went into a master for the flats of z.
    ASSERT_EQ(session.batch()->calibrationMasters.size(), 7u);  // the bias and a flat for each session
    ASSERT_EQ(masters.size(), 3u);
    // Each master joins two nights of different vignetting, so it comes out this even only if both
    // nights were divided by their own flats.
    for (const auto& master : masters) EXPECT_LT(backgroundSpread(master), 0.01) << *master.value("FILTER");
    // 2 nights × 3 flats of z. The notes are compared whole, so anything else told by the import
    // would fail the test.
    EXPECT_EQ(notes, "6 flats o dark-flats de z no se usan: ningún light tiene ese filtro.");
}

TEST(CalibrationNight, TheFiltersWithoutLightsAreNamedAndARunOfOneFilterTakesItsFlat) {
    FilterNights night;
    // A single session, of the second night and the second filter, so that taking the first flats
    // at hand would be caught.
    night.lights(1, 1, "r");
    // The position in this list is the filter index, so r gets index 1 here as it does for the
    // lights above.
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
    // With one night and one filter the flats are looked for in the calibration itself and not in
    // its sessions. Of the 18 flats imported 3 remain.
    const auto& flats = session.calibration().flatFrames;
    ASSERT_EQ(flats.size(), 3u);
    for (const auto& flat : flats) EXPECT_TRUE(flat.filename().string().starts_with("flat-r-2024-03-09")) << flat;
    EXPECT_EQ(session.calibration().flatCorrection, FlatCorrection::bias);
}

TEST(CalibrationNight, TheOrderOfImportsChangesNoMaster) {
    // The outer list holds the imports in turn, the inner one the folders handed over together in
    // one import.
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
    // The files are written once, outside the loop, so the runs differ in nothing but the order of
    // the imports.
    FilterNights night;
    for (size_t n = 0; n < 2; ++n) {
        night.lights(n, 0, "Ha");
        // Flats, dark-flats and bias each have their own folder, so that an order can hand them
        // over separately.
        night.flats(n, 0, "Ha", "flats");
        night.darkFlats(n, "darkflats");
    }
    night.bias("bias");
    // Filled by the first order and compared with each later one.
    std::optional<StackCalibration> first;
    std::vector<FITS> firstMasters;
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        std::vector<std::vector<fs::path>> imports;
        for (const auto& folders : order.imports) {
            // Turns the folder names into paths while keeping the grouping, which decides how many
            // separate imports stack() makes.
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
            // Both a bias and dark-flats are present in the end, and the dark-flats win, even
            // where the bias came first and was the only correction for a time.
            EXPECT_EQ(s.flatCorrection, FlatCorrection::darkFlat);
            EXPECT_EQ(s.darkFlatFrames.size(), 3u);
        }
        EXPECT_LT(backgroundSpread(masters[0]), 0.01);
        if (!first) {
            // The calibration is copied because the session ends with this round; the masters are
            // moved, as this round does not use them again.
            first = session.calibration();
            firstMasters = std::move(masters);
            continue;
        }
        // Compares the sessions as a whole, not just the number of files in them.
        EXPECT_EQ(session.calibration().sessions, first->sessions);
        // NaN is not equal to itself, so two NaN in the same place are accepted by hand. A
        // different number of pixels also fails the comparison.
        EXPECT_TRUE(std::ranges::equal(masters[0].pixels, firstMasters[0].pixels,
                                       [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }));
    }
}

// One night of one filter through a sensor with a thermal signal, so that
// every master matters: its lights, and masters of it as another program
// writes them (on a scale of 0 to 1) or as this one does (in ADU).
class ThermalNight {
public:
    test::TemporaryFolder folder;
    // Public so that the tests can make frames of this very sensor, or copy it and change the copy
    // to get frames that do not fit.
    test::SensorModel sensor;

    // Sensor and sky take the same size and Bayer pattern, so the light frames match the sky's
    // pixels and colours. The seed changes the star field.
    explicit ThermalNight(const std::string& bayer = "", int64_t w = 160, int64_t h = 120, uint64_t seed = 1)
        : sensor{.width = w, .height = h, .bayer = bayer, .darkCurrent = 0.4, .vignetting = 0.3},
          sky_(test::SkyOptions{
              .width = w, .height = h, .seed = seed, .starCount = 30, .sky = 80, .noise = 4, .bayer = bayer}) {}

    // Lights in ADU, or, with `scale`, as another program leaves them (1 / 65535: on a scale of 0 to 1).
    void lights(int count, const std::vector<std::pair<std::string, std::string>>& cards = {}, float scale = 1) {
        // The exposure is 300 s, the one the darks and dark masters of these tests are made for.
        std::vector<FITS> frames;
        // Each light of the night its own pose and noise, whatever its batch.
        for (int k = taken_; k < taken_ + count; ++k) {
            // The index runs on over batches: after a first batch of 2, the second starts at k =
            // 2, with a shift of 3 and -2 pixels and noise seed 52.
            const auto view = sky_.frame({.pose = {.dx = k * 1.5, .dy = -k * 1.0}, .noiseSeed = 50 + uint64_t(k)});
            frames.push_back(test::withCards(
                test::lightFrame(sensor, 300, {view.image.pixels.begin(), view.image.pixels.end()}), cards));
            if (scale != 1)
                for (auto& v : frames.back().pixels.mutableSpan()) v *= scale;
        }
        // Counted on only after the loop, which uses the old value as its start. The names follow
        // the batch: light-0.fits in the first, light+-0.fits in the second. A plus sorts before a
        // hyphen, so the second batch comes first by name.
        taken_ += count;
        // Each batch its own names: a second night must not overwrite the first.
        write("lights", "light" + std::string(batches_++, '+'), frames);
    }

    // A noiseless master of the role, scaled by `scale`.
    fs::path master(const std::string& into, const std::string& type, const FITS& frame, float scale = 1) {
        // Works on a copy, so the caller's frame keeps its values and can be written again at
        // another scale.
        FITS image = frame;
        for (auto& v : image.pixels.mutableSpan()) v *= scale;
        // NCOMBINE is where the log's "20 tomas" comes from. The type is also the file's stem, so
        // "Master Dark" becomes Master Dark-0.fits, and two masters in one folder need different
        // types.
        return write(into, type, {test::withCards(image, {{"IMAGETYP", "'" + type + "'"}, {"NCOMBINE", "20"}})})
            .front();
    }

    // Bias, flat and 300 s dark frames of the sensor, `count` of each, into their folders.
    void frames(uint64_t count, const std::string& bias, const std::string& flat, const std::string& dark) {
        // The seeds start at 10, 30 and 20, so the three kinds share no noise for counts up to 10.
        // The folders may be the same one, since the stems keep the files apart.
        std::vector<FITS> biases, flats, darks;
        for (uint64_t k = 0; k < count; ++k) {
            biases.push_back(test::biasFrame(sensor, 10 + k));
            flats.push_back(test::flatFrame(sensor, 30 + k));
            darks.push_back(test::darkFrame(sensor, 300, 20 + k));
        }
        write(bias, "bias", biases);
        write(flat, "flat", flats);
        write(dark, "dark", darks);
    }

    // Creates the folder if needed and returns the paths. Files are named by stem and position, so
    // a second call with the same folder and stem would write over the first.
    std::vector<fs::path> write(const std::string& into, const std::string& stem, const std::vector<FITS>& frames) {
        fs::create_directories(folder / into);
        return test::writeFrames(folder / into, stem, frames);
    }

private:
    test::SimulatedSky sky_;
    // Counts the calls to lights(), for the names of their files.
    size_t batches_ = 0;
    // Counts the lights written so far, so that no pose or noise is used twice in a night.
    int taken_ = 0;
};

// What a test needs once the session is gone. The images and texts are held here, but the paths in
// built lead into the output folder, which has to live as long as they are used.
struct Run {
    std::vector<FITS> masters;
    std::string notes;            // of the last import
    std::string log;              // Registro.txt
    std::vector<fs::path> built;  // the calibration masters the run built
};

// One whole run in a session of its own, so that nothing is carried over from one call to the
// next.
Run stackNight(const fs::path& lights, const std::vector<std::vector<fs::path>>& imports, const fs::path& output) {
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    Run run;
    run.masters = stack(session, scheduler, lights, imports, output, &run.notes);
    // A run that came to nothing returns with its notes but no masters, and the callers' checks on
    // the number of masters stop there.
    if (!session.batch()) return run;
    for (const auto& report : session.batch()->calibrationMasters) run.built.push_back(report.url);
    // The log is read from the batch's own directory after the run has settled.
    std::ifstream in(session.batch()->directory / "Registro.txt");
    std::stringstream text;
    text << in.rdbuf();
    run.log = text.str();
    return run;
}

// Stricter than comparing values: 0 and -0 differ here, and NaN equals NaN only with the same
// bits. Images of different size are never equal.
bool sameBits(const FITS& a, const FITS& b) {
    return std::ranges::equal(
        a.pixels, b.pixels, [](float x, float y) { return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); });
}

TEST(CalibrationUnits, MastersOnAScaleOfZeroToOneCalibrateAsTheSameMastersInADU) {
    // Run for a mono sensor and for a Bayer one, with the same expectations for both.
    for (const std::string bayer : {"", "RGGB"}) {
        SCOPED_TRACE(bayer.empty() ? "mono" : bayer);
        ThermalNight night(bayer);
        night.lights(4);
        const auto& s = night.sensor;
        // The same noiseless frames are written twice, as they are and divided by 65535, so the
        // two sets differ by the scale and the rounding it brings.
        for (const auto& [into, scale] : {std::pair{"adu", 1.0f}, std::pair{"unit", 1 / 65535.0f}}) {
            night.master(into, "Master Bias", test::biasFrame(s, 1, test::Noise::none), scale);
            night.master(into, "Master Dark", test::darkFrame(s, 300, 1, test::Noise::none), scale);
            night.master(into, "Master Flat", test::flatFrame(s, 1, test::Noise::none), scale);
        }
        const test::TemporaryFolder a, b;
        const auto adu = stackNight(night.folder / "lights", {{night.folder / "adu"}}, a.path());
        const auto unit = stackNight(night.folder / "lights", {{night.folder / "unit"}}, b.path());
        ASSERT_EQ(adu.masters.size(), 1u);
        ASSERT_EQ(unit.masters.size(), 1u);
        const FITS& x = adu.masters[0];
        const FITS& y = unit.masters[0];
        ASSERT_EQ(x.pixels.size(), y.pixels.size());
        double worst = 0;
        for (size_t i = 0; i < x.pixels.size(); ++i)
            if (std::isfinite(x.pixels[i])) worst = std::max(worst, std::abs(double(x.pixels[i]) - y.pixels[i]));
        // The largest difference at one pixel is set against the level of the image: at a median
        // of 200, no pixel may be off by 0.02 or more. That leaves room for float rounding and for
        // nothing else.
        EXPECT_LT(worst / median(x), 1e-4);
        EXPECT_LT(backgroundSpread(y), 0.02);
        for (const char* name : {"Master Bias-0.fits", "Master Dark-0.fits", "Master Flat-0.fits"})
            EXPECT_NE(unit.log.find(std::string(name) + " está en una escala de 0 a 1"), std::string::npos) << name;
        // Masters already in ADU must not be taken for scaled ones.
        EXPECT_EQ(adu.log.find("escala de 0 a 1"), std::string::npos);
        // The number of frames survives the change of units: the 20 is the NCOMBINE that master()
        // wrote.
        EXPECT_NE(unit.log.find("Calibración · Dark: máster Master Dark-0.fits de 20 tomas"), std::string::npos);
    }
}

TEST(CalibrationUnits, ADarkMasterWithoutBiasBesideBiasFramesHasTheBiasTakenAside) {
    // Each seed has its own stars and its own width, 176 pixels for 1 and 240 for 5, so the
    // verdict on the dark does not hang on one image.
    for (const uint64_t seed : {1u, 5u}) {
        ThermalNight night("", 160 + 16 * int64_t(seed), 120, seed);
        night.lights(4);
        const auto& s = night.sensor;
        // Bias and flats go together into one folder and the dark frames into another, so the runs
        // below can swap the frames for the master and keep the rest.
        night.frames(5, "common", "common", "frames");
        FITS thermal = test::darkFrame(s, 300, 1, test::Noise::none);
        const FITS offset = test::biasFrame(s, 1, test::Noise::none);
        // Taking the noiseless bias from the noiseless dark leaves the thermal signal alone, which
        // is how a dark master without its bias looks.
        for (size_t i = 0; i < thermal.pixels.size(); ++i) thermal.pixels.mutableSpan()[i] -= offset.pixels[i];
        night.master("master", "Master Dark", thermal);
        const test::TemporaryFolder a;
        // The reference: the same night calibrated with ordinary dark frames, which still hold
        // their bias.
        const auto frames =
            stackNight(night.folder / "lights", {{night.folder / "common", night.folder / "frames"}}, a.path());
        ASSERT_EQ(frames.masters.size(), 1u);
        // Whichever comes first, the bias or the dark, the dark is judged by
        // the bias once both are there, and the run goes by that.
        const fs::path common = night.folder / "common", master = night.folder / "master";
        std::optional<FITS> first;
        // Three ways to hand over the same files: in one import, or in two with either one first.
        for (const auto& imports : std::vector<std::vector<std::vector<fs::path>>>{
                 {{common, master}}, {{common}, {master}}, {{master}, {common}}}) {
            SCOPED_TRACE(imports.size() == 1 ? "together" : imports[0][0] == common ? "bias first" : "dark first");
            const test::TemporaryFolder b;
            const auto run = stackNight(night.folder / "lights", imports, b.path());
            ASSERT_EQ(run.masters.size(), 1u);
            // If the bias were left in the lights or taken out twice, the level would move away
            // from that of the run with dark frames.
            EXPECT_NEAR(median(run.masters[0]) / median(frames.masters[0]), 1, 0.02);
            // The limit follows the reference: a spread of 0.004 there allows up to 0.010 here.
            // The 0.002 keeps it from becoming too tight when the reference is almost flat.
            EXPECT_LT(backgroundSpread(run.masters[0]), 2 * backgroundSpread(frames.masters[0]) + 0.002);
            // Found at import, told there, and the run goes by it.
            EXPECT_NE(run.notes.find("Master Dark-0.fits no incluye el bias"), std::string::npos) << run.notes;
            // The log repeats at the run what the import told.
            EXPECT_NE(run.log.find("Calibración · Dark: máster Master Dark-0.fits de 20 tomas · sin bias"),
                      std::string::npos)
                << run.log;
            // The first order of each seed is the reference, and the other two must match it to
            // the last bit.
            if (!first)
                first = run.masters[0];
            else
                EXPECT_TRUE(sameBits(*first, run.masters[0]));
        }
    }
}

// A bias picked by hand after the dark master judges it as an import does:
// the page and the log then say what the run will do.
TEST(CalibrationUnits, ABiasChosenByHandJudgesTheDarkMastersAlreadyAssigned) {
    // Two darks, one with and one without the bias, are each judged by a bias chosen as a master
    // and as frames: four sessions in all.
    ThermalNight night;
    night.lights(2);
    const auto& s = night.sensor;
    FITS thermal = test::darkFrame(s, 300, 1, test::Noise::none);
    const FITS offset = test::biasFrame(s, 1, test::Noise::none);
    for (size_t i = 0; i < thermal.pixels.size(); ++i) thermal.pixels.mutableSpan()[i] -= offset.pixels[i];
    // Both darks are named Master Dark-0.fits and differ in their folder, which is why the trace
    // below prints the folder.
    const auto withoutBias = night.master("thermal", "Master Dark", thermal);
    const auto withBias = night.master("raw", "Master Dark", test::darkFrame(s, 300, 1, test::Noise::none));
    const auto biasMaster = night.master("bias", "Master Bias", offset);
    night.write("frames", "bias", {test::biasFrame(s, 1), test::biasFrame(s, 2)});
    using Choose = std::function<void(StackingSession&)>;
    // The callbacks are left empty: the judgement has to happen in the session itself, without the
    // caller assigning the bias.
    const std::vector<std::pair<const char*, Choose>> choices = {
        {"a master", [&](StackingSession& m) { m.calibrationMaster(biasMaster, StackCalibrationRole::bias, {}); }},
        {"frames",
         [&](StackingSession& m) { m.calibrationFrames({night.folder / "frames"}, StackCalibrationRole::bias, {}); }},
    };
    for (const auto& [how, choose] : choices) {
        for (const auto& dark : {withoutBias, withBias}) {
            SCOPED_TRACE(std::string(how) + " · " + dark.parent_path().filename().string());
            ManualScheduler scheduler;
            StackingSession session(StackMode::normal, scheduler);
            session.addLights({night.folder / "lights"}, true);
            scheduler.settle();
            session.importCalibration({dark});
            scheduler.settle();
            ASSERT_TRUE(session.groups()[0].dark);
            // With no bias to compare, a dark is taken to hold its bias; the choice below may
            // overturn that.
            EXPECT_TRUE(session.groups()[0].darkHasBias);  // nothing to judge it by yet
            choose(session);
            scheduler.settle();
            // Known from how the file was made, not from anything the session says.
            const bool holds = dark == withBias;
            EXPECT_EQ(session.groups()[0].darkHasBias, holds);
            // The message has to appear for the dark without bias and stay away for the other, so
            // a session that told it for both would fail too.
            EXPECT_EQ(session.error().value_or("").find("no incluye el bias") != std::string::npos, !holds)
                << session.error().value_or("");
        }
    }
}

// A master of 0 to 1 that, brought to ADU, would outshine the lights (a dark
// of a 12-bit camera's scale) is used as it stands, as it always was, but
// no longer in silence: the import and the log tell it.
TEST(CalibrationUnits, AMasterOfZeroToOneThatWouldOutshineTheLightsIsTold) {
    // Scaled by 1/4095 and then multiplied by 65535, the dark would come out 16 times too bright;
    // the bias, at 1/16383, about 4 times. That is what gives away that these masters do not come
    // from a 16-bit scale.
    for (const auto& [bayer, type, scale] :
         {std::tuple{"", "Master Dark", 1 / 4095.0f}, std::tuple{"RGGB", "Master Bias", 1 / 16383.0f}}) {
        SCOPED_TRACE(type);
        ThermalNight night(bayer);
        night.lights(2);
        // The type decides which frame is made. One side is a std::string, so the comparison is of
        // the text and not of two pointers.
        night.master("cal", type,
                     type == std::string("Master Dark") ? test::darkFrame(night.sensor, 300, 1, test::Noise::none)
                                                        : test::biasFrame(night.sensor, 1, test::Noise::none),
                     scale);
        const test::TemporaryFolder output;
        const auto run = stackNight(night.folder / "lights", {{night.folder / "cal"}}, output.path());
        ASSERT_EQ(run.masters.size(), 1u);
        // The message writes the factor with a point between the thousands: 65.535 stands for
        // 65535.
        const std::string told =
            std::string(type) + "-0.fits tiene sus muestras entre 0 y 1, pero llevado a ADU (× 65.535)";
        // Told twice, at the import and in the log of the run, in the same words.
        EXPECT_NE(run.notes.find(told), std::string::npos) << run.notes;
        EXPECT_NE(run.log.find(told), std::string::npos) << run.log;
    }
}

// A master chosen by hand is judged for its units at the choice, as an
// import judges it: a misfit is refused there, named, and the masters chosen
// before it stay and stack; one brought to the lights' units is told.
TEST(CalibrationUnits, AMasterChosenByHandIsJudgedForItsUnitsAtTheChoice) {
    // The scales of lights and bias are set apart from each other; taken says whether the choice
    // must be accepted, and an empty told means that nothing may be said.
    struct Case {
        const char* name;
        float lightScale;
        float biasScale;
        std::string told;
        bool taken;
    };
    const float unit = 1 / 65535.0f;
    const std::vector<Case> cases = {
        {"a bias of 0 to 1 beside lights in ADU", 1, unit,
         "Master Bias-0.fits está en una escala de 0 a 1, como lo escriben otros programas: se lleva a ADU", true},
        {"a bias in ADU beside lights of 0 to 1", unit, 1,
         "Master Bias-0.fits está en ADU y los lights en una escala de 0 a 1: no se puede restar.", false},
        {"a bias in ADU beside lights in ADU", 1, 1, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThermalNight night;
        night.lights(3, {}, c.lightScale);
        const auto& s = night.sensor;
        // The dark is written at the lights' own scale, so it fits in each case and whatever goes
        // wrong later is due to the bias.
        const auto dark =
            night.master("dark", "Master Dark", test::darkFrame(s, 300, 1, test::Noise::none), c.lightScale);
        const auto bias = night.master("bias", "Master Bias", test::biasFrame(s, 1, test::Noise::none), c.biasScale);
        ManualScheduler scheduler;
        StackingSession session(StackMode::normal, scheduler);
        session.addLights({night.folder / "lights"}, true);
        scheduler.settle();
        bool darkTaken = false;
        // The callback gets a master when the choice is accepted and an empty value when it is
        // refused. It runs by the time the scheduler has settled, while the captured flag is still
        // alive.
        session.calibrationMaster(dark, StackCalibrationRole::dark,
                                  [&](auto master) { darkTaken = master.has_value(); });
        scheduler.settle();
        ASSERT_TRUE(darkTaken) << session.error().value_or("");
        // The choice alone does not assign the dark here: the groups are copied, changed and set
        // again, the way a caller of the session does it.
        auto groups = session.groups();
        groups[0].dark = dark;
        session.setGroups(groups);
        // Three states: empty if the callback never came, false for a refusal and true for an
        // acceptance.
        std::optional<bool> biasTaken;
        session.calibrationMaster(bias, StackCalibrationRole::bias, [&](auto master) {
            biasTaken = master.has_value();
            // A refused master is not assigned, so the calibration stays as it was before the
            // choice.
            if (!master) return;
            auto calibration = session.calibration();
            calibration.bias = bias;
            session.setCalibration(calibration);
        });
        scheduler.settle();
        // First that the callback came at all, then what it said.
        ASSERT_TRUE(biasTaken);
        EXPECT_EQ(*biasTaken, c.taken);
        const std::string error = session.error().value_or("");
        if (c.told.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.told), std::string::npos) << error;

        // What was taken stacks: the misfit alone was left out.
        const test::TemporaryFolder output;
        // The run is made in the refused case as well: a message left by the refusal must not keep
        // the session from analysing and stacking.
        session.setConfiguringCalibration(true);
        session.analyze();
        scheduler.settle();
        session.stack(output.path(), {});
        scheduler.settle();
        ASSERT_TRUE(session.batch()) << session.error().value_or("");
        // The refusal of the bias has not undone the dark chosen before it.
        EXPECT_EQ(session.groups()[0].dark, dark);
    }
}

TEST(CalibrationUnits, MastersOfThisProgramReimportBitForBit) {
    ThermalNight night("RGGB");
    night.lights(4);
    // All three kinds go into one folder, so the import has to tell bias, flats and darks apart by
    // itself.
    night.frames(4, "frames", "frames", "frames");
    const test::TemporaryFolder a, b;
    const auto first = stackNight(night.folder / "lights", {{night.folder / "frames"}}, a.path());
    ASSERT_EQ(first.masters.size(), 1u);
    // One master each for bias, flat and dark.
    ASSERT_EQ(first.built.size(), 3u);
    // The masters of the first run replace its frames. They still lie in the first output folder,
    // which therefore has to outlive this run.
    const auto again = stackNight(night.folder / "lights", {first.built}, b.path());
    ASSERT_EQ(again.masters.size(), 1u);
    // Holds only if the files lose nothing of the masters and the second run treats them exactly
    // as the first did when it had just built them.
    EXPECT_TRUE(sameBits(first.masters[0], again.masters[0]));
    // The masters are not mistaken for scaled ones, nor the dark for one without its bias; either
    // would change the arithmetic of the second run.
    EXPECT_EQ(again.log.find("escala de 0 a 1"), std::string::npos);
    EXPECT_EQ(again.log.find("no incluye el bias"), std::string::npos);
}

// What an import tells: each case builds its files, imports the calibration
// folder and checks what was kept and the notes the user reads.
TEST(CalibrationTold, AnImportNamesWhatItLeavesOutAndWhoGoesWithout) {
    using Cards = std::vector<std::pair<std::string, std::string>>;
    // Adds the night to a set of cards. The list is taken by value, so the caller's own cards are
    // not changed.
    const auto dated = [](const std::string& night, Cards cards = {}) {
        cards.emplace_back("DATE-OBS", "'" + night + "T22:00:00'");
        return cards;
    };
    // Each part of told has to be found somewhere in the notes; with no parts the notes have to be
    // empty. A case without a check looks at the notes alone.
    struct Case {
        const char* name;
        std::function<void(ThermalNight&)> build;
        std::vector<std::string> told;  // parts of the notes
        std::function<void(const StackingSession&)> check;
    };
    const std::vector<Case> cases = {
        {"flats of one night of two",
         [&](ThermalNight& n) {
             // Two batches make two nights, and the flats are dated on the first. That night comes
             // first in the sessions, so the check finds its three flats at index 0.
             n.lights(2, dated("2026-01-10"));
             n.lights(2, dated("2026-01-11"));
             std::vector<FITS> flats;
             for (uint64_t k = 0; k < 3; ++k)
                 flats.push_back(test::withCards(test::flatFrame(n.sensor, k), dated("2026-01-10")));
             n.write("cal", "flat", flats);
         },
         {"Flat de Noche del 11/01/2026: ninguno · no hay flats de esa noche y filtro; sus lights se apilan sin "
          "flat."},
         [](const StackingSession& s) { EXPECT_EQ(s.calibration().sessions[0].flatFrames.size(), 3u); }},
        {"a filter without flats",
         [&](ThermalNight& n) {
             // Both filters are of the same night, so the note has to name the filter too for the
             // user to know which lights go without.
             n.lights(2, dated("2026-01-10", {{"FILTER", "'r'"}}));
             n.lights(2, dated("2026-01-10", {{"FILTER", "'z'"}}));
             std::vector<FITS> flats;
             for (uint64_t k = 0; k < 3; ++k)
                 flats.push_back(
                     test::withCards(test::flatFrame(n.sensor, k), dated("2026-01-10", {{"FILTER", "'r'"}})));
             n.write("cal", "flat", flats);
         },
         {"Flat de Noche del 10/01/2026 · z: ninguno"},
         {}},
        {"darks at another temperature",
         [&](ThermalNight& n) {
             // Four darks at -20 and three at -10. The lights are at -10 and decide, so the
             // smaller set is the one kept.
             n.lights(2, {{"CCD-TEMP", "-10"}});
             std::vector<FITS> darks;
             for (uint64_t k = 0; k < 7; ++k)
                 darks.push_back(
                     test::withCards(test::darkFrame(n.sensor, 300, k), {{"CCD-TEMP", k < 4 ? "-20" : "-10"}}));
             n.write("cal", "dark", darks);
         },
         {"Dark 300 s: 4 de 7 a otra temperatura (-20 °C) que los lights (-10 °C) no se usan: dark-0.fits, "
          "dark-1.fits, "
          "dark-2.fits, dark-3.fits."},
         [](const StackingSession& s) { EXPECT_EQ(s.groups()[0].darkFrames.size(), 3u); }},
        {"darks of two temperatures beside lights that declare none",
         [&](ThermalNight& n) {
             // The lights give no temperature, so the darks are judged among themselves: the four
             // at -20 stay and the three at -10 go.
             n.lights(2);
             std::vector<FITS> darks;
             for (uint64_t k = 0; k < 7; ++k)
                 darks.push_back(
                     test::withCards(test::darkFrame(n.sensor, 300, k), {{"CCD-TEMP", k < 3 ? "-10" : "-20"}}));
             n.write("cal", "dark", darks);
         },
         {"Dark 300 s: 3 de 7 a otra temperatura (-10 °C) que el resto de los darks (-20 °C) no se usan: dark-0.fits, "
          "dark-1.fits, dark-2.fits."},
         [](const StackingSession& s) { EXPECT_EQ(s.groups()[0].darkFrames.size(), 4u); }},
        {"darks 3 °C apart, each within 2 °C of the lights",
         [&](ThermalNight& n) {
             // Both sets are 1.5 °C from the lights, so neither is ruled out by them, but they are
             // 3 °C from each other and must not be combined. The set of four is kept.
             n.lights(2, {{"CCD-TEMP", "-10"}});
             std::vector<FITS> darks;
             for (uint64_t k = 0; k < 7; ++k)
                 darks.push_back(
                     test::withCards(test::darkFrame(n.sensor, 300, k), {{"CCD-TEMP", k < 3 ? "-8.5" : "-11.5"}}));
             n.write("cal", "dark", darks);
         },
         {"Dark 300 s: 3 de 7 a otra temperatura (-8,5 °C) que el resto de los darks (-11,5 °C) no se usan"},
         [](const StackingSession& s) { EXPECT_EQ(s.groups()[0].darkFrames.size(), 4u); }},
        {"two dark masters of one exposure",
         [&](ThermalNight& n) {
             // Two masters fit equally well and the session does not pick one. The group stays
             // without a dark, and the session's log does not mention it at this point.
             n.lights(2);
             n.master("cal", "Master Dark a", test::darkFrame(n.sensor, 300, 1, test::Noise::none));
             n.master("cal", "Master Dark b", test::darkFrame(n.sensor, 300, 2, test::Noise::none));
         },
         {"Hay 2 másteres dark de 300 s (Master Dark a-0.fits, Master Dark b-0.fits) y no se usa ninguno."},
         [](const StackingSession& s) {
             EXPECT_FALSE(s.groups()[0].dark);
             for (const auto& entry : s.log()) EXPECT_EQ(entry.message.find("másteres dark"), std::string::npos);
         }},
        {"bias of another size",
         [&](ThermalNight& n) {
             // The copy is two pixels narrower, 158 against 160, so the frames are sound bias
             // frames that cannot be subtracted from these lights.
             n.lights(2);
             auto small = n.sensor;
             small.width -= 2;
             n.write("cal", "bias", {test::biasFrame(small, 1), test::biasFrame(small, 2)});
         },
         {"Bias: 2 de 2 no sirven para los lights y no se usan: bias-0.fits tiene dimensiones o canales distintos de "
          "los lights. bias-1.fits tiene dimensiones"},
         [](const StackingSession& s) { EXPECT_TRUE(s.calibration().biasFrames.empty()); }},
        {"flats binned 2 × 2 and a subframe",
         [&](ThermalNight& n) {
             // A missing card counts as a value: no XBINNING reads as 1 and no XORGSUBF as 0, as
             // the note shows. The two flats without such cards fit and are kept.
             n.lights(2);
             n.write("cal", "flat",
                     {test::withCards(test::flatFrame(n.sensor, 1), {{"XBINNING", "2"}}),
                      test::withCards(test::flatFrame(n.sensor, 2), {{"XORGSUBF", "16"}}), test::flatFrame(n.sensor, 3),
                      test::flatFrame(n.sensor, 4)});
         },
         {"Flat: 2 de 4 no sirven para los lights y no se usan: flat-0.fits: XBINNING no coincide (2 frente a 1). "
          "flat-1.fits: XORGSUBF no coincide (16 frente a 0)."},
         [](const StackingSession& s) { EXPECT_EQ(s.calibration().flatFrames.size(), 2u); }},
        {"lights beside their calibration",
         [&](ThermalNight& n) {
             // The lights are copied into the calibration folder under their own names. The import
             // sets them aside and still takes the bias frames beside them.
             n.lights(3);
             fs::create_directories(n.folder / "cal");
             for (const auto& light : fs::directory_iterator(n.folder / "lights"))
                 fs::copy(light.path(), n.folder / "cal" / light.path().filename());
             n.write("cal", "bias", {test::biasFrame(n.sensor, 1), test::biasFrame(n.sensor, 2)});
         },
         {"3 lights de la selección no se usan como calibración (light-0.fits…)."},
         [](const StackingSession& s) { EXPECT_EQ(s.calibration().biasFrames.size(), 2u); }},
        {"a master bias on a scale of 0 to 1",
         [&](ThermalNight& n) {
             // The master is told and kept: being on another scale is no reason to leave it out,
             // since it can be brought to the lights' units.
             n.lights(2);
             n.master("cal", "Master Bias", test::biasFrame(n.sensor, 1, test::Noise::none), 1 / 65535.0f);
         },
         {"Master Bias-0.fits está en una escala de 0 a 1, como lo escriben otros programas: se lleva a ADU"},
         [](const StackingSession& s) { EXPECT_TRUE(s.calibration().bias); }},
        {"a dark master without its bias beside bias frames",
         [&](ThermalNight& n) {
             // A dark master without its thermal signal's offset is kept as well, and the bias
             // frames imported with it are what it is judged by.
             n.lights(2);
             n.write("cal", "bias", {test::biasFrame(n.sensor, 1), test::biasFrame(n.sensor, 2)});
             FITS thermal = test::darkFrame(n.sensor, 300, 1, test::Noise::none);
             const FITS offset = test::biasFrame(n.sensor, 1, test::Noise::none);
             for (size_t i = 0; i < thermal.pixels.size(); ++i) thermal.pixels.mutableSpan()[i] -= offset.pixels[i];
             n.master("cal", "Master Dark", thermal);
         },
         {"Master Dark-0.fits no incluye el bias: su nivel"},
         [](const StackingSession& s) { EXPECT_TRUE(s.groups()[0].dark); }},
        {"master flats counted in STACKCNT",
         [&](ThermalNight& n) {
             // IMAGETYP says just FLAT, so the count in STACKCNT is what makes this file a master.
             // It has to land in flat and not among the flat frames, with nothing told.
             n.lights(2);
             n.write("cal", "flat",
                     {test::withCards(test::flatFrame(n.sensor, 1, test::Noise::none),
                                      {{"IMAGETYP", "'FLAT'"}, {"STACKCNT", "3"}})});
         },
         {},
         [](const StackingSession& s) { EXPECT_TRUE(s.calibration().flat); }},
    };
    // Each case has its own folder and session, so files and notes of one cannot show up in
    // another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThermalNight night;
        c.build(night);
        ManualScheduler scheduler;
        StackingSession session(StackMode::normal, scheduler);
        session.addLights({night.folder / "lights"}, true);
        scheduler.settle();
        session.importCalibration({night.folder / "cal"});
        scheduler.settle();
        const std::string notes = session.error().value_or("");
        for (const auto& part : c.told) EXPECT_NE(notes.find(part), std::string::npos) << notes;
        if (c.told.empty()) {
            EXPECT_EQ(notes, "");
        }
        // An empty std::function must not be called, and one of the cases leaves its check out.
        if (c.check) c.check(session);
    }
}

// Calibration imported before any light cannot be checked then: the first
// lights check it, and a file that cannot serve them is named at once.
TEST(CalibrationTold, LightsThatComeAfterTheirCalibrationNameTheFileThatDoesNotFit) {
    struct Case {
        const char* name;
        std::function<void(ThermalNight&)> build;
        std::string told;  // empty: nothing to tell
    };
    const std::vector<Case> cases = {
        {"flats 2 px narrower",
         [](ThermalNight& n) {
             // Two files are too narrow, but the expected message names just the first of them.
             auto narrow = n.sensor;
             narrow.width -= 2;
             n.write("cal", "flat", {test::flatFrame(narrow, 1), test::flatFrame(narrow, 2)});
         },
         "flat-0.fits tiene dimensiones o canales distintos de los lights."},
        {"a bias master binned 2 × 2",
         [](ThermalNight& n) {
             // The stem makes the file bias-0.fits, while the card makes it a master: the two need
             // not agree.
             n.write("cal", "bias",
                     {test::withCards(test::biasFrame(n.sensor, 1, test::Noise::none),
                                      {{"IMAGETYP", "'Master Bias'"}, {"XBINNING", "2"}})});
         },
         "bias-0.fits: XBINNING no coincide (2 frente a 1)."},
        {"flats that fit",
         [](ThermalNight& n) {
             n.write("cal", "flat", {test::flatFrame(n.sensor, 1), test::flatFrame(n.sensor, 2)});
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThermalNight night;
        night.lights(2);
        c.build(night);
        ManualScheduler scheduler;
        StackingSession session(StackMode::normal, scheduler);
        // The calibration goes in first, the reverse of the other tests, so its files are checked
        // when the lights arrive. The lights were written to disk before but are not known to the
        // session yet.
        session.importCalibration({night.folder / "cal"});
        scheduler.settle();
        session.addLights({night.folder / "lights"}, true);
        scheduler.settle();
        // Compared whole, so one misfit gives one message and files that fit give none.
        EXPECT_EQ(session.error().value_or(""), c.told);
    }
}

TEST(CalibrationTold, RegistroNamesTheNightThatHadNoFlat) {
    ThermalNight night;
    std::vector<std::pair<std::string, std::string>> first = {{"DATE-OBS", "'2026-01-10T22:00:00'"}};
    // Two nights without a filter, so the sessions are told apart by the date alone.
    night.lights(2, first);
    night.lights(2, {{"DATE-OBS", "'2026-01-11T22:00:00'"}});
    std::vector<FITS> flats, bias;
    for (uint64_t k = 0; k < 3; ++k) {
        // Taken at 19:00 on the 10th, three hours before that night's lights; the lights of the
        // 11th have no flats of their own.
        flats.push_back(test::withCards(test::flatFrame(night.sensor, k), {{"DATE-OBS", "'2026-01-10T19:00:00'"}}));
        bias.push_back(test::biasFrame(night.sensor, 10 + k));
    }
    night.write("cal", "flat", flats);
    night.write("cal", "bias", bias);
    const test::TemporaryFolder output;
    const auto run = stackNight(night.folder / "lights", {{night.folder / "cal"}}, output.path());
    // Each line is looked for by itself, so their order in the log does not matter. The 300 s are
    // the lights' exposure, for which no dark was given.
    for (const char* line :
         {"Calibración · Bias: 3 tomas", "Calibración · Dark: ninguno · no se asignó ningún dark de 300 s.",
          "Calibración · Flat de Noche del 10/01/2026: 3 tomas, menos el bias",
          "Calibración · Flat de Noche del 11/01/2026: ninguno · no hay flats de esa noche y filtro; "
          "sus lights se apilan sin flat."})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
}

// Flat frames the run combines with the bias taken out are told so in the
// log, as the page tells it, although the master it built needs no more.
TEST(CalibrationTold, RegistroSaysWhatWasTakenFromTheFlatFrames) {
    ThermalNight night;
    night.lights(2);
    // Bias, flats and darks in one folder, three of each, and no dates or filters, so there is one
    // flat for all lights.
    night.frames(3, "cal", "cal", "cal");
    const test::TemporaryFolder output;
    const auto run = stackNight(night.folder / "lights", {{night.folder / "cal"}}, output.path());
    ASSERT_EQ(run.masters.size(), 1u);
    // The line break belongs to the text searched for: nothing may follow the words about the bias
    // on that line.
    EXPECT_NE(run.log.find("Calibración · Flat: 3 tomas, menos el bias\n"), std::string::npos) << run.log;
}

// Several dark masters of the lights' exposure wait for the user to pick
// one: the log names them and says why none was used, as the page does.
TEST(CalibrationTold, RegistroNamesTheDarkMastersThatWait) {
    ThermalNight night;
    night.lights(2);
    // Both are made for the lights' exposure, so each would do on its own and neither has a claim
    // over the other.
    night.master("cal", "Master Dark a", test::darkFrame(night.sensor, 300, 1, test::Noise::none));
    night.master("cal", "Master Dark b", test::darkFrame(night.sensor, 300, 2, test::Noise::none));
    const test::TemporaryFolder output;
    const auto run = stackNight(night.folder / "lights", {{night.folder / "cal"}}, output.path());
    ASSERT_EQ(run.masters.size(), 1u);
    EXPECT_NE(run.log.find("Calibración · Dark: ninguno · hay 2 másteres dark de 300 s (Master Dark a-0.fits, Master "
                           "Dark b-0.fits) y no se usa ninguno"),
              std::string::npos)
        << run.log;
    // The log must not give the general reason as well, as if no dark had been there; the darks
    // were found but left for the user to pick.
    EXPECT_EQ(run.log.find("no se asignó ningún dark"), std::string::npos) << run.log;
}

// Dark-flats are judged by the flats they are to be subtracted from: one
// off the temperature of every flat of its night is left out at the import,
// named, where the run once refused the whole run. Dark-flats that match
// their own night's flats are kept, however the nights differ.
TEST(CalibrationTold, ADarkFlatOffItsFlatsTemperatureIsLeftOutAtTheImport) {
    using Cards = std::vector<std::pair<std::string, std::string>>;
    // The length of the temperature list is also the number of nights a case has.
    struct Case {
        const char* name;
        std::vector<std::string> darkFlatTemperatures;  // per night; the flats are at -10, then -20
        bool master = false;
        bool flatsFirst = false;  // the flats imported, and assigned, before the dark-flats
        std::string told;         // empty: nothing left out
    };
    // The flats of the first night are at -10: dark-flats at -20 are 10 °C off and left out, those
    // at -11 are 1 °C off and kept.
    const std::vector<Case> cases = {
        {"frames at -20",
         {"-20"},
         false,
         false,
         "Dark-flat: 3 de 3 a otra temperatura (-20 °C) que sus flats (-10 °C) no se usan: darkflat-0-0.fits, "
         "darkflat-0-1.fits, darkflat-0-2.fits."},
        {"a master at -20",
         {"-20"},
         true,
         false,
         "Dark-flat: 1 de 1 a otra temperatura (-20 °C) que sus flats (-10 °C) no se usan: Master Dark-0.fits."},
        {"frames at -20 after the flats",
         {"-20"},
         false,
         true,
         "Dark-flat: 3 de 3 a otra temperatura (-20 °C) que sus flats (-10 °C) no se usan"},
        {"frames at -11", {"-11"}, false, false, ""},
        {"two nights, each its own", {"-10", "-20"}, false, false, ""},
    };
    // Pairs each case with a Bayer pattern rather than running every combination; the first case
    // runs twice, mono and colour. An empty pattern is recognised below by its first character.
    for (const auto& [c, bayer] :
         {std::pair{cases[0], ""}, std::pair{cases[1], "RGGB"}, std::pair{cases[2], ""}, std::pair{cases[3], "GBRG"},
          std::pair{cases[4], "RGGB"}, std::pair{cases[0], "BGGR"}}) {
        SCOPED_TRACE(std::string(c.name) + (*bayer ? std::string(" · ") + bayer : std::string()));
        ThermalNight night(bayer);
        const std::vector<std::string> nights = {"2026-01-10", "2026-01-11"}, flatTemperatures = {"-10", "-20"};
        for (size_t n = 0; n < c.darkFlatTemperatures.size(); ++n) {
            // The cards of night n at a given temperature, so that lights, flats and dark-flats of
            // a night share the date and may differ in temperature.
            const auto on = [&](const std::string& t) {
                return Cards{{"CCD-TEMP", t}, {"DATE-OBS", "'" + nights[n] + "T22:00:00'"}};
            };
            // The lights follow the temperature of their night's flats, so a note about a
            // temperature can only be about the dark-flats.
            night.lights(2, on(flatTemperatures[n]));
            std::vector<FITS> flats, darkFlats;
            for (uint64_t k = 0; k < 3; ++k) {
                flats.push_back(test::withCards(test::flatFrame(night.sensor, 30 + k), on(flatTemperatures[n])));
                // Two seconds, not the 300 s of the lights, so that these darks belong to the
                // flats.
                darkFlats.push_back(
                    test::withCards(test::darkFrame(night.sensor, 2, 40 + k), on(c.darkFlatTemperatures[n])));
            }
            // The night's number is in the stem, as both nights write into the same folder.
            night.write("flats", "flat-" + std::to_string(n), flats);
            if (c.master)
                night.master("darkflats", "Master Dark",
                             test::withCards(test::darkFrame(night.sensor, 2, 40, test::Noise::none),
                                             on(c.darkFlatTemperatures[n])));
            else
                night.write("darkflats", "darkflat-" + std::to_string(n), darkFlats);
        }
        const fs::path flats = night.folder / "flats", darkFlats = night.folder / "darkflats";
        const test::TemporaryFolder output;
        // Either two imports, with the flats already assigned when the dark-flats come, or one
        // with both. The notes are those of the last import, which has the dark-flats in both
        // forms.
        const auto run = stackNight(night.folder / "lights",
                                    c.flatsFirst ? std::vector<std::vector<fs::path>>{{flats}, {darkFlats}}
                                                 : std::vector<std::vector<fs::path>>{{flats, darkFlats}},
                                    output.path());
        ASSERT_EQ(run.masters.size(), 1u);  // the run goes through
        if (c.told.empty())
            EXPECT_EQ(run.notes.find("Dark-flat"), std::string::npos) << run.notes;
        else
            EXPECT_NE(run.notes.find(c.told), std::string::npos) << run.notes;
        // The log must show a dark-flat master exactly when nothing was left out. The second text
        // is for two nights, where the masters are listed by session.
        EXPECT_EQ(run.log.find("Máster de calibración apilado · Dark-flat") != std::string::npos ||
                      run.log.find("Máster de calibración apilado · Sesión") != std::string::npos,
                  c.told.empty())
            << run.log;
    }
}

// One light warmer than the rest of its group, first or last: the darks at
// the group's temperature are kept and the rest are calibrated with them;
// the warm light alone is left out, named with its reason, where once every
// dark was left out, judged by the first light.
TEST(CalibrationTold, OneWarmLightCostsItsGroupNoDark) {
    // The verdict must not depend on which light is read first, so the warm one is placed at
    // either end.
    for (const bool warmFirst : {true, false}) {
        SCOPED_TRACE(warmFirst ? "the warm light sorts first" : "the warm light sorts last");
        ThermalNight night;
        // The second batch's names sort before the first's.
        night.lights(warmFirst ? 3 : 1, {{"CCD-TEMP", warmFirst ? "-10" : "-4.5"}});
        // The warm light is 5.5 °C above the others. With warmFirst it is written second, as
        // light+-0.fits, ahead of light-0.fits; otherwise it is light-0.fits, behind the three
        // light+ files.
        night.lights(warmFirst ? 1 : 3, {{"CCD-TEMP", warmFirst ? "-4.5" : "-10"}});
        std::vector<FITS> biases, darks;
        for (uint64_t k = 0; k < 3; ++k) {
            biases.push_back(test::biasFrame(night.sensor, 10 + k));
            darks.push_back(test::withCards(test::darkFrame(night.sensor, 300, 20 + k), {{"CCD-TEMP", "-10"}}));
        }
        night.write("cal", "bias", biases);
        night.write("cal", "dark", darks);
        const test::TemporaryFolder output;
        const auto run = stackNight(night.folder / "lights", {{night.folder / "cal"}}, output.path());
        // No dark may be reported as off temperature, since all three match the three lights at
        // -10.
        EXPECT_EQ(run.notes.find("otra temperatura"), std::string::npos) << run.notes;
        ASSERT_EQ(run.masters.size(), 1u);
        // Shows that the darks were really used and not just kept without a word.
        EXPECT_TRUE(std::ranges::any_of(run.built, [](const fs::path& p) {
            return p.filename().string().find("dark") != std::string::npos;
        })) << "no dark master was built";
        // Three of the four lights were stacked; the fourth is the warm one, checked by name at
        // the end.
        EXPECT_NE(run.log.find("300 s · 3/4 lights"), std::string::npos) << run.log;

        // The same darks chosen by hand for the group are taken, as the import takes them.
        ManualScheduler scheduler;
        StackingSession session(StackMode::normal, scheduler);
        session.addLights({night.folder / "lights"}, true);
        scheduler.settle();
        std::optional<std::vector<fs::path>> chosen;
        // A second session chooses the same darks by hand, from copies in a folder of their own.
        // The callback hands the accepted files to chosen, which stays empty if they are refused.
        session.calibrationFrames(night.write("chosen", "dark", darks), StackCalibrationRole::dark,
                                  [&](auto files) { chosen = files; });
        scheduler.settle();
        ASSERT_TRUE(chosen) << session.error().value_or("");
        EXPECT_EQ(chosen->size(), 3u);
        // The name depends on the batch that held the warm light: the second when it sorts first,
        // the first when it sorts last. The log checked here is that of the full run above.
        const std::string warm = warmFirst ? "light+-0.fits" : "light-0.fits";
        EXPECT_NE(run.log.find(warm + " · Excluida en revisión · Máster dark: la temperatura del sensor difiere"),
                  std::string::npos)
            << run.log;
    }
}

}  // namespace
}  // namespace tarvo
