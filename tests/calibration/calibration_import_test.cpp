/*
 * Follows imported calibration files from selection to use: expandFITSSelection lists the files,
 * classifyCalibrationFiles sorts them by type and exposure, settleImportFrames drops frames the
 * sessions cannot use, and the assign functions hand the rest to roles, groups or sessions. A
 * CalibrationImport carries the files and the notices between these steps, and later steps change
 * it in place. Tests that classify or match by header write tiny FITS files whose cards matter and
 * whose pixels do not. Tests of group assignment use paths that are never written, since there the
 * paths and exposures alone decide.
 */
#include "calibration/calibration_import.h"
#include "calibration/calibration_assignment.h"
#include "platform/numbers.h"

#include "support/calibration_frames.h"
#include "support/files.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvo {
namespace {

using Cards = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

class CalibrationImportTest : public ::testing::Test {
protected:
    test::TemporaryFolder folder;

    // The name may include subfolders, which are created first. All images are the same 32 by 32
    // field of ones, so only the cards and the name can tell two files apart. Writing a name again
    // leaves one file, which a test below uses to offer a duplicate.
    fs::path write(const std::string& name, const Cards& cards) {
        fs::create_directories((folder / name).parent_path());
        test::writeFloatFITS(folder / name, test::planarImage(32, 32, 1, std::vector<float>(32 * 32, 1), cards));
        return folder / name;
    }
};

// Natural order compares numbers by value and ignores case: 2 comes before 10, although a byte
// comparison would put the capital F of "Frame 10" first. The hidden file and the text file are
// dropped without a notice, even though the text file was selected directly; only the empty folder
// gets one.
TEST_F(CalibrationImportTest, ExpandsFoldersInNaturalOrder) {
    write("set/Frame 10.fits", {});
    write("set/frame 2.fits", {});
    write("set/.hidden.fits", {});
    test::writeFile(folder / "set" / "notes.txt", std::string("x"));
    fs::create_directories(folder / "empty");
    const std::vector<fs::path> selection = {folder / "set", folder / "empty", folder / "set" / "notes.txt"};
    const auto expanded = expandFITSSelection(selection);
    EXPECT_EQ(expanded.files,
              (std::vector<fs::path>{folder / "set" / "frame 2.fits", folder / "set" / "Frame 10.fits"}));
    EXPECT_EQ(expanded.notices, std::vector<std::string>{"empty no contiene FITS."});
}

TEST_F(CalibrationImportTest, ClassifiesByTypeMasterAndExposure) {
    const std::vector<fs::path> files = {
        write("nodate.fits", {{"IMAGETYP", "'Dark'"}}),
        write("bias.fits", {{"IMAGETYP", "'Bias'"}}),
        write("bias.fits", {{"IMAGETYP", "'Bias'"}}),  // the same file twice
        write("mbias.fits", {{"IMAGETYP", "'Master Bias'"}}),
        write("flat.fits", {{"IMAGETYP", "'Flat'"}, {"EXPTIME", "2"}}),
        write("dark300.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "300"}}),
        write("mdark300.fits", {{"IMAGETYP", "'Master Dark'"}, {"EXPTIME", "300"}}),
        write("dark2.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "2"}}),
        write("dark60.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "60"}}),
        write("light.fits", {{"IMAGETYP", "'Light'"}}),
        write("stacked.fits", {{"IMAGETYP", "'Bias'"}, {"HDRGRID", "'X'"}}),
        write("mixed.fits", {{"IMAGETYP", "'Dark'"}, {"FRAME", "'Flat'"}}),
        write("none.fits", {}),
        folder / "missing.fits",
    };
    // The lights last 300 s, so dark300.fits is a dark for them. A dark of 2 s matches the 2 s
    // flat and becomes a dark-flat, and the one of 60 s matches neither and is kept among the
    // other darks.
    const auto import = classifyCalibrationFiles(files, {300});
    EXPECT_EQ(import.biasFrames, std::vector<fs::path>{folder / "bias.fits"});
    EXPECT_EQ(import.biasMasters, std::vector<fs::path>{folder / "mbias.fits"});
    EXPECT_EQ(import.flatFrames, std::vector<fs::path>{folder / "flat.fits"});
    EXPECT_EQ(import.darkFrames.at(300), std::vector<fs::path>{folder / "dark300.fits"});
    EXPECT_EQ(import.darkMasters, (std::vector<StackDark>{{folder / "mdark300.fits", 300}}));
    EXPECT_EQ(import.darkFlatFrames, std::vector<fs::path>{folder / "dark2.fits"});
    EXPECT_EQ(import.otherDarkFrames.at(60), std::vector<fs::path>{folder / "dark60.fits"});
    // The five frames are one bias, one flat and the darks of 300, 2 and 60 s; bias.fits counts
    // once although it was listed twice. The two masters are the bias and the 300 s dark.
    EXPECT_EQ(import.frameCount(), 5);
    EXPECT_EQ(import.masterCount(), 2);
    ASSERT_EQ(import.notices.size(), 6u);
    EXPECT_EQ(import.notices[0], "light.fits es un light. Añádelo en el paso Tomas.");
    EXPECT_EQ(import.notices[1], "stacked.fits es un máster de lights de Tarvo y no se usa como calibración.");
    EXPECT_EQ(import.notices[2], "mixed.fits declara tipos contradictorios en IMAGETYP y FRAME.");
    EXPECT_EQ(import.notices[3],
              "none.fits no declara IMAGETYP ni lo dice su nombre: asígnalo con «Máster…» o «Tomas…» en la fila de su "
              "tipo.");
    // nodate.fits is first in the selection, yet its notice comes last, after those for files with
    // no usable type.
    EXPECT_EQ(import.notices[5], "nodate.fits no tiene EXPTIME ni EXPOSURE. Asígnalo manualmente en su grupo.");
}

TEST(CalibrationFileNames, TellATypeOnlyBeyondDoubt) {
    // Words are matched whole, without regard to case, and plurals count: "DARKS" is a dark, but
    // "flatten" is not a flat. Dark and flat together mean a dark-flat in either order. Any other
    // pair of types gives no answer, and neither does a name that mentions a light.
    const std::pair<const char*, std::optional<FrameType>> cases[] = {
        {"master_bias.fits", FrameType::bias},
        {"Bias_0003.fit", FrameType::bias},
        {"offsets-stacked.fits", FrameType::bias},
        {"dark_stacked.fits", FrameType::dark},
        {"DARKS_300s_-10C.fits", FrameType::dark},
        {"pp_flat_stacked.fits", FrameType::flat},
        {"Flat_Ha_001.fits", FrameType::flat},
        {"darkflat-2s.fits", FrameType::darkFlat},
        {"flat_dark_0001.fits", FrameType::darkFlat},
        {"light_300s_0001.fits", std::nullopt},
        {"M42_dark_light.fits", std::nullopt},
        {"bias_and_dark.fits", std::nullopt},
        {"result.fits", std::nullopt},
        {"flatten.fits", std::nullopt},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(frameTypeNamed(name), type) << name;
    EXPECT_TRUE(namedAsMaster("pp_flat_stacked.fits"));
    EXPECT_TRUE(namedAsMaster("Master-Dark.fits"));
    EXPECT_FALSE(namedAsMaster("dark_0001.fits"));
}

// Masters another program wrote without IMAGETYP are taken by their names
// and their frame counts, and the import says so.
TEST_F(CalibrationImportTest, TakesUntypedFilesByTheirNames) {
    // flat_0001.fits has neither a frame count nor a word such as "stacked" in its name, so it is
    // taken as a single frame. The light has the exposure of the lights but no calibration type in
    // its name, so it stays untyped.
    const std::vector<fs::path> files = {
        write("bias_stacked.fits", {{"STACKCNT", "20"}}),
        write("dark_stacked.fits", {{"STACKCNT", "15"}, {"EXPTIME", "300"}}),
        write("pp_flat_stacked.fits", {{"STACKCNT", "3"}, {"EXPTIME", "2"}}),
        write("flat_0001.fits", {{"EXPTIME", "2"}}),
        write("r_pp_light_0001.fits", {{"EXPTIME", "300"}}),
    };
    const auto import = classifyCalibrationFiles(files, {300});
    EXPECT_EQ(import.biasMasters, std::vector<fs::path>{folder / "bias_stacked.fits"});
    EXPECT_EQ(import.darkMasters, (std::vector<StackDark>{{folder / "dark_stacked.fits", 300}}));
    EXPECT_EQ(import.flatMasters, std::vector<fs::path>{folder / "pp_flat_stacked.fits"});
    EXPECT_EQ(import.flatFrames, std::vector<fs::path>{folder / "flat_0001.fits"});
    ASSERT_EQ(import.notices.size(), 2u);
    EXPECT_TRUE(import.notices[0].starts_with("r_pp_light_0001.fits no declara IMAGETYP ni lo dice su nombre"))
        << import.notices[0];
    // The closing notice lists each type once, though two of the files are flats, and names the
    // files in the order they were selected.
    EXPECT_EQ(import.notices[1],
              "Sin IMAGETYP, tomados por su nombre como bias, dark, flat: bias_stacked.fits, dark_stacked.fits, "
              "pp_flat_stacked.fits, flat_0001.fits.");
}

// Files that neither declare their type nor tell it by their names are told
// in one notice, in the place of the first, however many there are.
TEST_F(CalibrationImportTest, TellsUntypedFilesOnceWithTheirCount) {
    // The three sizes cover the three wordings: one file gets the singular, four are all named,
    // and with twenty the first four are named and the other 20 - 4 = 16 are only counted.
    const struct {
        int untyped;
        std::string notice;
    } cases[] = {
        {1,
         "f1.fits no declara IMAGETYP ni lo dice su nombre: asígnalo con «Máster…» o «Tomas…» en la fila de su "
         "tipo."},
        {4,
         "4 archivos no declaran IMAGETYP ni lo dicen sus nombres (f1.fits, f2.fits, f3.fits, f4.fits): asígnalos "
         "con «Máster…» o «Tomas…» en la fila de su tipo."},
        {20,
         "20 archivos no declaran IMAGETYP ni lo dicen sus nombres (f1.fits, f2.fits, f3.fits, f4.fits y 16 "
         "más): asígnalos con «Máster…» o «Tomas…» en la fila de su tipo."},
    };
    for (const auto& c : cases) {
        // A file with contradictory types goes before the untyped ones and two rejected files go
        // after, so the comparison also proves that the shared notice takes the place of the first
        // untyped file.
        std::vector<fs::path> files = {write("mixed.fits", {{"IMAGETYP", "'Dark'"}, {"FRAME", "'Flat'"}})};
        for (int k = 1; k <= c.untyped; ++k) files.push_back(write("f" + std::to_string(k) + ".fits", {}));
        files.push_back(write("light.fits", {{"IMAGETYP", "'Light'"}}));
        files.push_back(write("stacked.fits", {{"IMAGETYP", "'Bias'"}, {"HDRGRID", "'X'"}}));
        const auto import = classifyCalibrationFiles(files, {300});
        EXPECT_EQ(import.notices,
                  (std::vector<std::string>{"mixed.fits declara tipos contradictorios en IMAGETYP y FRAME.", c.notice,
                                            "light.fits es un light. Añádelo en el paso Tomas.",
                                            "stacked.fits es un máster de lights de Tarvo y no se usa como "
                                            "calibración."}))
            << c.untyped;
    }
}

// A group without lights is enough for the assignment tests, which match on exposure alone.
StackGroup groupOf(double seconds, std::string filter = "") {
    return StackGroup{.seconds = seconds, .filter = std::move(filter)};
}

TEST(CalibrationAssignment, ScalesDarksFromTheNearestLongerExposure) {
    CalibrationImport import;
    import.otherDarkMasters = {{"/d/60.fits", 60}, {"/d/300.fits", 300}};
    StackCalibration config;
    config.bias = "/d/bias.fits";
    std::vector<StackGroup> groups = {groupOf(120)};
    std::vector<StackDark> pending;
    const auto result = assignCalibrationImport(import, config, groups, pending);
    EXPECT_EQ(*groups[0].dark, "/d/300.fits");
    // darkSeconds records the exposure the dark was taken at, not that of the group. It is set
    // only when the dark has to be scaled, and an exact match leaves it empty.
    EXPECT_EQ(*groups[0].darkSeconds, 300);
    EXPECT_EQ(result.assigned, std::vector<std::string>{"Dark 120 s: escalado desde 300 s"});
    EXPECT_EQ(result.notes, std::vector<std::string>{"Dark de 60 s sin lights de esa duración."});

    // The first call has already changed the groups, so they are built anew. Without a bias
    // neither dark can be scaled: both are left over, and each note now adds that a bias would
    // help.
    config.bias.reset();
    groups = {groupOf(120)};
    const auto without = assignCalibrationImport(import, config, groups, pending);
    EXPECT_FALSE(groups[0].dark);
    EXPECT_EQ(without.notes,
              (std::vector<std::string>{
                  "Dark de 60 s sin lights de esa duración. Con un bias se podría escalar a otra exposición.",
                  "Dark de 300 s sin lights de esa duración. Con un bias se podría escalar a otra exposición."}));
}

TEST(CalibrationAssignment, ExactDarksWaitAndOtherGroupsScaleThem) {
    CalibrationImport import;
    import.darkMasters = {{"/d/300.fits", 300}};
    import.biasFrames = {"/d/b1.fits", "/d/b2.fits"};
    // The configuration starts without a bias. The two bias frames in the import are what make
    // scaling possible for the 600 s group within the same call.
    StackCalibration config;
    std::vector<StackGroup> groups = {groupOf(300), groupOf(600)};
    std::vector<StackDark> pending;
    const auto result = assignCalibrationImport(import, config, groups, pending);
    EXPECT_EQ(config.biasFrames.size(), 2u);
    EXPECT_EQ(*groups[0].dark, "/d/300.fits");
    EXPECT_FALSE(groups[0].darkSeconds);
    // No dark is as long as 600 s, so the shorter 300 s master is scaled up. One master can serve
    // its exact group and another group at once.
    EXPECT_EQ(*groups[1].dark, "/d/300.fits");
    EXPECT_EQ(*groups[1].darkSeconds, 300);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(result.assigned,
              (std::vector<std::string>{"Bias: 2 tomas", "1 másteres dark", "Dark 600 s: escalado desde 300 s"}));

    // Two masters of one exposure block each other: neither is told as used,
    // and the user is told which to choose from.
    import.darkMasters.push_back({"/d/300b.fits", 300});
    groups = {groupOf(300)};
    pending.clear();
    // The configuration still holds the bias frames of the first call, so the same frames in the
    // import are not assigned again. This is why assigned can be empty, and why only the last note
    // is compared.
    const auto blocked = assignCalibrationImport(import, config, groups, pending);
    EXPECT_TRUE(blocked.assigned.empty());
    EXPECT_EQ(blocked.notes.back(),
              "Hay 2 másteres dark de 300 s (300.fits, 300b.fits) y no se usa ninguno. Quita los que sobran o elige "
              "uno con el botón Máster… de su grupo.");
    EXPECT_FALSE(groups[0].dark);
    // Both masters stay in the pending list, from which the user can still choose one.
    EXPECT_EQ(pending.size(), 2u);
}

TEST(CalibrationAssignment, APendingExactMasterEndsTheScaling) {
    std::vector<StackGroup> groups = {groupOf(300)};
    groups[0].darkFrames = {"/d/f1.fits", "/d/f2.fits"};
    // This is a group whose 600 s frames were being scaled to 300 s. Once the exact master is
    // taken, the value must be cleared, or the new dark would still count as one of 600 s.
    groups[0].darkSeconds = 600;
    std::vector<StackDark> pending = {{"/d/300.fits", 300}};
    assignPendingDarkMasters(pending, groups);
    EXPECT_EQ(*groups[0].dark, "/d/300.fits");
    EXPECT_FALSE(groups[0].darkSeconds);
    EXPECT_TRUE(pending.empty());
}

// An assigned role is never replaced by an import, so the old bias stays. Two flat masters block
// the whole role: the loose flat frame is not used as a way out either. Notices already in the
// import come before the new notes.
TEST(CalibrationAssignment, RolesAlreadyAssignedOrAmbiguous) {
    CalibrationImport import;
    import.biasMasters = {"/d/new.fits"};
    import.flatMasters = {"/d/f1.fits", "/d/f2.fits"};
    import.flatFrames = {"/d/ff.fits"};
    import.notices = {"aviso"};
    StackCalibration config;
    config.bias = "/d/old.fits";
    std::vector<StackGroup> groups;
    std::vector<StackDark> pending;
    const auto result = assignCalibrationImport(import, config, groups, pending);
    EXPECT_EQ(*config.bias, "/d/old.fits");
    EXPECT_FALSE(config.flat);
    EXPECT_TRUE(config.flatFrames.empty());
    EXPECT_EQ(result.notes,
              (std::vector<std::string>{"aviso", "Bias ya estaba asignado. Quítalo para usar lo importado.",
                                        "Hay 2 másteres flat. Elige uno con su botón Máster…"}));
}

TEST_F(CalibrationImportTest, SessionFlatsFollowTheirNightAndFilter) {
    // An empty filter leaves the FILTER card out altogether, which is how the two plain flats come
    // to declare none.
    const auto flat = [&](const std::string& name, const std::string& filter) {
        Cards cards = {{"IMAGETYP", "'Flat'"}, {"DATE-OBS", "'2024-03-05T20:00:00'"}};
        if (!filter.empty()) cards.emplace_back("FILTER", "'" + filter + "'");
        return write(name, cards);
    };
    std::vector<StackAcquisitionSession> sessions = {{"2024-03-05|ha", "2024-03-05", "Ha"},
                                                     {"2024-03-05|oiii", "2024-03-05", "OIII"}};
    CalibrationImport import;
    import.flatFrames = {flat("ha.fits", "Ha"), flat("plain.fits", ""), flat("plain2.fits", "")};
    import.darkFlatMasters = {write(
        "df.fits", {{"IMAGETYP", "'Master Dark Flat'"}, {"DATE-OBS", "'2024-03-05T20:00:00'"}, {"FILTER", "'Ha'"}})};
    const auto result = assignSessionFlats(import, sessions, true);
    // The night has two sessions, so the filter decides. ha.fits and the dark-flat master go to
    // the Ha session, and getting a dark-flat switches that session's correction to darkFlat.
    EXPECT_EQ(sessions[0].flatFrames, std::vector<fs::path>{folder / "ha.fits"});
    EXPECT_EQ(sessions[0].flatCorrection, FlatCorrection::darkFlat);
    // The list is emptied even of the two flats that found no session; after the call they survive
    // only in the count of the note.
    EXPECT_TRUE(import.flatFrames.empty());
    EXPECT_EQ(result.assigned, std::vector<std::string>{"Flat de Noche del 05/03/2024 · Ha: 1 tomas"});
    EXPECT_EQ(result.notes,
              std::vector<std::string>{
                  "2 flats o dark-flats no declaran FILTER y su noche tiene varias sesiones. Asígnalos con el "
                  "botón de cada sesión."});
}

TEST_F(CalibrationImportTest, FlatsWithoutADateOrAFilterFindTheOneSessionTheyCanServe) {
    const auto frame = [&](const std::string& name, const std::string& type, const std::string& night,
                           const std::string& filter, double seconds) {
        Cards cards = {{"IMAGETYP", "'" + type + "'"}, {"EXPTIME", shortestText(seconds)}};
        if (!night.empty()) cards.emplace_back("DATE-OBS", "'" + night + "T20:00:00'");
        if (!filter.empty()) cards.emplace_back("FILTER", "'" + filter + "'");
        return write(name, cards);
    };
    // Filter g occurs in one session and r in two, on different nights. A flat with a filter but
    // no night can therefore be placed for g and not for r.
    std::vector<StackAcquisitionSession> sessions = {
        {"2024-03-05|g", "2024-03-05", "g"}, {"2024-03-05|r", "2024-03-05", "r"}, {"2024-03-09|r", "2024-03-09", "r"}};
    CalibrationImport import;
    // A master the run wrote keeps its filter but not its night.
    import.flatMasters = {frame("g/master_flat.fits", "Master Flat", "", "g", 2),
                          frame("r/master_flat.fits", "Master Flat", "", "r", 2)};
    import.flatFrames = {frame("r1.fits", "Flat", "2024-03-09", "r", 5), frame("r2.fits", "Flat", "2024-03-09", "r", 5),
                         frame("b.fits", "Flat", "2024-03-05", "B", 5)};
    // Dark-flats name no filter: they serve the sessions whose flats share their exposure.
    import.darkFlatFrames = {frame("df2.fits", "Dark Flat", "2024-03-05", "", 2),
                             frame("df5.fits", "Dark Flat", "2024-03-09", "", 5),
                             frame("df7.fits", "Dark Flat", "2024-03-05", "", 7)};
    const auto result = assignSessionFlats(import, sessions, false);
    EXPECT_EQ(sessions[0].flat, folder / "g/master_flat.fits");
    EXPECT_FALSE(sessions[1].flat);
    EXPECT_EQ(sessions[2].flatFrames, (std::vector<fs::path>{folder / "r1.fits", folder / "r2.fits"}));
    // The night of the 5th has two sessions, but only g received a flat, of 2 s, so the 2 s
    // dark-flat goes there. This depends on the flats being placed before the dark-flats.
    EXPECT_EQ(sessions[0].darkFlatFrames, std::vector<fs::path>{folder / "df2.fits"});
    EXPECT_TRUE(sessions[1].darkFlatFrames.empty());
    EXPECT_EQ(sessions[2].darkFlatFrames, std::vector<fs::path>{folder / "df5.fits"});
    EXPECT_EQ(sessions[2].flatCorrection, FlatCorrection::darkFlat);
    // The three notes stand for the r master, which fits two sessions; the 7 s dark-flat, whose
    // exposure matches no flat; and b.fits, whose filter B has no session that night.
    EXPECT_EQ(result.notes,
              (std::vector<std::string>{
                  "1 flats o dark-flats no tienen fecha y su filtro no señala una sola sesión. Asígnalos con el "
                  "botón de cada sesión.",
                  "1 flats o dark-flats no declaran FILTER y su noche tiene varias sesiones. Asígnalos con el "
                  "botón de cada sesión.",
                  "1 flats o dark-flats no coinciden con el filtro de ninguna sesión de su noche. Asígnalos con el "
                  "botón de cada sesión."}));
}

// Flats of three filters over two nights, two frames each, with dark-flats of
// each filter's exposure that name no filter.
class FilterNightTest : public CalibrationImportTest {
protected:
    // The position of a filter sets its exposure: g is 1 s, r is 2 s and i is 3 s. Distinct
    // exposures are what tie a dark-flat to its filter.
    const std::vector<std::string> filters = {"g", "r", "i"};
    const std::vector<std::string> nights = {"2024-03-05", "2024-03-09"};

    // Writes 3 filters × 2 nights × 2 frames, which makes 12 flats and 12 darks. The darks are
    // typed plain 'Dark' and become dark-flats because their 1, 2 or 3 s match a flat and not the
    // 300 s lights.
    CalibrationImport import() {
        std::vector<fs::path> files;
        for (size_t f = 0; f < filters.size(); ++f) {
            const auto seconds = std::to_string(f + 1);
            for (const auto& night : nights)
                for (int k = 0; k < 2; ++k) {
                    // A flat and its dark-flat share this name in different folders. The filter
                    // letter in a dark-flat's name helps only the test, since its header carries
                    // no FILTER.
                    const auto stem = filters[f] + "-" + night + "-" + std::to_string(k);
                    files.push_back(write("flats/" + stem + ".fits", {{"IMAGETYP", "'Flat'"},
                                                                      {"FILTER", "'" + filters[f] + "'"},
                                                                      {"DATE-OBS", "'" + night + "T20:00:00'"},
                                                                      {"EXPTIME", seconds}}));
                    files.push_back(write(
                        "darkflats/" + stem + ".fits",
                        {{"IMAGETYP", "'Dark'"}, {"DATE-OBS", "'" + night + "T21:00:00'"}, {"EXPTIME", seconds}}));
                }
        }
        return classifyCalibrationFiles(files, {300});
    }
    // Rebuilds the two paths import() wrote for one filter and night, so the name pattern here
    // must stay in step with the one there.
    std::vector<fs::path> flats(const std::string& filter, const std::string& night,
                                const std::string& kind = "flats") {
        return {folder / kind / (filter + "-" + night + "-0.fits"), folder / kind / (filter + "-" + night + "-1.fits")};
    }
};

TEST_F(FilterNightTest, EveryFilterPassesTheGateOnItsOwnAndFiltersWithoutLightsAreNamed) {
    auto all = import();
    ASSERT_EQ(all.flatFrames.size(), 12u);
    ASSERT_EQ(all.darkFlatFrames.size(), 12u);
    std::vector<StackAcquisitionSession> sessions;
    for (const auto& night : nights)
        for (const std::string filter : {"g", "r"}) sessions.emplace_back(night + "|" + filter, night, filter);
    // Runs before the flats are assigned and edits the import in place. No session uses filter i,
    // so its 2 × 2 flats go and 12 - 4 = 8 remain.
    settleImportFrames(all, sessions);
    EXPECT_EQ(all.flatFrames.size(), 8u);
    EXPECT_EQ(all.darkFlatFrames.size(), 12u);  // they name no filter
    EXPECT_EQ(all.notices,
              std::vector<std::string>{"4 flats o dark-flats de i no se usan: ningún light tiene ese filtro."});

    assignSessionFlats(all, sessions, true);
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.id);
        EXPECT_EQ(session.flatFrames, flats(session.filter, session.night));
        // Matching by night and exposure must give the files named after the same filter: the r
        // sessions hold 2 s flats and so get the 2 s dark-flats. Those of 3 s end up in no
        // session.
        EXPECT_EQ(session.darkFlatFrames, flats(session.filter, session.night, "darkflats"));
        EXPECT_EQ(session.flatCorrection, FlatCorrection::darkFlat);
    }
}

TEST_F(FilterNightTest, ARunOfOneNightAndFilterTakesItsOwnFlats) {
    auto all = import();
    const std::vector<StackAcquisitionSession> sessions = {{"2024-03-09|r", "2024-03-09", "r"}};
    settleImportFrames(all, sessions);
    EXPECT_EQ(all.flatFrames, flats("r", "2024-03-09"));
    EXPECT_EQ(all.darkFlatFrames, flats("r", "2024-03-09", "darkflats"));
    // The first notice counts the flats of g and i, 2 × 2 × 2 = 8. The second counts the 2 r flats
    // of the other night and the 10 dark-flats of another night or exposure, so the g files it
    // names are dark-flats. Four are named and 12 - 4 = 8 are left as a number.
    EXPECT_EQ(all.notices,
              (std::vector<std::string>{"8 flats o dark-flats de g, i no se usan: ningún light tiene ese filtro.",
                                        "12 flats o dark-flats de otras noches o exposiciones no se usan: "
                                        "r-2024-03-05-0.fits, r-2024-03-05-1.fits, g-2024-03-05-0.fits, "
                                        "g-2024-03-05-1.fits y 8 más."}));

    // Without lights, flats of several filters cannot be the run's one flat.
    all = import();
    // With no sessions nothing tells which filter is wanted, so all 12 flats are withdrawn instead
    // of being mixed into one.
    settleImportFrames(all, {});
    EXPECT_TRUE(all.flatFrames.empty());
    EXPECT_EQ(all.darkFlatFrames.size(), 12u);  // they name no filter
    EXPECT_EQ(all.notices, std::vector<std::string>{"12 flats o dark-flats son de varios filtros y aún no hay lights. "
                                                    "Añade los lights y vuelve a importarlos."});
}

TEST_F(CalibrationImportTest, EachNightsFramesPassTheGateOnTheirOwn) {
    // The second night ran its camera 5 °C warmer: its frames agree among
    // themselves, not with the first night's.
    std::vector<fs::path> files;
    for (const auto& [night, temperature] : {std::pair{"2024-03-05", "-10"}, std::pair{"2024-03-09", "-5"}})
        for (int k = 0; k < 2; ++k)
            files.push_back(write(std::string("df-") + night + "-" + std::to_string(k) + ".fits",
                                  {{"IMAGETYP", "'Dark Flat'"},
                                   {"EXPTIME", "2"},
                                   {"CCD-TEMP", temperature},
                                   {"DATE-OBS", std::string("'") + night + "T20:00:00'"}}));
    auto import = classifyCalibrationFiles(files, {300});
    ASSERT_EQ(import.darkFlatFrames.size(), 4u);
    // One session per night lets the frames be compared night by night. Judged as one set, the
    // frames at -10 and at -5 would disagree.
    const std::vector<StackAcquisitionSession> sessions = {{"2024-03-05|r", "2024-03-05", "r"},
                                                           {"2024-03-09|r", "2024-03-09", "r"}};
    settleImportFrames(import, sessions);
    EXPECT_EQ(import.darkFlatFrames.size(), 4u);
    // The streamed text is evaluated only when the check fails, that is, when there is a first
    // notice to read.
    EXPECT_TRUE(import.notices.empty()) << import.notices.front();
}

TEST_F(CalibrationImportTest, DarksServeLightsWithinTheToleranceOfTheirCheck) {
    const std::vector<fs::path> files = {
        write("d1.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "300.01"}}),
        write("d2.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "300.01"}}),
        write("md.fits", {{"IMAGETYP", "'Master Dark'"}, {"EXPTIME", "299.9"}}),
        write("f.fits", {{"IMAGETYP", "'Flat'"}, {"EXPTIME", "2"}}),
        write("df.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "2.0001"}}),
        write("other.fits", {{"IMAGETYP", "'Dark'"}, {"EXPTIME", "301"}}),
    };
    const auto import = classifyCalibrationFiles(files, {300});
    // The key is the exposure of the lights, not the 300.01 in the files, and the 299.9 s master
    // is likewise recorded as 300. The dark of 301 s is outside the tolerance and keeps its own
    // exposure.
    EXPECT_EQ(import.darkFrames.at(300), (std::vector<fs::path>{folder / "d1.fits", folder / "d2.fits"}));
    EXPECT_EQ(import.darkMasters, (std::vector<StackDark>{{folder / "md.fits", 300}}));
    EXPECT_EQ(import.darkFlatFrames, std::vector<fs::path>{folder / "df.fits"});
    EXPECT_EQ(import.otherDarkFrames.at(301), std::vector<fs::path>{folder / "other.fits"});

    // A waiting master of 300.01 s is the exact dark of 300 s lights, not a scaled one.
    std::vector<StackGroup> groups = {groupOf(300)};
    std::vector<StackDark> pending = {{"/d/300.01.fits", 300.01}};
    assignPendingDarkMasters(pending, groups);
    EXPECT_EQ(groups[0].dark, fs::path("/d/300.01.fits"));
    EXPECT_FALSE(groups[0].darkSeconds);
}

TEST_F(CalibrationImportTest, AFolderWalkFollowsLinksToFilesAndFoldersEachFolderOnce) {
    const auto outside = write("elsewhere/bias.fits", {{"IMAGETYP", "'Bias'"}});
    const auto deep = write("elsewhere/deep/bias2.fits", {{"IMAGETYP", "'Bias'"}});
    // Hidden folders are skipped inside linked folders too, so this third bias must not turn up in
    // the result.
    write("elsewhere/deep/.hidden/bias3.fits", {{"IMAGETYP", "'Bias'"}});
    fs::create_directories(folder / "set");
    fs::create_symlink(outside, folder / "set" / "linked.fits");
    // A library elsewhere reached through a link, twice, and a link back up that would loop.
    fs::create_directory_symlink(folder / "elsewhere" / "deep", folder / "set" / "biases");
    fs::create_directory_symlink(folder / "elsewhere" / "deep", folder / "set" / "again");
    // Closes a circle: set leads through biases to deep, and deep leads back to set. The walk ends
    // only because a folder already visited is not entered again.
    fs::create_directory_symlink(folder / "set", folder / "elsewhere" / "deep" / "loop");
    const std::vector<fs::path> selection = {folder / "set"};
    const auto expanded = expandFITSSelection(selection);
    ASSERT_EQ(expanded.files.size(), 2u);
    EXPECT_EQ(expanded.files[1], folder / "set" / "linked.fits");
    // Either biases or again may be the link that was followed, so the file is compared by its
    // resolved location and not by its path.
    EXPECT_EQ(fileLocation(expanded.files[0]), fileLocation(deep));
    EXPECT_TRUE(expanded.notices.empty());
    // Classification returns the resolved locations, so the linked files appear under their real
    // paths, unlike in the expanded list.
    EXPECT_EQ(classifyCalibrationFiles(expanded.files, {}).biasFrames,
              (std::vector<fs::path>{fileLocation(deep), fileLocation(outside)}));
}

// A link into a library on a disk not mounted, or a subfolder that cannot be
// read, is told by its place in the folder, never passed over in silence.
TEST_F(CalibrationImportTest, AFolderWalkTellsWhatItCouldNotRead) {
    write("set/bias.fits", {{"IMAGETYP", "'Bias'"}});
    // The target is never created, which makes this a broken link, the same thing an unmounted
    // disk leaves behind.
    fs::create_directory_symlink(folder / "unmounted" / "darks", folder / "set" / "darks");
    fs::create_directories(folder / "set" / "closed");
    write("set/closed/bias2.fits", {{"IMAGETYP", "'Bias'"}});
    fs::permissions(folder / "set" / "closed", fs::perms::none);
    // Root can read the folder despite its permissions. Trying to open the file shows which case
    // applies, and the expected notices and file count follow from it.
    const bool readable = static_cast<bool>(std::ifstream(folder / "set" / "closed" / "bias2.fits"));  // as root
    const std::vector<fs::path> selection = {folder / "set"};
    const auto expanded = expandFITSSelection(selection);
    // Permissions are restored before the checks, so the temporary folder can be removed even if
    // one of them fails.
    fs::permissions(folder / "set" / "closed", fs::perms::owner_all);
    std::vector<std::string> expected{"No se pudo leer la carpeta darks."};
    if (!readable) expected.emplace_back("No se pudo leer la carpeta closed.");
    auto notices = expanded.notices;
    // Both lists are sorted because the order in which a folder's entries are visited is not part
    // of what is tested.
    std::ranges::sort(notices);
    std::ranges::sort(expected);
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(expanded.files.size(), readable ? 2u : 1u);
}

}  // namespace
}  // namespace tarvo
