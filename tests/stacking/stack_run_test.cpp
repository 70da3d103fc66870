/*
 * Runs whole stacks through stackExposures on simulated skies written to temporary folders, and
 * checks them from the outside: the master's pixels and header, the folders left behind, the log,
 * the progress reports and the live events. The helpers write the lights and undo the master's
 * scaling, so that samples can be compared with the sky they came from. Tests of failure look at
 * the folders after the run and compare errors as text through errorOf. Tests of order and
 * determinism run one group several times, and the last test uses real lights.
 */
#include "stacking/stack_run.h"
#include "image/temporary_ownership.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "registration/light_measurement.h"
#include "registration/star_detection.h"
#include "support/chunkings.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/png.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <variant>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::FramePose;
using test::SimulatedSky;
using test::SkyFrame;
using test::SkyOptions;

// Adds to the card list and the keyword map together, so the two agree. A quoted string loses its
// quotes in the map: 'Ha' is stored there as Ha, while 30.0 goes in as it is. The value must not
// be empty, because its first character is looked at.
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
    // A file without the scale or an offset counts as scale 1 and offset 0, so its samples pass
    // through unchanged. A stored 0.5 with scale 2000 and offset 100 stands for 1100, which is
    // what the simulated sky has to be compared with.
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

// Sorts a copy of its own, so the caller's order is kept. An even count gives the upper of the two
// middle values, 3 for {1, 2, 3, 4}, and an empty list gives 0.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// The robust spread of a plane's samples in a box without stars.
double spread(std::span<const float> plane, int64_t width, int64_t x0, int64_t y0, int64_t size) {
    std::vector<double> values;
    for (int64_t y = y0; y < y0 + size; ++y)
        for (int64_t x = x0; x < x0 + size; ++x) values.push_back(plane[static_cast<size_t>(y * width + x)]);
    // This is the median absolute deviation; the factor 1.4826 turns it into the standard
    // deviation when the noise is Gaussian. Outliers barely move it: {8, 9, 10, 11, 50} has median
    // 10 and deviations 2, 1, 0, 1, 40, whose median is 1, so the spread is 1.48.
    const double m = median(values);
    for (auto& v : values) v = std::abs(v - m);
    return 1.4826 * median(values);
}

