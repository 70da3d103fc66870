/*
 * Drives an HDRModel through whole user workflows (picking masters, loading, previewing, tuning,
 * exporting, saving and reopening projects) and checks both what the model reports and what lands
 * on disk. The fixture hands the model a ManualScheduler and ScriptedDialogs, so background jobs,
 * main-thread callbacks and the clock move when a test says so; one test swaps in a
 * ThreadScheduler to cover real threads. The usual path is setFile for both slots, process,
 * scheduler.settle to finish the load, then steps of the clock for the delayed preview passes.
 * Dialog answers are queued before the call that needs them. Work such as an export leaves busy()
 * set until the scheduler has run.
 */
#include "models/hdr_model.h"

#include "../hdr/hdr_fixtures.h"
#include "image/fits.h"
#include "support/files.h"
#include "support/hdr_pairs.h"
#include "support/model_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <fstream>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two masters of a simulated field, long and short, rendered once.
struct Masters {
    FITS longImage;
    FITS shortImage;
};

// The local static is built on the first call and shared by the tests of the process, which spares
// rendering the sky again. It is handed out as const: a test that needs a changed master copies an
// image and writes that copy to its own folder.
const Masters& masters() {
    static const Masters made = [] {
        const test::SimulatedSky sky(test::hdrSky(512, 384));
        return Masters{test::longExposure(sky).image, test::shortExposure(sky).image};
    }();
    return made;
}

class HDRWorkflow : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the masters are written afresh into a new
    // folder. That lets a test overwrite, move or truncate them without touching the next one.
    void SetUp() override {
        test::writeMaster(longPath(), masters().longImage);
        test::writeMaster(shortPath(), masters().shortImage);
    }

    // The file names matter beyond this fixture: proposed export names are expected to start with
    // the long master's stem, and alerts are expected to quote the short one's.
    fs::path longPath() const { return folder / "M42_300s.fits"; }
    fs::path shortPath() const { return folder / "M42_30s.fits"; }

    // Loads the two masters and settles the first previews.
    void load() {
        // The flag picks the slot: false sets the long exposure, true the short one.
        model->setFile(longPath(), false);
        model->setFile(shortPath(), true);
        model->process();
        scheduler.settle();
        // The model's message is streamed into the failure, so a refused load tells its reason.
        // ASSERT_TRUE returns without a value, which is why this helper has to be void.
        ASSERT_TRUE(model->session()) << model->message().value_or("");
        settlePreviews();
    }
    // Runs every pending wait and job until the preview is at rest.
    void settlePreviews() {
        // One long step would not do: a finished job can start a new wait, which the next round
        // has to run out. The four rounds cover 1.2 s of simulated time, and a single step of 300
        // ms already exceeds the 160 ms and 240 ms waits that the tests below rely on.
        for (int i = 0; i < 4; ++i) {
            scheduler.advance(300ms);
            scheduler.settle();
        }
    }
    // Reads both masters back and checks their width against the 512 pixels they were rendered
    // with. A missing file makes file_size or the read fail, so an export that moved or truncated
    // a source shows up here.
    bool sourcesIntact() const {
        return fs::file_size(longPath()) > 0 && FITS::read(longPath()).width == 512 &&
               FITS::read(shortPath()).width == 512;
    }

    // Members are destroyed in reverse order, so the model goes first, while the scheduler and
    // dialogs it was built with still exist, and the folder goes last. Keep the model below them.
    test::TemporaryFolder folder;
    test::ManualScheduler scheduler;
    test::ScriptedDialogs dialogs;
    std::unique_ptr<HDRModel> model = std::make_unique<HDRModel>(scheduler, dialogs);
};

TEST_F(HDRWorkflow, StartsEmptyWithItsDefaultsAndDerivesTheShownLook) {
    EXPECT_EQ(model->viewport(), PreviewZoom::detail);
    EXPECT_EQ(model->stretch(), 2.2);
    EXPECT_EQ(model->options(), FusionOptions{});
    EXPECT_EQ(model->displayTone().coreBrightness, 65);
    EXPECT_EQ(model->displayTone().protectHighlights, true);
    EXPECT_EQ(model->previewMode(), PreviewMode::hdr);
    EXPECT_EQ(model->previewLook(), HDRPreviewLook::compressedFITS);
    // One sum covers the three counters, which start at zero and serve later tests as markers for
    // a new load, preview or view.
    EXPECT_EQ(model->loadID() + model->previewID() + model->viewID(), 0);
    EXPECT_FALSE(model->session() || model->busy() || model->displayed() || model->referenceOptions());
    EXPECT_FALSE(model->canExport());
    // The index conversion yields nothing outside its range: 3 and -1 are refused, while 2 is the
    // last valid index.
    EXPECT_FALSE(previewZoom(3) || previewZoom(-1));
    EXPECT_EQ(previewZoom(2), PreviewZoom::close);

    // Keeping the long exposure alone leaves nothing to compress, unless the comparison blends.
    model->setOptions({.preserveLong = true});
    EXPECT_EQ(model->effectivePreviewLook(), HDRPreviewLook::linearFITS);
    model->setPreviewLook(HDRPreviewLook::tiff);
    EXPECT_EQ(model->effectivePreviewLook(), HDRPreviewLook::tiff);

    // Every store notifies, even of an equal value, once per turn.
    int notices = 0;
    const auto token = model->observe([&] { ++notices; });
    // 2.2 is already the stretch at this point, so neither store changes the value. Both happen
    // before the main queue runs, hence a single notice.
    model->setStretch(2.2);
    model->setStretch(2.2);
    scheduler.runMain();
    EXPECT_EQ(notices, 1);
}

