/*
 * Drives a StackingSession from added lights to a finished stack and checks the state it shows at
 * each stop. With a ManualScheduler, work waits until the test runs it, so the state between a
 * request and its outcome can be asserted; two tests use a ThreadScheduler to let the engine run
 * beside a main thread that does nothing. Sky and Night write the FITS files to a temporary
 * folder, while tests that use setGroups alone get by with made-up paths. A full pass goes
 * addLights, analyze, stack, with the scheduler settled after each, because each step works on
 * what the one before delivered. Many messages are compared word for word in Spanish, so rewording
 * one in the model fails here.
 */
#include "models/stacking_session.h"
#include "platform/numbers.h"

#include "support/files.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::ManualScheduler;
using test::ThreadScheduler;

// Writes the value to both places an image keeps its header: the card as given, and the keyword
// map without quotes, so 'Ha' with its quotes is looked up as Ha. The value must not be empty,
// since front() needs a character, and one that opens with a quote must also close with one. Cards
// are appended, so calling this twice for a keyword leaves two cards but one map entry.
void addCard(FITS& image, const std::string& keyword, const std::string& value) {
    image.cards.push_back(test::headerCard(keyword, value));
    image.keywords[keyword] = value.front() == '\'' ? value.substr(1, value.size() - 2) : value;
}

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// search in the caller.
std::string text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A few nights of a small simulated field, written as real light files.
struct Sky {
    test::TemporaryFolder folder;
    // master() takes its size from these options, but the dark without exposure in a later test
    // repeats 240 by 180 as literals, so a new size has to be changed there too.
    test::SimulatedSky sky{test::SkyOptions{.width = 240, .height = 180, .starCount = 50, .noise = 8}};

    // The index sets both the shift and the noise, so lights with different indexes are different
    // exposures of one field: index 2 is moved by 3.0 and -1.0 and uses seed 3. The name may
    // contain subfolders, which are created on the way.
    fs::path light(const std::string& name, int index, const std::string& night = "2024-03-05",
                   const std::string& filter = {}, double seconds = 300) const {
        auto image =
            sky.frame({.pose = {.dx = index * 1.5, .dy = -index * 0.5}, .noiseSeed = static_cast<uint64_t>(index + 1)})
                .image;
        // The exposure card is replaced where it stands, because appending a second EXPTIME would
        // leave the header with two values. The map entry below has to follow it, or the image
        // would disagree with its own cards.
        for (auto& card : image.cards)
            if (card.starts_with("EXPTIME")) card = test::headerCard("EXPTIME", shortestText(seconds));
        image.keywords["EXPTIME"] = shortestText(seconds);
        addCard(image, "DATE-OBS", "'" + night + "T22:00:00'");
        // Without a filter the card is left out altogether instead of being written empty; tests
        // that give the filter by hand depend on that.
        if (!filter.empty()) addCard(image, "FILTER", "'" + filter + "'");
        auto path = folder / name;
        fs::create_directories(path.parent_path());
        test::writeFloatFITS(path, image);
        return path;
    }
    // A calibration master of one level with the cards of a stacked product.
    fs::path master(const std::string& name, const std::string& type, double seconds, float level) const {
        // Taking the size from the sky gives the master the same dimensions as the lights, which
        // the session compares before it accepts calibration frames.
        const auto& o = sky.options();
        auto image = test::planarImage(o.width, o.height, 1, std::vector<float>(size_t(o.width * o.height), level),
                                       {{"IMAGETYP", "'" + type + "'"}, {"EXPTIME", shortestText(seconds)}});
        auto path = folder / name;
        fs::create_directories(path.parent_path());
        test::writeFloatFITS(path, image);
        return path;
    }
};

// Copies the messages out, so a test can compare the whole log or walk it after the session has
// moved on.
std::vector<std::string> logMessages(const StackingSession& session) {
    std::vector<std::string> out;
    for (const auto& entry : session.log()) out.push_back(entry.message);
    return out;
}

// Flattens the groups in their own order, so the size counts a light twice if it was taken twice,
// even when the copies sit in different groups.
std::vector<fs::path> lightsOf(const StackingSession& session) {
    std::vector<fs::path> out;
    for (const auto& group : session.groups())
        for (const auto& light : group.lights) out.push_back(light.url);
    return out;
}

TEST(StackingSession, startsEmptyAndDerivesItsStageAndRequirements) {
    ManualScheduler scheduler;
    for (const auto mode : {StackMode::normal, StackMode::hdr}) {
        StackingSession session(mode, scheduler);
        EXPECT_EQ(session.stage(), StackStage::lights);
        EXPECT_FALSE(session.busy());
        EXPECT_TRUE(session.editable());
        EXPECT_FALSE(session.canStack());
        EXPECT_TRUE(session.grades().empty());
        EXPECT_EQ(session.inputRequirement(), "Añade lights FITS para empezar.");
        EXPECT_TRUE(session.calibration().normalizeLights);
        EXPECT_TRUE(session.calibration().automaticReference);
    }

    StackingSession session(StackMode::normal, scheduler);
    for (int k = 0; k < 201; ++k) session.appendLog("línea " + std::to_string(k));
    ASSERT_EQ(session.log().size(), 200u);
    EXPECT_EQ(session.log().front().message, "línea 1");
    EXPECT_EQ(session.status(), "línea 200");
    EXPECT_NE(session.log()[0].id, session.log()[1].id);
}