// One simulated sky with a folder for lights and another for results, so a test can list either
// without the other's files in the way. The frame size is written out again as plain numbers in
// several tests, so a change here has to be made there too.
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
    // Light 0 keeps the identity pose, so a master built on its grid can be compared directly with
    // the noiseless sky. The k == 0 case matters for dy, which would otherwise be 2.7 · cos(0) =
    // 2.7. Light 6 alone is turned, which a fit of shifts could not align.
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
    // A satellite crossed light 4: a bright line on its own grid.
    constexpr size_t trailed = 4;
    // The distance is taken along y and compared strictly. At x = 100 the line passes at y = 80,
    // so a width of 1 takes row 80 alone; at x = 101 it passes at 80.3 and takes rows 80 and 81.
    const auto onTrail = [](double x, double y, double width) { return std::abs(y - (0.3 * x + 50)) < width; };
    SkyFrame trail;
    for (size_t k = 0; k < poses.size(); ++k) {
        SkyFrame frame = night.sky.frame({.pose = poses[k], .noiseSeed = k + 1});
        if (k == trailed) {
            auto pixels = frame.image.pixels.mutableSpan();
            for (int64_t i = 0; i < frame.image.plane(); ++i)
                if (onTrail(static_cast<double>(i % 480), static_cast<double>(i / 480), 1.0))
                    pixels[static_cast<size_t>(i)] += 3000;
            trail = frame;
        }
        group.lights.push_back(writeLight(night.input / fmt::format("light_{:02}.fits", k), frame.image));
    }
    // A frame of cloud: no stars at all.
    FITS cloud = night.sky.frame({.transparency = 0, .noiseSeed = 99}).image;
    group.lights.push_back(writeLight(night.input / "light_99.fits", cloud));

    std::vector<double> fractions;
    std::map<std::string, double> at;  // the fraction of some messages
    std::string events;                // S start, P processing, A accepted, I integrating, F finished
    // The letter is picked by the index of the event's variant, so this string relies on the order
    // of its alternatives.
    const auto batch = stackExposures(
        {group}, StackCalibration{}, night.output.path(), {},
        [&](const StackFrameEvent& event) { events += "SPAIF"[event.value.index()]; },
        [&](const StackProgressReport& report) {
            fractions.push_back(report.fraction);
            if (!at.contains(report.text())) at[report.text()] = report.fraction;
        });

    ASSERT_EQ(batch.masters.size(), 1u);
    const auto& result = batch.masters[0];
    EXPECT_EQ(result.accepted, 10);
    EXPECT_EQ(result.total, 11);
    ASSERT_EQ(result.rejected.size(), 1u);
    // Told of the light and the reference, not of two masters.
    EXPECT_TRUE(
        result.rejected[0].starts_with("light_99.fits · Se detectaron 0 estrellas en el light, y hacen falta "
                                       "seis para alinearlo con la referencia."))
        << result.rejected[0];
    EXPECT_EQ(batch.referenceFilename, "light_00.fits");
    EXPECT_EQ(result.url.filename(), "master_300s.fits");
    EXPECT_EQ(names(batch.directory), (std::vector<std::string>{"Registro.txt", "master_300s.fits"}));
    EXPECT_EQ(names(night.output.path()), (std::vector<std::string>{batch.directory.filename().string()}));
    EXPECT_TRUE(std::ranges::is_sorted(fractions));
    EXPECT_EQ(fractions.back(), 1);
    // Eleven lights: 24 units, the first spent before the group starts, two per light.
    EXPECT_DOUBLE_EQ(at["300 s · preparando 11 lights…"], 1.0 / 24);
    // One unit comes before the lights and two go to each, so 1 + 11 × 2 = 23 of the 24 are spent
    // when saving starts. Light 2 is already read at 2/24, when light 1 has taken just one of its
    // two units.
    EXPECT_DOUBLE_EQ(at["Guardando el registro y la carpeta de másteres…"], 23.0 / 24);
    EXPECT_DOUBLE_EQ(at["300 s · light 2/11 · leyendo light_01.fits…"], 2.0 / 24);
    EXPECT_EQ(events, "S" + std::string("PA") + "PAPAPAPAPAPAPAPAPA" + "P" + "IF");

    const FITS master = inputUnits(FITS::read(result.url));
    ASSERT_EQ(master.width, 480);
    const auto history =
        std::ranges::find_if(master.cards, [](const std::string& card) { return card.starts_with("HISTORY Stack "); });
    ASSERT_NE(history, master.cards.end());
    EXPECT_TRUE(history->starts_with("HISTORY Stack 10/11; norm 0; weighted 0; classic.")) << *history;
    EXPECT_EQ(test::valueOf(master, "NCOMBINE"), "10");
    const double single = night.sky.options().noise;
    // Averaging ten equal lights divides the noise by √10: from 10 it falls to about 3.16, and the
    // limit with its 10 % margin is about 3.48.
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
        // A star farther than 2 px from its true place is passed over, not failed here; the count
        // checked after the loop makes sure that enough stars were compared.
        if (distance > 2) continue;
        ++matched;
        errors.push_back(distance);
        // Both profiles are taken at the position found in the master, each with the noise level
        // of its own image, so the ratios compare the same star at the same place. The flux may
        // differ by 2 % and the width grow by up to 8 %, since resampling shifted lights softens a
        // star a little.
        const auto measured = profileStar(*nearest, master, static_cast<float>(noise), false);
        const auto expected = profileStar(*nearest, reference.image, static_cast<float>(single), false);
        if (!measured || !expected) continue;
        EXPECT_NEAR(measured->flux / expected->flux, 1, 0.02) << truth.x << "," << truth.y;
        EXPECT_LT(measured->width / expected->width, 1.08) << truth.x << "," << truth.y;
    }
    EXPECT_GT(matched, 20);
    EXPECT_LT(median(errors), 0.15);

    // What the trail left: the master less the noiseless sky where the trail ran, away from stars.
    double left = 0;
    int64_t count = 0;
    for (int64_t v = 20; v < 340; ++v) {
        for (int64_t u = 20; u < 460; ++u) {
            // The trail was drawn in light 4's pixels, so a pixel of the master is carried over to
            // that light before the line is tested. The half width of 0.5, less than the 1.0
            // painted, keeps to the core of the trail.
            const auto p = trail.truth.point({static_cast<double>(u), static_cast<double>(v)});
            const size_t i = static_cast<size_t>(v * 480 + u);
            // Pixels above 1005 in the noiseless sky belong to stars, whose small resampling
            // errors would drown what is left of the trail.
            if (!onTrail(p.x, p.y, 0.5) || reference.image.pixels[i] > 1005) continue;
            left += master.pixels[i] - reference.image.pixels[i];
            ++count;
        }
    }
    EXPECT_GT(count, 200);
    // Without rejection, 3000 counts in one of ten lights would leave about 300 here, against a
    // limit of 0.2 × 10 = 2. The differences keep their signs in the mean, so noise on both sides
    // cancels out.
    EXPECT_LT(std::abs(left / static_cast<double>(count)), 0.2 * single) << left / static_cast<double>(count);

    const std::string log = [&] {
        std::ifstream in(batch.directory / "Registro.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_TRUE(log.starts_with("Cuadrícula de referencia: light_00.fits\n")) << log;
    EXPECT_NE(log.find("300 s · 10/11 lights · master_300s.fits"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(result.rejected[0] + "\n")) << log;
}

TEST(StackRun, TheReviewedSuggestionBecomesTheReference) {
    Night night;
    StackGroup group = night.group();
    // A cloud first: with no reference yet, it is dropped for want of stars.
    group.lights.push_back(
        writeLight(night.input / "light_0.fits", night.sky.frame({.transparency = 0, .noiseSeed = 99}).image));
    const auto poses = ditheredPoses();
    for (int k = 1; k < 5; ++k)
        group.lights.push_back(
            night.light(fmt::format("light_{}.fits", k), {.pose = poses[k], .noiseSeed = uint64_t(k)}));
    StackCalibration settings;
    settings.automaticReference = true;
    // The suggestion names its light by path: lights[3] is light_3, as the cloud holds place 0.
    // Its width and tiles come back in the note, 2.5 as 2,50 px and 14 as 14/16.
    const FrameMeasurement sharpest{
        .path = group.lights[3].url, .seconds = 300, .stars = 60, .fwhm = 2.5, .axisRatio = 1.05, .fieldTiles = 14};
    const std::vector<std::string> dropped = {
        "light_0.fits · No se detectaron seis estrellas para usarla como referencia."};

    const auto reviewed = stackExposures({group}, settings, night.output.path(), std::span(&sharpest, 1));
    EXPECT_EQ(reviewed.referenceFilename, "light_3.fits");
    EXPECT_EQ(reviewed.referenceNote, "Referencia por calidad · FWHM 2,50 px · 14/16 sectores estelares.");
    ASSERT_EQ(reviewed.masters.size(), 1u);
    EXPECT_EQ(reviewed.masters[0].accepted, 4);
    EXPECT_EQ(reviewed.masters[0].rejected, dropped);
    // The master lies on the grid of the suggested light.
    const auto stars = findStars(inputUnits(FITS::read(reviewed.masters[0].url)));
    // Lights 1 and 3 lie about 6.3 px apart in x and 4 px in y, so stars found within 0.5 px of
    // their places on light 3 show which of the two grids the master uses.
    const SkyFrame onLight3 = night.sky.frame({.pose = poses[3], .noise = false});
    int near = 0;
    for (const auto& truth : onLight3.stars) {
        if (truth.peak < 2000) continue;
        const auto nearest = std::ranges::min_element(
            stars, {}, [&](const Star& s) { return std::hypot(s.x - truth.x, s.y - truth.y); });
        near += std::hypot(nearest->x - truth.x, nearest->y - truth.y) < 0.5 ? 1 : 0;
    }
    EXPECT_GT(near, 10);

    // Without a suggestion the first light with stars is the reference.
    const test::TemporaryFolder output;
    const auto first = stackExposures({group}, settings, output.path());
    EXPECT_EQ(first.referenceFilename, "light_1.fits");
    EXPECT_EQ(first.referenceNote,
              "Se usó la primera toma válida. La revisión no aportó una alternativa comparable y registrable.");
    EXPECT_EQ(first.masters[0].rejected, dropped);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Makes a ramp in x: with tilt 0.4 and width 480, column 0 holds 20000, column 240 holds 24000 and
// the last about 27983. A negative tilt falls towards the right. The added cards make the file
// declare itself a flat of that filter.
FITS flatImage(int64_t width, int64_t height, double tilt, const std::string& filter) {
    FITS flat = test::makeImage(width, height, 1, [&](int64_t i) {
        return static_cast<float>(20000 * (1 + tilt * static_cast<double>(i % width) / static_cast<double>(width)));
    });
    addCard(flat, "IMAGETYP", "'Flat'");
    addCard(flat, "FILTER", "'" + filter + "'");
    return flat;
}

// A light seen through a flat of the given tilt.
FITS throughFlat(FITS light, double tilt) {
    // The factor is flatImage's ramp without its 20000, so a flat of the same tilt, scaled to its
    // own level, divides it out again. The index modulo the width gives the column in further
    // channels too, as a plane is made of whole rows.
    auto pixels = light.pixels.mutableSpan();
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] *= static_cast<float>(1 + tilt * static_cast<double>(static_cast<int64_t>(i) % light.width) /
                                                static_cast<double>(light.width));
    return light;
}

double boxMedian(const FITS& image, int64_t x0, int64_t y0, int64_t size) {
    std::vector<double> values;
    for (int64_t y = y0; y < y0 + size; ++y)
        for (int64_t x = x0; x < x0 + size; ++x)
            values.push_back(image.pixels[static_cast<size_t>(y * image.width + x)]);
    return median(values);
}

TEST(StackRun, EachNightAndFilterWithItsOwnFlat) {
    Night night;
    struct Session {
        std::string filter;
        std::string date;
        double tilt;
    };
    // The tilts have opposite signs, so a light calibrated with the other night's flat would end
    // up more uneven than before, not less.
    const std::vector<Session> sessions = {{"Ha", "2024-03-05T22:00:00", 0.4}, {"OIII", "2024-03-06T23:00:00", -0.3}};
    StackCalibration settings;
    std::vector<StackGroup> groups;
    for (const auto& session : sessions) {
        StackGroup group{.seconds = 300, .filter = session.filter};
        for (int k = 0; k < 4; ++k) {
            const auto frame =
                night.sky.frame({.pose = {.dx = 1.5 * k, .dy = -1.0 * k}, .noiseSeed = uint64_t(10 + k)});
            group.lights.push_back(writeLight(night.input / fmt::format("{}_{}.fits", session.filter, k),
                                              throughFlat(frame.image, session.tilt), session.date, session.filter));
        }
        // This is a reference into the group, so the session has to be built before the group is
        // moved away. Taking session and night from the light itself makes the two match, which
        // ties the flat to its lights.
        const auto& first = group.lights.front();
        StackAcquisitionSession own(first.session(), first.night(), session.filter);
        own.flat = night.input / ("flat_" + session.filter + ".fits");
        test::writeFloatFITS(*own.flat, flatImage(480, 360, session.tilt, session.filter));
        settings.sessions.push_back(own);
        groups.push_back(std::move(group));
    }
    // The workflow gives a filterless group to lights that declare none; these declare one anyway.
    const auto batch = stackExposures(groups, settings, night.output.path());

    ASSERT_EQ(batch.masters.size(), 2u);
    std::set<std::string> grids;
    for (size_t g = 0; g < 2; ++g) {
        const auto& result = batch.masters[g];
        EXPECT_EQ(result.filter, sessions[g].filter);
        EXPECT_EQ(result.url.filename(), "master_300s_" + sessions[g].filter + ".fits");
        EXPECT_EQ(result.accepted, 4);
        const FITS master = inputUnits(FITS::read(result.url));
        EXPECT_EQ(test::valueOf(master, "FILTER"), sessions[g].filter);
        grids.insert(test::valueOf(master, "HDRGRID"));
        // Its own flat took the tilt away: the left and right skies agree.
        const double left = boxMedian(master, 20, 150, 50);
        const double right = boxMedian(master, 410, 150, 50);
        // Uncorrected, Ha's ramp would make the right box about 31 % brighter than the left:
        // 1.3625 / 1.0375 at columns 435 and 45. The box medians pass over the few pixels that
        // stars take up.
        EXPECT_NEAR(right / left, 1, 0.01) << sessions[g].filter;
        ASSERT_TRUE(result.calibrationNote) << g;
        EXPECT_NE(result.calibrationNote->find(
                      "Flat de cada sesión: " + StackAcquisitionSession::nightLabel(groups[g].lights[0].night()) +
                      " · " + sessions[g].filter + "."),
                  std::string::npos)
            << *result.calibrationNote;
    }
    // A single value means that both masters carry the same HDRGRID, although their groups differ
    // in night and filter. Its first eight characters also close the folder's name; the prefix is
    // cut off by its size in bytes, where á counts two, as substr counts them.
    EXPECT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids.begin()->substr(0, 8),
              batch.directory.filename().string().substr(std::string("Másteres HDR ").size()));
    std::ifstream in(batch.directory / "Registro.txt");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("Noche del 05/03/2024 · Ha: flat propio"), std::string::npos) << log;
    EXPECT_NE(log.find("Noche del 06/03/2024 · OIII: flat propio"), std::string::npos) << log;
}

