/*
 * Exercises the review stage from its number texts up to a whole session over simulated lights.
 * Most table tests use hand-made measurements: the review reads its grades, ticks and preset
 * through functions bound to the fixture, and a refresh makes it take in what a test changed
 * there. The session tests analyse real files first, and a model change reaches their widgets once
 * the scheduler has run its main-thread work. One of them halts in the middle of an analysis to
 * look at the progress panel.
 */
#include "ui/stacking/review_stage.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include "ui/design/controls.h"
#include "ui/design/qt_environment.h"
#include "ui/stacking/light_review.h"
#include "ui/stacking/stack_image_view.h"

#include "review_fixture.h"

#include <gtest/gtest.h>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Numbers are shown in a Spanish locale, whatever the machine's.
const bool spanish = [] {
    // Set while the constant is initialised, ahead of the tests. The expected texts need a decimal
    // comma and a dot between thousands, the latter only from five digits on: "1234,57" but
    // "56.110".
    qputenv("LC_ALL", "es_ES.UTF-8");
    return true;
}();

// Takes the first label with that word, hidden or not; an empty string means that there is none.
QString countText(QWidget* root) {
    for (auto* label : root->findChildren<QLabel*>())
        if (label->text().contains(QStringLiteral("seleccionadas"))) return label->text();
    return {};
}

// The lights in the order the table shows them.
std::vector<fs::path> shownOrder(const LightReview& review) {
    std::vector<fs::path> ids;
    auto* sorted = review.sorted();
    // Rows are walked in the sorted model, not in the source one, so the result follows the
    // current sort key and direction.
    for (int row = 0; row < sorted->rowCount(); ++row)
        ids.emplace_back(sorted->index(row, LightTable::file).data(LightTable::idRole).toString().toStdString());
    return ids;
}

