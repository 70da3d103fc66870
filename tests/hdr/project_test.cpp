/*
 * Checks how an HDR project is written as JSON, read back and tied to its master files on disk.
 * Most tests start from fullProject or a small project of their own, pass it through save, json,
 * read or decoded, and compare either the resulting project or the exact Spanish error text caught
 * by messageOf. The refusal table works by editing the valid JSON as text, so it depends on both
 * the values in fullProject and the way they are printed. Two further tests follow the masters
 * themselves, when they change or move to another folder.
 */
#include "hdr/hdr_project.h"
#include "platform/errors.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <functional>
#include <vector>

namespace tarvo {
namespace {

using test::TemporaryFolder;

// A project with nearly every field away from its default, so that a field lost on the way shows
// up in a comparison. Values such as 0.1, 62.7 and 33.3 have no exact binary form and test how
// reals are printed, and the first modification time is too long for a double to hold exactly. The
// refusal table searches for these values as text, so changing one here means changing it there.
HDRProject fullProject() {
    return {.longPath = "/noches/m42/master_300s.fits",
            .shortPath = "/noches/m42/master_30s.fits",
            .intermediates = {"/noches/m42/master_120s.xisf"},
            .options = {.threshold = 72.5, .feather = 0.1, .preserveLong = false, .coreCompression = 62.7},
            .reference = FusionOptions{.threshold = 88, .feather = 8, .shortPreference = 33.3},
            .tone = {.coreBrightness = 65, .transitionSoftness = 50, .midtones = -12.25, .protectHighlights = true},
            .stretch = 2.2,
            .viewport = 2,
            .mode = "Máscara",
            .compare = true,
            .focus = PixelPoint{3000, 2000},
            .inspected = PixelPoint{-1, 7},
            .look = HDRPreviewLook::compressedFITS,
            .masters = {{.bytes = 148'000'320, .modified = 1'767'000'000'123'456'789},
                        {.bytes = 148'000'320, .modified = 1'767'000'100'000'000'000},
                        {.bytes = 9'000, .modified = 0}}};
}

// Turns the outcome into a string that can be compared, with a marker of its own for success. Only
// HDRError is caught; another exception type passes through and fails the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HDRError& error) {
        return error.message();
    }
    return "<no error>";
}

TEST(HDRProject, TellsWhichMastersChangedSinceItWasSaved) {
    TemporaryFolder folder;
    const auto longPath = folder / "long.fits", shortPath = folder / "short.fits";
    // Both files have the same length, so size cannot tell one state from another in what follows.
    test::writeFile(longPath, std::string(2880, 'a'));
    test::writeFile(shortPath, std::string(2880, 'b'));
    HDRProject project{.longPath = longPath.string(), .shortPath = shortPath.string()};
    const std::vector<std::filesystem::path> sources{longPath, shortPath};
    for (const auto& source : sources) project.masters.push_back(*HDRProject::MasterRecord::of(source));
    EXPECT_TRUE(project.changedSources(sources).empty());

    // Another file of the same size in the short master's place.
    const auto written = std::filesystem::last_write_time(shortPath);
    test::writeFile(shortPath, std::string(2880, 'c'));
    // The time is set by hand because two quick writes may get the same timestamp on a coarse file
    // system. With equal sizes, the five seconds are the difference the record can see.
    std::filesystem::last_write_time(shortPath, written + std::chrono::seconds(5));
    EXPECT_EQ(project.changedSources(sources), std::vector<std::filesystem::path>{shortPath});
    std::filesystem::remove(longPath);
    // A master that is gone counts as changed, and the result keeps the order of the list passed
    // in.
    EXPECT_EQ(project.changedSources(sources), sources);

    // A project saved before masters were noted says nothing.
    project.masters.clear();
    // An empty list of records survives the trip through JSON, and without records nothing is
    // reported, even though the long master has been removed by now.
    EXPECT_TRUE(HDRProject::decoded(project.json(), "p").masters.empty());
    EXPECT_TRUE(project.changedSources(sources).empty());
}

TEST(HDRProject, RoundTripsAlsoUnderADecimalComma) {
    TemporaryFolder folder;
    const auto path = folder / "Proyecto_HDR.noctilume";
    const auto project = fullProject();
    project.save(path);
    // Compares the whole project, optional fields and records included.
    EXPECT_EQ(HDRProject::read(path), project);

    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that the pointer
    // refers to.
    const std::string saved = previous ? previous : "C";
    // The second locale is tried only if the first is absent. A failed setlocale leaves the locale
    // as it was, so skipping here needs no restoring.
    if (!std::setlocale(LC_NUMERIC, "es_ES.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    const auto underComma = folder / "coma.noctilume";
    project.save(underComma);
    const auto read = HDRProject::read(underComma);
    // Put back before the comparisons, so that they and later tests run under the original locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(read, project);
    // Equal bytes are a stricter demand than equal projects: they show that the locale leaves no
    // trace in the file, not merely that the reader accepts its own output.
    EXPECT_EQ(test::readFile(underComma), test::readFile(path));
}

TEST(HDRProject, WritesSortedKeysAndOmitsWhatIsAbsent) {
    const HDRProject project{.longPath = "/a/long.fits", .shortPath = "/a/short.fits", .tone = {}};
    const std::string json = project.json();
    // These are optional values left unset, which are omitted as keys rather than written as null.
    for (const auto* key : {"\"reference\"", "\"focus\"", "\"inspected\"", "\"look\"", "\"preserveLong\"",
                            "\"shortPreference\"", "\"coreCompression\"", "\"protectHighlights\""})
        EXPECT_EQ(json.find(key), std::string::npos) << key;
    EXPECT_LT(json.find("\"compare\""), json.find("\"formatVersion\""));
    EXPECT_LT(json.find("\"feather\""), json.find("\"threshold\""));
    // Four spaces mark the second nesting level, inside the options. The whole value 8 is written
    // as 8.0 because it is a real; the reader tells the two kinds apart, as the viewport case in
    // the refusal table shows.
    EXPECT_NE(json.find("\n    \"feather\": 8.0"), std::string::npos) << json;
    EXPECT_EQ(HDRProject::decoded(json, "p.noctilume"), project);
}

TEST(HDRProject, RefusesToWriteAPathThatIsNotUnicode) {
    // Latin-1 bytes, as an old disk may name a folder: JSON cannot hold them.
    const std::string latin1 = "/noches/m\xE9s/master.fits";
    // One placing for each spot that holds a path, so that a check left out for a single one is
    // noticed.
    const std::vector<std::function<void(HDRProject&)>> placings{
        [&](HDRProject& p) { p.longPath = latin1; }, [&](HDRProject& p) { p.shortPath = latin1; },
        [&](HDRProject& p) { p.intermediates.front() = latin1; }};
    TemporaryFolder folder;
    const auto path = folder / "Proyecto_HDR.noctilume";
    for (const auto& place : placings) {
        // A fresh project each time keeps the wrong path to one spot.
        auto project = fullProject();
        place(project);
        EXPECT_EQ(messageOf([&] { project.save(path); }), "El proyecto contiene rutas de másteres inválidas.");
        // The refusal has to come before the file is created; otherwise an empty or partial
        // project would stay behind.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(HDRProject, RefusesFilesItCannotTrust) {
    TemporaryFolder folder;
    const auto path = folder / "p.noctilume";
    const std::string valid = fullProject().json();
    // Replaces the first match only, which is why the searched text includes the value:
    // "threshold" occurs in the options and in the reference, but 72.5 picks the first and 88.0
    // the second. A text not found is reported, so a case cannot silently test the unedited
    // project.
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string settings = "El proyecto contiene ajustes incompatibles.";
    const std::string paths = "El proyecto contiene rutas de másteres inválidas.";
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: accepted
    };
    // The cases fall into three kinds. A readable value outside its limits gives a general
    // message, and the limits themselves are accepted: threshold 15 passes and 14.9 does not. A
    // missing or mistyped field is named by its path, such as options.feather. Broken JSON is
    // located by line and column, counted in characters: in the accented text the stray x is the
    // 21st character but the 22nd byte, as á takes two bytes in UTF-8. Text that is cut short is
    // reported one past its last character.
    const Case cases[] = {
        {"version 2", edited("\"formatVersion\": 1", "\"formatVersion\": 2"), "Versión de proyecto incompatible."},
        {"threshold 15", edited("\"threshold\": 72.5", "\"threshold\": 15"), ""},
        {"threshold 100", edited("\"threshold\": 72.5", "\"threshold\": 100"), ""},
        {"threshold 14.9", edited("\"threshold\": 72.5", "\"threshold\": 14.9"), settings},
        {"feather 32", edited("\"feather\": 0.1", "\"feather\": 32"), ""},
        {"feather 32.5", edited("\"feather\": 0.1", "\"feather\": 32.5"), settings},
        {"compression 101", edited("\"coreCompression\": 62.7", "\"coreCompression\": 101"), settings},
        {"no compression", edited("\"coreCompression\": 62.7,", ""), ""},
        {"midtones -80", edited("\"midtones\": -12.25", "\"midtones\": -80"), ""},
        {"midtones -80.5", edited("\"midtones\": -12.25", "\"midtones\": -80.5"), settings},
        {"softness -1", edited("\"transitionSoftness\": 50.0", "\"transitionSoftness\": -1"), settings},
        {"stretch -0.6", edited("\"stretch\": 2.2", "\"stretch\": -0.6"), ""},
        {"stretch 5.5", edited("\"stretch\": 2.2", "\"stretch\": 5.5"), ""},
        {"stretch 5.6", edited("\"stretch\": 2.2", "\"stretch\": 5.6"), settings},
        {"viewport 3", edited("\"viewport\": 2", "\"viewport\": 3"), settings},
        {"viewport -1", edited("\"viewport\": 2", "\"viewport\": -1"), settings},
        {"mode in lower case", edited("\"mode\": \"Máscara\"", "\"mode\": \"hdr\""), settings},
        {"mode HDR", edited("\"mode\": \"Máscara\"", "\"mode\": \"HDR\""), ""},
        {"reference threshold 10", edited("\"threshold\": 88.0", "\"threshold\": 10"), settings},
        {"relative path", edited("\"/noches/m42/master_300s.fits\"", "\"masters/long.fits\""), paths},
        {"text file", edited("master_30s.fits", "master_30s.txt"), paths},
        {"TIFF look", edited("\"FITS con compresión local\"", "\"TIFF\""), ""},
        {"no look", edited("\"look\": \"FITS con compresión local\",", ""), ""},
        {"PNG look", edited("\"FITS con compresión local\"", "\"PNG\""),
         "El archivo de proyecto p.noctilume está dañado: «look» no es un aspecto conocido."},
        {"no feather", edited("\"feather\": 0.1,", ""),
         "El archivo de proyecto p.noctilume está dañado: falta «options.feather»."},
        {"a Boolean as a number", edited("\"compare\": true", "\"compare\": 1"),
         "El archivo de proyecto p.noctilume está dañado: «compare» no es un valor lógico."},
        {"a whole number as a real", edited("\"viewport\": 2", "\"viewport\": 2.0"),
         "El archivo de proyecto p.noctilume está dañado: «viewport» no es un entero."},
        {"a whole number past the signed range", edited("\"x\": 3000", "\"x\": 18446744073709551615"),
         "El archivo de proyecto p.noctilume está dañado: «focus.x» no cabe en un entero."},
        {"the largest signed whole number", edited("\"x\": 3000", "\"x\": 9223372036854775807"), ""},
        {"a stray letter", "{\n  \"formatVersion\": 1,\n  x\"longPath\": \"/a.fits\"\n}\n",
         "El archivo de proyecto p.noctilume está dañado: no es JSON válido en la línea 3, columna 3."},
        {"a stray letter after accented text", "{\"mode\": \"Máscara\", x}",
         "El archivo de proyecto p.noctilume está dañado: no es JSON válido en la línea 1, columna 21."},
        {"cut short", "{\n  \"formatVersion\": 1,\n  \"longPath\": \"/a.fi",
         "El archivo de proyecto p.noctilume está dañado: el texto se acaba antes de tiempo, en la línea 3, columna "
         "21."},
        {"a number beyond any type", "{\n  \"compare\": 6666E66666666666\n}",
         "El archivo de proyecto p.noctilume está dañado: no es JSON válido en la línea 2, columna 14."},
        {"a byte that is no UTF-8", "{\"mode\": \"M\x80scara\"}",
         "El archivo de proyecto p.noctilume está dañado: no es JSON válido en la línea 1, columna 12."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is overwritten for each case, and its name p.noctilume is the one the
        // expected messages quote.
        test::writeFile(path, c.text);
        const auto message = messageOf([&] { HDRProject::read(path); });
        EXPECT_EQ(message, c.message.empty() ? "<no error>" : c.message);
    }
}

TEST(HDRProject, ReadsUpTo512000Bytes) {
    TemporaryFolder folder;
    const auto path = folder / "p.noctilume";
    std::string text = fullProject().json();
    text.pop_back();  // the final line end
    // Spaces after the closing brace are valid JSON, so the text grows to exactly the limit
    // without changing its meaning. Size alone then decides between this file and the next one, a
    // single byte longer.
    text.append(static_cast<size_t>(HDRProject::maximumBytes) - text.size(), ' ');
    test::writeFile(path, text);
    EXPECT_NO_THROW(HDRProject::read(path));
    test::writeFile(path, text + " ");
    EXPECT_EQ(messageOf([&] { HDRProject::read(path); }), "El archivo de proyecto es demasiado grande.");
}

TEST(HDRProject, RelocatesMissingMastersByName) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder / "moved");
    std::filesystem::create_directories(folder / "old");
    test::writeFile(folder / "moved" / "long.fits", std::string("SIMPLE"));
    test::writeFile(folder / "old" / "short.fits", std::string("SIMPLE"));
    std::filesystem::create_directories(folder / "moved" / "middle.fits");  // a folder is no master
    const HDRProject project{.longPath = (folder / "old" / "long.fits").string(),
                             .shortPath = (folder / "old" / "short.fits").string(),
                             .intermediates = {(folder / "old" / "middle.fits").string()}};
    // Three outcomes in one call: the long master is missing and found by name in the new folder,
    // the short one still exists and stays where it is, and the middle one keeps its old path
    // because only a directory bears its name.
    const auto relocated = project.relocatingMissingSources(folder / "moved");
    EXPECT_EQ(relocated, (std::vector<std::filesystem::path>{folder / "moved" / "long.fits", project.shortPath,
                                                             project.intermediates[0]}));
    // Without a folder to search, the stored paths come back unchanged, missing or not.
    EXPECT_EQ(project.relocatingMissingSources(std::nullopt), project.sourceURLs());

    HDRProject twins = project;
    // Both masters are now missing and both are called long.fits, so one found file would have to
    // serve as two exposures. Neither path is changed in that case.
    twins.shortPath = (folder / "elsewhere" / "long.fits").string();
    EXPECT_EQ(twins.relocatingMissingSources(folder / "moved"), twins.sourceURLs());
}

}  // namespace
}  // namespace tarvo
