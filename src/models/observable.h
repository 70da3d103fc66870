#pragma once

#include "models/scheduler.h"

#include <functional>
#include <memory>
#include <vector>

namespace tarvo {

// The change notice of a model: changes mark it, and one notice is queued
// for the main thread however many changes follow, so that a screen only
// ever sees a state the model finished making.
class Observable {
public:
    using Listener = std::function<void()>;

    explicit Observable(Scheduler& scheduler) : scheduler_(scheduler) {}
    virtual ~Observable() { *alive_ = false; }
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // The listener runs on the main thread after changes, until the returned
    // handle is dropped.
    std::shared_ptr<void> observe(Listener listener) {
        auto entry = std::make_shared<Listener>(std::move(listener));
        listeners_.push_back(entry);
        return entry;
    }

protected:
    void changed() {
        if (pending_) return;
        pending_ = true;
        scheduler_.postToMain([this, alive = alive_] {
            if (!*alive) return;
            pending_ = false;
            notify();
        });
    }
    Scheduler& scheduler() const { return scheduler_; }

private:
    void notify() {
        std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
        const auto current = listeners_;  // a listener may observe or drop others
        for (const auto& weak : current)
            if (const auto listener = weak.lock()) (*listener)();
    }

    Scheduler& scheduler_;
    std::vector<std::weak_ptr<Listener>> listeners_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool pending_ = false;
};

}  // namespace tarvo
