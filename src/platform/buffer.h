#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace tarvo {

namespace detail {
// Storage for large arrays: aligned, uninitialised, on huge pages when large.
std::shared_ptr<std::byte[]> allocateStorage(size_t bytes);
}  // namespace detail

// While one lives, large blocks that are let go are kept, up to the limit
// (the largest of the open scopes'), for the next allocation of the same size,
// and freed when the last scope closes. Scopes may nest and overlap across
// threads.
class StorageRecycling {
public:
    explicit StorageRecycling(size_t limitBytes);
    ~StorageRecycling();
    StorageRecycling(const StorageRecycling&) = delete;
    StorageRecycling& operator=(const StorageRecycling&) = delete;

    // Lets every kept block go but the latest one for each allocation of
    // these byte counts, so that a step whose images are few and known
    // reuses those blocks and no more memory stays held.
    static void keepOnlyFor(std::span<const size_t> allocations);

    // The room an allocation of `bytes` takes while it is kept: its block,
    // rounded to whole huge pages when large.
    static size_t blockBytes(size_t bytes);
};

// A contiguous array shared between copies until one of them writes: copying
// an image of 300 MB copies a pointer. A writer asks once for mutableSpan(),
// which copies the samples only when another owner still sees them.
template <class T>
class SharedBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SharedBuffer() = default;

    // Contents are unspecified until written.
    static SharedBuffer uninitialized(size_t count) {
        SharedBuffer buffer;
        buffer.storage_ = detail::allocateStorage(count * sizeof(T));
        buffer.size_ = count;
        return buffer;
    }
    static SharedBuffer filled(size_t count, T value) {
        auto buffer = uninitialized(count);
        std::ranges::fill(buffer.mutableSpan(), value);
        return buffer;
    }
    static SharedBuffer copyOf(std::span<const T> values) {
        auto buffer = uninitialized(values.size());
        std::ranges::copy(values, buffer.mutableSpan().begin());
        return buffer;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return reinterpret_cast<const T*>(storage_.get()); }
    std::span<const T> span() const { return {data(), size_}; }
    const T& operator[](size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }

    // Writable view; detaches from other owners first.
    std::span<T> mutableSpan() {
        if (storage_ && storage_.use_count() > 1) {
            auto copy = detail::allocateStorage(size_ * sizeof(T));
            std::copy_n(storage_.get(), size_ * sizeof(T), copy.get());
            storage_ = std::move(copy);
        }
        return {reinterpret_cast<T*>(storage_.get()), size_};
    }

    bool sharesStorageWith(const SharedBuffer& other) const { return storage_ && storage_ == other.storage_; }

    friend bool operator==(const SharedBuffer& a, const SharedBuffer& b) {
        // Bit for bit, so that NaN samples compare equal to themselves.
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_ * sizeof(T)) == 0);
    }

private:
    std::shared_ptr<std::byte[]> storage_;
    size_t size_ = 0;
};

}  // namespace tarvo