TEST(StackingSession, takesItsOutputFolderAndErrorFromTheScreenWithANotice) {
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    int notices = 0;
    const auto observer = session.observe([&] { ++notices; });
    session.setOutput(fs::path("/masters"));
    session.setError("No se pudo leer.");
    // The new values can be read at once; the notice to observers is what waits for the main
    // thread, which is why the count is checked after runMain.
    EXPECT_EQ(session.output(), fs::path("/masters"));
    EXPECT_EQ(session.error(), "No se pudo leer.");
    scheduler.runMain();
    EXPECT_EQ(notices, 1);  // one notice for both changes
    session.setError(std::nullopt);
    EXPECT_FALSE(session.error());
}

TEST(StackingSession, groupsByExposureAndFilterUnderTheRulesOfEachMode) {
    struct Case {
        StackMode mode;
        std::vector<std::pair<double, std::string>> groups;
        std::optional<std::string> requirement;  // absent: the header check's verdict
    };
    // The second case shows that filters are compared without regard to case: Ha at 300 s and ha
    // at 600 s are one filter with two exposures. The last one has two filters and also a single
    // exposure, and the filter message is the one that must win.
    const std::vector<Case> cases{
        {StackMode::normal, {{300, "Ha"}, {300, "OIII"}}, std::nullopt},
        {StackMode::normal,
         {{300, "Ha"}, {600, "ha"}},
         "Para el apilado normal, conserva un solo tiempo de exposición por filtro."},
        {StackMode::hdr, {{300, ""}}, "Añade lights de otro tiempo de exposición para crear un HDR."},
        {StackMode::hdr, {{60, "L"}, {300, "L"}}, std::nullopt},
        {StackMode::hdr,
         {{300, "L"}, {300, "R"}},
         "En HDR, apila un filtro cada vez: quita los lights de los otros filtros."},
    };
    ManualScheduler scheduler;
    for (const auto& c : cases) {
        StackingSession session(c.mode, scheduler);
        std::vector<StackGroup> groups;
        groups.reserve(c.groups.size());
        // These groups carry no lights, so the rules on exposure and filter are tested with no
        // file being read.
        for (const auto& [seconds, filter] : c.groups) groups.push_back({.seconds = seconds, .filter = filter});
        session.setGroups(groups);
        EXPECT_EQ(session.inputRequirement(), c.requirement);
        EXPECT_FALSE(session.inputAdvice());  // groups without lights suggest nothing
    }
}

// The run waits for a kept light in every group, and says which have none.
TEST(StackingSession, theStackWaitsNamingEveryGroupWithoutAKeptLight) {
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    EXPECT_FALSE(session.stackBlocker());  // nothing to stack is no blocked run
    session.setGroups({{.seconds = 300, .lights = {StackLight{.url = "/n/ha-1.fits"}}, .filter = "Ha"},
                       {.seconds = 300, .lights = {StackLight{.url = "/n/o-1.fits"}}, .filter = "OIII"},
                       {.seconds = 60, .lights = {StackLight{.url = "/n/l-1.fits"}}}});
    // With one of three groups served, the message must list the other two in group order. A group
    // with a filter is named by exposure and filter, and one without by its exposure alone, hence
    // "300 s · OIII, 60 s".
    session.setKept({"/n/ha-1.fits"});
    EXPECT_FALSE(session.canStack());
    EXPECT_EQ(session.stackBlocker(), "Marca al menos un light de 300 s · OIII, 60 s.");
    session.setKept({"/n/ha-1.fits", "/n/o-1.fits", "/n/l-1.fits"});
    EXPECT_TRUE(session.canStack());
    EXPECT_FALSE(session.stackBlocker());
}

// A folder holding a link to one of its own lights and a file that is no FITS.
struct Night : Sky {
    std::vector<fs::path> lights;
    // Initialised from the folder of the base Sky, which is complete before the members of Night
    // are built, and ready when the constructor body writes into it.
    fs::path lightFolder = folder / "lights";
    Night() {
        // File names count from 1 and the vector from 0, so lights[3] is light-4.fits. The tests
        // that exclude or delete a light rely on this.
        for (int k = 0; k < 6; ++k) lights.push_back(light("lights/light-" + std::to_string(k + 1) + ".fits", k));
        // The link gives one file a second name in the same folder, so a session that compared
        // names alone would count seven lights.
        fs::create_symlink(lights[0], lightFolder / "light-copy.fits");
        std::ofstream(lightFolder / "broken.fits") << "not an image";
    }
};

