/*
 * Builds an sRGB display profile in the ICC format as a block of bytes. The writer appends
 * big-endian values in file order: header, tag table, then the data elements. Sizes and offsets
 * are not known until the elements exist, so their places are first filled with zeros and
 * overwritten at the end.
 */
#include "hdr/srgb_profile.h"

#include <cmath>
#include <string_view>

namespace tarvo {

namespace {

class ProfileWriter {
public:
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void signature(std::string_view s) {
        for (const char c : s) u8(static_cast<uint8_t>(c));
    }
    // s15Fixed16Number.
    void fixed(double v) { u32(static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536)))); }
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    // Pads to a multiple of four: 10 bytes get two zeros, 12 bytes get none.
    void align() { zeros((4 - bytes.size() % 4) % 4); }
    // Overwrites four bytes that must already exist; it does not extend the buffer.
    void put32(size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
    }

    std::vector<uint8_t> bytes;
};

struct Tag {
    std::string_view signature;
    size_t element;  // index of the data element it points to
};

}  // namespace

std::vector<uint8_t> sRGBProfile() {
    ProfileWriter p;
    // Header.
    p.zeros(4);  // size, filled in at the end
    p.zeros(4);
    p.u32(0x02100000);
    p.signature("mntr");
    p.signature("RGB ");
    p.signature("XYZ ");
    p.zeros(12);  // creation date
    p.signature("acsp");
    p.zeros(4 + 4 + 4 + 4 + 8);  // platform, flags, manufacturer, model, attributes
    p.u32(0);                    // perceptual intent
    p.fixed(0.9642);
    p.fixed(1.0);
    p.fixed(0.8249);
    // Completes the 128 bytes of the header, so the tag count must follow directly.
    p.zeros(4 + 16 + 28);

    // The numbers refer to the order of the element calls below, so both have to change together.
    // The three curves share element 6, which is therefore written once.
    const Tag tags[] = {{"desc", 0}, {"cprt", 1}, {"wtpt", 2}, {"rXYZ", 3}, {"gXYZ", 4},
                        {"bXYZ", 5}, {"rTRC", 6}, {"gTRC", 6}, {"bTRC", 6}};
    p.u32(static_cast<uint32_t>(std::size(tags)));
    const size_t table = p.bytes.size();
    p.zeros(12 * std::size(tags));

    std::vector<std::pair<size_t, size_t>> elements;  // offset and size
    const auto element = [&](auto write) {
        p.align();
        // Taken after the padding, so the offset is aligned and the stored size covers the data
        // alone.
        const size_t start = p.bytes.size();
        write();
        elements.emplace_back(start, p.bytes.size() - start);
    };
    const auto xyz = [&](double x, double y, double z) {
        element([&] {
            p.signature("XYZ ");
            p.zeros(4);
            p.fixed(x);
            p.fixed(y);
            p.fixed(z);
        });
    };
    element([&] {
        constexpr std::string_view name = "sRGB IEC61966-2.1";
        p.signature("desc");
        p.zeros(4);
        // The length includes the terminating zero written after the name.
        p.u32(static_cast<uint32_t>(name.size() + 1));
        p.signature(name);
        p.u8(0);
        p.zeros(4 + 4 + 2 + 1 + 67);  // no Unicode and no ScriptCode description
    });
    element([&] {
        p.signature("text");
        p.zeros(4);
        p.signature("No copyright, use freely");
        p.u8(0);
    });
    xyz(0.9642, 1.0, 0.8249);
    xyz(0.4361, 0.2225, 0.0139);
    xyz(0.3851, 0.7169, 0.0971);
    xyz(0.1431, 0.0606, 0.7141);
    element([&] {
        constexpr int entries = 1024;
        p.signature("curv");
        p.zeros(4);
        p.u32(entries);
        for (int i = 0; i < entries; ++i) {
            const double x = i / static_cast<double>(entries - 1);
            // The sRGB curve is linear near black and a power above it. Entry 0 gives 0 and entry
            // 1023 gives x = 1, stored as 65535.
            const double linear = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
            p.u16(static_cast<uint16_t>(std::lround(linear * 65535)));
        }
    });
    p.align();

    for (size_t k = 0; k < std::size(tags); ++k) {
        const auto& [offset, size] = elements[tags[k].element];
        // Each table entry takes 12 bytes: signature, offset and size.
        const size_t at = table + 12 * k;
        for (size_t c = 0; c < 4; ++c) p.bytes[at + c] = static_cast<uint8_t>(tags[k].signature[c]);
        p.put32(at + 4, static_cast<uint32_t>(offset));
        p.put32(at + 8, static_cast<uint32_t>(size));
    }
    // Comes after the last padding, so the total size includes it.
    p.put32(0, static_cast<uint32_t>(p.bytes.size()));
    return p.bytes;
}

}  // namespace tarvo
