#pragma once

// The program's window over the real scheduler, its panels answered from a
// script; pages change at once. Shared by the tests that click through it.

#include "app/application.h"
#include "app/workflow_window.h"
#include "platform/localized_text.h"
#include "ui/design/motion_scope.h"
#include "ui/stacking/stacking_view.h"

#include "support/model_doubles.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

namespace tarvo::test {

inline QString tr(const char* key) { return QString::fromStdString(localizedKey(key)); }

// The program's window over the real scheduler, its panels answered from a
// script; pages change at once.
struct ProgramWindow {
    HDRApp app{*qobject_cast<QApplication*>(QCoreApplication::instance())};
    test::ScriptedDialogs* dialogs = nullptr;
    WorkflowWindow* window = nullptr;

    ProgramWindow() {
        MotionSettings::shared().setSystemReducesMotion(true);
        auto scripted = std::make_unique<test::ScriptedDialogs>();
        dialogs = scripted.get();
        window = app.newWindow(std::move(scripted));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    ~ProgramWindow() { MotionSettings::shared().setSystemReducesMotion(false); }

    // Runs the event loop until `done` holds; false when the time ran out.
    template <class Done>
    bool waitUntil(Done done, int seconds = 120) const {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > seconds * 1000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return true;
    }
    void settle() const {
        waitUntil([] { return false; }, 0);
    }

    // The widget of class W shown in the window (W need not declare a meta-object).
    template <class W>
    W* shown() const {
        for (auto* widget : window->findChildren<QWidget*>())
            if (auto* found = dynamic_cast<W*>(widget); found && widget->isVisibleTo(window)) return found;
        return nullptr;
    }
    QAbstractButton* button(const QString& text) const {
        for (auto* button : window->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(window)) continue;
            if (button->text().remove(QLatin1Char('&')) == text || button->accessibleName() == text) return button;
        }
        return nullptr;
    }
    // Clicks the button once it is shown and enabled.
    void click(const QString& text) const {
        QAbstractButton* target = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                target = button(text);
                return target && target->isEnabled();
            },
            30))
            << text.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        settle();
    }
    void click(const char* key) const { click(tr(key)); }

    StackingSession& session() const { return shown<StackingView>()->session(); }

    // Cancels the stacking run under way and waits for it to end. A run of a
    // few small lights may end before its cancel button can be pressed, or
    // before the press lands: then it stands on its result, and goes back to
    // the review. True when the cancel landed.
    bool cancelRunOrGoBack() const {
        auto& run = session();
        QAbstractButton* cancel = nullptr;
        const bool offered = waitUntil(
            [&] {
                cancel = button(tr("Cancelar apilado"));
                return (cancel && cancel->isEnabled()) || run.batch();
            },
            30);
        EXPECT_TRUE(offered) << "the run offered no cancel and did not end";
        if (!offered) return false;
        if (!run.batch()) {
            QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->rect().center());
            settle();
        }
        EXPECT_TRUE(waitUntil([&] { return !run.running(); }));
        if (!run.batch()) return true;
        click("Atrás · Revisar tomas");
        return false;
    }
};

}  // namespace tarvo::test