TEST(StackingSession, takesAFolderThroughCalibrationAnalysisAndARun) {
    Night night;
    // The dark matches the 300 s of the lights, and the bias is told by its type and an exposure
    // of 0.
    night.master("calibration/dark-300.fits", "Master Dark", 300, 2.0f);
    night.master("calibration/bias.fits", "Master Bias", 0, 1.0f);
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    int notices = 0;
    const auto observer = session.observe([&] { ++notices; });

    session.addLights({night.lightFolder}, true);
    // The flag is raised by the call itself, before any job has run, so a screen can block its
    // controls straight away.
    EXPECT_TRUE(session.readingHeaders());
    EXPECT_EQ(session.stage(), StackStage::lights);
    scheduler.settle();
    EXPECT_FALSE(session.readingHeaders());
    EXPECT_GT(notices, 0);
    EXPECT_EQ(lightsOf(session).size(), 6u);  // the link named one of them again
    // One unreadable file does not cost the six good ones: they are added, and the error names the
    // bad file in a single line.
    ASSERT_TRUE(session.error());
    EXPECT_EQ(session.error()->find('\n'), std::string::npos) << *session.error();
    EXPECT_NE(session.error()->find("broken.fits"), std::string::npos) << *session.error();
    ASSERT_EQ(session.groups().size(), 1u);
    // The light is kept under the name of the real file and not of the link, and light-1 comes
    // first in the group.
    EXPECT_EQ(session.groups()[0].lights[0].url.filename(), "light-1.fits");
    ASSERT_EQ(session.calibration().sessions.size(), 1u);
    EXPECT_FALSE(session.inputRequirement());
    // The advice the screens show is the one the groups now give.
    const auto advice = StackInputAdvice::of(session.groups());
    ASSERT_TRUE(advice && session.inputAdvice());
    EXPECT_EQ(session.inputAdvice()->format, advice->format);
    EXPECT_EQ(session.inputAdvice()->memory.description(), advice->memory.description());
    EXPECT_EQ(session.inputAdvice()->declaredSaturation, advice->declaredSaturation);

    session.importCalibration({night.folder / "calibration"});
    scheduler.settle();
    EXPECT_FALSE(session.readingHeaders());
    // Stored paths have the form fileLocation gives, so the expected ones pass through it as well;
    // a path joined by hand might spell the same file differently.
    EXPECT_EQ(session.groups()[0].dark, fileLocation(night.folder / "calibration/dark-300.fits"));
    EXPECT_EQ(session.calibration().bias, fileLocation(night.folder / "calibration/bias.fits"));
    EXPECT_TRUE(session.status().starts_with("Calibración importada · ")) << session.status();

    session.setConfiguringCalibration(true);
    EXPECT_EQ(session.stage(), StackStage::calibration);
    session.analyze();
    EXPECT_EQ(session.stage(), StackStage::review);
    // A placeholder stands in for the file name until the first light is reached, as nothing has
    // run yet.
    EXPECT_EQ(session.analysisFile(), "Preparando la lectura…");
    scheduler.settle();
    EXPECT_FALSE(session.analysing());
    ASSERT_TRUE(session.measurements());
    EXPECT_EQ(session.measurements()->size(), 6u);
    // Six lights end at 5, because the progress is the position of a light counted from zero and
    // not the number of lights finished.
    EXPECT_EQ(session.analysisProgress(), 5);
    EXPECT_TRUE(session.status().starts_with("Análisis sobre lights calibrados · ")) << session.status();
    ASSERT_EQ(session.kept().size(), 6u);
    // Once there are measurements the inputs are closed to editing, yet the choice of kept lights
    // stays open, as the next step shows.
    EXPECT_FALSE(session.editable());

    // The set is changed in a copy and handed back whole, since setKept replaces the selection.
    // Dropping light-4 leaves five lights for the run.
    auto kept = session.kept();
    kept.erase(night.lights[3]);
    session.setKept(kept);
    ASSERT_TRUE(session.canStack());
    session.stack(output.path(), {});
    EXPECT_TRUE(session.running());
    EXPECT_EQ(session.stage(), StackStage::stacking);
    // The log of a run starts with this line and nothing else, so no message from the import or
    // the analysis may be found in it.
    EXPECT_EQ(logMessages(session), std::vector<std::string>{"Preparando el apilado…"});
    scheduler.settle();

    EXPECT_FALSE(session.running());
    EXPECT_FALSE(session.error()) << *session.error();
    ASSERT_TRUE(session.batch());
    EXPECT_EQ(session.stage(), StackStage::result);
    ASSERT_EQ(session.batch()->masters.size(), 1u);
    EXPECT_TRUE(fs::exists(session.batch()->masters[0].url));
    // A normal run keeps its live frames once it is finished, unlike the HDR run tested further
    // down.
    EXPECT_TRUE(session.liveFrames());
    EXPECT_GT(session.progress(), 0.9);
    EXPECT_FALSE(session.showPreviousLog());
    const auto messages = logMessages(session);
    EXPECT_GT(messages.size(), 3u);
    // Neighbouring messages must differ, so a step that reports the same text several times in a
    // row takes up one line.
    for (size_t k = 1; k < messages.size(); ++k) EXPECT_NE(messages[k], messages[k - 1]);
    // Resampling percentages reach the status only; the log names each light's resampling once.
    const auto resampled = std::ranges::count_if(messages, [](const std::string& m) {
        EXPECT_FALSE(m.ends_with(" %")) << m;
        return m.find(" · remuestreo ") != std::string::npos;
    });
    // Five lights were kept, so a sixth line of this kind would mean that one was logged twice or
    // that the excluded light was resampled after all.
    EXPECT_GE(resampled, 1);
    EXPECT_LE(resampled, 5);
    // The light dropped by hand must still appear in the written report with the reason it was
    // left out, so that the report accounts for it too.
    const auto report = text(session.batch()->directory / "Registro.txt");
    EXPECT_NE(report.find("light-4.fits · Excluida en revisión · Selección manual"), std::string::npos) << report;
    // The model's own groups still hold every light.
    EXPECT_EQ(lightsOf(session).size(), 6u);
}

