#include "platform/bytes.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarvo {

namespace {

struct Mapping {
    void* address = nullptr;
    size_t length = 0;
    ~Mapping() {
        if (address) munmap(address, length);
    }
};

}  // namespace

Bytes Bytes::owned(std::vector<uint8_t> bytes) {
    auto storage = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    Bytes result;
    result.span_ = {storage->data(), storage->size()};
    result.owner_ = std::move(storage);
    return result;
}

Bytes Bytes::mapFile(const std::filesystem::path& path) {
    const FileDescriptor fd = openFile(path, O_RDONLY);
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) throwFileError(errno, path, "No se pudo leer");
    if (!S_ISREG(status.st_mode)) throwFileError(EINVAL, path, "No es un archivo");
    Bytes result;
    if (status.st_size == 0) return result;
    auto mapping = std::make_shared<Mapping>();
    mapping->length = static_cast<size_t>(status.st_size);
    void* address = mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) throwFileError(errno, path, "No se pudo leer");
    mapping->address = address;
    result.span_ = {static_cast<const uint8_t*>(address), mapping->length};
    result.owner_ = std::move(mapping);
    return result;  // the descriptor closes here; the mapping stays
}

Bytes Bytes::slice(int64_t offset, int64_t count) const {
    Bytes result;
    result.owner_ = owner_;
    result.span_ = span_.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));
    return result;
}

}  // namespace tarvo
