/*
 * Checks how the image view gets from a file to a picture on screen, and what it shows meanwhile.
 * A view queues its read in the background and takes the result on the main thread; until then it
 * shows a spinner or a handed-over live picture, and afterwards the picture or an error. The
 * manual scheduler lets the tests stop between these steps, while the last test uses real threads.
 * The choice between field and detail lives outside the view, in a flag reached through a Link, so
 * a click can change it and sync() makes the view follow it.
 */
#include "ui/stacking/stack_image_view.h"

#include "ui/design/qt_environment.h"

#include "support/files.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>
#include <QTest>

#include <memory>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::ManualScheduler;

// A light of 240 × 180 pixels, and a folder for files that are not lights.
struct Files {
    // Declared first because both paths below are initialised from it.
    test::TemporaryFolder folder;
    fs::path light = folder / "light.fits";
    fs::path broken = folder / "broken.fits";
    Files() {
        test::SimulatedSky sky({.width = 240, .height = 180, .starCount = 40});
        test::writeFloatFITS(light, sky.frame().image);
        // Opens like a FITS header but has no END card and falls far short of a 2880-byte header
        // block, so reading it fails.
        test::writeFile(broken, std::string("SIMPLE  =                    T / not a whole header"));
    }
};

// A live snapshot whose pictures are a flat colour, with levels of its own.
StackLiveSnapshot snapshot(double stretch) {
    auto picture = std::make_shared<PreviewImage>();
    picture->width = 40;
    picture->height = 30;
    picture->bytes.assign(40 * 30 * 4, 90);
    StackLiveSnapshot live;
    live.stretch = stretch;
    live.cumulative = picture;
    live.cumulativeDetail = picture;
    StackDisplayLevels levels;
    levels.pedestal = 0.125;
    levels.range = 3.5;
    live.fieldLevels = levels;
    live.detailLevels = levels;
    return live;
}

// Members are destroyed in reverse order, so the view goes before the scheduler and the flag it
// uses. The Link captures this, so a Preview has to stay where it was built.
struct Preview {
    ManualScheduler scheduler;
    bool detail = false;
    std::unique_ptr<StackImageView> view;

    Preview(const fs::path& url, std::optional<StackLiveSnapshot> handoff = {}, double stretch = 35) {
        view =
            std::make_unique<StackImageView>(scheduler,
                                             StackImageView::Options{.url = url,
                                                                     .fieldLimit = 120,
                                                                     .stretch = stretch,
                                                                     .title = "Vista de la toma",
                                                                     .handoff = std::move(handoff)},
                                             Link<bool>([this] { return detail; }, [this](bool on) { detail = on; }));
        // The 2:1 shape matters to the click test, which counts on bands beside a 4:3 picture.
        view->resize(400, 200);
        view->show();
    }
    // Changing the flag does not notify the view, so sync() has to come after it.
    void setDetail(bool on) {
        detail = on;
        view->sync();
    }
};

TEST(StackImageView, readsAndStretchesInTheBackgroundAndKeepsThePictureAcrossAStretchChange) {
    const Files files;
    Preview preview(files.light);
    // Nothing is read until the background runs.
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::spinner);
    EXPECT_EQ(preview.scheduler.waitingBackgroundJobs(), 1u);
    preview.scheduler.settle();
    ASSERT_EQ(preview.view->showing(), StackImageView::Showing::picture);
    ASSERT_TRUE(preview.view->prepared());
    // The longer side is brought down to fieldLimit: 240 × 180 becomes 120 × 90.
    EXPECT_EQ(preview.view->prepared()->raster.width, 120);
    EXPECT_EQ(preview.view->prepared()->raster.height, 90);

    preview.view->setStretch(60);
    EXPECT_EQ(preview.scheduler.waitingBackgroundJobs(), 1u);  // a render, no read
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::picture);
    preview.scheduler.settle();
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::picture);
}

TEST(StackImageView, aResultForAnOlderRequestNeverReplacesTheNewerOne) {
    const Files files;
    Preview preview(files.light);
    preview.setDetail(true);  // before the field view's read has run
    // The first read stays queued when the framing changes, so its result still arrives and has to
    // be recognised as outdated.
    ASSERT_EQ(preview.scheduler.waitingBackgroundJobs(), 2u);
    preview.scheduler.runBackgroundJob();  // the field read, now stale
    // Delivers the stale result; the view must drop it and go on waiting for the detail.
    preview.scheduler.runMain();
    EXPECT_FALSE(preview.view->prepared());
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::spinner);

    preview.scheduler.settle();
    ASSERT_TRUE(preview.view->prepared());
    // The native crop: a square of the frame's smaller side, below 360 pixels.
    EXPECT_EQ(preview.view->prepared()->raster.width, 180);
    EXPECT_EQ(preview.view->prepared()->raster.height, 180);
}

