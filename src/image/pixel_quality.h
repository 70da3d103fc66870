#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace tarvo {

// The flag byte kept beside every sample. Zero means usable and known.
struct PixelQuality {
    uint8_t rawValue = 0;

    static constexpr uint8_t unknownSaturation = 1;    // no saturation level was known
    static constexpr uint8_t saturated = 2;            // at or above the saturation level
    static constexpr uint8_t outside = 4;              // outside the registered frame's footprint
    static constexpr uint8_t invalid = 8;              // not finite or otherwise unusable
    static constexpr uint8_t rejectedSaturation = 16;  // a saturated contributor was excluded
    static constexpr uint8_t unusable = saturated | outside | invalid;

    constexpr PixelQuality() = default;
    constexpr explicit PixelQuality(uint8_t raw) : rawValue(raw) {}

    static constexpr bool isUsable(uint8_t flags) { return (flags & unusable) == 0; }
    constexpr bool isUsable() const { return isUsable(rawValue); }
    constexpr bool contains(uint8_t flags) const { return (rawValue & flags) == flags; }
    constexpr bool intersects(uint8_t flags) const { return (rawValue & flags) != 0; }
    constexpr bool isEmpty() const { return rawValue == 0; }

    // The flags of one sample: the stored ones, or unknownSaturation without a
    // map; a usable sample that is not finite becomes invalid.
    static constexpr uint8_t sample(float value, std::optional<uint8_t> flags) {
        uint8_t result = flags.value_or(unknownSaturation);
        if (isUsable(result) && !std::isfinite(value)) result |= invalid;
        return result;
    }

    constexpr PixelQuality operator|(PixelQuality o) const { return PixelQuality(rawValue | o.rawValue); }
    constexpr PixelQuality operator&(PixelQuality o) const { return PixelQuality(rawValue & o.rawValue); }
    constexpr PixelQuality operator^(PixelQuality o) const { return PixelQuality(rawValue ^ o.rawValue); }
    constexpr bool operator==(const PixelQuality&) const = default;
};

}  // namespace tarvo