TEST(StackRun, MasterNamesKeepLettersAndNumbersOfAnyScript) {
    struct Case {
        double seconds;
        std::string filter;
        std::string name;
    };
    // In these cases a character that is neither letter, number nor hyphen gives one underscore,
    // whatever its length in bytes: Ⓐ and the middle dot give two, which with the separator before
    // the filter make three. Seconds are written without trailing zeros, and an empty filter drops
    // its separator too.
    for (const auto& c : std::vector<Case>{
             {300, "", "master_300s.fits"},
             {0.5, "H-alpha", "master_0.5s_H-alpha.fits"},
             {120.25, "OIII 3nm/s", "master_120.25s_OIII_3nm_s.fits"},
             {60, "Hα", "master_60s_Hα.fits"},
             {60, "光害", "master_60s_光害.fits"},         // letters without case
             {60, "S²", "master_60s_S².fits"},             // a number that is no ASCII digit
             {60, "Ⓐ·B", "master_60s___B.fits"},           // a symbol and a middle dot
             {60, "O\u00A0III", "master_60s_O_III.fits"},  // a no-break space
         })
        EXPECT_EQ(masterFileName(c.seconds, c.filter), c.name) << c.filter;
}

TEST(StackRun, NamesThatWouldCollideAreKeptApart) {
    Night night;
    StackCalibration settings;
    std::vector<StackGroup> groups;
    // "O/III" and "O_III" make one file-safe filter; "O/III" and "O-III" one session folder.
    for (const std::string filter : {"O/III", "O-III", "O_III"}) {
        StackGroup group{.seconds = 300, .filter = filter};
        // O/III becomes O_III in a file name, which is also the third filter as it stands; the
        // added u keeps the third group's lights and flats from overwriting the first's.
        const std::string safe = fileSafeFilter(filter) + (filter == "O_III" ? "u" : "");
        for (int k = 0; k < 3; ++k)
            group.lights.push_back(
                writeLight(night.input / fmt::format("{}_{}.fits", safe, k),
                           night.sky.frame({.pose = {.dx = double(k)}, .noiseSeed = uint64_t(k + 1)}).image,
                           "2024-03-05T22:00:00", filter));
        StackAcquisitionSession session(group.lights[0].session(), group.lights[0].night(), filter);
        // Loose flat frames instead of a finished flat make the run combine them into a master for
        // each session, which is what brings the session folders into play.
        for (int k = 0; k < 2; ++k) {
            session.flatFrames.push_back(night.input / fmt::format("flat_{}_{}.fits", safe, k));
            test::writeFloatFITS(session.flatFrames.back(), flatImage(480, 360, 0, filter));
        }
        settings.sessions.push_back(session);
        groups.push_back(std::move(group));
    }
    const auto batch = stackExposures(groups, settings, night.output.path());
    std::vector<std::string> masters;
    for (const auto& result : batch.masters) masters.push_back(result.url.filename().string());
    EXPECT_EQ(masters, (std::vector<std::string>{"master_300s_O-III.fits", "master_300s_O_III.fits",
                                                 "master_300s_O_III_2.fits"}));
    // For folders the slash turns into a hyphen, so the pair that clashes is another one than in
    // the file names: O-III gets a numbered twin here, while O_III stays alone.
    EXPECT_EQ(names(batch.directory / "Calibración"),
              (std::vector<std::string>{"Sesión Noche del 05-03-2024 · O-III", "Sesión Noche del 05-03-2024 · O-III 2",
                                        "Sesión Noche del 05-03-2024 · O_III"}));
    ASSERT_EQ(batch.calibrationMasters.size(), 3u);
    for (const auto& report : batch.calibrationMasters) EXPECT_TRUE(fs::exists(report.url)) << report.url;
}