TEST_F(HDRWorkflow, LoadsTheMastersDrawsSmallThenExactAndCanExport) {
    load();
    const auto& session = *model->session();
    ASSERT_TRUE(model->focus());
    EXPECT_EQ(model->inspected(), model->focus());
    // The load itself fills in preserveLong, and does so exactly when the assessment finds the
    // long exposure not recoverable. For a recoverable pair the option stays unset.
    EXPECT_EQ(model->options().preserveLong.has_value(), !session.exposureAssessment.isRecoverable());
    EXPECT_EQ(model->referenceOptions(), model->options());
    ASSERT_TRUE(model->blendVerification());
    // The check of the blend carries the options it was made for. Comparing them is how a stale
    // result is told from a current one.
    EXPECT_EQ(model->blendVerification()->options, model->options());
    EXPECT_FALSE(model->busy());
    ASSERT_TRUE(model->displayed());
    EXPECT_TRUE(model->displayed()->precise);
    EXPECT_TRUE(model->exactPreviewReady());
    EXPECT_TRUE(model->canExport());

    // A slider moves: the shown options lag behind until a new pass.
    auto moved = model->options();
    moved.threshold = 80;
    model->setOptions(moved);
    EXPECT_FALSE(model->canExport());
}

TEST_F(HDRWorkflow, ABurstOfSliderChangesGivesSmallPassesAndThenOneFullOne) {
    model->setPreviewLook(HDRPreviewLook::linearFITS);  // detail view, linear: no exact composition needed
    load();
    std::vector<bool> shownPrecision;
    int64_t lastRevision = model->displayed()->revision;
    // Notes a preview just when its revision differs from the last one seen, so calling this twice
    // on the same picture adds one entry at most. The precision flag tells small passes from full
    // ones.
    const auto record = [&] {
        if (model->displayed() && model->displayed()->revision != lastRevision) {
            lastRevision = model->displayed()->revision;
            shownPrecision.push_back(model->displayed()->precise);
        }
    };
    // Each change comes 50 ms after the one before, too soon for the full pass, so each yields a
    // small pass and restarts the wait.
    for (const double threshold : {86.0, 84.0, 82.0}) {
        auto options = model->options();
        options.threshold = threshold;
        model->setOptions(options);
        model->render(false, true);
        scheduler.settle();
        record();
        scheduler.advance(50ms);
        record();
    }
    EXPECT_TRUE(model->adjustingDial());
    // The loop already advanced 50 ms after the last change, so this reaches 159 ms: the dial
    // still counts as moving. The extra millisecond below reaches 160 ms, where the full pass
    // becomes due.
    scheduler.advance(109ms);
    scheduler.settle();
    record();
    EXPECT_TRUE(model->adjustingDial());
    scheduler.advance(1ms);
    scheduler.settle();
    record();
    // A further second with nothing new in the record shows that the full pass is the end of the
    // burst and no late pass follows it.
    scheduler.advance(1s);
    scheduler.settle();
    record();

    // Three small previews for 86, 84 and 82, then one precise preview, which has to carry the
    // last threshold, 82.
    EXPECT_EQ(shownPrecision, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(model->displayed()->options.threshold, 82);
    EXPECT_EQ(model->displayed()->revision, model->previewID());
    EXPECT_FALSE(model->rendering());
}

TEST_F(HDRWorkflow, RequestsDuringAPassCostOneFurtherPassAndOldViewsAreDropped) {
    model->setPreviewLook(HDRPreviewLook::linearFITS);
    load();
    model->render();
    scheduler.runMain();  // the pass starts and waits for its job
    // The pass in flight cannot take in new requests, so the ten calls merge into one pending
    // request. It turns into a job once the running pass has delivered its result.
    for (int i = 0; i < 10; ++i) model->render();
    EXPECT_TRUE(scheduler.runBackgroundJob());
    scheduler.runMain();
    EXPECT_EQ(scheduler.waitingBackgroundJobs(), 1U);  // exactly one further pass
    scheduler.settle();
    EXPECT_EQ(model->displayed()->revision, model->previewID());

    // A pass computed for an old view shows nothing.
    model->render();
    scheduler.runMain();
    // The job is already queued for the old view when the view changes. Its result arrives in the
    // runMain below and has to be discarded, which leaves displayed() empty until the pass for the
    // new view ends.
    model->viewChanged();
    EXPECT_TRUE(scheduler.runBackgroundJob());
    scheduler.runMain();
    EXPECT_FALSE(model->displayed());
    scheduler.settle();
    EXPECT_TRUE(model->displayed());
}

TEST_F(HDRWorkflow, AFailedLoadKeepsThePreviousSessionAndItsPreview) {
    load();
    const auto session = model->session();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before process() reads it.
    std::ofstream(shortPath(), std::ios::trunc) << "not a master";
    model->process();
    scheduler.settle();
    EXPECT_TRUE(model->message());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->session(), session);
    EXPECT_TRUE(model->displayed());

    // The same file twice is refused by the engine with its own text.
    model->setFile(longPath(), true);
    EXPECT_FALSE(model->session() || model->displayed());
    model->process();
    scheduler.settle();
    EXPECT_EQ(model->message(), "Selecciona un archivo distinto por exposición.");

    // A new start forgets the message and nothing else, with one notice.
    int notices = 0;
    const auto token = model->observe([&] { ++notices; });
    model->clearMessage();
    model->clearMessage();
    scheduler.runMain();
    EXPECT_FALSE(model->message());
    // The short slot still holds the long master's path from above, which shows that clearing the
    // message left the chosen files alone.
    EXPECT_EQ(model->shortURL(), longPath());
    EXPECT_EQ(notices, 1);
}

