// Feeds arbitrary bytes to the image reader as a file: every format is
// recognised by content, converted, parsed and decoded, the header alone and
// the whole image. Only an HDRError is an acceptable failure.

#include "image/fits.h"
#include "platform/errors.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// The file every input is written to, removed when the fuzzer exits.
class ScratchFile {
public:
    ScratchFile() {
        const char* folder = std::getenv("TMPDIR");
        path_ = std::filesystem::path(folder && *folder ? folder : "/tmp") /
                ("tarvo-fuzz-" + std::to_string(getpid()) + ".fits");
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& inputFile() {
    static const ScratchFile file;
    return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& path = inputFile();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        (void)tarvo::FITS::readHeader(path);
    } catch (const tarvo::HDRError&) {
    }
    try {
        (void)tarvo::FITS::read(path, {.detectSaturation = true});
    } catch (const tarvo::HDRError&) {
    }
    return 0;
}
