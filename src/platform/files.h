#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// An owned POSIX descriptor, closed with its owner. Every descriptor of the
// project is opened with O_CLOEXEC.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes, ignoring errors.
    void reset();
    // Closes and reports the error of close(2); throws std::system_error naming path.
    void close(const std::filesystem::path& path);

private:
    int fd_ = -1;
};

// Opens with O_CLOEXEC added; throws std::system_error naming the file.
FileDescriptor openFile(const std::filesystem::path& path, int flags, int mode = 0644);
// Writes every byte, retrying short writes and interruptions.
void writeAll(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& path);
// Reads up to bytes.size() bytes; returns how many were read (0 at the end).
int64_t readSome(int fd, std::span<uint8_t> bytes, const std::filesystem::path& path);
void syncFile(int fd, const std::filesystem::path& path);

// Creates a new file at the path nextName() gives and takes its advisory
// lock, which tells a sweep of the folder that its writer lives. A sweep
// that took the file between its making and its locking removed it: then
// another name is tried. Returns the descriptor and sets `created`.
FileDescriptor createHeldFile(const std::function<std::filesystem::path()>& nextName, std::filesystem::path& created);

// Writes bytes beside the destination, syncs and renames them over it, so
// that the destination holds either its old content or all of the new.
void writeFileAtomically(const std::filesystem::path& destination, std::span<const uint8_t> bytes);
void writeFileAtomically(const std::filesystem::path& destination, std::string_view text);

// Regular files directly in a folder (or below it), following no folder links.
std::vector<std::filesystem::path> regularFiles(const std::filesystem::path& folder, bool recursive);

// Regular files and links to them below a folder, in no fixed order, entries
// whose names begin with "." skipped. Links to folders are followed as the
// folders are, each folder once (by device and inode), so that a loop ends.
// Nothing when the folder itself cannot be read. A subfolder that cannot be
// read, and a link that leads nowhere (a library on a disk not mounted), go
// into `unread` when it is given.
std::optional<std::vector<std::filesystem::path>> filesBelow(const std::filesystem::path& folder,
                                                             std::vector<std::filesystem::path>* unread = nullptr);

// The bytes free for an unprivileged user on the volume holding path.
std::optional<int64_t> freeSpace(const std::filesystem::path& path);
int64_t physicalMemory();
// TMPDIR, else /var/tmp: /tmp may live in memory.
std::filesystem::path scratchDirectory();

}  // namespace tarvo
