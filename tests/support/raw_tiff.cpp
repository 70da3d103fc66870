/*
 * Collects the parts of a TIFF container through small calls and lays them out in one pass at the
 * end. Ids are indices into the lists of directories and blocks, so an entry can refer to a target
 * whose position is not known yet. The build first gives every directory and block its position,
 * then writes the bytes and fills in the references. Sizes computed in the first step must match
 * what the second writes, so both use the same rounding to even lengths.
 */
#include "support/raw_tiff.h"

#include <algorithm>
#include <cstring>

namespace tarvo::test {

TIFFWriter::TIFFWriter(bool little, int64_t headerBytes) : little_(little), headerBytes_(headerBytes) {}

TIFFWriter::Id TIFFWriter::directory() {
    directories_.emplace_back();
    return directories_.size() - 1;
}

TIFFWriter::Id TIFFWriter::block(std::vector<uint8_t> bytes) {
    blocks_.push_back(std::move(bytes));
    return blocks_.size() - 1;
}

// Keeps the low 16 bits only. 0x0102 becomes 02 01 in a little-endian container and 01 02 in a
// big-endian one.
std::vector<uint8_t> TIFFWriter::encode16(uint32_t v) const {
    return little_ ? std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)}
                   : std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> TIFFWriter::encode32(uint32_t v) const {
    if (little_) return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The last call for a tag wins: an earlier entry with the same tag is erased first, so a directory
// never holds a tag twice. The Id is not checked.
void TIFFWriter::add(Id dir, Entry entry) {
    auto& entries = directories_[dir].entries;
    std::erase_if(entries, [&](const Entry& e) { return e.tag == entry.tag; });
    entries.push_back(std::move(entry));
}

void TIFFWriter::bytes(Id dir, uint16_t tag, uint16_t type, std::vector<uint8_t> values) {
    // Bytes per value, indexed by the TIFF type code; codes from 14 on are taken as 4 bytes. Six
    // bytes of type 3 give a count of 3, and a remainder would be stored but not counted.
    static constexpr size_t sizes[] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    const size_t size = type < 14 ? sizes[type] : 4;
    const auto count = static_cast<uint32_t>(values.size() / size);
    add(dir, {tag, type, count, std::move(values)});
}

void TIFFWriter::shorts(Id dir, uint16_t tag, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> out;
    for (const auto v : values) std::ranges::copy(encode16(v), std::back_inserter(out));
    add(dir, {tag, 3, static_cast<uint32_t>(values.size()), std::move(out)});
}

void TIFFWriter::longs(Id dir, uint16_t tag, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> out;
    for (const auto v : values) std::ranges::copy(encode32(v), std::back_inserter(out));
    add(dir, {tag, 4, static_cast<uint32_t>(values.size()), std::move(out)});
}

void TIFFWriter::ascii(Id dir, uint16_t tag, const std::string& text) {
    std::vector<uint8_t> out(text.begin(), text.end());
    // The terminating zero belongs to the count: "ABC" is stored with count 4 and still fits
    // inside the entry.
    out.push_back(0);
    add(dir, {tag, 2, static_cast<uint32_t>(out.size()), std::move(out)});
}

void TIFFWriter::rationals(Id dir, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values,
                           bool signedValues) {
    std::vector<uint8_t> out;
    for (const auto& [n, d] : values) {
        std::ranges::copy(encode32(n), std::back_inserter(out));
        std::ranges::copy(encode32(d), std::back_inserter(out));
    }
    add(dir, {tag, static_cast<uint16_t>(signedValues ? 10 : 5), static_cast<uint32_t>(values.size()), std::move(out)});
}

void TIFFWriter::floats(Id dir, uint16_t tag, const std::vector<float>& values) {
    std::vector<uint8_t> out;
    for (const float v : values) {
        uint32_t bits;
        // The float's bit pattern goes through encode32, so it follows the container's byte order
        // rather than the host's.
        std::memcpy(&bits, &v, 4);
        std::ranges::copy(encode32(bits), std::back_inserter(out));
    }
    add(dir, {tag, 11, static_cast<uint32_t>(values.size()), std::move(out)});
}

void TIFFWriter::pointers(Id dir, uint16_t tag, const std::vector<Id>& targets) {
    // The zero bytes hold the place of the positions. They give directorySize the final length
    // before any position is known: one target stays inside the entry, two take 8 bytes outside
    // it.
    Entry e{tag, 4, static_cast<uint32_t>(targets.size()), std::vector<uint8_t>(4 * targets.size())};
    e.kind = Entry::directories;
    e.targets = targets;
    add(dir, std::move(e));
}

void TIFFWriter::blockOffsets(Id dir, uint16_t tag, const std::vector<Id>& blocks) {
    Entry e{tag, 4, static_cast<uint32_t>(blocks.size()), std::vector<uint8_t>(4 * blocks.size())};
    e.kind = Entry::blocks;
    e.targets = blocks;
    add(dir, std::move(e));
}

void TIFFWriter::embedded(Id dir, uint16_t tag, Id target) {
    // Count and values stay empty here, because build writes the target's size in bytes as the
    // count and its position as the value.
    Entry e{tag, 7, 0, {}};
    e.kind = Entry::inline_directory;
    e.targets = {target};
    add(dir, std::move(e));
}

void TIFFWriter::next(Id dir, Id target) {
    directories_[dir].hasNext = true;
    directories_[dir].next = target;
}

void TIFFWriter::headerPointer(int64_t position, Id target) { headerPointers_.emplace_back(position, target); }

void TIFFWriter::headerBytes(int64_t position, const std::string& text) { headerTexts_.emplace_back(position, text); }

// Two bytes of entry count, 12 per entry, 4 for the next pointer, then the values longer than 4
// bytes, each padded to an even length. Three entries, one with 5 bytes of values, take 2 + 36 + 4
// + 6 = 48.
int64_t TIFFWriter::directorySize(const Directory& d) const {
    int64_t size = 2 + 12 * static_cast<int64_t>(d.entries.size()) + 4;
    for (const auto& e : d.entries)
        if (e.kind != Entry::inline_directory && e.values.size() > 4)
            size += static_cast<int64_t>((e.values.size() + 1) & ~size_t{1});
    return size;
}

std::vector<uint8_t> TIFFWriter::build() const {
    std::vector<int64_t> directoryAt;
    // Directory sizes and padded blocks are even, so all positions stay even when headerBytes_ is.
    int64_t p = headerBytes_;
    for (const auto& d : directories_) {
        directoryAt.push_back(p);
        p += directorySize(d);
    }
    std::vector<int64_t> blockAt;
    for (const auto& b : blocks_) {
        blockAt.push_back(p);
        p += static_cast<int64_t>((b.size() + 1) & ~size_t{1});
    }
    std::vector<uint8_t> out(static_cast<size_t>(p), 0);
    // Copies without a bounds check and without growing the buffer, so header patches must fit
    // into the finished file.
    const auto put = [&](int64_t at, const std::vector<uint8_t>& bytes) { std::ranges::copy(bytes, out.begin() + at); };
    put(0, little_ ? std::vector<uint8_t>{'I', 'I', 42, 0} : std::vector<uint8_t>{'M', 'M', 0, 42});
    // The first directory made is the one the header points to. Header patches come afterwards and
    // may overwrite these bytes.
    put(4, encode32(directories_.empty() ? 0 : static_cast<uint32_t>(directoryAt[0])));
    for (const auto& [at, id] : headerPointers_) put(at, encode32(static_cast<uint32_t>(directoryAt[id])));
    for (const auto& [at, text] : headerTexts_) put(at, std::vector<uint8_t>(text.begin(), text.end()));

    for (size_t i = 0; i < directories_.size(); ++i) {
        // A sorted copy, since TIFF wants ascending tags while entries may be added in any order.
        auto entries = directories_[i].entries;
        std::ranges::sort(entries, {}, &Entry::tag);
        int64_t at = directoryAt[i];
        int64_t extra = at + 2 + 12 * static_cast<int64_t>(entries.size()) + 4;
        put(at, encode16(static_cast<uint32_t>(entries.size())));
        for (size_t k = 0; k < entries.size(); ++k) {
            auto e = entries[k];
            if (e.kind == Entry::directories || e.kind == Entry::blocks) {
                // The real positions replace the placeholder zeros at the same length, so the
                // layout stays valid.
                e.values.clear();
                for (const Id t : e.targets)
                    std::ranges::copy(
                        encode32(static_cast<uint32_t>(e.kind == Entry::blocks ? blockAt[t] : directoryAt[t])),
                        std::back_inserter(e.values));
            }
            const int64_t entry = at + 2 + 12 * static_cast<int64_t>(k);
            put(entry, encode16(e.tag));
            put(entry + 2, encode16(e.type));
            if (e.kind == Entry::inline_directory) {
                const Id t = e.targets[0];
                put(entry + 4, encode32(static_cast<uint32_t>(directorySize(directories_[t]))));
                put(entry + 8, encode32(static_cast<uint32_t>(directoryAt[t])));
                continue;
            }
            put(entry + 4, encode32(e.count));
            // Short values sit at the start of the 4-byte field in either byte order; the rest
            // stays zero from the initial fill.
            if (e.values.size() <= 4) {
                put(entry + 8, e.values);
            } else {
                put(entry + 8, encode32(static_cast<uint32_t>(extra)));
                put(extra, e.values);
                // Must advance exactly as directorySize counts, or values would run into the next
                // directory.
                extra += static_cast<int64_t>((e.values.size() + 1) & ~size_t{1});
            }
        }
        const auto& d = directories_[i];
        // A zero ends the chain of directories.
        put(at + 2 + 12 * static_cast<int64_t>(entries.size()),
            encode32(d.hasNext ? static_cast<uint32_t>(directoryAt[d.next]) : 0));
    }
    for (size_t i = 0; i < blocks_.size(); ++i) put(blockAt[i], blocks_[i]);
    return out;
}

void writeExposure(TIFFWriter& tiff, TIFFWriter::Id dir, const ExposureRecord& record) {
    // Tag 37377 is the signed one. The casts below keep the two's complement bits, so a numerator
    // of -1 is stored as 0xFFFFFFFF.
    const bool speed = record.tag == 37377;
    tiff.rationals(dir, record.tag,
                   {{static_cast<uint32_t>(record.numerator), static_cast<uint32_t>(record.denominator)}}, speed);
}

}  // namespace tarvo::test
