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

// An error of the receiver reaches the run at its next event.
TEST(LiveRelay, TheReceiversErrorReachesTheRun) {
    const StackLiveReceiver receiver = [](const StackFrameEvent&) { throw std::runtime_error("sin vista"); };
    LiveRelay relay(receiver, {});
    relay.send({StackFrameEvent::Integrating{}});
    EXPECT_THROW(relay.finish(), std::runtime_error);
}

}  // namespace
}  // namespace tarvo