TEST(StackRun, AFilterlessGroupLeavesTheLightsFilterOut) {
    Night night;
    StackGroup group = night.group(30);
    for (int k = 0; k < 3; ++k) {
        FITS image = night.sky.frame({.pose = {.dy = double(k)}, .noiseSeed = uint64_t(k + 1)}).image;
        addCard(image, "EXPTIME", "30.0");
        group.lights.push_back(writeLight(night.input / fmt::format("l{}.fits", k), image, "2024-03-05T22:00:00", "L"));
    }
    const auto batch = stackExposures({group}, StackCalibration{}, night.output.path());
    const FITS master = FITS::readHeader(batch.masters[0].url);
    // The group's filter decides, not the L that the lights declare: with none in the group, the
    // card is left out and the file name has no filter either.
    EXPECT_EQ(test::valueOf(master, "FILTER"), "<absent>");
    EXPECT_EQ(batch.masters[0].url.filename(), "master_30s.fits");
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Turns each outcome into one string, so that a refusal, a cancellation and a normal end can be
// compared alike. HDRError comes first, so that its message() is used; a cancellation gives a
// fixed word.
std::string errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const HDRError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (const Cancelled&) {
        return "cancelled";
    }
    return "no error";
}

// Maps each entry's name to a digest of its content, so comparing two of these maps shows a
// changed file as well as one added or removed.
std::map<std::string, std::string> hashes(const fs::path& folder) {
    std::map<std::string, std::string> result;
    for (const auto& name : names(folder)) result[name] = test::sha256(test::readFile(folder / name));
    return result;
}