TEST_F(HDRWorkflow, ExportsAllThreeFormatsAndTheFilesReadBack) {
    load();
    const struct {
        ExportFormat format;
        std::string proposed;
    } cases[] = {{ExportFormat::fits, "M42_300s_HDR.fits"},
                 {ExportFormat::compressedFITS, "M42_300s_HDR_compresion_local.fits"},
                 {ExportFormat::tiff, "M42_300s_HDR_vista.tiff"}};
    // The formats are exported one after another from the same session, so this also shows that a
    // finished export leaves the model ready for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        const auto destination = folder / c.proposed;
        dialogs.saveAnswers.emplace_back(destination);
        model->exportImage(c.format);
        // The panel is asked for inside exportImage, so its request can be checked before the
        // scheduler runs. The writing itself waits for settle().
        EXPECT_EQ(dialogs.saved.back().suggestedName, c.proposed);
        EXPECT_EQ(dialogs.saved.back().folder, longPath().parent_path());  // beside the masters
        EXPECT_TRUE(model->busy());
        scheduler.settle();
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->message(), "Guardado en " + destination.string() + ".");
        ASSERT_TRUE(fs::exists(destination));
        EXPECT_EQ(dialogs.revealed.back(), destination);
        if (c.format == ExportFormat::tiff) {
            std::ifstream in(destination, std::ios::binary);
            // The buffer starts as four zero bytes, so a file shorter than that fails the
            // comparison instead of matching by chance.
            std::string magic(4, '\0');
            in.read(magic.data(), 4);
            // TIFF files open with II or MM for their byte order, followed by the number 42 in
            // that order. The length of 4 is passed because the marks contain a zero byte, at
            // which a plain C string would end.
            EXPECT_TRUE(magic == std::string("II*\0", 4) || magic == std::string("MM\0*", 4));
        } else {
            const auto image = FITS::read(destination);
            EXPECT_EQ(image.width, 512);
            EXPECT_EQ(image.height, 384);
            const bool compressed = c.format == ExportFormat::compressedFITS;
            const auto has = [&](std::string_view text) {
                return std::ranges::any_of(
                    image.cards, [&](const std::string& card) { return card.find(text) != std::string::npos; });
            };
            // The header has to tell how the pixels came about: a compressed file carries its own
            // mark, a linear blend lists exposures and settings, and a kept long exposure says
            // that its values are unchanged. Which linear text applies depends on what the load
            // decided for this pair.
            if (compressed)
                EXPECT_TRUE(has("QZHDRCMP"));
            else if (model->options().mixesExposures())
                EXPECT_TRUE(has("Inputs 300/30s; threshold 88%; blend 8px; short preference 50%."));
            else
                EXPECT_TRUE(has("Preserved original linear values."));
        }
    }
    EXPECT_TRUE(model->blendVerification());
    EXPECT_TRUE(sourcesIntact());

    // Without a file viewer the status line alone tells where the file went.
    dialogs.revealWorks = false;
    dialogs.saveAnswers.emplace_back(folder / "again.fits");
    model->exportImage(ExportFormat::fits);
    scheduler.settle();
    EXPECT_EQ(model->message(), "Guardado en " + (folder / "again.fits").string() + ".");
    EXPECT_TRUE(model->messageIsConfirmation());
    // "name.tif" is a TIFF name as it stands.
    EXPECT_EQ(dialogs.saved.back().extensions, (std::vector<std::string>{"fits", "fit", "fts"}));
}

TEST_F(HDRWorkflow, ExportNeverWritesOverASourceAndAFailedWriteClearsBusy) {
    load();
    fs::create_symlink(shortPath(), folder / "link.fits");
    // Four ways to name a master: its own path, a symbolic link to it, the long master's name
    // without its extension, and a path with a redundant dot. Comparing path strings would catch
    // just the first.
    const fs::path refused[] = {shortPath(), folder / "link.fits", folder / "M42_300s", folder / "." / "M42_30s.fits"};
    for (const auto& destination : refused) {
        SCOPED_TRACE(destination);
        dialogs.saveAnswers.emplace_back(destination);
        model->exportImage(ExportFormat::fits);
        // The refusal comes during the call itself. No job may be queued, since a job that had
        // opened the destination could already have damaged the source.
        EXPECT_EQ(model->message(), "Elige un nombre nuevo para proteger los másteres originales.");
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(scheduler.waitingBackgroundJobs(), 0U);
    }
    // A cancelled panel changes nothing.
    model->exportImage(ExportFormat::tiff);
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(scheduler.waitingBackgroundJobs(), 0U);

    // The folder does not exist, so the name passes the check against the sources and the failure
    // comes from the write. It surfaces after settle(), as a message that is not a confirmation.
    dialogs.saveAnswers.emplace_back(folder / "missing" / "out.fits");
    model->exportImage(ExportFormat::fits);
    scheduler.settle();
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(model->message());
    EXPECT_FALSE(model->messageIsConfirmation());
    EXPECT_FALSE(fs::exists(folder / "missing" / "out.fits"));
    EXPECT_TRUE(sourcesIntact());
}

TEST_F(HDRWorkflow, AProjectReopensAfterItsMastersMoveByFolderAndOneByOne) {
    load();
    auto options = model->options();
    // Feather and stretch are moved off their defaults so that the reopened project can prove it
    // restored them.
    options.feather = 12;
    model->setOptions(options);
    model->setStretch(3);
    // The name has no extension; saving appends .noctilume. The file exists as soon as
    // saveProject() returns, with no scheduler step in between.
    const auto project = folder / "night";
    dialogs.saveAnswers.emplace_back(project);
    model->saveProject();
    ASSERT_TRUE(fs::exists(folder / "night.noctilume"));
    EXPECT_FALSE(model->message());

    fs::create_directory(folder / "moved");
    fs::rename(longPath(), folder / "moved" / "M42_300s.fits");
    fs::rename(shortPath(), folder / "moved" / "M42_30s.fits");

    // Cancelling the alert or the folder panel changes nothing.
    const auto before = model->loadID();
    dialogs.openAnswers.push_back({folder / "night.noctilume"});
    dialogs.alertAnswers.emplace_back("cancel");
    model->openProject();
    EXPECT_EQ(dialogs.alerts.back().title, "Hay 2 másteres que han cambiado de ubicación");
    EXPECT_EQ(model->loadID(), before);
    EXPECT_FALSE(model->busy());

    // By folder.
    model = std::make_unique<HDRModel>(scheduler, dialogs);
    dialogs.openAnswers.push_back({folder / "night.noctilume"});
    dialogs.alertAnswers.emplace_back("folder");
    // Open panels take their answers in order: the project file first, then the folder in which
    // the masters are looked up by name.
    dialogs.openAnswers.push_back({folder / "moved"});
    model->openProject();
    EXPECT_TRUE(model->openingProject());
    scheduler.settle();
    ASSERT_TRUE(model->session()) << model->message().value_or("");
    EXPECT_EQ(model->longURL(), folder / "moved" / "M42_300s.fits");
    EXPECT_EQ(model->options().feather, 12);
    EXPECT_EQ(model->stretch(), 3);
    EXPECT_FALSE(model->openingProject());

    // One by one: each missing master is asked for in order.
    model = std::make_unique<HDRModel>(scheduler, dialogs);
    dialogs.openAnswers.push_back({folder / "night.noctilume"});
    dialogs.alertAnswers.emplace_back("oneByOne");
    // The long master is asked for first, so its answer has to be queued before the short one's.
    // The title of the last panel then names the short master.
    dialogs.openAnswers.push_back({folder / "moved" / "M42_300s.fits"});
    dialogs.openAnswers.push_back({folder / "moved" / "M42_30s.fits"});
    model->openProject();
    EXPECT_EQ(dialogs.opened.back().title, "Localiza M42_30s.fits");
    scheduler.settle();
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->shortURL(), folder / "moved" / "M42_30s.fits");
}

TEST_F(HDRWorkflow, AProjectSaysWhenAMasterWasReplacedByAnotherFile) {
    load();
    dialogs.saveAnswers.emplace_back(folder / "night.noctilume");
    model->saveProject();
    ASSERT_TRUE(fs::exists(folder / "night.noctilume"));

    // Another file of the same size, written later, in the short master's place.
    const auto written = fs::last_write_time(shortPath());
    auto other = masters().shortImage;
    // Changing a single value by 1 keeps the file's size the same, so a check of the size alone
    // would not notice the swap.
    other.pixels.mutableSpan()[0] += 1;
    test::writeMaster(shortPath(), other);
    // The time is set by hand because two writes in quick succession can end up with the same
    // timestamp on a coarse file system clock. Five seconds makes the difference certain.
    fs::last_write_time(shortPath(), written + std::chrono::seconds(5));

    const auto before = model->loadID();
    dialogs.openAnswers.push_back({folder / "night.noctilume"});
    dialogs.alertAnswers.emplace_back("cancel");
    model->openProject();
    EXPECT_EQ(dialogs.alerts.back().title, "Hay másteres que cambiaron desde que se guardó el proyecto");
    EXPECT_NE(dialogs.alerts.back().message.find("M42_30s.fits"), std::string::npos);
    EXPECT_EQ(model->loadID(), before);

    dialogs.openAnswers.push_back({folder / "night.noctilume"});
    // The alert is a warning and not a refusal: answering "open" loads the replaced file like any
    // other master.
    dialogs.alertAnswers.emplace_back("open");
    model->openProject();
    scheduler.settle();
    EXPECT_TRUE(model->session()) << model->message().value_or("");
}

