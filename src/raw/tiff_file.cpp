/*
 * Decodes the directories of a TIFF structure that starts at a base position inside a larger byte
 * span. The constructor reads the byte order from the header, and the later multi-byte reads
 * follow it. Reads of the data go through `at`, which checks the range and throws before a pointer
 * leaves the span. `directory` turns stored offsets into absolute positions, so its entries can go
 * straight to `integers`, `numbers` or `text`, and `allDirectories` uses `integers` itself to
 * follow the links between directories.
 */
#include "raw/tiff_file.h"

#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <cmath>
#include <cstring>
#include <set>

namespace tarvo {

namespace {

constexpr int64_t entryBytes = 12;
constexpr int64_t largestEntryCount = 999;
// Caps the directories kept by the walk; positions that are skipped do not count towards it.
constexpr size_t largestWalk = 64;
// Positions waiting to be visited; a directory may list a million SubIFDs,
// and no real file comes near this.
constexpr size_t largestPending = 1 << 16;
constexpr int64_t largestRationals = 65'536;
constexpr int64_t textLimit = 256;

constexpr int64_t subIFDsTag = 330;
constexpr int64_t exifTag = 34665;

[[noreturn]] void incomplete() { throw HDRError::verbatim("Archivo RAW incompleto."); }

}  // namespace

TIFFFile::TIFFFile(std::span<const uint8_t> data, int64_t base) : data_(data), base_(base) {
    // The eight header bytes are the order mark, the version number and the offset of the first
    // directory. `checkedAdd` comes back empty on overflow, so a huge base is rejected here too.
    const auto end = checkedAdd(base, 8);
    if (base < 0 || !end || *end > static_cast<int64_t>(data.size())) incomplete();
    const uint8_t order = data[static_cast<size_t>(base)];
    if (order != 'I' && order != 'M') throw HDRError::verbatim("Archivo RAW sin una cabecera TIFF válida.");
    little_ = order == 'I';
}

// The type number is the index into the table. Numbers outside it count as four bytes, so a single
// value of an unknown type is taken to lie inside its entry.
int64_t TIFFFile::typeSize(int64_t type) {
    static constexpr int64_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type >= 0 && type <= 13 ? sizes[type] : 4;
}

const uint8_t* TIFFFile::at(int64_t position, int64_t count) const {
    // The end is computed with an overflow check before it is compared. A count of zero passes,
    // even at the very end of the data, so a returned pointer may only be read for `count` bytes.
    const auto end = checkedAdd(position, count);
    if (position < 0 || count < 0 || !end || *end > static_cast<int64_t>(data_.size())) incomplete();
    return data_.data() + position;
}

int64_t TIFFFile::byte(int64_t position) const { return *at(position, 1); }

int64_t TIFFFile::u16(int64_t position) const {
    const uint8_t* p = at(position, 2);
    return little_ ? loadLE16(p) : loadBE16(p);
}

int64_t TIFFFile::u32(int64_t position) const {
    const uint8_t* p = at(position, 4);
    return little_ ? loadLE32(p) : loadBE32(p);
}

int64_t TIFFFile::firstDirectory() const { return base_ + u32(base_ + 4); }

TIFFFile::DirectoryRead TIFFFile::directory(int64_t position) const {
    const int64_t n = u16(position);
    if (n < 1 || n > largestEntryCount) throw HDRError::verbatim("Directorio TIFF inválido en el RAW.");
    DirectoryRead read;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t p = position + 2 + entryBytes * i;
        Entry entry{.tag = u16(p), .type = u16(p + 2), .count = u32(p + 4), .offset = p + 8};
        // Values that fit in four bytes sit in the entry itself, at p + 8; larger ones sit where
        // those four bytes point. Two values of type 3 take 4 bytes and stay inline, three take 6
        // and are found through the offset.
        if (entry.count * typeSize(entry.type) > 4) entry.offset = base_ + u32(p + 8);
        // When a tag is repeated, the last entry replaces the earlier ones.
        read.entries[entry.tag] = entry;
    }
    const int64_t next = u32(position + 2 + entryBytes * n);
    read.next = next == 0 ? 0 : base_ + next;
    return read;
}

