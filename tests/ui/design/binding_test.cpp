/*
 * Tests the bindings that tie plain values to widgets. A link pairs a getter with a setter, and a
 * Ui keeps widgets in step by reading their values again on refresh. Most tests change the model
 * directly, call refresh and look at the widget, or act on the widget and look at the model. The
 * list tests share a fixture that counts how often each row is built, to show that rows are moved
 * and not made anew.
 */
#include "ui/design/binding.h"
#include "ui/design/controls.h"

#include "qt_environment.h"

#include <gtest/gtest.h>
#include <QLineEdit>
#include <QPointer>
#include <QSlider>
#include <QTest>

#include <map>
#include <string>
#include <vector>

namespace tarvo {
namespace {

struct Settings {
    bool visualEffects = true;
    double threshold = 0.5;
    QString name;
};

TEST(Link, ReadsAndWritesAMemberOrAPairOfFunctions) {
    Settings settings;
    const auto effects = link(settings, &Settings::visualEffects);
    effects.set(false);
    EXPECT_FALSE(settings.visualEffects);
    EXPECT_FALSE(effects.get());

    int writes = 0;
    // The comma expression stores the value and counts the call, so the test can tell one write
    // from several.
    const auto threshold =
        link([&] { return settings.threshold; }, [&](double v) { settings.threshold = v, ++writes; });
    threshold.set(0.8);
    EXPECT_EQ(writes, 1);
    EXPECT_DOUBLE_EQ(threshold.get(), 0.8);
}

TEST(Ui, AToggleFollowsItsValueAndWritesIt) {
    Settings settings;
    Ui ui;
    std::unique_ptr<QWidget> toggle(ui.toggle("Efectos visuales", link(settings, &Settings::visualEffects)));
    auto* button = static_cast<SorvelToggle*>(toggle.get());
    toggle->show();
    EXPECT_TRUE(button->isChecked());

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(settings.visualEffects);

    // A plain assignment tells nobody, so the button keeps its old state until refresh reads the
    // member again.
    settings.visualEffects = true;  // changed elsewhere
    EXPECT_FALSE(button->isChecked());
    ui.refresh();
    EXPECT_TRUE(button->isChecked());
}

TEST(Ui, WatchAppliesOnlyChangesAndShownWhenFollowsItsCondition) {
    bool busy = false;
    int label = 0;
    Ui ui;
    QWidget root;
    auto* spinner = ui.shownWhen([&] { return busy; }, new QWidget(&root));
    int applied = 0;
    ui.watch(
        &root, [&] { return label; }, [&](int) { ++applied; });
    root.show();
    EXPECT_FALSE(spinner->isVisible());
    // watch applies the value once on registration, before any refresh; the later counts start
    // from this one.
    EXPECT_EQ(applied, 1);

    ui.refresh();
    EXPECT_EQ(applied, 1);
    busy = true;
    label = 2;
    ui.refresh();
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_EQ(applied, 2);
}

TEST(Ui, BindingsEndWithTheirWidgets) {
    int reads = 0;
    Ui ui;
    auto* widget = new QWidget;
    // The getter counts its own calls, so the final check shows that a refresh no longer reads for
    // a deleted widget. Without that, the binding would outlive its target.
    ui.watch(
        widget, [&] { return ++reads; }, [](int) {});
    EXPECT_EQ(reads, 1);
    delete widget;
    ui.refresh();
    EXPECT_EQ(reads, 1);
}

// Rows of a list keyed by name, each holding a text field.
struct Rows {
    std::vector<std::string> ids;
    // How many times a row was built for each name; a row that is kept stays at 1.
    std::map<std::string, int> made;
    Ui ui;
    std::unique_ptr<QWidget> list;

    Rows() {
        // Both functions capture this, so the object must stay where it was built. ids is still
        // empty here, so rows appear only after a test fills it and refreshes.
        list.reset(ui.each([this] { return ids; },
                           [this](const std::string& id) {
                               ++made[id];
                               auto* field = new QLineEdit(QString::fromStdString(id));
                               field->setObjectName(QString::fromStdString(id));
                               return field;
                           }));
        list->show();
    }
    QLineEdit* row(const std::string& id) const {
        return list->findChild<QLineEdit*>(QString::fromStdString(id), Qt::FindDirectChildrenOnly);
    }
    // Reads the order from the layout, which is what decides how rows are placed. Each item must
    // hold a widget, as the pointer is used unchecked.
    std::vector<std::string> shown() const {
        std::vector<std::string> order;
        for (int i = 0; i < list->layout()->count(); ++i)
            order.push_back(list->layout()->itemAt(i)->widget()->objectName().toStdString());
        return order;
    }
};

TEST(UiEach, RowsAreKeptByIdentityAcrossMovesAndRemovals) {
    Rows rows;
    rows.ids = {"M31", "M42", "M45"};
    rows.ui.refresh();
    EXPECT_EQ(rows.shown(), rows.ids);
    // A QPointer turns null when its widget is destroyed, so it can be checked after a removal
    // where a plain pointer would dangle.
    QPointer<QLineEdit> andromeda = rows.row("M31");
    QPointer<QLineEdit> orion = rows.row("M42");

    rows.ids = {"M45", "M31", "NGC7000"};
    rows.ui.refresh();
    EXPECT_EQ(rows.shown(), rows.ids);
    EXPECT_EQ(rows.row("M31"), andromeda.data());
    EXPECT_EQ(rows.made["M31"], 1);
    EXPECT_EQ(rows.made["NGC7000"], 1);
    // No event loop runs here, so deletions put off with deleteLater are carried out by hand
    // before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(orion.isNull());

    rows.ids = {"M45", "M31", "NGC7000"};
    rows.ui.refresh();
    EXPECT_EQ(rows.made["M45"], 1);
}

TEST(UiEach, ARowWithTheCaretKeepsItWhileOthersMoveAroundIt) {
    Rows rows;
    rows.ids = {"M31", "M42"};
    rows.ui.refresh();
    rows.list->activateWindow();
    // A widget gets keyboard focus only in an active window, so the test can't go on without one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(rows.list.get()));
    auto* field = rows.row("M42");
    field->setFocus();
    field->setCursorPosition(1);
    ASSERT_TRUE(field->hasFocus());

    // M42 moves from second place to first, and a new row lands between it and M31.
    rows.ids = {"M42", "NGC7000", "M31"};
    rows.ui.refresh();
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->cursorPosition(), 1);
    QTest::keyClicks(field, "x");
    EXPECT_EQ(field->text(), QStringLiteral("Mx42"));
}

TEST(Ui, ARefreshMovesNeitherADraggedSliderNorACaret) {
    Settings settings;
    settings.name = QStringLiteral("Heart");
    Ui ui;
    QWidget root;
    auto* slider = ui.slider(link(settings, &Settings::threshold), 0, 1, 100);
    auto* field = ui.field(link(settings, &Settings::name));
    slider->setParent(&root);
    field->setParent(&root);
    slider->setGeometry(0, 0, 200, 20);
    field->setGeometry(0, 30, 200, 24);
    root.show();
    // The range 0 to 1 is cut into 100 steps, so 0.5 stands at 50 and, further down, 75 writes
    // 0.75.
    EXPECT_EQ(slider->value(), 50);

    slider->setSliderDown(true);
    settings.threshold = 0.1;
    ui.refresh();
    EXPECT_EQ(slider->value(), 50);  // the hand wins while it holds the handle
    slider->setSliderDown(false);
    ui.refresh();
    EXPECT_EQ(slider->value(), 10);
    slider->setValue(75);
    EXPECT_DOUBLE_EQ(settings.threshold, 0.75);

    // QLineEdit::setText moves the caret to the end, so the position has to be restored after the
    // new text arrives. The "!" typed at 2 shows it, and that typing writes back to the settings.
    field->setCursorPosition(2);
    settings.name = QStringLiteral("Heart Nebula");
    ui.refresh();
    EXPECT_EQ(field->text(), settings.name);
    EXPECT_EQ(field->cursorPosition(), 2);
    QTest::keyClicks(field, "!");
    EXPECT_EQ(settings.name, QStringLiteral("He!art Nebula"));
}

TEST(Ui, AWriteRefreshesWhatDependsOnIt) {
    Settings settings;
    Ui ui;
    QWidget root;
    auto* toggle = static_cast<SorvelToggle*>(ui.toggle("Efectos visuales", link(settings, &Settings::visualEffects)));
    toggle->setParent(&root);
    auto* note = ui.text([&] { return settings.visualEffects ? QStringLiteral("on") : QStringLiteral("off"); }, {});
    note->setParent(&root);
    root.show();
    EXPECT_EQ(note->text(), QStringLiteral("on"));
    // No refresh is called here: the write made through the toggle's link is enough to update the
    // note.
    toggle->click();
    EXPECT_EQ(note->text(), QStringLiteral("off"));
}

}  // namespace
}  // namespace tarvo
