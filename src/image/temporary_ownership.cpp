#include "image/temporary_ownership.h"

#include "platform/errors.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

fs::path chosenFolder(const fs::path& file) {
    const auto parent = file.parent_path();
    return parent.filename().string().starts_with(stagingPrefix) ? parent.parent_path() : parent;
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

namespace {

// Which leftovers a sweep looks at.
struct Sweep {
    bool workingFolders = false;
    std::optional<std::string_view> partialsOf;  // else every destination's
};

// Only folders this system names: a prefix of its own and a UUID.
bool isWorkingFolderName(std::string_view name) {
    for (const auto prefix : {stagingPrefix, calibrationPrefix})
        if (name.starts_with(prefix) && isUUID(name.substr(prefix.size()))) return true;
    return false;
}

Removed sweep(const fs::path& folder, const Sweep& what, Clock::time_point now) {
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

        const bool workingFolder = what.workingFolders && isFolder && isWorkingFolderName(name);
        if (!workingFolder && (type != fs::file_type::regular || !isPartialName(name, what.partialsOf))) continue;

        if (!workingFolder) {
            // Removed with its lock held, so that a writer that made it but
            // had not yet locked it learns that it is gone.
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            const FileDescriptor held(fd);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
            const int64_t bytes = sizeOf(entry.path());
            if (::unlink(entry.path().c_str()) != 0) continue;
            removed.count += 1;
            removed.bytes += bytes;
            continue;
        }
        const fs::path lockFile = entry.path() / lockName;
        const auto files = contents(entry.path());
        const LockState state = probe(lockFile);
        if (state == LockState::held) continue;
        if (state == LockState::missing) {
            std::optional<Clock::time_point> newest;
            for (const auto& file : files)
                if (const auto time = modificationTime(file); time && (!newest || *time > *newest)) newest = time;
            const bool empty = !newest;
            if (empty) newest = modificationTime(entry.path());
            const auto reference = newest.value_or(now);
            if (now - reference <= (empty ? emptyFolderGrace : staleAge)) continue;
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

}  // namespace

Removed removeOrphans(const fs::path& folder, std::optional<std::string_view> partialsOf, Clock::time_point now) {
    return sweep(folder, {.workingFolders = !partialsOf, .partialsOf = partialsOf}, now);
}

Removed removeOrphanedPartials(const fs::path& folder, Clock::time_point now) {
    return sweep(folder, {.workingFolders = false, .partialsOf = std::nullopt}, now);
}

}  // namespace TemporaryOwnership

WorkingFolder::WorkingFolder(std::filesystem::path parent, std::string_view prefix)
    : parent_(std::move(parent)), path_(parent_ / (std::string(prefix) + newUUID())) {}

WorkingFolder::~WorkingFolder() {
    if (!made_) return;
    // The copies go while the lock is held, the lock file last: a process
    // killed meanwhile leaves either a held folder or an empty one, never
    // copies without their lock, which a sweep would keep for hours.
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> copies;
    for (fs::directory_iterator entry(path_, error); !error && entry != fs::directory_iterator();
         entry.increment(error))
        if (entry->path().filename() != TemporaryOwnership::lockName) copies.push_back(entry->path());
    for (const auto& copy : copies) fs::remove_all(copy, error);
    TemporaryOwnership::release(lock_);
    fs::remove_all(path_, error);
}

const std::filesystem::path& WorkingFolder::path() {
    const std::lock_guard guard(making_);
    if (made_) return path_;
    TemporaryOwnership::removeOrphans(parent_, std::nullopt, TemporaryOwnership::Clock::now());
    std::error_code error;
    std::filesystem::create_directory(path_, error);
    if (error) {
        if (error.value() == ENOENT || error.value() == ENOTDIR)
            throw HDRError("La carpeta temporal %@ no existe. Créala o indica otra con TMPDIR.", parent_.string());
        throw HDRError("No se pudo crear una carpeta de trabajo en la carpeta temporal %@ (TMPDIR): %@.",
                       parent_.string(), fileErrorCause(error));
    }
    made_ = true;
    lock_ = TemporaryOwnership::hold(path_);
    return path_;
}

FITSFileWriter::FITSFileWriter(std::filesystem::path destination) : destination_(std::move(destination)) {
    const auto folder = destination_.parent_path().empty() ? std::filesystem::path(".") : destination_.parent_path();
    const std::string name = destination_.filename().string();
    // A killed writer of any output in this folder left its partial file.
    TemporaryOwnership::removeOrphanedPartials(folder, TemporaryOwnership::Clock::now());
    try {
        handle_ = createHeldFile([&] { return folder / TemporaryOwnership::partialName(name, newUUID()); }, temporary_);
    } catch (const std::system_error&) {
        throw HDRError("No se pudo crear %@.", name);
    }
}

FITSFileWriter::~FITSFileWriter() {
    if (committed_) return;
    handle_.reset();
    ::unlink(temporary_.c_str());
}

void FITSFileWriter::append(std::span<const uint8_t> bytes) {
    // A failure names the file the user chose, in its folder, not the hidden partial file.
    if (!bytes.empty()) writeAll(handle_.get(), bytes, destination_);
}

void FITSFileWriter::commit() {
    // The data reach the disk before the name does, and the lock is let go
    // only after the rename: until then another window's sweep sees it held.
    syncFile(handle_.get(), destination_);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
        throw HDRError("No se pudo guardar %@.", destination_.filename().string());
    committed_ = true;
    // The data were synced, so close has nothing left to report.
    handle_.reset();
}

}  // namespace tarvo