void clickHeader(LightReview& review, int section) {
    auto* header = review.table()->horizontalHeader();
    // The section position already allows for scrolling and is relative to the viewport, which is
    // why the click goes there and not to the header itself. A section at 200 that is 80 wide is
    // hit at x = 240.
    const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

FrameMeasurement measured(const std::string& name, std::optional<double> fwhm, std::optional<double> flux,
                          std::optional<std::string> problem = {}) {
    // Members are initialised in the order written, so the star count still sees the problem
    // before it is moved out further down. A problem gives 0 stars, and a missing FWHM takes the
    // axis ratio with it.
    return {.path = fs::path("/lights") / name,
            .seconds = 300,
            .stars = problem ? 0 : 40,
            .fwhm = fwhm,
            .axisRatio = fwhm ? std::optional(1.1) : std::nullopt,
            .sky = 1000,
            .noise = 10,
            .brightFlux = flux,
            .problem = std::move(problem),
            .fieldTiles = 12};
}

// A review over a list of measurements of its own, graded by the real grading.
struct Table {
    test::ManualScheduler scheduler;
    Ui ui;
    std::vector<FrameMeasurement> measurements;
    // Starts empty, and applyAutomatic does nothing here, so no automatic choice fills it: a test
    // counts its ticks up from zero.
    LightSet kept;
    QualityPreset preset = QualityPreset::standard;
    // Declared last so that it is destroyed first, while the members its functions read are still
    // alive.
    std::unique_ptr<LightReview> review;

    explicit Table(std::vector<FrameMeasurement> all) : measurements(std::move(all)) {
        // The functions capture this, so a Table must stay where it was built. Grades are worked
        // out anew at each call, from the measurements and preset of that moment.
        review = std::make_unique<LightReview>(
            ui, scheduler,
            LightReview::Inputs{
                .grades = [this] { return gradeLights(measurements, preset); },
                .kept = Link<LightSet>([this] { return kept; }, [this](const LightSet& k) { kept = k; }),
                .preset = Link<QualityPreset>([this] { return preset; }, [this](QualityPreset p) { preset = p; }),
                .applyAutomatic = [] {}});
        review->resize(1084, 700);
        // Header clicks, focus and visibility checks need a widget that is shown and laid out.
        review->show();
    }
};

TEST(ReviewTexts, metricsAndTheAnalysisCountFollowTheirRules) {
    struct Metric {
        std::optional<double> value;
        std::string shown;
    };
    // Trailing zeros are dropped and larger numbers stop at two decimals, yet small ones keep
    // enough digits to say something: 0.00012345 becomes 0,00012 and not 0. A missing value is a
    // dash, distinct from a measured zero.
    for (const auto& [value, shown] :
         {Metric{std::nullopt, "—"}, Metric{0.0, "0"}, Metric{-0.005, "-0,005"}, Metric{0.01, "0,01"},
          Metric{1.5, "1,5"}, Metric{2.0, "2"}, Metric{0.00012345, "0,00012"}, Metric{1234.567, "1234,57"}})
        EXPECT_EQ(metric(value), shown) << (value ? *value : -1);
    // The number of decimals a value is shown with: 8,4 has one, 1000 none, 0,004 three.
    EXPECT_EQ(metricDigits(8.4), 1);
    EXPECT_EQ(metricDigits(1000.0), 0);
    EXPECT_EQ(metricDigits(0.004), 3);

    // The first argument counts the lights already finished, so the text names the next one: 0
    // done reads 1 de 3. It is capped at the total, so 3 done still reads 3 de 3, and an empty run
    // stays at 0.
    EXPECT_EQ(analysisStatus(0, 3, "a.fits"), "1 de 3 · a.fits");
    EXPECT_EQ(analysisStatus(2, 3, "c.fits"), "3 de 3 · c.fits");
    EXPECT_EQ(analysisStatus(3, 3, "c.fits"), "3 de 3 · c.fits");
    EXPECT_EQ(analysisStatus(0, 0, "Preparando la lectura…"), "0 de 0 · Preparando la lectura…");
}

TEST(Review, aMeasuredNightOpensOnTheRejectedLightAndWritesTheSelectionToTheModel) {
    const test::LightFolder lights(5);
    // Stars 2.6 times as wide as in the other five, enough for the standard grading to reject this
    // light alone.
    const auto blurred = lights.light("light-6.fits", 5, 2.6);
    test::Screen screen;
    auto all = lights.lights;
    all.push_back(blurred);
    screen.analyse(all);
    ASSERT_EQ(screen.session().stage(), StackStage::review);

    QWidget* content = reviewContent(*screen.view);
    screen.host(content);
    auto* review = qobject_cast<LightReview*>(content);
    ASSERT_TRUE(review);
    ASSERT_EQ(review->rows()->rowCount(), 6);
    // The session identifies lights by canonical path, so the path as written has to be resolved
    // before comparing.
    EXPECT_EQ(review->inspected(), fs::weakly_canonical(blurred));
    EXPECT_EQ(countText(content), "5 de 6 seleccionadas");
    ASSERT_TRUE(review->imageView());
    // The scheduler holds jobs until it is told to run them, which makes the exact count
    // dependable here.
    EXPECT_EQ(screen.scheduler.waitingBackgroundJobs(), 1u);  // its preview is read in the background

    // A check box writes the model's selection; the selection of the row survives the refresh.
    const auto first = review->sorted()->index(0, LightTable::use);
    // Goes through the sorted model with the check-state role, the way a tick in the view does.
    // The first row was ticked, hence 5 going down to 4.
    ASSERT_TRUE(review->sorted()->setData(first, Qt::Unchecked, Qt::CheckStateRole));
    screen.scheduler.runMain();
    EXPECT_EQ(screen.session().kept().size(), 4u);
    EXPECT_EQ(countText(content), "4 de 6 seleccionadas");
    EXPECT_EQ(review->inspected(), fs::weakly_canonical(blurred));
    ASSERT_EQ(review->table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(
        review->table()->selectionModel()->selectedRows().front().data(LightTable::idRole).toString().toStdString(),
        fs::weakly_canonical(blurred).string());

    // Another criterion regrades at once but keeps the selection as it stands.
    screen.session().setPreset(QualityPreset::lenient);
    screen.scheduler.runMain();
    // Grades and ticks are separate: a milder criterion may accept more lights, but the count
    // stays at 4 because the user's choice is not overwritten.
    EXPECT_EQ(countText(content), "4 de 6 seleccionadas");

    // Inspecting another light while the detail is on opens it in detail.
    review->inspect(fs::weakly_canonical(lights.lights[2]));
    EXPECT_FALSE(review->detail());
    auto* before = review->imageView();
    QTest::mouseClick(before->canvas(), Qt::LeftButton, {}, before->canvas()->rect().center());
    screen.scheduler.settle();
    QTest::mouseClick(before->canvas(), Qt::LeftButton, {}, before->canvas()->rect().center());
    EXPECT_TRUE(review->detail());
    review->inspect(fs::weakly_canonical(lights.lights[3]));
    // The new light gets another view object. The detail setting belongs to the review and carries
    // over, while the focus point starts from its default again.
    EXPECT_NE(review->imageView(), before);
    EXPECT_TRUE(review->detail());
    EXPECT_EQ(review->imageView()->focus(), StackPreviewFocus{});
}

TEST(Review, sortsOnTheNumbersWithMissingValuesAtTheirEndsAndLeavesUnreadableLightsOut) {
    // One light has no FWHM or flux but can be read, another is unreadable; both lack the values
    // sorted on below, but only the second must be barred from selection.
    Table table({measured("b.fits", 3.1, 900), measured("a.fits", std::nullopt, std::nullopt),
                 measured("c.fits", 2.4, 1200), measured("d.fits", 10.5, 80), measured("e.fits", {}, {}, "ilegible")});
    auto& review = *table.review;
    // By exposure, then name.
    EXPECT_EQ(shownOrder(review).front(), "/lights/a.fits");

    // The first click sorts upwards: 2.4, 3.1, 10.5, with the two missing values after them.
    // Sorted as texts, 10,5 would come first.
    clickHeader(review, LightTable::fwhm);
    auto order = shownOrder(review);
    EXPECT_EQ(order[0], "/lights/c.fits");
    EXPECT_EQ(order[1], "/lights/b.fits");
    EXPECT_EQ(order[2], "/lights/d.fits");  // 10.5 after 3.1: numbers, not texts
    EXPECT_EQ(review.sorted()->headerData(LightTable::fwhm, Qt::Horizontal).toString(), "FWHM (px)");

    // Also upwards, but here the missing values lead, so the smallest real flux, 80, stands in the
    // third row.
    clickHeader(review, LightTable::flux);
    order = shownOrder(review);
    // Both lack a flux and so tie; either may come first.
    EXPECT_TRUE(order[0] == "/lights/a.fits" || order[0] == "/lights/e.fits");  // no flux comes first
    EXPECT_EQ(order[2], "/lights/d.fits");

    // "Usar" is no sort key.
    clickHeader(review, LightTable::use);
    EXPECT_EQ(shownOrder(review), order);

    // rowOf answers for the source model, so this index stays right whatever the sort.
    const auto unreadable = review.rows()->index(*review.rows()->rowOf("/lights/e.fits"), LightTable::use);
    EXPECT_FALSE(review.rows()->flags(unreadable) & Qt::ItemIsEnabled);
    EXPECT_EQ(review.rows()->index(unreadable.row(), LightTable::stars).data().toString(), "—");
    EXPECT_EQ(review.rows()->index(unreadable.row(), LightTable::verdict).data(Qt::ForegroundRole).value<QColor>(),
              SorvelTheme::warning());

    auto* selection = [&]() -> QPushButton* {
        for (auto* button : review.findChildren<QPushButton*>())
            if (button->text() == "Selección") return button;
        return nullptr;
    }();
    ASSERT_TRUE(selection && selection->menu());
    // The entries are taken by position: the first must tick every readable light and the last
    // must clear the selection. Four of the five lights are readable.
    selection->menu()->actions().front()->trigger();  // every readable light
    EXPECT_EQ(table.kept.size(), 4u);
    EXPECT_FALSE(table.kept.contains("/lights/e.fits"));
    selection->menu()->actions().back()->trigger();
    EXPECT_TRUE(table.kept.empty());
}

TEST(Review, spaceTicksAndUnticksTheCurrentLightButNotAnUnreadableOne) {
    Table table({measured("a.fits", 2.5, 1000), measured("e.fits", {}, {}, "ilegible")});
    auto& review = *table.review;
    auto* view = review.table();
    const auto current = [&](const fs::path& id) {
        // The view works with the indices of the sorted model, so the source row has to be mapped
        // before it can be made current.
        const auto at =
            review.sorted()->mapFromSource(review.rows()->index(*review.rows()->rowOf(id), LightTable::file));
        view->setCurrentIndex(at);
    };
    current("/lights/a.fits");
    table.review->activateWindow();
    // Without an active window the view cannot hold the keyboard focus, and both the focus check
    // and the picture comparison would fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(table.review.get()));
    // Taken after the row is made current and before the view has focus, so that the focus
    // accounts for the difference.
    const QImage resting = view->viewport()->grab().toImage();
    view->setFocus();
    ASSERT_TRUE(view->hasFocus());
    EXPECT_NE(view->viewport()->grab().toImage(), resting);  // the focus shows on the current row
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(table.kept, LightSet{"/lights/a.fits"});
    // Brings the table up to date with the new selection, so that the second Space acts on a
    // ticked row.
    table.ui.refresh();
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(table.kept.empty());

    // The selection is empty beforehand, so a Space that wrongly ticked this row would show.
    current("/lights/e.fits");
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(table.kept.empty());
}

// Figures are never cut: each numeric column is as wide as its widest value,
// with the room a whole number leaves for its column's decimals.
TEST(Review, numericColumnsShowTheirWidestValuesWhole) {
    Table table({measured("a.fits", 2.5, 1955327.54), measured("b.fits", 12.25, 3), measured("c.fits", 3, 1000)});
    // Long figures are put in after construction, so the refresh below is needed for the columns
    // to be measured on them.
    table.measurements[0].sky = 65535.25;
    table.measurements[2].sky = 1000000;
    table.measurements[0].noise = 1234.5;
    table.measurements[0].seconds = 1234.5;
    table.ui.refresh();
    auto* view = table.review->table();
    // Checked at the opening width and at a narrower one, where the columns are under more
    // pressure.
    for (const int width : {1084, 900}) {
        table.review->resize(width, 700);
        // Lets the layout that follows the resize take place before the widths are read.
        QApplication::processEvents();
        // The space an item view keeps on both sides of a cell's text: with a style margin of 2
        // this is 2 * (2 + 1) = 6 pixels.
        const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        // Relies on the numeric columns standing next to each other, from exposure to flux.
        for (int column = LightTable::exposure; column <= LightTable::flux; ++column) {
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                const auto cell = view->model()->index(row, column);
                const QString text = cell.data().toString();
                // What is left for the text after the margins and the room kept for missing
                // decimals. A column of 90 with a margin of 6 and an inset of 14 leaves 70.
                const int room = view->columnWidth(column) - margin -
                                 decimalInset(view->fontMetrics(), text, cell.data(LightTable::decimalsRole).toInt());
                // Eliding gives the text back unchanged only when it fits, so equality means that
                // no digit is lost.
                EXPECT_EQ(view->fontMetrics().elidedText(text, Qt::ElideMiddle, room), text)
                    << width << " " << text.toStdString();
            }
        }
    }
}

// A column's numbers keep their own digits and line up on the separator:
// each leaves room on its right for the decimals it lacks.
TEST(Review, aColumnsNumbersLineUpOnTheirSeparator) {
    Table table({measured("a.fits", 2.5, 56110), measured("b.fits", 2.73, 56260.16), measured("c.fits", 3, 56000.5)});
    table.measurements[0].noise = 8.4;
    table.measurements[1].noise = 8.23;
    table.measurements[2].noise = 0.004;
    table.ui.refresh();
    // Cells are fetched by name from the source model, so the expected lists keep the order a, b,
    // c whatever the sort.
    const auto cells = [&](int c) {
        std::vector<QModelIndex> shown;
        for (const char* name : {"a.fits", "b.fits", "c.fits"})
            shown.push_back(table.review->rows()->index(*table.review->rows()->rowOf(fs::path("/lights") / name), c));
        return shown;
    };
    const auto texts = [&](int c) {
        std::vector<std::string> shown;
        for (const auto& cell : cells(c)) shown.push_back(cell.data().toString().toStdString());
        return shown;
    };
    EXPECT_EQ(texts(LightTable::fwhm), (std::vector<std::string>{"2,5", "2,73", "3"}));
    // No zeros are added to even out the column: 56110 stays whole beside a neighbour with two
    // decimals. Alignment is left to the inset.
    EXPECT_EQ(texts(LightTable::flux), (std::vector<std::string>{"56.110", "56.260,16", "56.000,5"}));
    EXPECT_EQ(texts(LightTable::noise), (std::vector<std::string>{"8,4", "8,23", "0,004"}));
    EXPECT_EQ(texts(LightTable::sky), (std::vector<std::string>{"1000", "1000", "1000"}));

    // Each column knows the most decimals of its numbers, and each number
    // leaves room for the decimals it lacks, a whole separator and two
    // digits when it has none.
    const std::map<int, int> decimals{
        {LightTable::fwhm, 2}, {LightTable::flux, 2}, {LightTable::noise, 3}, {LightTable::sky, 0}};
    // The role gives the column's maximum on every cell, not the cell's own count: "3" also
    // answers 2 in the FWHM column, because 2,73 is there.
    for (const auto& [column, most] : decimals)
        for (const auto& cell : cells(column)) EXPECT_EQ(cell.data(LightTable::decimalsRole).toInt(), most) << column;
    const QFontMetrics font(table.review->table()->font());
    const auto width = [&](const char* text) { return font.horizontalAdvance(QString::fromUtf8(text)); };
    EXPECT_EQ(decimalInset(font, "2,73", 2), 0);
    // The room is measured in text width, not in characters: the full ",00" less the ",5" already
    // drawn, which puts the separator under that of "2,73".
    EXPECT_EQ(decimalInset(font, "2,5", 2), width(",00") - width(",5"));
    EXPECT_EQ(decimalInset(font, "3", 2), width(",00"));
    EXPECT_EQ(decimalInset(font, "1000", 0), 0);
    // A number with more decimals than asked for gets no inset, never a negative one.
    EXPECT_EQ(decimalInset(font, "0,004", 2), 0);
}

TEST(Review, aThousandLightsRefreshInPlace) {
    std::vector<FrameMeasurement> many;
    // The FWHM takes only 17 values, from 2.5 to 4.1, so the sorted table is full of ties that a
    // needless new sort could shuffle.
    for (int k = 0; k < 1000; ++k)
        many.push_back(measured("light-" + std::to_string(k) + ".fits", 2.5 + (k % 17) * 0.1, 1000.0 + k));
    Table table(std::move(many));
    auto& review = *table.review;
    clickHeader(review, LightTable::fwhm);
    // The spies start after the header click, so they count only what the inspection and the ticks
    // cause.
    const QSignalSpy resets(review.rows(), &QAbstractItemModel::modelReset);
    const QSignalSpy removals(review.rows(), &QAbstractItemModel::rowsRemoved);
    const QSignalSpy insertions(review.rows(), &QAbstractItemModel::rowsInserted);
    const QSignalSpy moves(review.rows(), &QAbstractItemModel::layoutChanged);
    review.inspect("/lights/light-500.fits");

    // Ticks change cells, never the rows: nothing is rebuilt or re-sorted.
    for (int k = 0; k < 20; ++k) {
        table.kept.insert("/lights/light-" + std::to_string(k) + ".fits");
        // One refresh for each tick, so the work is repeated twenty times and not gathered into a
        // single update.
        table.ui.refresh();
    }
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(removals.count(), 0);
    EXPECT_EQ(insertions.count(), 0);
    EXPECT_EQ(moves.count(), 0);
    EXPECT_EQ(countText(&review), "20 de 1000 seleccionadas");
    // The inspected row is still the selected one after all the refreshes.
    ASSERT_EQ(review.table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(review.table()->selectionModel()->selectedRows().front().data(LightTable::idRole).toString(),
              "/lights/light-500.fits");
}

TEST(Review, withoutGradesTheTableIsEmptyAndThePlaceholderShows) {
    Table table({});
    EXPECT_EQ(countText(table.review.get()), "0 de 0 seleccionadas");
    EXPECT_FALSE(table.review->inspected());
    EXPECT_FALSE(table.review->imageView());
    bool placeholder = false;
    // The text must also be visible, as a hidden placeholder would tell the user nothing.
    for (auto* label : table.review->findChildren<QLabel*>())
        placeholder |= label->text() == "Selecciona una fila para ver la toma." && label->isVisible();
    EXPECT_TRUE(placeholder);
}

TEST(Review, theAnalysisPanelCountsTheLightBeingMeasured) {
    const test::LightFolder lights(3);
    test::Screen screen;
    screen.session().addLights(lights.lights, false);
    screen.scheduler.settle();
    screen.session().setConfiguringCalibration(true);
    screen.session().analyze();
    // Runs only the main-thread work. Settling would finish the measuring, and the panel could no
    // longer be caught at its first light.
    screen.scheduler.runMain();
    QWidget* panel = analysisPanel(*screen.view);
    screen.host(panel);
    bool found = false;
    // The count is looked up by accessible name on every kind of widget, so the test does not
    // depend on which class draws it.
    for (auto* text : panel->findChildren<QWidget*>())
        found |= text->accessibleName() == "1 de 3 · Preparando la lectura…";
    EXPECT_TRUE(found);
    // The title wears the program's display face, as the other display titles do.
    const auto labels = panel->findChildren<QLabel*>();
    const auto title = std::ranges::find_if(
        labels, [](const QLabel* label) { return label->text() == "Analizando la calidad de los lights"; });
    ASSERT_NE(title, labels.end());
    // Compares the families asked for; the next check compares the family the machine really
    // resolves them to, so a silent substitution on one side is noticed.
    EXPECT_EQ((*title)->font().families(), SorvelType::italic(26).families());
    EXPECT_EQ(QFontInfo((*title)->font()).family(), QFontInfo(SorvelType::italic(26)).family());
    // Optional: a picture of the panel is saved when the variable names a folder. Nothing is
    // asserted on it, and the folder has to exist already, since saving does not create it.
    if (const char* pictures = std::getenv("TARVO_LAYOUT_PICTURES")) {
        panel->resize(920, 420);
        panel->grab().save(QString::fromLocal8Bit(pictures) + QStringLiteral("/stacking-analysis.png"));
    }
    // Runs the measuring that was held back, to show that the analysis also comes to an end.
    screen.scheduler.settle();
    EXPECT_FALSE(screen.session().analysing());
}

}  // namespace
}  // namespace tarvo
