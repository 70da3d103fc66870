#pragma once

#include "stacking/stack_run.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarvo {

// Hands a run's live events to their receiver on a thread of its own, in
// order and one at a time, so that drawing the previews overlaps the run.
// The run does not wait for the view: events queue while the receiver is
// busy. The pictures follow the screen's pace: the light being processed
// and the running stack are each drawn at most once a frame period, and an
// event whose pictures the screen would not show, since a later one already
// waits or its frame is not over, is handed over marked superseded. A run
// faster than the screen is thus shown at the screen's pace, every light
// still taken into the running stack. Only the images queued are bounded:
// beyond a small budget the run waits until the queue is empty, so that
// large lights hold at most two events' images besides the run's own: the
// one being drawn and the next. A picture that is slow to draw spaces the
// next of its kind further apart, so that a night of small lights, which
// come faster than their pictures are drawn, is not held back by its view.
class LiveRelay {
public:
    // Images the queue may hold before the run waits for the receiver:
    // enough for the view to take a few small lights behind a slow picture
    // without holding the run back, while a light of 24 megapixels in
    // colour still waits for the one before it.
    static constexpr int64_t queuedBytes = int64_t{256} << 20;
    // The least time between two pictures of one kind.
    static constexpr std::chrono::milliseconds framePeriod{100};
    // Drawing takes at most one part in so many of the view's time, the
    // rest left to taking the lights in: a picture is followed by the next
    // of its kind no sooner than that many times what it took to draw,
    // times the kinds of picture that share the budget.
    static constexpr int drawingShare = 8;

    LiveRelay(const StackLiveReceiver& receiver, std::stop_token stop);
    // Lets the event in hand finish and drops those queued; an error of the
    // receiver goes unsaid.
    ~LiveRelay();
    LiveRelay(const LiveRelay&) = delete;
    LiveRelay& operator=(const LiveRelay&) = delete;

    // Throws what the receiver threw for an earlier event.
    void send(StackFrameEvent event);
    // Waits until every event has been received; throws the receiver's error.
    void finish();
    // Whether a light being processed told now would be drawn, as far as
    // the pace of the pictures goes. A run sends the event of a light it
    // has not kept as read marked superseded: it is not drawn, and it
    // replaces no picture queued before it.
    bool drawsProcessing();

private:
    struct Queued {
        StackFrameEvent event;
        int64_t bytes = 0;
    };

    void deliver(std::stop_token stop);
    void rethrow();
    static constexpr size_t processingPicture = 0;
    static constexpr size_t stackPicture = 1;
    static constexpr size_t pictureKinds = 2;
    static std::optional<size_t> pictureOf(const StackFrameEvent& event);
    // Whether the front event's pictures are replaced by a later one queued.
    bool frontSuperseded() const;

    const StackLiveReceiver& receiver_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    int64_t held_ = 0;  // image bytes queued and in the receiver's hands
    bool busy_ = false;
    // The earliest time for the next picture of each kind: a light being
    // processed, the stack.
    std::array<std::chrono::steady_clock::time_point, pictureKinds> nextDrawing_{};
    bool closing_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace tarvo
