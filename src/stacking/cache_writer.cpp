#include "stacking/cache_writer.h"

#include "platform/cancellation.h"

#include <vector>

namespace tarvo {

CacheWriter::~CacheWriter() {
    if (!pending_.valid()) return;
    try {
        pending_.get();
    } catch (...) {  // the run is ending already; its own error is the one to tell
    }
}

void CacheWriter::wait() {
    if (pending_.valid()) pending_.get();
}

StackCacheFile CacheWriter::write(SharedBuffer<float> pixels, SharedBuffer<uint8_t> quality,
                                  const std::filesystem::path& to, int64_t reserving) {
    // The coding needs nothing of the file in flight; the space check waits
    // until that file has taken its room.
    const auto pixelBytes = static_cast<int64_t>(pixels.span().size_bytes());
    auto coding = StackCacheFile::code(quality.span(), pixelBytes);
    wait();
    std::vector<StackCacheFile::LiteralRange> literals;
    auto record = StackCacheFile::claim(std::move(coding), pixelBytes, to, reserving, literals);
    // Only the quality bytes the file stores go with the writer, in the order
    // the file holds them, so that the light's flags are let go at once.
    std::vector<uint8_t> stored;
    for (auto& range : literals) {
        const auto bytes =
            quality.span().subspan(static_cast<size_t>(range.start), static_cast<size_t>(range.stop - range.start));
        range = {static_cast<int64_t>(stored.size()), static_cast<int64_t>(stored.size() + bytes.size())};
        stored.insert(stored.end(), bytes.begin(), bytes.end());
    }
    quality = {};
    pending_ = std::async(std::launch::async, [record, pixels = std::move(pixels), stored = std::move(stored),
                                               literals = std::move(literals), stop = stop_] {
        const CancellationScope scope(stop);
        StackCacheFile::writeContents(record, pixels.span(), stored, literals);
    });
    return record;
}

}  // namespace tarvo