TEST(StackingSession, darksWaitForTheirGroupAndFramesAreCheckedForTheirRole) {
    Sky sky;
    const auto light = sky.light("lights/l-1.fits", 0, "2024-03-05", {}, 300);
    const auto dark300 = sky.master("darks/d300.fits", "Master Dark", 300, 2);
    const auto dark60 = sky.master("darks/d60.fits", "Master Dark", 60, 1);
    // Built without master(), which would write an EXPTIME card; a dark with no exposure cannot be
    // matched to a group and has to be refused.
    auto bare = test::planarImage(240, 180, 1, std::vector<float>(240 * 180, 1.0f), {{"IMAGETYP", "'Master Dark'"}});
    const auto noExposure = sky.folder / "darks/none.fits";
    test::writeFloatFITS(noExposure, bare);
    const auto flat = sky.master("flats/f-1.fits", "Flat", 1, 20000);
    fs::create_directories(sky.folder / "empty");

    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({light}, false);
    scheduler.settle();
    // One call covers four outcomes: the first dark joins the 300 s group, the one without
    // exposure goes into the error, the 60 s one waits for a group that does not exist yet, and
    // the repeated one changes nothing.
    session.addDarks({dark300, noExposure, dark60, dark300});
    EXPECT_TRUE(session.readingHeaders());
    scheduler.settle();
    EXPECT_FALSE(session.readingHeaders());
    EXPECT_EQ(session.groups()[0].dark, fileLocation(dark300));
    ASSERT_EQ(session.pendingDarks().size(), 1u);
    EXPECT_EQ(session.pendingDarks()[0].seconds, 60);
    ASSERT_TRUE(session.error());
    EXPECT_NE(session.error()->find("none.fits"), std::string::npos);
    EXPECT_EQ(session.error()->find('\n'), std::string::npos) << *session.error();

    session.addDarks({dark300, dark60});  // both known already
    scheduler.settle();
    // A reading with no failures clears the error left by the one before it.
    EXPECT_FALSE(session.error());
    EXPECT_EQ(session.pendingDarks().size(), 1u);

    struct Case {
        std::vector<fs::path> selection;
        std::optional<std::string> error;  // absent: any inspection text
    };
    // Flats that agree with each other but not with the lights: named at once.
    const auto& o = sky.sky.options();
    // Both flats are 238 pixels wide against the 240 of the lights. They agree with each other, so
    // the comparison with the lights is what has to catch them.
    for (const char* name : {"small/s-1.fits", "small/s-2.fits"}) {
        fs::create_directories(sky.folder / "small");
        test::writeFloatFITS(
            sky.folder / name,
            test::planarImage(o.width - 2, o.height, 1, std::vector<float>(size_t((o.width - 2) * o.height), 20000),
                              {{"IMAGETYP", "'Flat'"}, {"EXPTIME", "1"}}));
    }
    // The third case is a single raw flat, refused here although it has the right size; the same
    // file is accepted below once a second flat stands beside it.
    const std::vector<Case> refused{
        {{}, "La selección no contiene FITS."},
        {{sky.folder / "empty"}, "empty no contiene FITS."},
        {{flat}, std::nullopt},
        {{sky.folder / "small"}, "s-1.fits tiene dimensiones o canales distintos de los lights."},
    };
    for (const auto& c : refused) {
        // Starts with a value, an empty list, so the check after the settle passes if the callback
        // ran and delivered nothing. Had it started empty, a callback that never came would look
        // like a refusal.
        std::optional<std::vector<fs::path>> answer{std::vector<fs::path>{}};
        session.calibrationFrames(c.selection, StackCalibrationRole::flat, [&](auto files) { answer = files; });
        scheduler.settle();
        EXPECT_FALSE(answer);
        ASSERT_TRUE(session.error());
        if (c.error) {
            EXPECT_EQ(*session.error(), *c.error);
        }
        EXPECT_FALSE(session.readingHeaders());
    }
    const auto second = sky.master("flats/f-2.fits", "Flat", 1, 20100);
    // Starts empty this time, so finding a value proves that the callback delivered the frames.
    std::optional<std::vector<fs::path>> frames;
    session.calibrationFrames({sky.folder / "flats"}, StackCalibrationRole::flat, [&](auto files) { frames = files; });
    scheduler.settle();
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 2u);
    EXPECT_FALSE(session.error());
    // What the check read stays known, so the page need not read the frames again.
    for (const auto& frame : *frames) {
        const auto* checked = session.checkedMaster(frame);
        ASSERT_TRUE(checked) << frame;
        EXPECT_EQ(checked->seconds, 1.0) << frame;
    }
}

