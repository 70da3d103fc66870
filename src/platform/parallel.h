#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace tarvo {

// A half-open range of indices, iterable with a range-for.
struct Range {
    int64_t start = 0;
    int64_t stop = 0;

    struct Iterator {
        int64_t value;
        int64_t operator*() const { return value; }
        Iterator& operator++() {
            ++value;
            return *this;
        }
        bool operator==(const Iterator&) const = default;
    };
    Iterator begin() const { return {start}; }
    Iterator end() const { return {stop < start ? start : stop}; }
    int64_t size() const { return stop > start ? stop - start : 0; }
    bool empty() const { return stop <= start; }
};

struct ParallelOptions {
    // Most threads the loop may occupy; 0 takes every core.
    int maxWorkers = 0;
    // Indices handed to a worker at a time; 0 lets the loop choose.
    int64_t grain = 0;
    // Below this many indices the loop runs on the calling thread.
    int64_t serialBelow = 0;
};

// A non-owning reference to a callable taking a Range.
class RangeBody {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, RangeBody>)
    RangeBody(F& f)  // NOLINT(google-explicit-constructor): a view of the caller's lambda
        : object_(static_cast<void*>(&f)), call_([](void* o, Range r) { (*static_cast<F*>(o))(r); }) {}
    void operator()(Range r) const { call_(object_, r); }

private:
    void* object_;
    void (*call_)(void*, Range);
};

namespace detail {
void parallelForImpl(int64_t count, RangeBody body, const ParallelOptions& options);
}

// Runs body over [0, count) in chunks on the worker pool. The calling task's
// stop token travels into the workers. An error stops the chunks after it
// that have not started; the one rethrown here is the error of the earliest
// failing chunk, as a loop in index order would meet it. How the range is
// cut never changes a result: bodies write disjoint outputs and reduce per
// index, and run their indices in order.
template <class F>
void parallelFor(int64_t count, F&& body, const ParallelOptions& options = {}) {
    detail::parallelForImpl(count, RangeBody(body), options);
}

// While one lives, every loop is cut into chunks of at most this many indices,
// whatever its options ask, on one worker too: tests vary the cut to show that
// a result does not depend on it. One at a time; not for the program itself.
class ChunkingForTests {
public:
    explicit ChunkingForTests(int64_t grain);
    ~ChunkingForTests();
    ChunkingForTests(const ChunkingForTests&) = delete;
    ChunkingForTests& operator=(const ChunkingForTests&) = delete;

private:
    int64_t previous_;
};

// The number of hardware threads, at least 1.
int processorCount();

}  // namespace tarvo