TEST(StackRun, RefusesBeforeWritingAnything) {
    Night night;
    std::vector<StackLight> lights;
    for (int k = 0; k < 3; ++k)
        lights.push_back(night.light(fmt::format("l{}.fits", k), {.noiseSeed = uint64_t(k + 1)}));
    FITS dark = test::makeImage(480, 360, 1, [](int64_t) { return 100.0f; });
    addCard(dark, "IMAGETYP", "'Dark'");
    addCard(dark, "EXPTIME", "120.0");
    test::writeFloatFITS(night.input / "dark120.fits", dark);

    const auto group = [&](std::string filter, std::vector<StackLight> of) {
        return StackGroup{.seconds = 300, .lights = std::move(of), .filter = std::move(filter)};
    };
    StackCalibration flatIsALight;
    flatIsALight.flat = night.input / "l1.fits";
    StackCalibration sessionDarkFlatIsALight;
    sessionDarkFlatIsALight.sessions.emplace_back(lights[0].session(), lights[0].night(), "");
    // The light stands second, behind a dark, and in a session instead of the run's own settings,
    // so this case fails if just the first frame or the shared masters are looked at.
    sessionDarkFlatIsALight.sessions[0].darkFlatFrames = {night.input / "dark120.fits", night.input / "l2.fits"};
    StackGroup darkWithoutBias = group("", lights);
    darkWithoutBias.dark = night.input / "dark120.fits";
    // This dark is also 120 s long against the lights' 300 s, but the missing bias is what gets
    // told. The next case leaves the flag at its default and is refused for the exposure, since
    // scaling a dark needs a bias.
    darkWithoutBias.darkHasBias = false;
    StackGroup shorterDark = group("", lights);
    shorterDark.dark = night.input / "dark120.fits";

    struct Case {
        std::vector<StackGroup> groups;
        StackCalibration settings;
        std::string message;
    };
    // Ha and HA count as one filter, so two groups of 300 s that differ in nothing but that are
    // refused as one group split in two.
    const std::vector<Case> cases = {
        {{}, {}, "Añade al menos un light FITS para apilar."},
        {{group("", {})}, {}, "Añade al menos un light FITS para apilar."},
        {{group("Ha", {lights[0]}), group("HA", {lights[1]})}, {}, "Agrupa los lights del mismo tiempo de exposición."},
        {{group("Ha", {lights[0]}), group("OIII", {lights[0]})}, {}, "Hay lights repetidos entre los grupos."},
        {{group("", lights)}, flatIsALight, "l1.fits está asignado a la vez como light y máster de calibración."},
        {{group("", lights)},
         sessionDarkFlatIsALight,
         "l2.fits está asignado a la vez como light y máster de calibración."},
        {{darkWithoutBias}, {}, "El dark 300 s está sin bias. Selecciona también el máster bias para sus lights."},
        {{shorterDark}, {}, "El dark 300 s es de otra exposición. Para escalarlo, añade un bias."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { stackExposures(c.groups, c.settings, night.output.path()); }), c.message);
        EXPECT_TRUE(names(night.output.path()).empty()) << c.message;
    }

    // An output folder gone with its disk is named, not the run's hidden folder.
    const fs::path gone = night.output.path() / "disco";
    // Caught by hand instead of through errorOf, because failureDescription takes the exception
    // itself.
    try {
        stackExposures({group("", lights)}, {}, gone);
        ADD_FAILURE() << "a run into a missing folder succeeded";
    } catch (...) {
        EXPECT_EQ(failureDescription(std::current_exception()),
                  "No se pudo usar la carpeta de salida " + gone.string() + ": ya no existe.");
    }
}