TEST(StackingSession, regroupingByNightAndFilterKeepsDarksAndFlatsWithTheirLights) {
    Sky sky;
    const auto first = sky.light("a/ha-1.fits", 0, "2024-03-05", "Ha");
    const auto second = sky.light("b/ha-2.fits", 1, "2024-03-09", "Ha");
    // Neither file exists on disk: the test follows which lights a path is tied to, and the flats
    // are never opened.
    const fs::path flatA = "/flats/a.fits", flatB = "/flats/b.fits";
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({first}, false);
    scheduler.settle();
    auto calibration = session.calibration();
    // With a single night the flat is held by the calibration as a whole. When a second night
    // arrives it must move into the session of the first, leave the shared place empty, and not be
    // lent to the new night.
    calibration.flat = flatA;
    session.setCalibration(calibration);

    session.addLights({second}, false);
    scheduler.settle();
    ASSERT_EQ(session.calibration().sessions.size(), 2u);
    EXPECT_EQ(session.calibration().sessions[0].flat, flatA);
    EXPECT_FALSE(session.calibration().sessions[1].hasFlat());
    EXPECT_FALSE(session.calibration().flat);

    auto groups = session.groups();
    // Taking out the only light of the second night leaves one session after the regroup, and its
    // flat must return to the shared place instead of vanishing with the split.
    std::erase_if(groups[0].lights, [&](const StackLight& light) { return light.url == fileLocation(second); });
    session.setGroups(groups);
    session.regroup();
    ASSERT_EQ(session.calibration().sessions.size(), 1u);
    EXPECT_EQ(session.calibration().flat, flatA);

    // A new flat for the single night must follow it into its session.
    calibration = session.calibration();
    calibration.flat = flatB;
    session.setCalibration(calibration);
    session.addLights({second}, false);
    scheduler.settle();
    ASSERT_EQ(session.calibration().sessions.size(), 2u);
    EXPECT_EQ(session.calibration().sessions[0].flat, flatB);
    EXPECT_FALSE(session.calibration().flat);

    // Two filters of one exposure, each with its own dark.
    const auto oiii = sky.light("c/oiii-1.fits", 2, "2024-03-09", "OIII");
    session.addLights({oiii}, false);
    scheduler.settle();
    groups = session.groups();
    ASSERT_EQ(groups.size(), 2u);
    // The darks below are given by position, so the order of the groups is settled first.
    ASSERT_EQ(groups[0].filter, "Ha");
    groups[0].dark = "/darks/a.fits";
    groups[1].dark = "/darks/b.fits";
    session.setGroups(groups);
    // The key joins the night and the filter from the file's header in lower case. It stays "oiii"
    // after this rename to OII, which is why the second rename below uses the same key again.
    session.setFilter("OII", "2024-03-09|oiii");  // one keystroke off
    ASSERT_EQ(session.groups().size(), 2u);
    EXPECT_EQ(session.groups()[1].dark, fs::path("/darks/b.fits"));

    // Renaming to the other filter merges the groups under the Ha group's dark.
    session.setFilter("ha", "2024-03-09|oiii");
    // "ha" and "Ha" count as one filter, so the single OIII light joins the two Ha lights. Of the
    // two darks the one of the group already there stays, and /darks/b.fits is dropped.
    ASSERT_EQ(session.groups().size(), 1u);
    EXPECT_EQ(session.groups()[0].lights.size(), 3u);
    EXPECT_EQ(session.groups()[0].dark, fs::path("/darks/a.fits"));
}

TEST(StackingSession, anImportGivesEachNightItsOwnFlatBeforeTheRest) {
    Sky sky;
    const auto first = sky.light("lights/a.fits", 0, "2024-03-05", "L");
    const auto second = sky.light("lights/b.fits", 1, "2024-03-09", "L");
    // master() writes no date or filter, so the file is read back, given both cards and written
    // over itself. The cards are what tie each flat to its night, 20:00 on the same date as the
    // lights taken at 22:00.
    const auto flatOf = [&](const std::string& name, const std::string& night) {
        const auto path = sky.master("calibration/" + name, "Master Flat", 1, 20000);
        auto image = FITS::read(path);
        addCard(image, "DATE-OBS", "'" + night + "T20:00:00'");
        addCard(image, "FILTER", "'L'");
        test::writeFloatFITS(path, image);
        return fileLocation(path);
    };
    const auto flatA = flatOf("flat-a.fits", "2024-03-05");
    const auto flatB = flatOf("flat-b.fits", "2024-03-09");
    const auto bias = fileLocation(sky.master("calibration/bias.fits", "Master Bias", 0, 1));

    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({first, second}, false);
    scheduler.settle();
    ASSERT_EQ(session.calibration().sessions.size(), 2u);
    session.importCalibration({sky.folder / "calibration"});
    scheduler.settle();
    const auto& sessions = session.calibration().sessions;
    EXPECT_EQ(sessions[0].flat, flatA);
    EXPECT_EQ(sessions[1].flat, flatB);
    // Each flat found its night, so none is left to share, while the bias, which belongs to no
    // night, is held once for both.
    EXPECT_FALSE(session.calibration().flat);
    EXPECT_EQ(session.calibration().bias, bias);
    EXPECT_TRUE(session.status().starts_with("Calibración importada · ")) << session.status();

    // Lights are no calibration.
    session.importCalibration({first});
    scheduler.settle();
    ASSERT_TRUE(session.error());
    EXPECT_NE(session.error()->find("a.fits"), std::string::npos) << *session.error();
}

TEST(StackingSession, overlappingReadsAddEachLightOnceAndHoldTheGatesUntilBothEnd) {
    Sky sky;
    const auto one = sky.light("one.fits", 0);
    const auto two = sky.light("two.fits", 1);
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    // Both readings are queued before either has run, and they list the same two files in opposite
    // order, so neither can know what the other will add.
    session.addLights({one, two}, false);
    session.addLights({two, one}, false);
    // Ends the first reading alone. The flag must stay up because the second is still waiting; one
    // that the first to finish simply lowered would fail here.
    ASSERT_TRUE(scheduler.runBackgroundJob());
    scheduler.runMain();
    EXPECT_TRUE(session.readingHeaders());
    session.analyze();  // refused while a reading goes on
    EXPECT_FALSE(session.analysing());
    ASSERT_TRUE(scheduler.runBackgroundJob());
    scheduler.runMain();
    EXPECT_FALSE(session.readingHeaders());
    EXPECT_EQ(lightsOf(session).size(), 2u);
    // Files that another reading has already added are passed over quietly and are not reported as
    // errors.
    EXPECT_FALSE(session.error());
}

TEST(StackingSession, everyFlagClearsAfterCancellationsAndFailuresAndTheNextTrySucceeds) {
    Night night;
    const test::TemporaryFolder output;
    // A plain file in the place of the output folder makes the run fail whatever rights the user
    // has, root included.
    const auto notAFolder = output / "file";
    std::ofstream(notAFolder) << "x";
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({night.lightFolder}, true);
    scheduler.settle();

    session.analyze();
    // Cancelled while its job is still queued. It must leave no measurements, no error and no log
    // line, and the next analysis has to start from a clean slate.
    session.cancelAnalysis();
    scheduler.settle();
    EXPECT_FALSE(session.analysing());
    EXPECT_FALSE(session.measurements());
    EXPECT_FALSE(session.error());
    EXPECT_TRUE(session.log().empty());
    session.analyze();
    scheduler.settle();
    ASSERT_TRUE(session.measurements());
    EXPECT_EQ(session.status(), "Análisis sobre lights sin calibrar: no hay másteres ni tomas de calibración.");

    // A cancellation asked for while idle does not reach the next run.
    session.cancelStacking();
    // The request is recorded even with nothing to cancel; starting a run clears it, so it cannot
    // end work that began later. The second request comes after the start and does count.
    EXPECT_TRUE(session.cancelling());
    session.stack(output.path(), {});
    EXPECT_FALSE(session.cancelling());
    session.cancelStacking();
    scheduler.settle();
    EXPECT_FALSE(session.running());
    EXPECT_FALSE(session.cancelling());
    EXPECT_FALSE(session.batch());
    EXPECT_FALSE(session.liveFrames());
    EXPECT_TRUE(session.showPreviousLog());
    EXPECT_EQ(session.status(), "Apilado cancelado.");
    EXPECT_EQ(session.log().back().message, "Apilado cancelado.");
    // The analysis survives a cancelled run, so the session falls back to the review with its
    // measurements and can stack again without a new analysis.
    EXPECT_EQ(session.stage(), StackStage::review);

    session.stack(notAFolder, {});
    scheduler.settle();
    EXPECT_FALSE(session.running());
    EXPECT_FALSE(session.cancelling());
    EXPECT_FALSE(session.batch());
    ASSERT_TRUE(session.error());
    EXPECT_EQ(session.status(), "Error: " + *session.error());
    EXPECT_TRUE(session.showPreviousLog());

    session.stack(output.path(), {});
    // Error and old log are put away when the run starts, not when it succeeds, which is why both
    // are checked before the scheduler settles.
    EXPECT_FALSE(session.error());
    EXPECT_FALSE(session.showPreviousLog());
    scheduler.settle();
    ASSERT_TRUE(session.batch()) << session.status();
    EXPECT_FALSE(session.error());
    EXPECT_EQ(session.stage(), StackStage::result);
}

TEST(StackingSession, anHdrRunLeavesNoLiveFrameBehind) {
    Sky sky;
    std::vector<fs::path> lights;
    lights.reserve(6);
    // Three lights of 300 s and three of 30 s give the two groups an HDR needs. The short ones use
    // indexes 3 to 5, so no shift or noise seed is repeated.
    for (int k = 0; k < 3; ++k) lights.push_back(sky.light("long-" + std::to_string(k) + ".fits", k));
    for (int k = 0; k < 3; ++k)
        lights.push_back(sky.light("short-" + std::to_string(k) + ".fits", k + 3, "2024-03-05", {}, 30));
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    StackingSession session(StackMode::hdr, scheduler);
    session.addLights(lights, false);
    scheduler.settle();
    ASSERT_EQ(session.groups().size(), 2u);
    session.analyze();
    scheduler.settle();
    session.stack(output.path(), {});
    scheduler.settle();
    ASSERT_TRUE(session.batch()) << session.status();
    // Each exposure yields a master of its own, so two groups leave two masters.
    EXPECT_EQ(session.batch()->masters.size(), 2u);
    EXPECT_FALSE(session.liveFrames());
}

TEST(StackingSession, workFinishingAfterTheModelIsGoneDoesNothing) {
    Night night;
    night.master("calibration/dark-300.fits", "Master Dark", 300, 2.0f);
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    using Start = std::function<void(StackingSession&)>;
    // Each entry starts one kind of background work and leaves it waiting, so that the session can
    // be destroyed between the request and the work.
    const std::vector<Start> starts{
        [&](StackingSession& s) { s.addLights({night.lightFolder}, true); },
        [&](StackingSession& s) { s.addDarks({night.folder / "calibration/dark-300.fits"}); },
        [&](StackingSession& s) { s.importCalibration({night.folder / "calibration"}); },
        [&](StackingSession& s) {
            s.calibrationFrames({night.folder / "calibration"}, StackCalibrationRole::dark, {});
        },
        [&](StackingSession& s) { s.analyze(); },
        [&](StackingSession& s) {
            // The analysis has to finish first, because the stack needs its measurements and must
            // be the one job left waiting.
            s.analyze();
            scheduler.settle();
            s.stack(output.path(), {});
        },
    };
    for (const auto& start : starts) {
        auto session = std::make_unique<StackingSession>(StackMode::normal, scheduler);
        session->addLights({night.lightFolder}, true);
        scheduler.settle();
        start(*session);
        // Proves that work is really pending when the session goes. Without it, a start that was
        // refused would let the test pass with nothing put to the proof.
        ASSERT_EQ(scheduler.waitingBackgroundJobs(), 1u);
        session.reset();
        // Runs the orphaned work to its end; reaching into the destroyed session here is what the
        // test is meant to expose.
        scheduler.settle();
    }
}

// Whether a master stands in the output yet. The run renames its working
// folder while this looks: a folder gone under the walk is "not yet".
bool holdsMaster(const fs::path& output) {
    // With an error code the walk reports a vanished folder instead of throwing. Any error ends
    // the loop, and the answer false just makes the caller look again.
    std::error_code error;
    for (fs::recursive_directory_iterator entry(output, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename().string().starts_with("master_")) return true;
    return false;
}

TEST(StackingSession, aStalledMainThreadNeverHoldsTheEngineBack) {
    Night night;
    const test::TemporaryFolder output;
    ThreadScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({night.lightFolder}, true);
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !session.readingHeaders(); }));
    session.analyze();
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !session.analysing(); }));
    session.stack(output.path(), {});

    // Nothing runs on the main thread while the engine works to its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!holdsMaster(output.path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(holdsMaster(output.path()));
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !session.running(); }));
    ASSERT_TRUE(session.batch()) << session.status();
    // The messages arrive in one burst when pumping resumes, and the limit must hold for them as
    // well.
    EXPECT_LE(session.log().size(), StackingSession::logLimit);
    EXPECT_GT(session.log().size(), 1u);
}

