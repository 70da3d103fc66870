/*
 * Checks how a stored preference and the desktop's wish combine into one answer about motion, and
 * how a change of that answer reaches widgets. A MotionSettings holds both inputs; a scope
 * attached to a window makes the answer available to the widgets below it through sorvelMotion,
 * and they receive a MotionChangeEvent when it flips. The settings pane and the desktop portal are
 * tested as two writers of the same object. The preference lives in QSettings and outlasts a test,
 * so the fixture clears it around each one.
 */
#include "ui/design/motion_scope.h"
#include "ui/design/controls.h"
#include "ui/design/motion.h"
#include "ui/design/motion_settings.h"
#include "ui/design/reduce_motion_portal.h"

#include "qt_environment.h"

#include <gtest/gtest.h>
#include <QSettings>
#include <QTest>

namespace tarvo {
namespace {

// Counts the motion changes a widget is told of.
class Listener : public QWidget {
public:
    using QWidget::QWidget;
    int changes = 0;

protected:
    // Counts the event and still hands it to QWidget, so the widget's normal handling is
    // unchanged.
    bool event(QEvent* event) override {
        if (event->type() == MotionChangeEvent::type()) ++changes;
        return QWidget::event(event);
    }
};

class MotionScopeTest : public ::testing::Test {
protected:
    // Cleared before as well as after, since a run that was cut short can leave a value behind
    // that would break the check of the default.
    void SetUp() override { QSettings().remove(QLatin1String(SorvelMotion::preferenceKey)); }
    void TearDown() override { QSettings().remove(QLatin1String(SorvelMotion::preferenceKey)); }
};

TEST_F(MotionScopeTest, MotionIsOnByDefaultAndOffWhenEitherSettingSaysSo) {
    const struct {
        bool preference;
        bool reduce;
        bool moves;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
    {
        // Has to come before the loop below, which stores a preference: the default can be seen
        // only while nothing is stored.
        MotionSettings fresh;
        EXPECT_TRUE(fresh.visualEffects());
        EXPECT_TRUE(fresh.moves());
    }
    for (const auto& c : cases) {
        MotionSettings settings;
        // Both inputs are set in each case because the preference carries over: the third case
        // stores false, and the fourth object starts with it.
        settings.setVisualEffects(c.preference);
        settings.setSystemReducesMotion(c.reduce);
        EXPECT_EQ(settings.moves(), c.moves) << c.preference << c.reduce;
    }
}

TEST_F(MotionScopeTest, ThePreferenceIsStoredAndTheDesktopSettingIsNot) {
    {
        MotionSettings settings;
        settings.setVisualEffects(false);
        settings.setSystemReducesMotion(true);
    }
    // Created after the first object is gone, so what it knows can only have come from storage.
    MotionSettings later;
    EXPECT_FALSE(later.visualEffects());
    EXPECT_FALSE(later.systemReducesMotion());
    EXPECT_FALSE(QSettings().value(QLatin1String("sorvel.visualEffects")).toBool());
}

TEST_F(MotionScopeTest, AWidgetOutsideAnyScopeNeverMoves) {
    QWidget alone;
    auto* child = new QWidget(&alone);
    EXPECT_FALSE(sorvelMotion(&alone));
    EXPECT_FALSE(sorvelMotion(child));
}

TEST_F(MotionScopeTest, AChangeReachesEveryWidgetOfEveryWindowAtOnce) {
    MotionSettings settings;
    QWidget first, second;
    new SorvelMotionScope(&first, settings);
    new SorvelMotionScope(&second, settings);
    // The listener sits two levels below the window, so the change must reach deeper descendants,
    // not just direct children.
    auto* inFirst = new Listener(new QWidget(&first));
    auto* inSecond = new Listener(&second);
    EXPECT_TRUE(sorvelMotion(inFirst));
    EXPECT_TRUE(sorvelMotion(inSecond));

    settings.setSystemReducesMotion(true);
    EXPECT_FALSE(sorvelMotion(inFirst));
    EXPECT_FALSE(sorvelMotion(inSecond));
    // No event loop runs between the change and this check, so the event must be delivered during
    // the setter call.
    EXPECT_EQ(inFirst->changes, 1);
    EXPECT_EQ(inSecond->changes, 1);

    settings.setVisualEffects(false);  // still off: nobody is told again
    EXPECT_EQ(inFirst->changes, 1);
    settings.setSystemReducesMotion(false);
    // The desktop no longer asks for less motion, but the preference is still off, so the answer
    // stays the same.
    EXPECT_FALSE(sorvelMotion(inFirst));
    settings.setVisualEffects(true);
    EXPECT_TRUE(sorvelMotion(inFirst));
    EXPECT_TRUE(settings.visualEffects());
    // Four setter calls flipped the answer twice, off at the first and on again at the last, and
    // only those flips were announced.
    EXPECT_EQ(inSecond->changes, 2);
}

TEST_F(MotionScopeTest, TheSettingsSwitchTurnsMotionOffInEveryWindow) {
    MotionSettings settings;
    QWidget window;
    new SorvelMotionScope(&window, settings);
    SorvelMotionSettings pane(settings);
    pane.show();
    auto* toggle = pane.findChild<SorvelToggle*>();
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(pane.width(), 415);

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(settings.visualEffects());
    EXPECT_FALSE(sorvelMotion(&window));

    settings.setVisualEffects(true);  // from another settings window
    // The pane follows the settings as well as writing to them, so its toggle cannot show a stale
    // state.
    EXPECT_TRUE(toggle->isChecked());
}

TEST_F(MotionScopeTest, TheSettingsNoteNamesTheDesktopNotMacOS) {
    MotionSettings settings;
    SorvelMotionSettings pane(settings);
    bool found = false;
    for (const auto* label : pane.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("macOS")));
        found = found || label->text().endsWith(QStringLiteral("«Reducir movimiento» del sistema."));
    }
    EXPECT_TRUE(found);
}

TEST_F(MotionScopeTest, TheDesktopsReduceMotionComesFromItsSettingsPortal) {
    MotionSettings settings;
    auto* portal = new ReduceMotionPortal(settings);  // no session bus here: nothing is read
    EXPECT_FALSE(settings.systemReducesMotion());

    const auto gnome = QStringLiteral("org.gnome.desktop.interface");
    const auto appearance = QStringLiteral("org.freedesktop.appearance");
    // Called directly, in place of a signal from the bus. The key has the opposite sense to the
    // setting: animations disabled means motion is reduced.
    portal->settingChanged(gnome, QStringLiteral("enable-animations"), QDBusVariant(false));
    EXPECT_TRUE(settings.systemReducesMotion());
    portal->settingChanged(gnome, QStringLiteral("enable-animations"), QDBusVariant(true));
    EXPECT_FALSE(settings.systemReducesMotion());

    // The desktop-wide setting, once known, outweighs GNOME's own.
    portal->settingChanged(gnome, QStringLiteral("enable-animations"), QDBusVariant(false));
    // GNOME's key still says that animations are off, yet 0 here means no reduction and wins.
    portal->settingChanged(appearance, QStringLiteral("reduced-motion"), QDBusVariant(0u));
    EXPECT_FALSE(settings.systemReducesMotion());
    // The value is wrapped in a second variant, which must be unwrapped before the number can be
    // read.
    portal->settingChanged(appearance, QStringLiteral("reduced-motion"),
                           QDBusVariant(QVariant::fromValue(QDBusVariant(1u))));
    EXPECT_TRUE(settings.systemReducesMotion());
    // Another key of the same namespace is ignored; taken for reduced-motion, its 0 would switch
    // motion back on.
    portal->settingChanged(appearance, QStringLiteral("color-scheme"), QDBusVariant(0u));
    EXPECT_TRUE(settings.systemReducesMotion());
}

}  // namespace
}  // namespace tarvo