TEST(StackRun, AFailedOrCancelledRunLeavesNothingOfItsOwn) {
    Night night;
    StackGroup longer = night.group();
    for (int k = 0; k < 4; ++k)
        longer.lights.push_back(
            night.light(fmt::format("a{}.fits", k), {.pose = {.dx = 0.5 * k}, .noiseSeed = uint64_t(k + 1)}));
    // Another window's run, still alive, and a file of the user's.
    const fs::path foreign = night.output / (std::string(TemporaryOwnership::stagingPrefix) + newUUID());
    fs::create_directory(foreign);
    // The hold marks the folder as belonging to a live run; without it, a run could take the
    // folder for a leftover and sweep it. It is released at the end of the test, after the last
    // run.
    auto held = TemporaryOwnership::hold(foreign);
    test::writeFile(night.output / "notas.txt", std::string("mías"));
    // The list is exact, so a staging or result folder left by the run fails it just as a missing
    // foreign file does.
    const auto untouched = [&] {
        EXPECT_EQ(names(night.output.path()), (std::vector<std::string>{foreign.filename().string(), "notas.txt"}));
    };

    // A light that cannot be read any more.
    StackGroup broken = longer;
    const fs::path cut = night.input / "cut.fits";
    fs::copy_file(night.input / "a3.fits", cut);
    broken.lights.push_back(StackLight::read(cut));
    // Cut after the light was read, so the group holds a sound header while the pixels are gone:
    // 480 × 360 floats take 691,200 bytes. The digests are taken after the cut, as that change is
    // the test's own.
    fs::resize_file(cut, 5000);
    const auto beforeBroken = hashes(night.input.path());
    EXPECT_NE(errorOf([&] { stackExposures({broken}, {}, night.output.path()); }), "no error");
    EXPECT_EQ(hashes(night.input.path()), beforeBroken);
    untouched();
    fs::remove(cut);

    // A light whose exposure changed on disk after it was added.
    StackGroup changed = longer;
    const fs::path rewritten = night.input / "changed.fits";
    fs::copy_file(night.input / "a3.fits", rewritten);
    changed.lights.push_back(StackLight::read(rewritten));
    FITS retimed = FITS::read(rewritten);
    // The trailing space makes the match exact: FITS pads a keyword to eight characters, and
    // EXPTIME has seven. The light in the group was read before this and still holds the old
    // exposure.
    for (auto& card : retimed.cards)
        if (card.starts_with("EXPTIME ")) card = test::headerCard("EXPTIME", "290.0");
    test::writeFloatFITS(rewritten, retimed);
    EXPECT_EQ(errorOf([&] { stackExposures({changed}, {}, night.output.path()); }),
              "Cambió la exposición de changed.fits. Vuelve a cargar los lights.");
    untouched();
    fs::remove(rewritten);

    // Cancelled while the second group is under way, after the first master was written.
    StackGroup shorter = night.group(60);
    for (int k = 0; k < 3; ++k) {
        FITS image = night.sky.frame({.pose = {.dy = 0.7 * k}, .noiseSeed = uint64_t(20 + k)}).image;
        addCard(image, "EXPTIME", "60.0");
        shorter.lights.push_back(writeLight(night.input / fmt::format("b{}.fits", k), image));
    }
    const auto beforeCancel = hashes(night.input.path());
    // The stop is asked for from within the progress callback, once the first master is saved and
    // the second group reaches its second light. The moment is fixed by the texts told, not by a
    // delay, so it does not depend on the speed of the machine.
    std::stop_source stop;
    bool firstWritten = false;
    const std::string message = errorOf([&] {
        const CancellationScope scope(stop.get_token());
        stackExposures({longer, shorter}, {}, night.output.path(), {}, {}, [&](const StackProgressReport& report) {
            if (report.step.find("máster guardado") != std::string::npos) firstWritten = true;
            if (firstWritten && report.light == "60 s · light 2/3") stop.request_stop();
        });
    });
    EXPECT_EQ(message, "cancelled");
    EXPECT_TRUE(firstWritten);
    EXPECT_EQ(hashes(night.input.path()), beforeCancel);
    untouched();

    // A run that completes leaves the other run's folder alone too.
    const auto batch = stackExposures({longer}, {}, night.output.path());
    EXPECT_TRUE(fs::exists(foreign));
    TemporaryOwnership::release(held);
}

// The decoded calibration copies that a killed combination left in the
// temporary folder go at the next run, also one that converts no frame;
// those of a combination still running in another window stay.
TEST(StackRun, ARunSweepsTheCopiesKilledCombinationsLeftInTheTemporaryFolder) {
    Night night;
    StackGroup group = night.group();
    for (int k = 0; k < 3; ++k)
        group.lights.push_back(night.light(fmt::format("l{}.fits", k), {.noiseSeed = uint64_t(k + 1)}));
    const test::TemporaryFolder scratch;
    const auto killed = scratch / (std::string(TemporaryOwnership::calibrationPrefix) + newUUID());
    fs::create_directory(killed);
    // The lock file is there but nobody holds it, as after a killed process. That is what tells
    // this folder from the one below, whose lock is held.
    test::writeFile(killed / TemporaryOwnership::lockName, std::string());
    // One FITS block of 2880 bytes, which the log rounds to the 3 KB checked below.
    test::writeFile(killed / (newUUID() + ".fits"), std::string(2880, ' '));
    const auto running = scratch / (std::string(TemporaryOwnership::calibrationPrefix) + newUUID());
    fs::create_directory(running);
    auto held = TemporaryOwnership::hold(running);
    test::writeFile(running / (newUUID() + ".fits"), std::string(2880, ' '));

    // A later setenv may invalidate the pointer that getenv gave, so the text is copied and the
    // pointer serves just to tell whether the variable was set. If it was not, it is removed
    // again, since an empty TMPDIR is not the same as none.
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    const auto batch = stackExposures({group}, {}, night.output.path());
    if (previous)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
    std::ifstream in(batch.directory / "Registro.txt");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("Temporales de un apilado interrumpido borrados: 1 (3 KB)."), std::string::npos) << log;
    TemporaryOwnership::release(held);
}

TEST(StackRun, AFullDiskIsToldBeforeAnyLight) {
    Night night;
    StackGroup group = night.group();
    for (int k = 0; k < 3; ++k)
        group.lights.push_back(night.light(fmt::format("l{}.fits", k), {.noiseSeed = uint64_t(k + 1)}));
    // A small volume of its own, where the system allows mounting one.
    struct Volume {
        fs::path path;
        bool mounted = false;
        // Unmounts also when an assertion leaves the test early. Declared after night, the volume
        // is destroyed before it, so nothing is mounted any more when night's folders go.
        ~Volume() {
            if (mounted) test::runCommand("umount " + test::shellQuoted(path));
        }
    } volume{night.output / "volumen"};
    fs::create_directory(volume.path);
    volume.mounted =
        test::runCommand("mount -t tmpfs -o size=1m tmpfs " + test::shellQuoted(volume.path) + " 2>/dev/null").status ==
        0;
    if (!volume.mounted) GTEST_SKIP() << "no small volume can be mounted here";
    // One plane of 480 × 360 floats already takes 691,200 of the volume's 1,048,576 bytes.
    const std::string message = errorOf([&] { stackExposures({group}, {}, volume.path); });
    EXPECT_TRUE(message.starts_with("Se necesitan ")) << message;
    EXPECT_TRUE(names(volume.path).empty());
}

