#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace tarvo {

// A background task's handle: cancelling asks its stop token to stop. The
// work sees the request through checkCancellation(), inside engines too.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::stop_source source) : source_(std::move(source)) {}
    void cancel() { source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_{std::nostopstate};
};

// A pending main-thread call that can be withdrawn before it runs.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    void cancel() {
        if (alive_) *alive_ = false;
    }
    bool pending() const { return alive_ && *alive_; }

private:
    std::shared_ptr<bool> alive_;
};

// Where the workflow models run their work: on a background thread, on the
// main thread, or on the main thread after a delay. The application gives
// them one on Qt's event loop; tests give them one with virtual time.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Scheduler() = default;

    // Runs work on a background thread with the returned handle's stop token
    // installed (CancellationScope). The work must not touch the model: it
    // posts its results back with postToMain.
    virtual TaskHandle runInBackground(std::function<void()> work) = 0;
    // Queues work for the main thread; calls run in the order they were posted.
    virtual void postToMain(std::function<void()> work) = 0;
    // Runs work on the main thread once delay has passed, unless cancelled.
    virtual TimerHandle after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // The monotonic time, for phase timing and debouncing.
    virtual Clock::time_point now() const = 0;
};

}  // namespace tarvo
