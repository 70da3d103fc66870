#pragma once

#include "stacking/stack_run.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarvo {

// Hands a run's live events to their receiver on a thread of its own, in
// order and one at a time, so that drawing the previews overlaps the next
// light's work. The run waits only while the receiver is still busy with
// the previous event, so at most one event's images are held besides the
// run's own.
class LiveRelay {
public:
    LiveRelay(const StackLiveReceiver& receiver, std::stop_token stop);
    // Lets the event in hand finish; an error of the receiver goes unsaid.
    ~LiveRelay();
    LiveRelay(const LiveRelay&) = delete;
    LiveRelay& operator=(const LiveRelay&) = delete;

    // Throws what the receiver threw for an earlier event.
    void send(StackFrameEvent event);
    // Waits until every event has been received; throws the receiver's error.
    void finish();

private:
    void deliver(std::stop_token stop);
    void rethrow();

    const StackLiveReceiver& receiver_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<StackFrameEvent> next_;
    bool busy_ = false;
    bool closing_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace tarvo