TEST(StackRun, SamePixelsForOneWorkerAndMany) {
    Night night;
    StackGroup group = night.group();
    // Shift, rotation and transparency change with k, up to 3 px, 1 degree and a transparency of
    // 0.75, so that resampling, normalization and weights differ from light to light.
    for (int k = 0; k < 6; ++k)
        group.lights.push_back(
            night.light(fmt::format("l{}.fits", k), {.pose = {.dx = 0.6 * k, .dy = -0.4 * k, .rotation = 0.2 * k},
                                                     .transparency = 1 - 0.05 * k,
                                                     .noiseSeed = uint64_t(k + 1)}));
    StackCalibration settings;
    settings.normalizeLights = true;
    settings.weighting = StackWeighting::stars;
    settings.robustRejection = true;
    settings.interpolation = RegistrationInterpolation::bicubic;
    const auto stacked = [&] {
        return FITS::read(stackExposures({group}, settings, night.output.path()).masters[0].url);
    };
    // One worker sets the standard, and the others must match it exactly, quality included. Float
    // sums taken in another order can differ in their last digits, so a tolerance would hide a
    // result that depends on how the work is split.
    const auto one = test::underChunking({1, 0}, stacked);
    for (const auto& chunking : test::chunkings) {
        const auto other = test::underChunking(chunking, stacked);
        EXPECT_TRUE(other.pixels == one.pixels) << chunking.name();
        EXPECT_TRUE(other.quality == one.quality) << chunking.name();
    }
}

// What a run told, in its order: progress texts, and with the live view its
// events as "» kind name".
struct RunTrace {
    std::vector<std::string> told;
    // Stays empty when the run failed; error then holds the failure's text, and otherwise reads
    // "no error".
    std::optional<FITS> master;
    std::string error;
};

RunTrace traced(const StackGroup& group, const fs::path& output, bool live) {
    RunTrace trace;
    // Progress and live events may arrive on different threads, and both append to the same list.
    std::mutex lock;
    const auto note = [&](std::string line) {
        const std::scoped_lock held(lock);
        trace.told.push_back(std::move(line));
    };
    const StackLiveReceiver receiver = [&](const StackFrameEvent& event) {
        std::visit(
            [&](const auto& e) {
                using Event = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Event, StackFrameEvent::Processing>)
                    note("» processing " + e.filename);
                else if constexpr (std::is_same_v<Event, StackFrameEvent::Accepted>)
                    note("» accepted " + e.filename);
                else if constexpr (std::is_same_v<Event, StackFrameEvent::Start>)
                    note("» start");
                else if constexpr (std::is_same_v<Event, StackFrameEvent::Integrating>)
                    note("» integrating");
                else
                    note("» finished");
            },
            event.value);
    };
    trace.error = errorOf([&] {
        // An empty receiver stands for a run without live view. The master is read inside errorOf
        // too, so a failure there also ends up in the trace.
        const auto batch = stackExposures({group}, {}, output, {}, live ? receiver : StackLiveReceiver(),
                                          [&](const StackProgressReport& report) { note(report.text()); });
        trace.master = FITS::read(batch.masters.at(0).url);
    });
    return trace;
}

std::vector<std::string> withoutEvents(std::vector<std::string> told) {
    // Relies on no progress text starting with », the mark that traced puts before an event.
    std::erase_if(told, [](const std::string& line) { return line.starts_with("»"); });
    return told;
}

// Each light is read, calibrated and searched for stars while the one before
// it is finished, with the live view or without. The two runs tell the same,
// in the same order, and make the same master.
TEST(StackRun, LightsPreparedAheadTellTheirStepsInTheirOwnTurn) {
    Night night;
    StackGroup group = night.group();
    for (int k = 0; k < 5; ++k)
        group.lights.push_back(night.light(fmt::format("l{}.fits", k),
                                           {.pose = {.dx = 0.7 * k, .dy = -0.3 * k}, .noiseSeed = uint64_t(k + 1)}));
    const auto ahead = traced(group, night.output.path(), false);
    const auto inTurn = traced(group, night.output.path(), true);
    ASSERT_EQ(ahead.error, "no error");
    ASSERT_EQ(inTurn.error, "no error");
    EXPECT_TRUE(ahead.master->pixels == inTurn.master->pixels);
    EXPECT_TRUE(ahead.master->quality == inTurn.master->quality);
    EXPECT_EQ(ahead.told, withoutEvents(inTurn.told));
    // The live view's events, handed over on a thread of their own, come
    // in the order of the lights.
    const auto events = [](const std::vector<std::string>& told) {
        std::vector<std::string> mine;
        std::ranges::copy_if(told, std::back_inserter(mine),
                             [](const std::string& line) { return line.starts_with("»"); });
        return mine;
    };
    std::vector<std::string> expected{"» start"};
    for (int k = 0; k < 5; ++k) {
        expected.push_back(fmt::format("» processing l{}.fits", k));
        expected.push_back(fmt::format("» accepted l{}.fits", k));
    }
    expected.insert(expected.end(), {"» integrating", "» finished"});
    EXPECT_EQ(events(inTurn.told), expected);

    // A light whose exposure changed on disk fails in its own turn, after
    // every step of the light before it, whether it was prepared ahead or not.
    const fs::path rewritten = night.input / "changed.fits";
    fs::copy_file(night.input / "l4.fits", rewritten);
    StackGroup changed = group;
    // Goes in at index 3 and so is the fourth of six; l3 and l4 move behind it.
    changed.lights.insert(changed.lights.begin() + 3, StackLight::read(rewritten));
    FITS retimed = FITS::read(rewritten);
    for (auto& card : retimed.cards)
        if (card.starts_with("EXPTIME ")) card = test::headerCard("EXPTIME", "290.0");
    test::writeFloatFITS(rewritten, retimed);
    const auto failedAhead = traced(changed, night.output.path(), false);
    const auto failedInTurn = traced(changed, night.output.path(), true);
    const std::string message = "Cambió la exposición de changed.fits. Vuelve a cargar los lights.";
    EXPECT_EQ(failedAhead.error, message);
    EXPECT_EQ(failedInTurn.error, message);
    EXPECT_EQ(failedAhead.told, withoutEvents(failedInTurn.told));
    // No event of the failed light nor of any after it.
    const auto failedEvents = events(failedInTurn.told);
    // The start and two events for each of three lights make 7. Fewer will do, but those that came
    // must be the first of the expected list, in order. The pair after them there is for l3, so an
    // event of changed.fits would not match.
    ASSERT_LE(failedEvents.size(), 7u);
    EXPECT_TRUE(std::equal(failedEvents.begin(), failedEvents.end(), expected.begin()));
    ASSERT_FALSE(failedAhead.told.empty());
    EXPECT_EQ(failedAhead.told.back(), "300 s · light 4/6 · leyendo changed.fits…");
    // The third light went through every step before the fourth was told.
    const auto steps = [](const std::vector<std::string>& told, const std::string& label) {
        std::vector<std::string> mine;
        for (const auto& line : told)
            if (line.starts_with(label)) mine.push_back(line.substr(label.size()));
        return mine;
    };
    const auto third = steps(failedAhead.told, "300 s · light 3/6 · ");
    EXPECT_EQ(third, steps(ahead.told, "300 s · light 3/5 · "));
    // Guards the iterator arithmetic below, which steps back over the last line and then over as
    // many lines as the third light has steps. Those lines must all be the third light's, with
    // none of another light in between.
    ASSERT_GE(failedAhead.told.size(), third.size() + 1);
    EXPECT_TRUE(std::equal(
        third.begin(), third.end(), failedAhead.told.end() - 1 - static_cast<ptrdiff_t>(third.size()),
        [](const std::string& step, const std::string& line) { return line == "300 s · light 3/6 · " + step; }));
}

