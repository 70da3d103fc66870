#include "app/qt_scheduler.h"

#include "platform/cancellation.h"

#include "ui/design/qt_environment.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds; false when the time ran out.
template <class Done>
bool pumpUntil(Done done, int milliseconds = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Waits in the background until it is cancelled, checking as engines do.
void untilCancelled(std::atomic<bool>& started) {
    started = true;
    for (;;) {
        checkCancellation();
        std::this_thread::sleep_for(1ms);
    }
}

TEST(QtScheduler, BackgroundWorkRunsOffTheMainThreadAndPostsBackInOrder) {
    QtScheduler scheduler;
    std::vector<int> seen;
    const auto main = std::this_thread::get_id();
    std::atomic<bool> offMain = false;
    scheduler.postToMain([&] { seen.push_back(0); });
    scheduler.runInBackground([&] {
        offMain = std::this_thread::get_id() != main;
        for (int i = 1; i <= 200; ++i) scheduler.postToMain([&seen, i] { seen.push_back(i); });
    });
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 201; }));
    EXPECT_TRUE(offMain);
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(QtScheduler, ATaskSeesItsOwnStopTokenAndEndsQuietlyWhenCancelled) {
    QtScheduler scheduler;
    std::atomic<bool> started = false;
    std::atomic<bool> sawToken = false;
    auto handle = scheduler.runInBackground([&] {
        sawToken = currentStopToken().stop_possible();
        untilCancelled(started);
    });
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    EXPECT_TRUE(sawToken);
    EXPECT_EQ(scheduler.runningTasks(), 1);
    handle.cancel();
    scheduler.drain();
    EXPECT_EQ(scheduler.runningTasks(), 0);
    EXPECT_TRUE(handle.cancelled());
}

TEST(QtScheduler, DrainWaitsForEveryTaskAndRunsWhatTheyPostWithoutTheEventLoop) {
    QtScheduler scheduler;
    std::vector<int> outcomes;
    // Each task posts once the one before it has: the order of the posts is
    // known whatever the load, and the tasks still end one after another.
    std::atomic<int> posted = 0;
    for (int task = 0; task < 3; ++task) {
        scheduler.runInBackground([&scheduler, &outcomes, &posted, task] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            while (posted.load() != task) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            scheduler.postToMain([&outcomes, task] { outcomes.push_back(task); });
            ++posted;
        });
    }
    scheduler.drain();
    EXPECT_EQ(scheduler.runningTasks(), 0);
    EXPECT_EQ(outcomes, (std::vector<int>{0, 1, 2}));
    // The queued calls that drain ran do not run twice.
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes.size(), 3U);
}

// A task that throws, even what is not a std::exception, ends as any other:
// the program and the other tasks go on.
TEST(QtScheduler, NothingATaskThrowsLeavesItsThread) {
    QtScheduler scheduler;
    std::atomic<int> ran = 0;
    scheduler.runInBackground([&ran] {
        ++ran;
        throw 42;  // NOLINT(hicpp-exception-baseclass): the point of the test
    });
    scheduler.runInBackground([&ran] {
        ++ran;
        throw std::runtime_error("sin espacio");
    });
    scheduler.drain();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(scheduler.runningTasks(), 0);
    bool after = false;
    scheduler.runInBackground([&scheduler, &after] { scheduler.postToMain([&after] { after = true; }); });
    scheduler.drain();
    EXPECT_TRUE(after);
}

TEST(QtScheduler, CancellingAllStopsRunningTasksAndStartsLaterOnesStopped) {
    QtScheduler scheduler;
    std::atomic<bool> started = false;
    std::atomic<bool> cleanedUp = false;
    scheduler.runInBackground([&] {
        try {
            untilCancelled(started);
        } catch (const Cancelled&) {
            cleanedUp = true;  // a run removes its partial files here
            throw;
        }
    });
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    scheduler.cancelAll();
    auto late = scheduler.runInBackground([] { checkCancellation(); });
    scheduler.drain();
    EXPECT_TRUE(cleanedUp);
    EXPECT_TRUE(late.cancelled());
}

TEST(QtScheduler, TimersFireOnceAfterTheirDelayUnlessCancelled) {
    QtScheduler scheduler;
    const auto start = scheduler.now();
    std::optional<Scheduler::Clock::time_point> firedAt;
    bool cancelledFired = false;
    auto timer = scheduler.after(40ms, [&] { firedAt = scheduler.now(); });
    auto withdrawn = scheduler.after(10ms, [&] { cancelledFired = true; });
    withdrawn.cancel();
    EXPECT_TRUE(timer.pending());
    EXPECT_FALSE(withdrawn.pending());
    ASSERT_TRUE(pumpUntil([&] { return firedAt.has_value(); }));
    EXPECT_GE(*firedAt - start, 40ms);
    EXPECT_FALSE(timer.pending());
    QTest::qWait(30);
    EXPECT_FALSE(cancelledFired);

    // Asked for from a background thread, the timer still fires on the main thread.
    std::atomic<bool> onMain = false;
    bool fired = false;
    const auto main = std::this_thread::get_id();
    scheduler.runInBackground([&] {
        scheduler.after(5ms, [&] {
            onMain = std::this_thread::get_id() == main;
            fired = true;
        });
    });
    ASSERT_TRUE(pumpUntil([&] { return fired; }));
    EXPECT_TRUE(onMain);
}

TEST(QtScheduler, NothingRunsForAReceiverThatIsGone) {
    bool ran = false;
    std::atomic<bool> started = false;
    {
        auto scheduler = std::make_unique<QtScheduler>();
        // Still running when the scheduler goes: it is cancelled and waited for.
        scheduler->runInBackground([&] { untilCancelled(started); });
        while (!started) std::this_thread::yield();
        scheduler->postToMain([&] { ran = true; });
        scheduler->after(1ms, [&] { ran = true; });
    }
    QTest::qWait(20);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvo
