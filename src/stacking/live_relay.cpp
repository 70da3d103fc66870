#include "stacking/live_relay.h"

#include "platform/cancellation.h"

#include <algorithm>
#include <type_traits>

namespace tarvo {

namespace {

int64_t imageBytes(const FITS& image) {
    return static_cast<int64_t>(image.pixels.size() * sizeof(float) + (image.quality ? image.quality->size() : 0));
}

// The bytes of the images an event holds.
int64_t heldBy(const StackFrameEvent& event) {
    return std::visit(
        [](const auto& e) -> int64_t {
            using Event = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<Event, StackFrameEvent::Processing>) return imageBytes(e.original);
            if constexpr (std::is_same_v<Event, StackFrameEvent::Accepted>) return imageBytes(e.registered);
            if constexpr (std::is_same_v<Event, StackFrameEvent::Finished>) return imageBytes(e.master);
            return 0;
        },
        event.value);
}

}  // namespace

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
    const int64_t bytes = heldBy(event);
    std::unique_lock hold(lock_);
    // One event always waits beside the one in the receiver's hands; more
    // while the images held stay within the budget.
    changed_.wait(hold, [&] { return queue_.empty() || held_ + bytes <= queuedBytes || error_; });
    rethrow();
    held_ += bytes;
    queue_.push_back({std::move(event), bytes});
    hold.unlock();
    changed_.notify_all();
}

void LiveRelay::finish() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return (queue_.empty() && !busy_) || error_; });
    rethrow();
}

bool LiveRelay::drawsProcessing() {
    const std::lock_guard hold(lock_);
    return std::chrono::steady_clock::now() >= nextDrawing_[processingPicture];
}

void LiveRelay::rethrow() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

// The kind of picture an event draws: 0 the light being processed, 1 the stack.
std::optional<size_t> LiveRelay::pictureOf(const StackFrameEvent& event) {
    if (std::holds_alternative<StackFrameEvent::Processing>(event.value)) return processingPicture;
    if (std::holds_alternative<StackFrameEvent::Accepted>(event.value)) return stackPicture;
    return std::nullopt;
}

bool LiveRelay::frontSuperseded() const {
    const auto kind = pictureOf(queue_.front().event);
    if (!kind) return false;
    for (auto later = queue_.begin() + 1; later != queue_.end(); ++later) {
        // A new group starts its pictures afresh.
        if (std::holds_alternative<StackFrameEvent::Start>(later->event.value)) return false;
        if (pictureOf(later->event) == kind && !later->event.superseded) return true;
    }
    return false;
}

void LiveRelay::deliver(std::stop_token stop) {
    // The previews sample with the run's own cancellation.
    const CancellationScope scope(std::move(stop));
    std::unique_lock hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queue_.empty() || closing_; });
        // A run that ends without waiting for its view has failed: what it
        // queued is no longer shown.
        if (closing_) return;
        // A picture is passed over when a later one of its kind already
        // waits, or when the time since the last of its kind is shorter than
        // the screen's frame or a few times what that one took to draw: the
        // next light's comes soon, and the group's end draws the stack. Its event is handed over at once all the same,
        // so that its images are let go.
        const auto kind = pictureOf(queue_.front().event);
        const auto now = std::chrono::steady_clock::now();
        const bool unseen = kind && (queue_.front().event.superseded || frontSuperseded() || now < nextDrawing_[*kind]);
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        next.event.superseded = unseen;
        const int64_t bytes = next.bytes;
        const bool failed = error_ != nullptr;
        busy_ = true;
        hold.unlock();
        if (!failed) {
            try {
                receiver_(next.event);
            } catch (...) {
                const std::lock_guard again(lock_);
                if (!error_) error_ = std::current_exception();
            }
        }
        {
            // The event's images are let go before the run hears it is done.
            Queued spent = std::move(next);
        }
        hold.lock();
        if (kind && !unseen) {
            const auto took = std::chrono::steady_clock::now() - now;
            // Each kind takes its share of the time for both to stay within it.
            nextDrawing_[*kind] =
                now + std::max<std::chrono::steady_clock::duration>(framePeriod, drawingShare * pictureKinds * took);
        }
        held_ -= bytes;
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace tarvo