TEST(StackRun, AThousandSmallLightsWithFewDescriptors) {
    test::TemporaryFolder input;
    test::TemporaryFolder output;
    const SimulatedSky sky({.width = 128, .height = 96, .starCount = 18, .separation = 14, .margin = 10, .fwhm = 2.5});
    StackGroup group{.seconds = 300};
    for (int k = 0; k < 1000; ++k) {
        // The offsets repeat with periods 7 and 5, which gives 35 poses, at most 1.8 px and 0.8 px
        // from the first.
        const auto frame =
            sky.frame({.pose = {.dx = 0.3 * (k % 7), .dy = 0.2 * (k % 5)}, .noiseSeed = uint64_t(k + 1)});
        group.lights.push_back(writeLight(input / fmt::format("l{:04}.fits", k), frame.image));
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    // Just the soft limit is lowered, so it can be raised again later. With 256 descriptors for
    // 1000 lights, a run that kept one open per light would fail.
    few.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    std::string message;
    StackBatch batch;
    // The error is kept as text and the limit restored before the outcome is asserted, since
    // ASSERT leaves the test at once and the low limit would stay for the tests after it.
    try {
        batch = stackExposures({group}, {}, output.path());
    } catch (const std::exception& error) {
        message = error.what();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(message, "");
    EXPECT_GE(batch.masters[0].accepted, 990);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST(StackRun, TheRealLightsOfM27) {
    TARVO_REQUIRE_SAMPLES(samples);
    test::TemporaryFolder output;
    StackGroup group{.seconds = 6};
    for (const auto& name : {"Light_1069.fits", "Light_1114.fits", "Light_1171.fits", "Light_1254.fits",
                             "Light_1264.fits", "Light_1283.fits"})
        group.lights.push_back(StackLight::read(samples / "m27" / name));
    group.filter = group.lights[0].declaredFilter();
    StackCalibration settings;
    settings.normalizeLights = true;
    std::vector<StackFrameEvent> events;
    std::vector<StackLiveSnapshot> snapshots;
    // Feeds on the run's events and hands over a snapshot per picture; they are gathered here and
    // looked at after the run has returned.
    StackLivePreview live([&](const StackLiveSnapshot& snapshot) { snapshots.push_back(snapshot); });
    const auto batch = stackExposures({group}, settings, output.path(), {},
                                      [&](const StackFrameEvent& event) { live.receive(event); });
    ASSERT_EQ(batch.masters.size(), 1u);
    EXPECT_EQ(batch.masters[0].accepted, 6);
    EXPECT_EQ(batch.masters[0].total, 6);
    // The view follows the screen's pace: some pictures of the lights may be
    // passed over, but the group's start, its last stack of all six lights
    // and the master are shown.
    ASSERT_GE(snapshots.size(), 3u);
    EXPECT_EQ(snapshots.front().count, 0);
    EXPECT_EQ(snapshots.back().count, 6);
    EXPECT_TRUE(snapshots.back().cumulative);
    EXPECT_TRUE(snapshots.back().fieldLevels);

    const FITS master = FITS::read(batch.masters[0].url);
    EXPECT_EQ(master.channels, 3);
    EXPECT_TRUE(master.quality);
    const auto preview = StackPreview::read(batch.masters[0].url, 1140);
    const auto picture = preview.render();
    ASSERT_TRUE(picture);
    test::writePNG(output / "m27.png", *picture);
    EXPECT_GT(fs::file_size(output / "m27.png"), 10'000u);

    // Asked for last, so the checks above have run whether or not the tool is there.
    TARVO_REQUIRE_TOOL("fitsverify");
    // The tool judges the file by the FITS standard, apart from the reader used above. 2>&1 puts
    // its complaints into the output shown on failure.
    const auto verified = test::runCommand("fitsverify -q " + test::shellQuoted(batch.masters[0].url) + " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("verification OK"), std::string::npos) << verified.output;
}

}  // namespace
}  // namespace tarvo
