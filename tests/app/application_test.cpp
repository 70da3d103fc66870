/*
 * Drives real application windows on the test process's one QApplication, from the launch cards to
 * closing and SIGTERM. Tests that need windows or translations build an Application first, since
 * it owns the HDRApp and turns motion off; the locale test works on the process environment alone
 * and puts it back. Effects that arrive with later events are awaited by pumping the event loop,
 * while background jobs report through atomics. The closing tests read those atomics straight
 * after close(), which shows whether it waited for the jobs.
 */
#include "app/application.h"
#include "app/qt_scheduler.h"
#include "app/workflow_picker.h"
#include "app/workflow_window.h"
#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/motion_scope.h"
#include "ui/hdr/hdr_view.h"
#include "ui/stacking/stacking_view.h"

#include "support/files.h"
#include "support/model_doubles.h"
#include "ui/design/qt_environment.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests `done` before the clock, so a condition that already holds succeeds without running any
// event. On a timeout it returns false and records nothing: the caller has to wrap it in
// ASSERT_TRUE or EXPECT_TRUE.
template <class Done>
bool pumpUntil(Done done, int milliseconds = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() called outside a running event loop can leave deleteLater() requests
        // pending. Sending them explicitly is what lets the QPointer waits below see a closed
        // window or screen become null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The application as the program makes it, its windows answering their
// panels from a script. Pages change at once.
struct Application {
    // The cast needs a QApplication to exist already; a null instance would be dereferenced here.
    HDRApp app{*qobject_cast<QApplication*>(QCoreApplication::instance())};

    // The motion setting is shared by the whole process, so the destructor sets it back to false
    // for the tests that follow.
    Application() { MotionSettings::shared().setSystemReducesMotion(true); }
    ~Application() { MotionSettings::shared().setSystemReducesMotion(false); }

    // `dialogs`, when given, receives a plain pointer to the script whose ownership moves into
    // newWindow(). It is taken before the move, because `scripted` is null afterwards, and must
    // not be used once the script's owner has destroyed it.
    WorkflowWindow* open(test::ScriptedDialogs** dialogs = nullptr) {
        auto scripted = std::make_unique<test::ScriptedDialogs>();
        if (dialogs) *dialogs = scripted.get();
        auto* window = app.newWindow(std::move(scripted));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }
};

// The screens declare no meta-object of their own, so Qt's casts cannot find them.
template <class Screen>
Screen* screen(QWidget* window) {
    // Searches the whole tree below the window and returns the first match whether or not it is
    // visible, so a hidden screen counts as present. Callers that care check isVisible()
    // themselves.
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<Screen*>(widget)) return found;
    return nullptr;
}

// Matches the accessible name exactly and skips hidden cards. A missing card gives null, which
// click() reports as a failure.
SorvelLaunchButton* launchCard(WorkflowWindow* window, const QString& title) {
    for (auto* card : window->findChildren<SorvelLaunchButton*>())
        if (card->accessibleName() == title && card->isVisible()) return card;
    return nullptr;
}

// ASSERT_NE leaves only this function, so after a null widget the calling test carries on and
// fails again at its next wait.
void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Waits in the background until cancelled, then takes a while to clean up,
// as a run removing its partial files does.
void cancellableWork(std::atomic<bool>& started, std::atomic<bool>& cleanedUp) {
    // Set before the first cancellation check, so a test that has seen it knows the job is running
    // and will pass through the clean-up below.
    started = true;
    try {
        for (;;) {
            checkCancellation();
            std::this_thread::sleep_for(1ms);
        }
    } catch (const Cancelled&) {
        // The delay gives a close() that does not wait time to return while `cleanedUp` is still
        // false.
        std::this_thread::sleep_for(50ms);
        cleanedUp = true;
        // Rethrown so that the scheduler sees the job end as cancelled rather than as finished
        // normally.
        throw;
    }
}

// Two windows are opened so that each step can also show that a workflow belongs to one window.
// The first goes to stacking, home, and then to HDR, which proves that the picker can be used
// again after a close.
TEST(Application, TheLaunchCardsOpenEachWorkflowAndHomeComesBack) {
    Application application;
    auto* window = application.open();
    auto* other = application.open();

    click(launchCard(window, QStringLiteral("Apilado normal")));
    ASSERT_TRUE(pumpUntil([&] { return screen<StackingView>(window) != nullptr; }));
    auto* stacking = screen<StackingView>(window);
    EXPECT_EQ(window->picker()->mode(), WorkflowPicker::Workflow::stacking);
    EXPECT_EQ(stacking->mode(), StackMode::normal);
    EXPECT_TRUE(pumpUntil([&] { return stacking->isVisible(); }));
    // The other window keeps to its launch screen.
    EXPECT_EQ(other->picker()->mode(), std::nullopt);
    EXPECT_EQ(screen<StackingView>(other), nullptr);

    // The screen is deleted some time after onClose(), so the raw pointer must not be read again.
    // The QPointer turns null at the deletion and marks when home is back.
    QPointer<StackingView> gone = stacking;
    stacking->inputs().onClose();
    ASSERT_TRUE(pumpUntil([&] { return gone.isNull(); }));
    EXPECT_EQ(window->picker()->mode(), std::nullopt);

    click(launchCard(window, QStringLiteral("Noctilume")));
    ASSERT_TRUE(pumpUntil([&] { return screen<HDRView>(window) != nullptr; }));
    EXPECT_EQ(window->picker()->mode(), WorkflowPicker::Workflow::hdr);
    EXPECT_EQ(screen<StackingView>(window), nullptr);
}

// Whatever the process's locale, the window takes a Spanish one; a Spanish
// locale of the user's own stays.
TEST(Application, TheProgramSpeaksSpanishWhateverTheProcessLocale) {
    // An empty `expected` means that speakSpanish() must leave LC_ALL as the case set it;
    // otherwise it is the value LC_ALL must hold afterwards.
    struct Case {
        std::optional<std::string> all, messages, lang;
        std::string expected;
    };
    // qgetenv() gives a null array for an unset variable and an empty one for a variable set to
    // nothing. The restoring lines at the end rely on isNull() to tell the two apart.
    const auto keep = [](const char* name) { return qgetenv(name); };
    const QByteArray all = keep("LC_ALL"), messages = keep("LC_MESSAGES"), lang = keep("LANG");
    const auto set = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            qputenv(name, QByteArray::fromStdString(*value));
        else
            qunsetenv(name);
    };
    // LC_ALL outranks LC_MESSAGES, which outranks LANG, and an empty value counts as unset. So "C"
    // over a Spanish LANG is replaced by es_ES.UTF-8, while an empty LC_ALL with es_AR.UTF-8
    // messages is already Spanish and stays empty despite the German LANG.
    for (const auto& [caseAll, caseMessages, caseLang, expected] : std::vector<Case>{
             {"C", std::nullopt, "es_ES.UTF-8", "es_ES.UTF-8"},
             {std::nullopt, std::nullopt, "en_GB.UTF-8", "es_ES.UTF-8"},
             {std::nullopt, std::nullopt, std::nullopt, "es_ES.UTF-8"},
             {std::nullopt, std::nullopt, "es_MX.UTF-8", ""},
             {"", "es_AR.UTF-8", "de_DE.UTF-8", ""},
             {"es_ES.UTF-8", std::nullopt, "C", "es_ES.UTF-8"},
         }) {
        set("LC_ALL", caseAll);
        set("LC_MESSAGES", caseMessages);
        set("LANG", caseLang);
        speakSpanish();
        EXPECT_EQ(qgetenv("LC_ALL").toStdString(), expected.empty() ? caseAll.value_or("") : expected)
            << caseAll.value_or("-") << " " << caseLang.value_or("-");
    }
    set("LC_ALL", all.isNull() ? std::nullopt : std::optional(all.toStdString()));
    set("LC_MESSAGES", messages.isNull() ? std::nullopt : std::optional(messages.toStdString()));
    set("LANG", lang.isNull() ? std::nullopt : std::optional(lang.toStdString()));
}

// The kinds of file in Qt's panels are Spanish, as the rest of the panel.
TEST(Application, QtPanelsNameTheirKindsOfFileInSpanish) {
    const Application application;
    EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Folder"), QStringLiteral("Carpeta"));
    EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Date Modified"), QStringLiteral("Última modificación"));
}

// Qt's dialogs say "archivo", as the rest of the program does, and keep
// their capitals and shortcut letters.
TEST(Application, QtDialogsSayArchivoWhereQtsCatalogueSaysFichero) {
    const Application application;
    for (const auto& [source, shown] :
         std::vector<std::pair<const char*, const char*>>{{"File &name:", "&Nombre de archivo:"},
                                                          {"Files of type:", "Archivos de tipo:"},
                                                          {"Show &hidden files", "Mostrar los arc&hivos ocultos"}})
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", source).toStdString(), shown) << source;
}

// The settings window is reached through its visible, localised title among the top-level widgets.
// Escape may either hide or delete it, so both count as closed.
TEST(Application, EscapeClosesTheSettingsWindow) {
    Application application;
    application.app.showSettings();
    QWidget* settings = nullptr;
    for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == QString::fromStdString(localizedKey("Ajustes")))
            settings = window;
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
    QPointer<QWidget> shown = settings;
    QTest::keyClick(settings, Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([&] { return shown.isNull() || !shown->isVisible(); }));
}

TEST(Application, ClosingAWindowWaitsForItsWorkToEnd) {
    Application application;
    auto* window = application.open();
    auto* other = application.open();
    std::atomic<bool> started = false;
    std::atomic<bool> cleanedUp = false;
    std::atomic<bool> otherStarted = false;
    std::atomic<bool> otherCleanedUp = false;
    window->scheduler().runInBackground([&] { cancellableWork(started, cleanedUp); });
    other->scheduler().runInBackground([&] { cancellableWork(otherStarted, otherCleanedUp); });
    // Both jobs must be running before the close; a job cancelled before it started would never
    // set its clean-up flag.
    ASSERT_TRUE(pumpUntil([&] { return started && otherStarted; }));

    EXPECT_TRUE(window->close());
    // Checked without pumping events in between, so the flag can only be true if close() itself
    // waited for the job.
    EXPECT_TRUE(cleanedUp);
    EXPECT_EQ(window->scheduler().runningTasks(), 0);
    // Another window's work goes on.
    EXPECT_FALSE(otherCleanedUp);
    EXPECT_EQ(other->scheduler().runningTasks(), 1);
    other->close();
    EXPECT_TRUE(otherCleanedUp);
}

// The first close is refused with "keep" and the second accepted with "close". The alert count
// goes from 1 to 2, so the refusal must not be remembered.
TEST(Application, AWindowAsksBeforeClosingOnWorkTheUserStarted) {
    TARVO_REQUIRE_SAMPLES(samples);
    Application application;
    test::ScriptedDialogs* dialogs = nullptr;
    auto* window = application.open(&dialogs);
    click(launchCard(window, QStringLiteral("Apilado normal")));
    ASSERT_TRUE(pumpUntil([&] { return screen<StackingView>(window) != nullptr; }));
    auto& session = screen<StackingView>(window)->session();

    // Reading the lights' headers: the window is at work until they are in.
    session.addLights({samples / "m27"}, true);
    // No events are pumped between addLights() and the first close(), which keeps the window at
    // work for the question.
    ASSERT_TRUE(window->working());
    dialogs->alertAnswers = {"keep"};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(dialogs->alerts.size(), 1U);
    EXPECT_TRUE(window->isVisible());

    dialogs->alertAnswers = {"close"};
    QPointer<WorkflowWindow> closing = window;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(dialogs->alerts.size(), 2U);
    EXPECT_EQ(window->scheduler().runningTasks(), 0);
    ASSERT_TRUE(pumpUntil([&] { return closing.isNull(); }));
}

TEST(Application, TerminationClosesEveryWindowWithoutAskingOnceItsWorkHasEnded) {
    Application application;
    test::ScriptedDialogs* dialogs = nullptr;
    auto* window = application.open(&dialogs);
    std::atomic<bool> started = false;
    std::atomic<bool> cleanedUp = false;
    window->scheduler().runInBackground([&] { cancellableWork(started, cleanedUp); });
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));

    QPointer<WorkflowWindow> closing = window;
    // With no handler installed, SIGTERM would end the test process here. The windows close while
    // events are pumped afterwards, not inside raise().
    std::raise(SIGTERM);
    ASSERT_TRUE(pumpUntil([&] { return closing.isNull(); }));
    EXPECT_TRUE(cleanedUp);
    EXPECT_TRUE(application.app.windows().empty());
}

}  // namespace
}  // namespace tarvo
