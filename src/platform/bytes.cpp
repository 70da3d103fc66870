#include "platform/bytes.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <span>

namespace tarvo {

namespace {

// The mapped files, where the bus-error handler can find them without a
// lock or an allocation. A slot's start is 0 when free and `claimed` while
// it is being filled or emptied.
struct MappedRegion {
    std::atomic<uintptr_t> start = 0;
    std::atomic<size_t> length = 0;
    std::atomic<bool> cut = false;
};

constexpr uintptr_t claimed = 1;
constexpr size_t regionSlots = 16384;
std::array<MappedRegion, regionSlots> regions;
uintptr_t pageSize = 4096;
struct sigaction previousHandler {};

// Passes a fault that is no shrunk file's to whoever handled it before, or
// to the default action, which ends the process as it would have ended.
void passOn(int signal, siginfo_t* info, void* context) {
    if (previousHandler.sa_flags & SA_SIGINFO) {
        if (previousHandler.sa_sigaction) return previousHandler.sa_sigaction(signal, info, context);
    } else if (previousHandler.sa_handler != SIG_DFL && previousHandler.sa_handler != SIG_IGN) {
        return previousHandler.sa_handler(signal);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered once the handler returns, as if no one had handled it
}

// A read past the new end of a mapped file: from the faulting page to the end
// of the mapping the pages become zeros, and the mapping is marked cut.
void onBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool handled = false;
    // Only the kernel's own faults carry an address; a signal sent by a
    // program goes on as it came.
    for (auto& region : info->si_code > 0 ? std::span(regions) : std::span<MappedRegion>()) {
        const uintptr_t start = region.start.load(std::memory_order_acquire);
        if (start <= claimed) continue;
        const size_t length = region.length.load(std::memory_order_acquire);
        if (address < start || address - start >= length) continue;
        const uintptr_t within = address & (pageSize - 1);
        std::byte* const page = static_cast<std::byte*>(info->si_addr) - within;
        void* zeros = ::mmap(page, start + length - (address - within), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            region.cut.store(true, std::memory_order_release);
            handled = true;
        }
        break;
    }
    errno = savedErrno;
    if (!handled) passOn(signal, info, context);
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (const long size = ::sysconf(_SC_PAGE_SIZE); size > 0) pageSize = static_cast<uintptr_t>(size);
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousHandler);
    });
}

MappedRegion* claimRegion() {
    for (auto& region : regions) {
        uintptr_t expected = 0;
        if (region.start.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) return &region;
    }
    return nullptr;
}

}  // namespace

namespace detail {

struct FileMapping {
    void* address = nullptr;
    size_t length = 0;
    MappedRegion* region = nullptr;
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};

    ~FileMapping() {
        if (!region) return;
        region->start.store(claimed, std::memory_order_release);
        if (address) ::munmap(address, length);
        region->start.store(0, std::memory_order_release);
    }

    bool changed() const {
        if (region->cut.load(std::memory_order_acquire)) return true;
        // A file cut inside its last page faults on no page: the rest of that
        // page reads as zeros. A file cut and written again faults on none
        // either when it was whole by the time its pages were read. Its
        // length and its time of change tell. The same file renamed, or
        // another file put in its place, leaves the mapped one whole.
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || now.st_dev != device || now.st_ino != inode) return false;
        return now.st_size != static_cast<off_t>(length) || now.st_mtim.tv_sec != modified.tv_sec ||
               now.st_mtim.tv_nsec != modified.tv_nsec;
    }
};

}  // namespace detail

Bytes Bytes::owned(std::vector<uint8_t> bytes) {
    auto storage = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    Bytes result;
    result.span_ = {storage->data(), storage->size()};
    result.owner_ = std::move(storage);
    return result;
}

Bytes Bytes::mapFile(const std::filesystem::path& path) {
    installHandler();
    const FileDescriptor fd = openFile(path, O_RDONLY);
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) throwFileError(errno, path, "No se pudo leer");
    if (!S_ISREG(status.st_mode)) throwFileError(EINVAL, path, "No es un archivo");
    Bytes result;
    if (status.st_size == 0) return result;
    const auto length = static_cast<size_t>(status.st_size);
    auto mapping = std::make_shared<detail::FileMapping>();
    mapping->region = claimRegion();
    MappedRegion* const region = mapping->region;
    if (!region) {
        // Every slot holds a live mapping: read the file instead, which
        // cannot fault when it shrinks.
        std::vector<uint8_t> bytes(length);
        bytes.resize(static_cast<size_t>(readSome(fd.get(), bytes, path)));
        return owned(std::move(bytes));
    }
    void* address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) throwFileError(errno, path, "No se pudo leer");
    mapping->address = address;
    mapping->length = length;
    mapping->path = path;
    mapping->device = status.st_dev;
    mapping->inode = status.st_ino;
    mapping->modified = status.st_mtim;
    region->cut.store(false, std::memory_order_relaxed);
    region->length.store(length, std::memory_order_relaxed);
    region->start.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
    result.span_ = {static_cast<const uint8_t*>(address), length};
    result.mapping_ = mapping.get();
    result.owner_ = std::move(mapping);
    return result;  // the descriptor closes here; the mapping stays
}

Bytes Bytes::slice(int64_t offset, int64_t count) const {
    Bytes result;
    result.owner_ = owner_;
    result.mapping_ = mapping_;
    result.span_ = span_.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
    return result;
}

bool Bytes::changed() const { return mapping_ && mapping_->changed(); }

}  // namespace tarvo
