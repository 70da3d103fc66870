#pragma once

#include "models/scheduler.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class QObject;

namespace tarvo {

// The scheduler of a window, on Qt's event loop. Background work runs on a
// thread of its own with its task's stop token installed; main-thread calls
// run in the order they were posted. A window drains it before its models go,
// so that no task outlives what it works on and no run stops in mid-write.
class QtScheduler : public Scheduler {
public:
    QtScheduler();
    // Cancels what still runs and waits for it.
    ~QtScheduler() override;
    QtScheduler(const QtScheduler&) = delete;
    QtScheduler& operator=(const QtScheduler&) = delete;

    TaskHandle runInBackground(std::function<void()> work) override;
    void postToMain(std::function<void()> work) override;
    TimerHandle after(std::chrono::milliseconds delay, std::function<void()> work) override;
    Clock::time_point now() const override { return Clock::now(); }

    // Background tasks that have not ended yet.
    int runningTasks() const;
    // Asks every running task to stop; tasks started afterwards start stopped.
    void cancelAll();
    // Waits for every background task to end, running the main-thread calls
    // they post meanwhile (their outcomes, the models' change notices), and
    // then the calls still queued. Timers do not fire while it waits.
    void drain();

private:
    struct Task {
        std::thread thread;
        std::stop_source source;
        bool ended = false;
    };

    void runNextPosted();
    void runPosted();
    void reapEnded();
    void finished(std::uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Task> tasks_;
    std::deque<std::function<void()>> posted_;
    std::uint64_t nextTask_ = 0;
    bool stopping_ = false;
    std::unique_ptr<QObject> context_;  // receives the queued calls; gone with the scheduler
};

}  // namespace tarvo
