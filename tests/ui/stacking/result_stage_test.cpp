/*
 * Checks the headline and the choice of the shown master on batches made by hand, then the result
 * page after runs over simulated lights. In the page tests the page is hosted while no batch
 * exists; analysing, stacking and settling the scheduler then fill it, which shows that it follows
 * the session. A normal run offers a picker and an image view for each chosen master, while an HDR
 * run only lists its files.
 */
#include "ui/stacking/result_stage.h"
#include "ui/design/disclosure.h"

#include "ui/design/qt_environment.h"
#include "ui/stacking/stack_image_view.h"

#include "review_fixture.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Hidden labels do not count, so the page must already be hosted and shown; the text has to match
// whole.
bool shows(QWidget* root, const QString& text) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text) return true;
    return false;
}

// Filters and paths differ by index: three masters get F0 to F2 and /m/master-0.fits to
// /m/master-2.fits.
StackBatch batchOf(int masters) {
    StackBatch batch;
    for (int k = 0; k < masters; ++k)
        batch.masters.push_back(
            {.seconds = 300, .filter = "F" + std::to_string(k), .url = "/m/master-" + std::to_string(k) + ".fits"});
    return batch;
}

TEST(ResultTexts, theHeadlineCountsTheMastersAndTheShownMasterFallsBackToTheFirst) {
    // A single master reads the same in both modes; the mode only matters from two on.
    EXPECT_EQ(resultHeadline(batchOf(1), StackMode::normal), "Máster apilado");
    EXPECT_EQ(resultHeadline(batchOf(1), StackMode::hdr), "Máster apilado");
    EXPECT_EQ(resultHeadline(batchOf(3), StackMode::normal), "3 másteres, uno por filtro");
    EXPECT_EQ(resultHeadline(batchOf(2), StackMode::hdr), "2 másteres listos para fusionar");

    const auto batch = batchOf(3);
    // Compared by address: the result points into the batch passed in, so it is good only as long
    // as that batch lives.
    EXPECT_EQ(shownMaster(batch, std::nullopt), &batch.masters[0]);
    EXPECT_EQ(shownMaster(batch, fs::path("/m/master-2.fits")), &batch.masters[2]);
    // A path that belongs to no master of the batch gives the first one, not null.
    EXPECT_EQ(shownMaster(batch, fs::path("/elsewhere.fits")), &batch.masters[0]);
    EXPECT_EQ(shownMaster(StackBatch{}, std::nullopt), nullptr);
}

TEST(Result, aRunOfTwoFiltersOffersEachMasterWithTheLiveHandoffOnlyForTheLast) {
    // A count of zero writes no lights up front; the folder and its sky serve the named ones
    // below.
    const test::LightFolder lights(0);
    std::vector<fs::path> files;
    for (int k = 0; k < 3; ++k) files.push_back(lights.light("r-" + std::to_string(k) + ".fits", k, 1, "R"));
    // Indices 3 to 5 continue the drift of the first filter: index 4 is shifted by 6 and -2, with
    // noise seed 5.
    for (int k = 0; k < 3; ++k) files.push_back(lights.light("g-" + std::to_string(k) + ".fits", k + 3, 1, "G"));
    const test::TemporaryFolder output;
    test::Screen screen;
    QWidget* page = results(*screen.view);
    screen.host(page);
    EXPECT_TRUE(page->findChildren<QLabel*>().isEmpty());  // nothing without a batch

    screen.analyse(files);
    auto kept = screen.session().kept();
    // The kept set holds canonical paths, so the raw path might not match; an erase count of 1
    // proves that a light was really left out.
    ASSERT_EQ(kept.erase(fs::weakly_canonical(files[0])), 1u);  // left out in the review
    screen.session().setKept(kept);
    screen.session().stack(output.path(), {});
    screen.scheduler.settle();
    ASSERT_TRUE(screen.session().batch()) << screen.session().error().value_or("");
    const auto& batch = *screen.session().batch();
    int disclosures = 0;
    for (auto* button : page->findChildren<DisclosureHeader*>())
        disclosures += button->text() == "Ver tomas descartadas" && button->isVisible();
    EXPECT_EQ(disclosures, 1);
    ASSERT_EQ(batch.masters.size(), 2u);
    EXPECT_TRUE(shows(page, "2 másteres, uno por filtro"));
    const auto counts = [&](const StackGroupResult& master) {
        // Built from the result's own figures, so the test does not fix how many lights the
        // stacking accepts.
        return QString::fromStdString(std::to_string(master.accepted) + " de " + std::to_string(master.total) +
                                      " lights · " + master.url.filename().string());
    };
    EXPECT_TRUE(shows(page, counts(batch.masters[0])));

    auto* picker = page->findChild<QComboBox*>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->count(), 2);
    auto* first = page->findChild<StackImageView*>();
    ASSERT_TRUE(first);
    screen.scheduler.settle();
    EXPECT_EQ(first->showing(), StackImageView::Showing::picture);

    picker->setCurrentIndex(1);
    Q_EMIT picker->activated(1);
    // The choice is remembered by the master's path, not by its position in the picker.
    EXPECT_EQ(screen.view->state().shownMaster, batch.masters[1].url);
    EXPECT_TRUE(shows(page, counts(batch.masters[1])));
    // The second master has a view of its own, so the search skips the first view and any hidden
    // one.
    StackImageView* second = nullptr;
    for (auto* view : page->findChildren<StackImageView*>())
        if (view != first && view->isVisible()) second = view;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->showing(), StackImageView::Showing::handoff);  // the live stack's last picture at once
    // Settling runs the waiting jobs, after which the handoff has given way to the picture.
    screen.scheduler.settle();
    EXPECT_EQ(second->showing(), StackImageView::Showing::picture);

    // Back to review: the page empties.
    screen.session().clearBatch();
    screen.scheduler.runMain();
    EXPECT_FALSE(shows(page, "2 másteres, uno por filtro"));
}

TEST(Result, anHdrRunListsItsMastersWithoutAPreview) {
    const test::LightFolder lights(0);
    std::vector<fs::path> files;
    for (int k = 0; k < 3; ++k) files.push_back(lights.light("long-" + std::to_string(k) + ".fits", k, 1, {}, 300));
    // The same indices as the long lights, hence the same shifts and seeds: only the exposure, 300
    // s against 30 s, splits the run into two masters.
    for (int k = 0; k < 3; ++k) files.push_back(lights.light("short-" + std::to_string(k) + ".fits", k, 1, {}, 30));
    const test::TemporaryFolder output;
    test::Screen screen(StackMode::hdr);
    QWidget* page = results(*screen.view);
    screen.host(page);
    screen.analyse(files);
    screen.session().stack(output.path(), {});
    screen.scheduler.settle();
    ASSERT_TRUE(screen.session().batch()) << screen.session().error().value_or("");
    ASSERT_EQ(screen.session().batch()->masters.size(), 2u);
    EXPECT_TRUE(shows(page, "2 másteres listos para fusionar"));
    // findChild also finds hidden widgets, so neither a preview nor a picker exists at all.
    EXPECT_FALSE(page->findChild<StackImageView*>());
    EXPECT_FALSE(page->findChild<QComboBox*>());
    for (const auto& master : screen.session().batch()->masters)
        EXPECT_TRUE(shows(page, QString::fromStdString(master.url.filename().string())));
}

}  // namespace
}  // namespace tarvo
