/*
 * Exercises change notices, a bounded queue and virtual-time timers with the test itself deciding
 * when queued work runs. A change on the model only queues a notice in the scheduler, and runMain
 * delivers it, so each test can act in the gap between the two. The timer test moves time by hand
 * with advance in place of real waiting.
 */
#include "models/observable.h"
#include "models/bounded_queue.h"
#include "support/model_doubles.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

class Counter : public Observable {
public:
    using Observable::Observable;
    void set(int v) {
        value = v;
        changed();
    }
    int value = 0;
};

TEST(Observable, ChangesAreCoalescedIntoOneQueuedNotice) {
    test::ManualScheduler scheduler;
    Counter counter(scheduler);
    std::vector<int> seen;
    const auto subscription = counter.observe([&] { seen.push_back(counter.value); });
    counter.set(1);
    counter.set(2);
    counter.set(3);
    EXPECT_TRUE(seen.empty());  // nothing is announced while the change is being made
    scheduler.runMain();
    // The listener reads the value at delivery, so three sets yield a single 3 instead of 1, 2, 3.
    EXPECT_EQ(seen, std::vector<int>{3});
    counter.set(4);
    scheduler.runMain();
    EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

TEST(Observable, DroppedListenersAndModelsAreNeverCalled) {
    test::ManualScheduler scheduler;
    int calls = 0;
    {
        Counter counter(scheduler);
        auto subscription = counter.observe([&] { ++calls; });
        counter.set(1);
        // Resetting the handle after the change but before delivery must still silence the notice
        // already queued.
        subscription.reset();
        scheduler.runMain();
        EXPECT_EQ(calls, 0);
        auto again = counter.observe([&] { ++calls; });
        counter.set(2);
    }  // the model goes away with a notice still queued
    scheduler.runMain();
    EXPECT_EQ(calls, 0);
}

TEST(BoundedQueue, KeepsTheNewestItems) {
    BoundedQueue<int> queue(3);
    for (int i = 0; i < 10; ++i) queue.push(i);
    // Ten pushes into a capacity of 3 push out 0 to 6, and the rest come back oldest first.
    EXPECT_EQ(queue.drain(), (std::vector<int>{7, 8, 9}));
    EXPECT_TRUE(queue.drain().empty());
}

TEST(ManualScheduler, TimersFireOnVirtualTimeUnlessCancelled) {
    test::ManualScheduler scheduler;
    std::vector<int> fired;
    scheduler.after(std::chrono::milliseconds(160), [&] { fired.push_back(160); });
    auto withdrawn = scheduler.after(std::chrono::milliseconds(100), [&] { fired.push_back(100); });
    scheduler.after(std::chrono::milliseconds(240), [&] { fired.push_back(240); });
    withdrawn.cancel();
    scheduler.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(fired, std::vector<int>{160});
    // Time adds up across calls: 200 + 40 reaches 240 exactly, and a timer due at that instant
    // fires.
    scheduler.advance(std::chrono::milliseconds(40));
    EXPECT_EQ(fired, (std::vector<int>{160, 240}));
}

}  // namespace
}  // namespace tarvo
