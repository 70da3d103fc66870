#include "platform/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

namespace tarvo {

namespace {

constexpr size_t hugePage = size_t{2} << 20;
constexpr size_t cacheLine = 64;

size_t alignmentFor(size_t bytes) { return bytes >= hugePage ? hugePage : cacheLine; }
size_t roundedFor(size_t bytes) {
    const size_t alignment = alignmentFor(bytes);
    return (bytes + alignment - 1) / alignment * alignment;
}

// Large blocks let go while a recycling scope lives, kept for the next
// allocation of the same size: a run that makes the same images light after
// light then touches fresh pages once, not once a light.
class Recycler {
public:
    static Recycler& shared() {
        // Never destroyed: buffers may be let go during the exit.
        static auto* recycler = new Recycler;
        return *recycler;
    }

    void open(size_t limit) {
        const std::scoped_lock lock(mutex_);
        if (scopes_++ == 0 || limit > limit_) limit_ = limit;
    }

    void close() {
        std::deque<Block> released;
        {
            const std::scoped_lock lock(mutex_);
            if (--scopes_ > 0) return;
            released.swap(blocks_);
            kept_ = 0;
            limit_ = 0;
        }
        for (const auto& block : released) std::free(block.memory);
    }

    void* take(size_t bytes) {
        const std::scoped_lock lock(mutex_);
        // The latest block of the size: the likeliest to be warm.
        const auto found =
            std::find_if(blocks_.rbegin(), blocks_.rend(), [&](const Block& b) { return b.bytes == bytes; });
        if (found == blocks_.rend()) return nullptr;
        void* memory = found->memory;
        blocks_.erase(std::next(found).base());
        kept_ -= bytes;
        return memory;
    }

    // Keeps the block, letting the oldest go beyond the limit; false when
    // it must be freed at once, outside every scope or above the limit.
    bool keep(void* memory, size_t bytes) {
        std::vector<void*> released;
        {
            const std::scoped_lock lock(mutex_);
            if (scopes_ == 0 || bytes > limit_) return false;
            blocks_.push_back({memory, bytes});
            kept_ += bytes;
            while (kept_ > limit_) {
                released.push_back(blocks_.front().memory);
                kept_ -= blocks_.front().bytes;
                blocks_.pop_front();
            }
        }
        for (void* block : released) std::free(block);
        return true;
    }

    // Keeps the latest block of each of these sizes, one per entry.
    void keepOnly(std::vector<size_t> sizes) {
        std::deque<Block> released;
        {
            const std::scoped_lock lock(mutex_);
            std::deque<Block> kept;
            for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
                const auto wanted = std::ranges::find(sizes, block->bytes);
                if (wanted == sizes.end()) {
                    released.push_front(*block);
                    continue;
                }
                sizes.erase(wanted);
                kept.push_front(*block);
            }
            blocks_.swap(kept);
            kept_ = 0;
            for (const auto& block : blocks_) kept_ += block.bytes;
        }
        for (const auto& block : released) std::free(block.memory);
    }

private:
    std::mutex mutex_;
    int scopes_ = 0;
    size_t limit_ = 0;
    size_t kept_ = 0;
    struct Block {
        void* memory;
        size_t bytes;
    };
    std::deque<Block> blocks_;  // oldest first
};

}  // namespace

namespace detail {

std::shared_ptr<std::byte[]> allocateStorage(size_t bytes) {
    if (bytes == 0) return {};
    // Images run to hundreds of megabytes: huge pages spare the TLB, and
    // leaving the memory untouched lets the first writer fault it in.
    const size_t alignment = alignmentFor(bytes);
    const size_t rounded = roundedFor(bytes);
    if (alignment != hugePage) {
        void* memory = std::aligned_alloc(alignment, rounded);
        if (!memory) throw std::bad_alloc();
        return {static_cast<std::byte*>(memory), [](std::byte* p) { std::free(p); }};
    }
    void* memory = Recycler::shared().take(rounded);
    if (memory) {
#ifndef NDEBUG
        // Recycled samples are another image's: make a read before the first
        // write show as NaN in the checked builds.
        std::memset(memory, 0xFF, rounded);
#endif
    } else {
        memory = std::aligned_alloc(alignment, rounded);
        if (!memory) throw std::bad_alloc();
        madvise(memory, rounded, MADV_HUGEPAGE);
    }
    return {static_cast<std::byte*>(memory), [rounded](std::byte* p) {
                if (!Recycler::shared().keep(p, rounded)) std::free(p);
            }};
}

}  // namespace detail

StorageRecycling::StorageRecycling(size_t limitBytes) { Recycler::shared().open(limitBytes); }

StorageRecycling::~StorageRecycling() { Recycler::shared().close(); }

size_t StorageRecycling::blockBytes(size_t bytes) { return roundedFor(bytes); }

void StorageRecycling::keepOnlyFor(std::span<const size_t> allocations) {
    std::vector<size_t> sizes;
    for (const size_t bytes : allocations) sizes.push_back(roundedFor(bytes));
    Recycler::shared().keepOnly(std::move(sizes));
}

}  // namespace tarvo
