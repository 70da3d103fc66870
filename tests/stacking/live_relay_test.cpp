#include "stacking/live_relay.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// A receiver still busy with the group's start while the run tells ten more
// events: the run does not wait for it, and it then hears every event in
// order, those whose pictures a later one replaces marked superseded.
TEST(LiveRelay, ARunAheadOfItsViewIsNotHeldBack) {
    std::promise<void> released;
    const auto release = released.get_future().share();
    std::vector<std::string> heard;
    const StackLiveReceiver receiver = [&](const StackFrameEvent& event) {
        std::string line = std::visit(
            [](const auto& e) -> std::string {
                using Event = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<Event, StackFrameEvent::Start>) return "start";
                if constexpr (std::is_same_v<Event, StackFrameEvent::Processing>) return "processing " + e.filename;
                if constexpr (std::is_same_v<Event, StackFrameEvent::Accepted>) return "accepted " + e.filename;
                if constexpr (std::is_same_v<Event, StackFrameEvent::Integrating>) return "integrating";
                return "finished";
            },
            event.value);
        heard.push_back(line + (event.superseded ? " ·" : ""));
        if (heard.size() == 1) release.wait();
    };
    std::vector<std::string> expected{"start"};
    {
        LiveRelay relay(receiver, {});
        relay.send({StackFrameEvent::Start{.seconds = 60, .total = 5}});
        for (int k = 1; k <= 5; ++k) {
            const std::string name = "l" + std::to_string(k);
            relay.send({StackFrameEvent::Processing{.filename = name, .index = k}});
            relay.send({StackFrameEvent::Accepted{.filename = name}});
            const std::string behind = k < 5 ? " ·" : "";
            expected.push_back("processing " + name + behind);
            expected.push_back("accepted " + name + behind);
        }
        relay.send({StackFrameEvent::Integrating{}});
        expected.emplace_back("integrating");
        released.set_value();
        relay.finish();
    }
    EXPECT_EQ(heard, expected);
}

// A light the run did not keep as read is told superseded: it is not
// drawn, and the light queued before it still is; once that one is drawn,
// the next picture of its kind waits for its frame.
TEST(LiveRelay, ALightNotKeptReplacesNoPicture) {
    std::promise<void> released;
    const auto release = released.get_future().share();
    std::vector<std::string> heard;
    const StackLiveReceiver receiver = [&](const StackFrameEvent& event) {
        if (const auto* light = std::get_if<StackFrameEvent::Processing>(&event.value))
            heard.push_back(light->filename + (event.superseded ? " ·" : ""));
        if (heard.empty()) release.wait();
    };
    LiveRelay relay(receiver, {});
    EXPECT_TRUE(relay.drawsProcessing());
    relay.send({StackFrameEvent::Start{.seconds = 60, .total = 2}});
    relay.send({StackFrameEvent::Processing{.filename = "l1", .index = 1}});
    StackFrameEvent notKept{StackFrameEvent::Processing{.filename = "l2", .index = 2}};
    notKept.superseded = true;
    relay.send(notKept);
    released.set_value();
    relay.finish();
    EXPECT_EQ(heard, (std::vector<std::string>{"l1", "l2 ·"}));
    EXPECT_FALSE(relay.drawsProcessing());
}

// An error of the receiver reaches the run at its next event.
TEST(LiveRelay, TheReceiversErrorReachesTheRun) {
    const StackLiveReceiver receiver = [](const StackFrameEvent&) { throw std::runtime_error("sin vista"); };
    LiveRelay relay(receiver, {});
    relay.send({StackFrameEvent::Integrating{}});
    EXPECT_THROW(relay.finish(), std::runtime_error);
}

}  // namespace
}  // namespace tarvo