TEST(StackImageView, anUnreadableFileShowsItsErrorEvenOverTheLiveHandoffAndIsTriedAgainInDetail) {
    const Files files;
    // The snapshot's stretch equals the view's default of 35 here, so its picture may stand in
    // during the read.
    Preview preview(files.broken, snapshot(35));
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::handoff);  // at once, while the file is read
    preview.scheduler.settle();
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::error);
    ASSERT_TRUE(preview.view->error());
    EXPECT_FALSE(preview.view->error()->empty());

    // A new framing clears the error and starts another read, so the handoff shows again until
    // that read fails too.
    preview.setDetail(true);
    EXPECT_FALSE(preview.view->error());
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::handoff);
    preview.scheduler.settle();
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::error);
}

// A file that is gone by the time it is read is told as the window tells
// every failure, in its words, not in the system's.
TEST(StackImageView, aFileGoneBeforeItIsReadIsToldInTheWindowsWords) {
    const Files files;
    // Never created, so the read meets a missing file.
    const auto gone = files.folder / "light_0007.fits";
    Preview preview(gone);
    preview.scheduler.settle();
    ASSERT_EQ(preview.view->showing(), StackImageView::Showing::error);
    EXPECT_EQ(preview.view->error(), "No se pudo abrir " + gone.string() + ": ya no existe.");
}

TEST(StackImageView, aHandoffOfAnotherStretchShowsNoPictureButLendsItsLevels) {
    const Files files;
    // Stretched at 50 while the view asks for 35: the picture would look wrong, but the levels do
    // not depend on that and are taken over.
    const auto live = snapshot(50);
    Preview preview(files.light, live, 35);
    EXPECT_EQ(preview.view->showing(), StackImageView::Showing::spinner);
    preview.scheduler.settle();
    ASSERT_TRUE(preview.view->prepared());
    EXPECT_EQ(preview.view->prepared()->levels, *live.fieldLevels);
}

TEST(StackImageView, aClickOnTheLetterboxedFieldCentresTheDetailOnThatPointFromTheBottom) {
    const Files files;
    struct Case {
        QPointF at;  // share of the picture from its top-left corner
        StackPreviewFocus focus;
    };
    // The focus counts y from the bottom and the click from the top, so a click a quarter of the
    // way down gives 1 - 0.25 = 0.75.
    for (const auto& [at, focus] : {Case{{0.5, 0.5}, {0.5, 0.5}}, Case{{0.0, 1.0}, {0.0, 0.0}},
                                    Case{{0.25, 0.25}, {0.25, 0.75}}, Case{{1.0, 0.0}, {1.0, 1.0}}}) {
        // Each case needs a fresh view, because the click switches it to detail.
        Preview preview(files.light);
        preview.scheduler.settle();
        const QRectF shown = preview.view->pictureRect();
        // 4:3 in a 2:1 view: bands of ink left and right.
        ASSERT_NEAR(shown.height(), 200, 1);
        // The picture is 200 high and about 267 wide in 400, which leaves bands of about 67 on
        // each side.
        ASSERT_GT(shown.left(), 60);
        // Taking 1e-3 off the size keeps a share of 1.0 inside the picture instead of on its far
        // edge.
        const QPointF click(shown.left() + at.x() * (shown.width() - 1e-3),
                            shown.top() + at.y() * (shown.height() - 1e-3));
        auto* canvas = preview.view->canvas();
        QTest::mouseClick(canvas, Qt::LeftButton, {}, canvas->mapFrom(preview.view.get(), click.toPoint()));
        EXPECT_TRUE(preview.detail);
        // Rounding the click to whole pixels shifts it by at most half a pixel, 0.0025 of the
        // height, well within the tolerance.
        EXPECT_NEAR(preview.view->focus().x, focus.x, 0.01) << at.x() << "," << at.y();
        EXPECT_NEAR(preview.view->focus().y, focus.y, 0.01) << at.x() << "," << at.y();
    }

    Preview preview(files.light);
    preview.scheduler.settle();
    auto* canvas = preview.view->canvas();  // the band beside the picture
    // x = 10 falls inside the left band of about 67 pixels, so the click must leave the framing
    // alone.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, canvas->mapFrom(preview.view.get(), QPoint(10, 100)));
    EXPECT_FALSE(preview.detail);
}

TEST(StackImageView, onRealThreadsAViewGoneBeforeItsReadEndsIsLeftAlone) {
    const Files files;
    // The scheduler, the flag and the Link are declared before the views and so outlive them.
    test::ThreadScheduler scheduler;
    bool detail = false;
    const Link<bool> framing([&] { return detail; }, [&](bool on) { detail = on; });
    // Several rounds give the read and the destruction a chance to meet at different moments.
    for (int k = 0; k < 8; ++k) {
        // Dropped at once, while its read may still run.
        const StackImageView gone(scheduler, {.url = files.light, .fieldLimit = 120, .title = "Vista de la toma"},
                                  framing);
    }
    // A view created after the dropped ones must still get its picture, so abandoned reads may not
    // block the scheduler.
    StackImageView kept(scheduler, {.url = files.light, .fieldLimit = 120, .title = "Vista de la toma"}, framing);
    EXPECT_TRUE(scheduler.pumpUntil([&] { return kept.showing() == StackImageView::Showing::picture; }));
}

}  // namespace
}  // namespace tarvo
