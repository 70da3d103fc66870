// Feeds arbitrary text to the project file's reader. Only an HDRError is an
// acceptable failure, and whatever it accepts must write back to itself.

#include "hdr/hdr_project.h"
#include "platform/errors.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto project = tarvo::HDRProject::decoded(text, "fuzz.noctilume");
        if (tarvo::HDRProject::decoded(project.json(), "fuzz.noctilume") != project) std::abort();
    } catch (const tarvo::HDRError&) {
    }
    return 0;
}
