/*
 * Checks that a destination has room before a stack is written, and words byte counts for the
 * user. The check formats its error with the 1000-based file style.
 */
#include "image/stack_capacity.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/locale.h"

#include <array>
#include <string_view>

namespace tarvo {

std::string byteCountText(int64_t bytes, ByteCountStyle style) {
    const double base = style == ByteCountStyle::file ? 1000.0 : 1024.0;
    constexpr std::array<std::string_view, 6> units = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    // Larger units earn more digits, as a file browser writes sizes.
    constexpr std::array<int, 6> digits = {0, 0, 1, 2, 2, 2};
    if (bytes < static_cast<int64_t>(base)) return localeNumber(static_cast<double>(bytes), 0) + " bytes";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Divides until the value drops below the base or the units run out at PB. In file style
    // 2,500,000,000 is divided three times, giving 2.5 and GB.
    while (value >= base && unit + 1 < units.size()) {
        value /= base;
        ++unit;
    }
    return localeNumber(value, digits[unit]) + " " + std::string(units[unit]);
}

void checkStackCapacity(const std::filesystem::path& folder, int64_t needed) {
    const auto available = freeSpace(folder);
    if (!available || *available >= needed) return;
    throw HDRError("Se necesitan %@ libres en la carpeta de destino para los temporales y másteres.",
                   byteCountText(needed, ByteCountStyle::file));
}

}  // namespace tarvo
