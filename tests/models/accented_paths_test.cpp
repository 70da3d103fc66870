// From intake to export and project file, under a locale with a decimal
// comma, in folders whose names have spaces and accents; a file name that is
// not UTF-8 gives at worst a clear message.

#include "models/hdr_model.h"
#include "models/stacking_session.h"
#include "platform/numbers.h"

#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The user's locale, with its decimal comma, for the length of a test.
class CommaLocale {
public:
    // setlocale returns null when the locale is not installed and then changes nothing, so active_
    // tells the test whether it really runs under a decimal comma.
    CommaLocale() : active_(std::setlocale(LC_ALL, "es_ES.UTF-8") != nullptr) {}
    // Puts back "C", the locale a C++ program starts in, so the comma does not reach later tests
    // of the same process; it also runs when the test is skipped or an ASSERT returns early.
    ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
    bool active() const { return active_; }

private:
    bool active_;
};

// The index sets both the pose and the noise, so each index gives a different frame: index 4 is
// shifted by 6 and -2 pixels and has noise seed 5.
fs::path writeLight(const fs::path& path, const test::SimulatedSky& sky, int index, double seconds) {
    auto image =
        sky.frame({.pose = {.dx = index * 1.5, .dy = -index * 0.5}, .noiseSeed = static_cast<uint64_t>(index + 1)})
            .image;
    // The exposure is kept twice, in the cards and in the keywords map. The old card is dropped
    // before the new one is added, so that one EXPTIME remains and both places agree.
    std::erase_if(image.cards, [](const std::string& card) { return FITS::cardKeyword(card) == "EXPTIME"; });
    image.cards.push_back(test::headerCard("EXPTIME", shortestText(seconds)));
    image.cards.push_back(test::headerCard("DATE-OBS", "'2024-03-05T22:00:00'"));
    image.keywords["EXPTIME"] = shortestText(seconds);
    fs::create_directories(path.parent_path());
    test::writeFloatFITS(path, image);
    return path;
}

TEST(AccentedPaths, AStackAFusionAndAProjectUnderADecimalComma) {
    const CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "es_ES.UTF-8 is not installed";
    const test::TemporaryFolder root;
    const fs::path lights = root / "Noche de M42 · año 2024" / "lights con espacios";
    const fs::path output = root / "Resultados ñandú";
    fs::create_directories(output);
    const test::SimulatedSky sky{test::SkyOptions{.width = 240, .height = 180, .starCount = 50, .noise = 8}};
    for (int k = 0; k < 4; ++k) {
        // The long lights take indices 0 to 3 and the short ones 4 to 7, so no two of the eight
        // files share a pose or noise.
        writeLight(lights / fmt::format("Luz larga {}.fits", k), sky, k, 120.5);
        writeLight(lights / fmt::format("Luz corta {}.fits", k), sky, k + 4, 12.5);
    }
    // A name that is not UTF-8 beside them.
    std::ofstream(lights / std::string("mal\xff nombre.fits")) << "not an image";

    test::ManualScheduler scheduler;
    StackingSession session(StackMode::hdr, scheduler);
    session.addLights({lights}, true);
    scheduler.settle();
    ASSERT_EQ(session.groups().size(), 2u);
    // The groups run from short to long, while the batch's masters checked below run from long to
    // short.
    EXPECT_EQ(session.groups()[0].seconds, 12.5);
    EXPECT_EQ(session.groups()[1].seconds, 120.5);
    ASSERT_TRUE(session.error());  // the file that is no image, named as the system gives it
    EXPECT_NE(session.error()->find("nombre.fits"), std::string::npos) << *session.error();

    session.setConfiguringCalibration(true);
    session.analyze();
    scheduler.settle();
    ASSERT_TRUE(session.measurements());
    session.stack(output, {});
    scheduler.settle();
    ASSERT_TRUE(session.batch()) << session.error().value_or("");
    ASSERT_EQ(session.batch()->masters.size(), 2u);
    EXPECT_EQ(session.batch()->masters[0].url.filename(), "master_120.5s.fits");
    EXPECT_EQ(session.batch()->masters[1].url.filename(), "master_12.5s.fits");
    // The master keeps the exposure of one light, 120.5 s, not the 482 s that its four lights add
    // up to.
    const FITS master = FITS::readHeader(session.batch()->masters[0].url);
    EXPECT_EQ(master.doubleValue("EXPTIME"), 120.5);

    // The fusion of the run's two masters, its export and its project.
    test::ScriptedDialogs dialogs;
    HDRModel model(scheduler, dialogs);
    model.fuseStackedMasters(*session.batch());
    scheduler.settle();
    ASSERT_TRUE(model.session()) << model.message().value_or("");
    // Four rounds of 300 ms, each settled before the next, so that work set off by a delay is done
    // before the export.
    for (int i = 0; i < 4; ++i) {
        scheduler.advance(std::chrono::milliseconds(300));
        scheduler.settle();
    }
    const fs::path exported = output / "Fusión de M42 · año.fits";
    // The scripted answers are queued before the call that asks for them.
    dialogs.saveAnswers.emplace_back(exported);
    dialogs.alertAnswers.emplace_back("export");
    model.exportImage(ExportFormat::fits);
    scheduler.settle();
    ASSERT_TRUE(fs::exists(exported)) << model.message().value_or("");
    EXPECT_EQ(FITS::read(exported).width, 240);

    auto options = model.options();
    // A value with a fraction, because a whole number would read the same with either decimal
    // sign.
    options.threshold = 82.5;
    model.setOptions(options);
    const fs::path project = output / "Proyecto ñandú.noctilume";
    dialogs.saveAnswers.emplace_back(project);
    model.saveProject();
    ASSERT_TRUE(fs::exists(project)) << model.message().value_or("");
    const auto reopened = HDRProject::read(project);
    EXPECT_EQ(reopened.options.threshold, 82.5);
    EXPECT_EQ(fs::path(reopened.longPath), session.batch()->masters[0].url);
    std::ifstream in(project);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is searched as well as read back: a writer and a reader that both used a comma
    // would agree with each other and pass the check above.
    EXPECT_NE(text.find("82.5"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvo
