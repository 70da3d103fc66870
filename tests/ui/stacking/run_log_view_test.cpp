/*
 * Drives the log view through a session and a manual scheduler: messages are appended, and the
 * view takes them in when the main queue runs. Entries become text blocks, so the checks read the
 * document, the row count and the scroll bar. The first test crosses the 200-entry limit twice;
 * the second checks a run's opening line and the clock format.
 */
#include "ui/stacking/run_log_view.h"

#include "ui/design/qt_environment.h"

#include "review_fixture.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QScrollBar>
#include <QTextBlock>

namespace tarvo {
namespace {

// Initialised before main, so LC_ALL is in place before a test body builds a window.
const bool spanish = [] {
    qputenv("LC_ALL", "es_ES.UTF-8");
    return true;
}();

RunLogView* logOf(QWidget* root) { return root->findChild<RunLogView*>(); }

TEST(RunLog, followsTheNewestOfAtMostTwoHundredEntriesAsPlainText) {
    test::Screen screen;
    QWidget* view = logView(*screen.view);
    screen.host(view, {600, 115});
    auto* log = logOf(view);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->rows(), 0);
    EXPECT_TRUE(log->document()->toPlainText().isEmpty());

    screen.session().appendLog("<b>light_001.fits</b> & light_002.fits");
    // With the markup line before them these make 201 entries, one past the limit, so the first is
    // dropped.
    for (int k = 0; k < 200; ++k) screen.session().appendLog("Línea " + std::to_string(k));
    screen.scheduler.runMain();
    EXPECT_EQ(log->rows(), 200);
    const QString text = log->document()->toPlainText();
    EXPECT_FALSE(text.contains("<b>light_001.fits</b>"));  // dropped, the oldest of 201
    EXPECT_TRUE(text.contains("Línea 199"));
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    // Without a range to scroll, value and maximum would both be 0 and the check above would prove
    // nothing.
    EXPECT_GT(log->verticalScrollBar()->maximum(), 0);

    // Markup in a message is shown as it stands.
    screen.session().appendLog("<i>M27</i> · 300 s");
    screen.scheduler.runMain();
    EXPECT_TRUE(log->document()->toPlainText().contains("<i>M27</i> · 300 s"));
    ASSERT_EQ(log->document()->blockCount(), 200);
    // An entry ends in a tab and its message; matching from the tab on leaves the time out.
    EXPECT_TRUE(log->document()->firstBlock().text().endsWith("\tLínea 1"));  // "Línea 0" went
    EXPECT_TRUE(log->document()->lastBlock().text().endsWith("\t<i>M27</i> · 300 s"));
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    EXPECT_TRUE(log->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(RunLog, aRunStartsWithOneLineAndTimesReadAsTheLocaleWritesThem) {
    const test::LightFolder lights(3);
    const test::TemporaryFolder output;
    test::Screen screen;
    screen.analyse(lights.lights);
    QWidget* view = logView(*screen.view);
    screen.host(view, {600, 77});
    screen.session().stack(output.path(), {});
    screen.scheduler.runMain();
    auto* log = logOf(view);
    EXPECT_EQ(log->rows(), 1);
    EXPECT_TRUE(log->document()->toPlainText().contains("Preparando el apilado…"));
    screen.session().cancelStacking();
    screen.scheduler.settle();

    // Built in local time, so going to epoch milliseconds and back gives 21:04:37 in whatever zone
    // the test runs.
    const QDateTime evening(QDate(2026, 3, 5), QTime(21, 4, 37));
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(evening.toMSecsSinceEpoch())};
    EXPECT_EQ(logTime(at), "21:04:37");
}

}  // namespace
}  // namespace tarvo
