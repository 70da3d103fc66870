#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo {

namespace detail {
struct FileMapping;
}  // namespace detail

// Immutable bytes with shared ownership: a memory-mapped file or a buffer
// built in memory. Slices keep their source alive.
class Bytes {
public:
    Bytes() = default;
    static Bytes owned(std::vector<uint8_t> bytes);
    // Maps a whole file read-only; the descriptor is closed once mapped.
    // Throws std::system_error naming the file.
    //
    // A file can shrink while it is mapped (a sync tool, a card pulled, a
    // program rewriting the folder). Reading a page past its new end then
    // gives zeros instead of a bus error, and changed() tells it: whoever
    // reads mapped bytes asks once it is done, and throws its own message.
    static Bytes mapFile(const std::filesystem::path& path);

    std::span<const uint8_t> span() const { return span_; }
    const uint8_t* data() const { return span_.data(); }
    int64_t size() const { return static_cast<int64_t>(span_.size()); }
    bool empty() const { return span_.empty(); }
    uint8_t operator[](int64_t i) const { return span_[static_cast<size_t>(i)]; }
    // Bytes [offset, offset + count) sharing this buffer; the caller checks the range.
    Bytes slice(int64_t offset, int64_t count) const;
    std::string_view text(int64_t offset, int64_t count) const {
        return {reinterpret_cast<const char*>(span_.data() + offset), static_cast<size_t>(count)};
    }

    // Whether the mapped file has been cut or written since it was mapped,
    // so that what was read from it may hold zeros in place of its data, or
    // a mixture of two contents. Bytes in memory never change.
    bool changed() const;

private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> span_;
    const detail::FileMapping* mapping_ = nullptr;
};

}  // namespace tarvo
