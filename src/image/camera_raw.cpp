#include "image/camera_raw.h"

#include "platform/errors.h"

#include <cstring>

namespace tarvo::CameraRaw {

const KeywordSet& readable() {
    static const KeywordSet extensions{"cr2", "cr3", "nef", "arw", "dng"};
    return extensions;
}

const KeywordSet& recognised() {
    static const KeywordSet extensions{"raf", "orf", "rw2", "pef", "srw"};
    return extensions;
}

bool isRaw(std::span<const uint8_t> bytes) {
    if (bytes.size() < 16) return false;
    const auto starts = [&](size_t at, std::string_view text) {
        return std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
    };
    return starts(0, "II") || starts(0, "MM") || starts(4, "ftyp") || starts(0, "FUJIFILM");
}

Bytes fits(const Bytes& /*bytes*/, const std::filesystem::path& path, bool /*headerOnly*/) {
    throw HDRError(
        "%@ es un RAW que todavía no se lee directamente. Conviértelo a DNG con Adobe DNG Converter (compatibilidad "
        "«Camera Raw 11.2 o posterior», sin compresión con pérdida) y abre el DNG.",
        displayName(path));
}

}  // namespace tarvo::CameraRaw