TEST(StackingSession, aModelDroppedDuringARunLeavesTheEngineToFinishAlone) {
    Night night;
    const test::TemporaryFolder output;
    ThreadScheduler scheduler;
    auto session = std::make_unique<StackingSession>(StackMode::normal, scheduler);
    session->addLights({night.lightFolder}, true);
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !session->readingHeaders(); }));
    session->analyze();
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !session->analysing(); }));
    session->stack(output.path(), {});
    // The call to stack logs the first line itself, so a second one shows that the engine is at
    // work before the session is dropped.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return session->log().size() > 1; }));
    session.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!holdsMaster(output.path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The master must appear although its session is gone: dropping the model does not cancel the
    // run.
    EXPECT_TRUE(holdsMaster(output.path()));
    // The outcome and the progress posted back find no model and do nothing.
    scheduler.pumpUntil([] { return false; }, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST(StackingSession, aLightGoneAfterTheAnalysisOrAReadOnlyFolderIsToldInSpanish) {
    Night night;
    const test::TemporaryFolder output;
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({night.lightFolder}, true);
    scheduler.settle();
    session.analyze();
    scheduler.settle();
    ASSERT_TRUE(session.measurements());

    // A folder the run may not write into.
    const auto readOnly = output / "solo lectura";
    fs::create_directory(readOnly);
    // The folder can be listed and entered but not written to, so it is the write that fails and
    // not the search for the folder.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    const bool enforced = ::access(readOnly.c_str(), W_OK) != 0;  // root writes anyway
    if (enforced) {
        session.stack(readOnly, {});
        scheduler.settle();
        ASSERT_TRUE(session.error());
        EXPECT_NE(session.error()->find("no hay permiso para usarlo"), std::string::npos) << *session.error();
        EXPECT_EQ(session.stage(), StackStage::review);
    }
    // Stands outside the block so that the folder is writable again whether or not the check took
    // place.
    fs::permissions(readOnly, fs::perms::owner_all);

    // A light removed from the disk after it was measured.
    fs::remove(night.lights[3]);
    // The session still holds the measurements of all six lights, so the run is allowed to start
    // and the loss is noticed once it needs the file.
    session.stack(output.path(), {});
    scheduler.settle();
    EXPECT_FALSE(session.running());
    // The file system's own failure ends the run; its message names the file and why.
    ASSERT_TRUE(session.error());
    EXPECT_NE(session.error()->find("light-4.fits: ya no existe."), std::string::npos) << *session.error();
    EXPECT_FALSE(session.batch());
    EXPECT_EQ(session.stage(), StackStage::review);
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Two nights of one exposure whose lights carry no FILTER card, their filters
// given to their sessions by hand, the second much fainter: each light is
// graded with the lights of its own filter, and the night stacks as graded.
TEST(StackingSession, lightsAreGradedWithTheFilterTheirSessionWasGiven) {
    const Sky sky;
    std::vector<fs::path> lights;
    for (int k = 0; k < 10; ++k) {
        const bool faint = k >= 5;
        // The frame is taken from the sky directly because light() has no setting for
        // transparency. Lights 0 to 4 are clear on the first night, and 5 to 9 let 0.3 of the
        // light through on the second.
        auto image = sky.sky
                         .frame({.pose = {.dx = k * 1.5, .dy = -k * 0.5},
                                 .transparency = faint ? 0.3 : 1.0,
                                 .noiseSeed = static_cast<uint64_t>(k + 1)})
                         .image;
        addCard(image, "DATE-OBS", faint ? "'2024-03-06T22:00:00'" : "'2024-03-05T22:00:00'");
        const auto path = sky.folder / ((faint ? "g-" : "r-") + std::to_string(k) + ".fits");
        test::writeFloatFITS(path, image);
        lights.push_back(path);
    }
    ManualScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights(lights, false);
    scheduler.settle();
    // The key ends at the bar because the files name no filter. Up to here the ten lights share
    // one exposure and no filter; the two names split them into two groups.
    session.setFilter("r", "2024-03-05|");
    session.setFilter("g", "2024-03-06|");
    ASSERT_EQ(session.groups().size(), 2u);
    session.analyze();
    scheduler.settle();
    ASSERT_EQ(session.grades().size(), 10u);
    // Graded together, the five faint lights would be measured against the five bright ones. All
    // ten being fit shows that the filter given by hand, and not the missing card, decides which
    // lights are compared.
    for (const auto& grade : session.grades()) EXPECT_EQ(grade.verdict(), "Apta") << grade.name();
    EXPECT_TRUE(session.canStack()) << session.stackBlocker().value_or("");
}

}  // namespace
}  // namespace tarvo
