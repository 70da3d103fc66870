#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace tarvo {

// Progress from background work to the main thread: a queue that keeps
// only its newest items, so that a stalled main thread never blocks or
// swells the engine.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    void push(T item) {
        const std::lock_guard lock(mutex_);
        if (items_.size() == capacity_) items_.pop_front();
        items_.push_back(std::move(item));
    }

    // Everything queued, oldest first; the queue is empty afterwards.
    std::vector<T> drain() {
        const std::lock_guard lock(mutex_);
        std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
        items_.clear();
        return out;
    }

private:
    const size_t capacity_;
    std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace tarvo