TEST_F(HDRWorkflow, AnAbandonedProjectLoadChangesNothingWhenItEnds) {
    dialogs.saveAnswers.emplace_back(folder / "p.noctilume");
    model->setFile(longPath(), false);
    model->setFile(shortPath(), true);
    // Saving needs just the chosen files: no process() has run, so there is no session yet.
    model->saveProject();
    ASSERT_TRUE(fs::exists(folder / "p.noctilume"));

    model = std::make_unique<HDRModel>(scheduler, dialogs);
    dialogs.openAnswers.push_back({folder / "p.noctilume"});
    model->openProject();
    ASSERT_TRUE(model->busy());
    model->cancelProjectOpen();
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->openingProject());
    EXPECT_TRUE(scheduler.runBackgroundJob());  // the abandoned load ends
    scheduler.runMain();
    EXPECT_FALSE(model->session());
    // The project's paths are not taken over either: a cancelled open leaves the new model without
    // files, as it was before.
    EXPECT_FALSE(model->longURL());
    EXPECT_FALSE(model->message());
}

TEST_F(HDRWorkflow, AProjectWithAMasterTheReaderWouldRefuseIsNotSaved) {
    const auto odd = folder / "middle.dat";
    // The content is a valid copy of the short master and just the name is unusual. The picker
    // accepts it, and the refusal comes when the project is saved, before a file is written.
    fs::copy_file(shortPath(), odd);
    model->setFile(longPath(), false);
    model->setFile(shortPath(), true);
    dialogs.openAnswers.push_back({odd});
    model->chooseIntermediates();
    ASSERT_EQ(model->intermediateURLs().size(), 1U);
    dialogs.saveAnswers.emplace_back(folder / "p.noctilume");
    model->saveProject();
    EXPECT_EQ(model->message(), "El proyecto contiene rutas de másteres inválidas.");
    EXPECT_FALSE(fs::exists(folder / "p.noctilume"));
}

TEST_F(HDRWorkflow, StackedMastersAreTakenLongestFirstOrIgnored) {
    const auto a = folder / "a.fits";
    const auto b = folder / "b.fits";
    const auto c = folder / "c.fits";
    const auto d = folder / "d.fits";
    // The list has to run from longest to shortest and hold at least two masters. The first call
    // is in rising order and the second has a single entry; both leave the model untouched.
    model->fuseStackedMasters({{30, a}, {300, b}});
    model->fuseStackedMasters({{300, a}});
    EXPECT_FALSE(model->busy() || model->longURL());

    // The first entry becomes the long master, the last the short one, and those between become
    // intermediates in the same order. These four files do not exist, which does not matter here
    // because the slots are filled before the load reads them.
    model->fuseStackedMasters({{300, a}, {120, b}, {60, c}, {15, d}});
    EXPECT_EQ(model->longURL(), a);
    EXPECT_EQ(model->shortURL(), d);
    EXPECT_EQ(model->intermediateURLs(), (std::vector<fs::path>{b, c}));
    EXPECT_TRUE(model->busy());

    // A handed-over run is fused and exported.
    scheduler.settle();
    model = std::make_unique<HDRModel>(scheduler, dialogs);
    model->fuseStackedMasters({{300, longPath()}, {30, shortPath()}});
    scheduler.settle();
    ASSERT_TRUE(model->session()) << model->message().value_or("");
    settlePreviews();
    dialogs.saveAnswers.emplace_back(folder / "stacked.tiff");
    model->exportImage(ExportFormat::tiff);
    scheduler.settle();
    EXPECT_TRUE(fs::exists(folder / "stacked.tiff"));
}

