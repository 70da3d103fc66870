#pragma once

#include "platform/buffer.h"
#include "stacking/stack_cache_file.h"

#include <filesystem>
#include <future>
#include <stop_token>

namespace tarvo {

// Writes cache files one at a time beside the run's work: the coding
// happens at once and the space check once the file before is written; the
// bytes go to disk while the next light is prepared, registered and
// resampled. A failed write is thrown by the next call.
class CacheWriter {
public:
    explicit CacheWriter(std::stop_token stop) : stop_(std::move(stop)) {}
    ~CacheWriter();
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    // Throws HDRError for too little space, the previous write's error, and Cancelled.
    StackCacheFile write(SharedBuffer<float> pixels, SharedBuffer<uint8_t> quality, const std::filesystem::path& to,
                         int64_t reserving);
    // Waits for the file in flight; throws its error.
    void wait();

private:
    std::stop_token stop_;
    std::future<void> pending_;
};

}  // namespace tarvo
