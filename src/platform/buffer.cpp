#include "platform/buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace tarvo::detail {

namespace {
constexpr size_t hugePage = size_t{2} << 20;
constexpr size_t cacheLine = 64;
}  // namespace

std::shared_ptr<std::byte[]> allocateStorage(size_t bytes) {
    if (bytes == 0) return {};
    // Images run to hundreds of megabytes: huge pages spare the TLB, and
    // leaving the memory untouched lets the first writer fault it in.
    const size_t alignment = bytes >= hugePage ? hugePage : cacheLine;
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, rounded);
    if (!memory) throw std::bad_alloc();
    if (alignment == hugePage) madvise(memory, rounded, MADV_HUGEPAGE);
    return {static_cast<std::byte*>(memory), [](std::byte* p) { std::free(p); }};
}

}  // namespace tarvo::detail
