#include "stacking/live_relay.h"

#include "platform/cancellation.h"

namespace tarvo {

LiveRelay::LiveRelay(const StackLiveReceiver& receiver, std::stop_token stop)
    : receiver_(receiver), thread_([this, token = std::move(stop)]() mutable { deliver(std::move(token)); }) {}

LiveRelay::~LiveRelay() {
    {
        const std::lock_guard hold(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LiveRelay::send(StackFrameEvent event) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return !next_ && !busy_; });
    rethrow();
    next_ = std::move(event);
    hold.unlock();
    changed_.notify_all();
}

void LiveRelay::finish() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return !next_ && !busy_; });
    rethrow();
}

void LiveRelay::rethrow() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void LiveRelay::deliver(std::stop_token stop) {
    // The previews sample with the run's own cancellation.
    const CancellationScope scope(std::move(stop));
    std::unique_lock hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return next_ || closing_; });
        if (!next_) return;
        StackFrameEvent event = std::move(*next_);
        next_.reset();
        busy_ = true;
        hold.unlock();
        try {
            receiver_(event);
        } catch (...) {
            const std::lock_guard again(lock_);
            if (!error_) error_ = std::current_exception();
        }
        {
            // The event's images are let go before the run hears it is done.
            StackFrameEvent spent = std::move(event);
        }
        hold.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace tarvo
