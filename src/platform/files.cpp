/*
 * Wraps POSIX file calls so that a failure throws an error naming the path, and builds whole-file
 * writing and folder listing on them. An atomic write creates a locked temporary file, fills it,
 * syncs it and only then renames it over the destination. The two listings differ in how they
 * treat links and in how they report what they could not read. The queries for space and memory at
 * the end do not throw on failure but return an empty or zero result.
 */
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace tarvo {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second reset or the destructor closes nothing.
    fd_ = -1;
}

void FileDescriptor::close(const std::filesystem::path& path) {
    if (fd_ < 0) return;
    // Emptied before the call: if the close throws, the destructor must not close the same number
    // again, which another thread may have been given meanwhile.
    const int fd = std::exchange(fd_, -1);
    // After a failed close the descriptor is gone all the same (Linux); never retry.
    if (::close(fd) != 0 && errno != EINTR) throwFileError(errno, path, "No se pudo cerrar");
}

FileDescriptor openFile(const std::filesystem::path& path, int flags, int mode) {
    int fd;
    do {
        // A signal can interrupt an open that blocks, as on a network disk; that is no failure of
        // the file, so the call is repeated.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwFileError(errno, path, "No se pudo abrir");
    return FileDescriptor(fd);
}

void writeAll(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, path, "No se pudo escribir");
        }
        // A write of zero bytes sets no errno and would keep this loop turning forever, so it is
        // reported as EIO.
        if (written == 0) throwFileError(EIO, path, "No se pudo escribir");
        // After 4 of 10 bytes are written, the next round starts at the fifth with 6 left.
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
}

int64_t readSome(int fd, std::span<uint8_t> bytes, const std::filesystem::path& path) {
    size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwFileError(errno, path, "No se pudo leer");
        }
        // Zero is the end of the file, so a result below bytes.size() means that the file ended
        // first, not that a read came up short.
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(total);
}

void syncFile(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) throwFileError(errno, path, "No se pudo escribir");
}

FileDescriptor createHeldFile(const std::function<std::filesystem::path()>& nextName, std::filesystem::path& created) {
    for (;;) {
        created = nextName();
        // O_EXCL makes a name already in use throw instead of opening that file; only a missed
        // lock or a removed file leads to another round.
        FileDescriptor fd = openFile(created, O_WRONLY | O_CREAT | O_EXCL, 0644);
        struct stat status {};
        // LOCK_NB does not wait for a sweep that already holds the lock. A link count of 0 means
        // the name was removed before the lock was taken: the descriptor still works, but nothing
        // is left to rename.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &status) == 0 && status.st_nlink > 0)
            return fd;
    }
}

void writeFileAtomically(const std::filesystem::path& destination, std::span<const uint8_t> bytes) {
    std::filesystem::path temporary;
    try {
        // Held until the rename, so that a sweep of the folder sees a live
        // partial file, not one a killed writer left.
        FileDescriptor fd = createHeldFile(
            [&] {
                // The temporary file shares the destination's folder because rename cannot cross
                // file systems. For /a/b.txt it is /a/.b.txt.<UUID>.partial, and the leading dot
                // makes filesBelow skip it.
                return destination.parent_path() /
                       ("." + destination.filename().string() + "." + newUUID() + ".partial");
            },
            temporary);
        writeAll(fd.get(), bytes, destination);  // a failure names what the user knows
        // The sync must come before the rename, or a power cut could leave the destination's name
        // on data that never reached the disk.
        syncFile(fd.get(), destination);
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            throwFileError(errno, destination, "No se pudo guardar");
        fd.close(destination);  // the data were synced: close has little left to report
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void writeFileAtomically(const std::filesystem::path& destination, std::string_view text) {
    writeFileAtomically(destination, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<std::filesystem::path> regularFiles(const std::filesystem::path& folder, bool recursive) {
    std::vector<std::filesystem::path> files;
    // An error ends the walk without a report: an unreadable folder gives an empty list, and a
    // failure midway gives the files found until then.
    std::error_code error;
    const auto take = [&](const std::filesystem::directory_entry& entry) {
        std::error_code statusError;
        // symlink_status: a link is never followed, to a file or a folder.
        if (entry.symlink_status(statusError).type() == std::filesystem::file_type::regular)
            files.push_back(entry.path());
    };
    if (recursive) {
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            take(*it);
    } else {
        for (auto it = std::filesystem::directory_iterator(folder, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            take(*it);
    }
    return files;
}

std::optional<std::vector<std::filesystem::path>> filesBelow(const std::filesystem::path& folder,
                                                             std::vector<std::filesystem::path>* unread) {
    using Identity = std::pair<dev_t, ino_t>;
    // Device and inode go together because inode numbers repeat across file systems.
    std::set<Identity> visited;
    const auto firstVisit = [&](const std::filesystem::path& path) {
        struct stat status {};
        // stat, not lstat: a link to a folder is known by the folder it reaches.
        return ::stat(path.c_str(), &status) == 0 && visited.insert({status.st_dev, status.st_ino}).second;
    };
    std::error_code error;
    std::filesystem::directory_iterator top(folder, error);
    // Marking the top folder as visited keeps a link below that points back to it from listing
    // everything twice.
    if (error || !firstVisit(folder)) return std::nullopt;
    std::vector<std::filesystem::path> files;
    // Subfolders wait here until the current listing ends, so one folder is open at a time however
    // deep the tree is.
    std::vector<std::filesystem::path> pending;
    const auto walk = [&](std::filesystem::directory_iterator it, const std::filesystem::path& at) {
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const auto& path = it->path();
            if (path.filename().string().starts_with('.')) continue;
            std::error_code statusError;
            const auto type = it->status(statusError).type();  // follows links
            // Only folders are checked against visited: a file reached both directly and through a
            // link is listed under each path.
            if (type == std::filesystem::file_type::regular) files.push_back(path);
            if (type == std::filesystem::file_type::directory && firstVisit(path)) pending.push_back(path);
            // Following a link with no target gives not_found, but so does a file deleted since it
            // was listed; the link test below keeps the latter out of unread.
            if (type == std::filesystem::file_type::not_found && unread) {
                std::error_code linkError;
                if (it->is_symlink(linkError)) unread->push_back(path);
            }
        }
        if (error && unread) unread->push_back(at);  // listed only in part
        error.clear();
    };
    walk(std::move(top), folder);
    while (!pending.empty()) {
        // Moved out rather than referenced, since the element is popped and walk pushes onto the
        // same vector.
        const auto next = std::move(pending.back());
        pending.pop_back();
        std::filesystem::directory_iterator it(next, error);
        if (error) {
            if (unread) unread->push_back(next);
            error.clear();
            continue;
        }
        walk(std::move(it), next);
    }
    return files;
}

std::optional<int64_t> freeSpace(const std::filesystem::path& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize, not of f_bsize: 1000 free units of 4096 bytes give
    // 4096000.
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

int64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a value it cannot tell, so 0 here means unknown.
    return pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : 0;
}

std::filesystem::path scratchDirectory() {
    // An empty TMPDIR counts as unset; whether the folder exists is not checked.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    return "/var/tmp";
}

}  // namespace tarvo