TEST_F(HDRWorkflow, AModelDroppedWhileWorkRunsIgnoresItsResults) {
    model->setFile(longPath(), false);
    model->setFile(shortPath(), true);
    model->process();
    const auto started = scheduler.waitingBackgroundJobs();
    ASSERT_GE(started, 1U);
    model.reset();
    // The work runs to its end and posts its results, which find the model
    // gone: they start no further work and tell nothing.
    size_t ran = 0;
    int posted = 0;
    // Runs the callbacks after each job, so that work started by a late result would join the
    // queue and push ran above started.
    while (scheduler.runBackgroundJob()) {
        ++ran;
        posted += scheduler.runMain();
    }
    EXPECT_EQ(ran, started);
    EXPECT_GE(posted, 1);
    // Advancing the clock would also fire a wait left behind by the model; none may post to the
    // main queue.
    scheduler.advance(1s);
    EXPECT_EQ(scheduler.runMain(), 0);
    EXPECT_TRUE(dialogs.alerts.empty());
    EXPECT_TRUE(sourcesIntact());
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST_F(HDRWorkflow, ADeclinedWarningWritesNothingAndClearsBusy) {
    // The short master clips in the nebula's core too: clipping shared by every exposure.
    const test::SimulatedSky sky(test::hdrSky(512, 384));
    // Replaces the short master from SetUp before the load. The low clip value of 2500 flattens
    // the bright core in this exposure as well, so neither master holds the detail there.
    test::writeMaster(
        shortPath(),
        test::simulatedExposure(
            sky, {.exposure = 30, .divisor = 10, .pedestal = 200, .clip = 2500, .noiseScale = 0.3, .noiseSeed = 2})
            .image);
    load();
    // The rest of the test depends on the shared clipping having been detected; without it no
    // warning would appear.
    ASSERT_FALSE(model->session()->sharedPlateauChannels.empty());
    dialogs.saveAnswers.emplace_back(folder / "out.fits");
    dialogs.alertAnswers.emplace_back("back");
    model->exportImage(ExportFormat::fits);
    scheduler.settle();
    ASSERT_EQ(dialogs.alerts.size(), 1U);
    EXPECT_EQ(dialogs.alerts[0].title, "Revisa el resultado antes de exportar");
    EXPECT_NE(dialogs.alerts[0].message.find("Hay indicios de recorte compartido en "), std::string::npos);
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->message());
    EXPECT_TRUE(model->blendVerification());
    EXPECT_FALSE(fs::exists(folder / "out.fits"));
    EXPECT_TRUE(sourcesIntact());

    // The same destination works on the second try, which shows that declining left neither a file
    // nor a state that blocks a new export.
    dialogs.saveAnswers.emplace_back(folder / "out.fits");
    dialogs.alertAnswers.emplace_back("export");
    model->exportImage(ExportFormat::fits);
    scheduler.settle();
    EXPECT_TRUE(fs::exists(folder / "out.fits"));
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST_F(HDRWorkflow, AnOutdatedExactCompositionIsDroppedAndARefreshSkipsTheWait) {
    load();
    auto options = model->options();
    options.threshold = 80;
    model->setOptions(options);
    model->render(false, true);
    scheduler.advance(240ms);  // the preparation for threshold 80 is queued
    options.threshold = 75;
    model->setOptions(options);
    model->render(false, true);
    while (scheduler.runBackgroundJob()) scheduler.runMain();
    EXPECT_FALSE(model->exactPreviewReady());
    EXPECT_FALSE(model->displayed()->precise);

    // A refresh asks for the pending composition at once.
    scheduler.advance(160ms);
    scheduler.settle();
    EXPECT_FALSE(model->exactPreviewReady());
    model->refreshHDR();
    EXPECT_TRUE(model->refreshingHDR());
    scheduler.settle();
    EXPECT_TRUE(model->exactPreviewReady());
    EXPECT_FALSE(model->refreshingHDR());
    EXPECT_TRUE(model->displayed()->precise);
    EXPECT_EQ(model->displayed()->options.threshold, 75);
}

TEST_F(HDRWorkflow, TheSuggestedViewIsExportedAndForgottenWithItsMasters) {
    load();
    model->prepareSuggestedPreview();
    EXPECT_EQ(model->busy(), "Preparando la vista HDR sugerida…");
    scheduler.settle();
    EXPECT_FALSE(model->busy());
    ASSERT_TRUE(model->suggestedPreview()) << model->message().value_or("");

    dialogs.saveAnswers.emplace_back(folder / "suggested.fits");
    model->exportImage(ExportFormat::compressedFITS, model->suggestedPreview());
    // The compressed file gets the same proposed name with or without the suggested view. The TIFF
    // below is told apart by its ending, _vista_sugerida.
    EXPECT_EQ(dialogs.saved.back().suggestedName, "M42_300s_HDR_compresion_local.fits");
    scheduler.settle();
    // With the suggested view the message gives the file name alone, whereas the exports without
    // it report the full path.
    EXPECT_EQ(model->message(), "Guardado en suggested.fits.");
    EXPECT_EQ(FITS::read(folder / "suggested.fits").width, 512);

    // An explicit empty answer cancels the panel. Just the proposed name is of interest, so
    // nothing needs to be written.
    dialogs.saveAnswers.emplace_back(std::nullopt);
    model->exportImage(ExportFormat::tiff, model->suggestedPreview());
    EXPECT_EQ(dialogs.saved.back().suggestedName, "M42_300s_HDR_vista_sugerida.tiff");

    // This path was never among the intermediates, yet the call still discards the session and the
    // suggested view built from it.
    model->removeIntermediate(folder / "none.fits");
    EXPECT_FALSE(model->suggestedPreview());
    EXPECT_FALSE(model->session());
}

// A pair whose long master clips nothing keeps the long by the verdict; a
// user who blends the short in anyway sees that blend in the suggested view.
TEST_F(HDRWorkflow, TheSuggestedViewShowsTheUsersBlendWhereTheVerdictKeepsTheLong) {
    test::PairOptions o{
        .sky = {.width = 320,
                .height = 240,
                .seed = 10,
                .starCount = 40,
                .separation = 26,
                .fwhm = 4,
                .faintestPeak = 300,
                .brightestPeak = 8'000,
                .nebula = test::SkyNebula{
                    .x = 160, .y = 120, .radius = 60, .peak = 2500, .coreRadius = 20, .corePeak = 30'000}}};
    // A folder of its own keeps this pair apart from the masters that SetUp wrote.
    fs::create_directories(folder / "unclipped");
    const auto files = test::writePair(test::simulatedPair(o), folder / "unclipped");
    model->setFile(files.longPath, false);
    model->setFile(files.shortPath, true);
    model->process();
    scheduler.settle();
    ASSERT_TRUE(model->session()) << model->message().value_or("");
    ASSERT_EQ(model->session()->exposureAssessment.kind(), ExposureAssessment::Kind::consistent);
    auto options = model->options();
    // An explicit false overrules the choice to keep the long exposure that the load made from its
    // verdict. The threshold is lowered along with it for the blend.
    options.preserveLong = false;
    options.threshold = 20;
    model->setOptions(options);
    settlePreviews();
    model->prepareSuggestedPreview();
    scheduler.settle();
    ASSERT_TRUE(model->suggestedPreview()) << model->message().value_or("");
    EXPECT_FALSE(model->message());
}

TEST_F(HDRWorkflow, IntermediatesSkipKnownFilesAndAChangeOfMastersResetsTheView) {
    model->setFile(longPath(), false);
    model->setFile(shortPath(), true);
    fs::create_symlink(longPath(), folder / "alias.fits");
    const auto middle = folder / "middle.fits";
    fs::copy_file(shortPath(), middle);
    // The alias resolves to the long master and is skipped, while the copy counts as a new file
    // although its content equals the short master's. Files are told apart by identity, not by
    // content, and the second pick of the copy adds nothing.
    dialogs.openAnswers.push_back({folder / "alias.fits", middle});
    model->chooseIntermediates();
    dialogs.openAnswers.push_back({middle});
    model->chooseIntermediates();
    EXPECT_EQ(model->intermediateURLs(), std::vector<fs::path>{middle});

    model->setPreviewMode(PreviewMode::contributions);
    model->removeIntermediate(middle);
    EXPECT_EQ(model->previewMode(), PreviewMode::hdr);
    model->setPreviewMode(PreviewMode::mask);
    // Setting the path the slot already holds is no change of masters, so the mask view stays.
    // Removing an intermediate above did change them and put the view back to hdr.
    model->setFile(longPath(), false);
    EXPECT_EQ(model->previewMode(), PreviewMode::mask);

    // A cancelled panel changes nothing.
    const auto view = model->viewID();
    model->chooseIntermediates();
    model->choose(true);
    EXPECT_EQ(model->viewID(), view);
    EXPECT_EQ(model->shortURL(), shortPath());
}

TEST_F(HDRWorkflow, AClickOnTheFieldCentresTheDetailViewThere) {
    model->setPreviewLook(HDRPreviewLook::linearFITS);
    load();
    model->setViewport(PreviewZoom::field);
    model->viewChanged();
    settlePreviews();
    ASSERT_TRUE(model->displayed());
    // A click that is no number, or lies far outside the picture, moves nothing.
    const auto before = model->inspected();
    model->selectFocus(std::nan(""), 0.5);
    model->selectFocus(0.5, INFINITY);
    EXPECT_EQ(model->inspected(), before);
    EXPECT_EQ(model->viewport(), PreviewZoom::field);
    // Across, 0.25 of 512 is column 128. Down, 0.25 from the top is 0.75 from the bottom, and 0.75
    // of 384 is row 288. The click also switches from the field view to the detail view.
    model->selectFocus(0.25, 0.25);
    // The vertical fraction counts from the top; stored rows from the bottom.
    EXPECT_EQ(model->focus(), (PixelPoint{128, 288}));
    EXPECT_EQ(model->inspected(), model->focus());
    EXPECT_EQ(model->viewport(), PreviewZoom::detail);
    // Beyond the edges a click takes the last pixel inside.
    model->selectFocus(1e300, -1e300);
    EXPECT_EQ(model->inspected(), (PixelPoint{511, 383}));
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST_F(HDRWorkflow, RunsOnRealThreadsWithTheMainThreadPumping) {
    // Declared before the model that uses it, so that an early return from an ASSERT destroys the
    // model first. The fixture's own model stays idle in this test.
    test::ThreadScheduler threads;
    auto live = std::make_unique<HDRModel>(threads, dialogs);
    live->setFile(longPath(), false);
    live->setFile(shortPath(), true);
    live->process();
    // Waits for a precise preview with no pass running, because an export needs a finished preview
    // of the current options.
    ASSERT_TRUE(
        threads.pumpUntil([&] { return live->displayed() && live->displayed()->precise && !live->rendering(); }));
    dialogs.saveAnswers.emplace_back(folder / "threaded.tiff");
    live->exportImage(ExportFormat::tiff);
    ASSERT_TRUE(threads.pumpUntil([&] { return !live->busy(); }));
    EXPECT_TRUE(fs::exists(folder / "threaded.tiff"));
    // Dropped with work in flight: the late results find no model.
    live->render(false, true);
    live.reset();
    // The condition is never met, so this pumps for the full second and gives late results time to
    // arrive on the main thread.
    threads.pumpUntil([] { return false; }, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST_F(HDRWorkflow, ALongMasterWithoutExposureIsNamedWithAQuestionMark) {
    FITS unnamed = masters().longImage;
    // Removes the exposure time from a copy of the header, so the load has no duration for the
    // long master.
    std::erase_if(unnamed.cards, [](const std::string& card) { return card.starts_with("EXPTIME"); });
    test::writeMaster(longPath(), unnamed);
    load();
    // Default options leave preserveLong unset and so force a blend, since the Inputs line is
    // written for blended results. The render below brings the preview up to these options before
    // the export.
    if (!model->options().mixesExposures()) model->setOptions({});
    model->render();
    settlePreviews();
    dialogs.saveAnswers.emplace_back(folder / "out.fits");
    model->exportImage(ExportFormat::fits);
    scheduler.settle();
    const auto cards = FITS::read(folder / "out.fits").cards;
    EXPECT_TRUE(std::ranges::any_of(cards, [](const std::string& card) {
        return card.find("HISTORY Inputs ?/30s; threshold 88%; blend 8px; short preference 50%.") != std::string::npos;
    }));
}

// The application runs with the user's numeric locale, as Qt sets it.
class DecimalCommaLocale {
public:
    // Passing a null pointer queries the current name without changing it. The result is copied
    // into a string at once because the next setlocale call may overwrite the buffer it points to.
    DecimalCommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        // A null result means that the locale is not installed; the old one then stays in force
        // and active() returns false.
        active_ = std::setlocale(LC_NUMERIC, "es_ES.UTF-8") != nullptr;
    }
    ~DecimalCommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

TEST_F(HDRWorkflow, TheHistoryLineKeepsItsNumbersWholeUnderADecimalCommaLocale) {
    const test::SimulatedSky sky(test::hdrSky(512, 384));
    const auto exposure = [&](double seconds, double divisor) {
        return test::simulatedExposure(sky, {.exposure = seconds,
                                             .divisor = divisor,
                                             .pedestal = 200,
                                             .clip = 65000,
                                             .noiseScale = 0.3,
                                             .noiseSeed = 2})
            .image;
    };
    // A fractional intermediate: the card writes its point, never the locale's comma.
    const auto middle = folder / "M42_37.5s.fits";
    test::writeMaster(middle, exposure(37.5, 5));
    test::writeMaster(shortPath(), exposure(2.5, 10));
    model->setFile(longPath(), false);
    model->setFile(shortPath(), true);
    dialogs.openAnswers.push_back({middle});
    model->chooseIntermediates();
    model->process();
    scheduler.settle();
    ASSERT_TRUE(model->session()) << model->message().value_or("");
    if (!model->options().mixesExposures()) model->setOptions({});
    model->render();
    settlePreviews();

    // The locale changes after loading and previewing, so the export alone runs under it.
    const DecimalCommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma is installed";
    dialogs.saveAnswers.emplace_back(folder / "out.fits");
    model->exportImage(ExportFormat::fits);
    scheduler.settle();
    ASSERT_EQ(model->message(), "Guardado en " + (folder / "out.fits").string() + ".");
    const auto cards = FITS::read(folder / "out.fits").cards;
    const auto history =
        std::ranges::find_if(cards, [](const std::string& card) { return card.starts_with("HISTORY Inputs"); });
    ASSERT_NE(history, cards.end());
    // The exposures run from longest to shortest. Formatting with the locale would turn 37.5 into
    // 37,5, while the whole number 300 must stay free of decimals.
    EXPECT_TRUE(history->starts_with("HISTORY Inputs 300/37.5/2.5s; threshold 88%;")) << *history;
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST_F(HDRWorkflow, ChecksTheBlendZoneAndPinsOnlyWhatIsShown) {
    load();
    auto options = model->options();
    // The test is about a blend, so the fixture's pair has to yield one; otherwise the check below
    // would have nothing to work on.
    ASSERT_TRUE(options.mixesExposures());

    // A new threshold: the check still describes the old options until it runs again.
    options.threshold = 70;
    model->setOptions(options);
    ASSERT_NE(model->blendVerification()->options, options);
    model->verifyBlend();
    EXPECT_EQ(model->busy(), "Comprobando la zona de mezcla…");
    model->verifyBlend();  // ignored while busy
    scheduler.settle();
    EXPECT_FALSE(model->busy());
    ASSERT_TRUE(model->blendVerification());
    EXPECT_EQ(model->blendVerification()->options, options);
    EXPECT_TRUE(model->blendVerification()->hasCoverage);
    ASSERT_TRUE(model->blendVerification()->alignment);

    // Pinning needs the shown preview to be of the current options.
    const auto pinned = model->referenceOptions();
    // The preview on screen still shows the old threshold, so the call leaves the reference as it
    // was.
    model->pinReference();
    EXPECT_EQ(model->referenceOptions(), pinned);
    model->render();  // as the screen asks on every change of the options
    settlePreviews();
    ASSERT_EQ(model->shownOptions(), options);
    model->pinReference();
    EXPECT_EQ(model->referenceOptions(), options);

    // Keeping the long exposure blends nothing: there is no zone to check.
    model->setOptions({.preserveLong = true});
    // The earlier result is kept for comparison: a check with nothing to do must neither start
    // work nor clear what is already known.
    const auto before = model->blendVerification();
    model->verifyBlend();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->blendVerification(), before);
}

}  // namespace
}  // namespace tarvo