std::vector<TIFFFile::Directory> TIFFFile::allDirectories() const {
    std::vector<Directory> found;
    // A stack, so what is pushed last is visited first. With next link N, SubIFDs A and B and Exif
    // pointer E, the order is E, B, A, N, and whatever hangs from E comes before B.
    std::vector<int64_t> pending{firstDirectory()};
    std::set<int64_t> visited;
    const auto push = [&](int64_t position) {
        if (pending.size() < largestPending) pending.push_back(position);
    };
    while (!pending.empty() && found.size() < largestWalk) {
        const int64_t position = pending.back();
        pending.pop_back();
        // Inserting into `visited` is also the test for a repeat, which ends the walk on
        // directories that point back at each other.
        if (position <= 0 || position >= static_cast<int64_t>(data_.size()) || !visited.insert(position).second)
            continue;
        DirectoryRead read;
        try {
            read = directory(position);
        } catch (const HDRError&) {
            continue;  // a damaged directory is left out of the walk
        }
        if (read.next > 0) push(read.next);
        for (const int64_t tag : {subIFDsTag, exifTag}) {
            const auto entry = read.entries.find(tag);
            if (entry == read.entries.end()) continue;
            for (const int64_t value : integers(entry->second)) push(base_ + value);
        }
        // The move empties `read.entries`, so it has to come after the links have been looked up.
        found.push_back(std::move(read.entries));
    }
    return found;
}

std::vector<int64_t> TIFFFile::integers(const Entry& entry, int64_t limit) const {
    const int64_t n = std::min(limit, entry.count);
    std::vector<int64_t> values;
    if (n <= 0) return values;
    // `numbers` handles these two types itself and hands the others to `integers`, so the two
    // methods cannot call each other endlessly. Halves round away from zero: 5/2 becomes 3.
    if (entry.type == 5 || entry.type == 10) {
        for (const double value : numbers(entry)) {
            if (static_cast<int64_t>(values.size()) == n) break;
            values.push_back(static_cast<int64_t>(std::round(value)));  // a ratio of 32-bit numbers fits
        }
        return values;
    }
    const int64_t size = typeSize(entry.type);
    // One range check covers every read in the loop below.
    const uint8_t* p = at(entry.offset, n * size);  // throws before anything is allocated
    const auto load16 = [&](const uint8_t* q) { return little_ ? loadLE16(q) : loadBE16(q); };
    const auto load32 = [&](const uint8_t* q) { return little_ ? loadLE32(q) : loadBE32(q); };
    values.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* q = p + i * size;
        switch (entry.type) {
            case 1:
            case 2:
            case 7:
                values.push_back(*q);
                break;
            case 6:
                values.push_back(static_cast<int8_t>(*q));
                break;
            case 3:
                values.push_back(load16(q));
                break;
            case 8:
                values.push_back(static_cast<int16_t>(load16(q)));
                break;
            case 4:
            case 13:
                values.push_back(load32(q));
                break;
            case 9:
                values.push_back(static_cast<int32_t>(load32(q)));
                break;
            // Types 11 and 12, and unknown ones, give an empty list.
            default:
                return {};
        }
    }
    return values;
}

std::vector<double> TIFFFile::numbers(const Entry& entry) const {
    std::vector<double> values;
    if (entry.type == 5 || entry.type == 10) {
        const int64_t n = std::min(entry.count, largestRationals);
        const uint8_t* p = at(entry.offset, n * 8);
        values.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t a = little_ ? loadLE32(p + 8 * i) : loadBE32(p + 8 * i);
            const uint32_t b = little_ ? loadLE32(p + 8 * i + 4) : loadBE32(p + 8 * i + 4);
            // The same bits differ by type: 0xFFFFFFFF is −1 for type 10 and 4294967295 for type
            // 5. A zero denominator yields 0 instead of an infinity or NaN.
            const double numerator = entry.type == 10 ? static_cast<int32_t>(a) : static_cast<double>(a);
            const double denominator = entry.type == 10 ? static_cast<int32_t>(b) : static_cast<double>(b);
            values.push_back(denominator == 0 ? 0 : numerator / denominator);
        }
        return values;
    }
    if (entry.type == 11) {
        // The count has no cap of its own, but `at` throws unless that many bytes exist, which
        // bounds the reservation by the size of the data.
        const uint8_t* p = at(entry.offset, entry.count * 4);
        values.reserve(static_cast<size_t>(entry.count));
        for (int64_t i = 0; i < entry.count; ++i) {
            const uint32_t bits = little_ ? loadLE32(p + 4 * i) : loadBE32(p + 4 * i);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            values.push_back(value);
        }
        return values;
    }
    for (const int64_t value : integers(entry)) values.push_back(static_cast<double>(value));
    return values;
}

std::string TIFFFile::text(const Entry& entry) const {
    std::string bytes;
    for (const int64_t value : integers(entry, textLimit)) {
        // Stops at the first zero byte, or after `textLimit` values when there is none. Wider
        // values contribute their low byte.
        if ((value & 0xFF) == 0) break;
        bytes += static_cast<char>(value & 0xFF);
    }
    return std::string(trimmed(utf8Valid(bytes)));
}

}  // namespace tarvo
