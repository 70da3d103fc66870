#include "image/temporary_ownership.h"

#include "platform/errors.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo {

namespace TemporaryOwnership {

namespace {

namespace fs = std::filesystem;

// Every regular file below a folder, hidden ones included, following no
// folder links; an unreadable folder gives what could be listed.
std::vector<fs::path> contents(const fs::path& folder) { return regularFiles(folder, true); }

std::optional<Clock::time_point> modificationTime(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return Clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(status.st_mtim.tv_nsec));
}

int64_t sizeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : 0;
}

// Whether the candidate's lock file exists and nobody holds it.
enum class LockState { held, free, missing };

LockState probe(const fs::path& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? LockState::missing : LockState::held;
    const bool granted = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (granted) ::flock(fd, LOCK_UN);
    ::close(fd);
    return granted ? LockState::free : LockState::held;
}

bool hasUUIDBetween(std::string_view name, size_t start, std::string_view suffix) {
    if (name.size() < start + suffix.size()) return false;
    if (!name.ends_with(suffix)) return false;
    return isUUID(name.substr(start, name.size() - start - suffix.size()));
}

}  // namespace

std::string partialName(std::string_view destinationName, std::string_view uuid) {
    return std::string(".") + std::string(destinationName) + "." + std::string(uuid) + std::string(partialSuffix);
}

bool isPartialName(std::string_view name, std::optional<std::string_view> of) {
    if (of) {
        const std::string prefix = "." + std::string(*of) + ".";
        return name.starts_with(prefix) && hasUUIDBetween(name, prefix.size(), partialSuffix);
    }
    // ".<name>.<UUID>.partial": the UUID is the 36 characters before the suffix.
    constexpr size_t uuidLength = 36;
    if (!name.starts_with(".") || name.size() < 1 + 1 + uuidLength + partialSuffix.size() + 1) return false;
    const size_t uuidStart = name.size() - partialSuffix.size() - uuidLength;
    return name[uuidStart - 1] == '.' && hasUUIDBetween(name, uuidStart, partialSuffix);
}

std::optional<FileDescriptor> hold(const fs::path& folder) {
    const auto lockFile = folder / lockName;
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    FileDescriptor descriptor(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return descriptor;
}

void release(std::optional<FileDescriptor>& descriptor) {
    if (!descriptor) return;
    ::flock(descriptor->get(), LOCK_UN);
    descriptor.reset();
}

bool isHeld(const fs::path& file) { return probe(file) != LockState::free; }

void lock(int descriptor) { ::flock(descriptor, LOCK_EX | LOCK_NB); }

Removed removeOrphans(const fs::path& folder, std::optional<std::string_view> partialsOf, Clock::time_point now) {
    Removed removed;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return removed;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const auto& entry = *entries;
        const std::string name = entry.path().filename().string();
        std::error_code statusError;
        const auto type = entry.symlink_status(statusError).type();
        const bool isFolder = !statusError && type == fs::file_type::directory;

        bool workingFolder = false;
        if (partialsOf) {
            if (type != fs::file_type::regular || !isPartialName(name, partialsOf)) continue;
        } else if (isFolder) {
            // Only folders this system names: the prefix and a UUID.
            if (!name.starts_with(stagingPrefix) || !isUUID(std::string_view(name).substr(stagingPrefix.size())))
                continue;
            workingFolder = true;
        } else {
            if (type != fs::file_type::regular || !isPartialName(name, std::nullopt)) continue;
        }

        const fs::path lockFile = workingFolder ? entry.path() / lockName : entry.path();
        const auto files = workingFolder ? contents(entry.path()) : std::vector<fs::path>{entry.path()};
        const LockState state = probe(lockFile);
        if (state == LockState::held) continue;
        if (state == LockState::missing) {
            std::optional<Clock::time_point> newest;
            for (const auto& file : files)
                if (const auto time = modificationTime(file); time && (!newest || *time > *newest)) newest = time;
            if (!newest) newest = modificationTime(entry.path());
            const auto reference = newest.value_or(now);
            if (now - reference <= staleAge) continue;
        }

        int64_t bytes = 0;
        for (const auto& file : files) bytes += sizeOf(file);
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
        if (removeError) continue;
        removed.count += 1;
        removed.bytes += bytes;
    }
    return removed;
}

}  // namespace TemporaryOwnership

FITSFileWriter::FITSFileWriter(std::filesystem::path destination) : destination_(std::move(destination)) {
    const auto folder = destination_.parent_path().empty() ? std::filesystem::path(".") : destination_.parent_path();
    const std::string name = destination_.filename().string();
    TemporaryOwnership::removeOrphans(folder, name, TemporaryOwnership::Clock::now());
    temporary_ = folder / TemporaryOwnership::partialName(name, newUUID());
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw HDRError("No se pudo crear %@.", name);
    handle_ = FileDescriptor(fd);
    TemporaryOwnership::lock(fd);
}

FITSFileWriter::~FITSFileWriter() {
    if (committed_) return;
    handle_.reset();
    ::unlink(temporary_.c_str());
}

void FITSFileWriter::append(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) writeAll(handle_.get(), bytes, temporary_);
}

void FITSFileWriter::commit() {
    // The data reach the disk before the name does, and the lock is let go
    // only after the rename: until then another window's sweep sees it held.
    syncFile(handle_.get(), temporary_);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
        throw HDRError("No se pudo guardar %@.", destination_.filename().string());
    committed_ = true;
    // The data were synced, so close has nothing left to report.
    handle_.reset();
}

}  // namespace tarvo
