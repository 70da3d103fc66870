#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

// Builds TIFF containers for tests: directories in the order they were
// made, each followed by its out-of-line values, then the data blocks.
// Pointers between directories and to data blocks are resolved on build.
class TIFFWriter {
public:
    using Id = size_t;

    // headerBytes beyond 8 are left zero for patches (the CR2 header has 16).
    explicit TIFFWriter(bool little = true, int64_t headerBytes = 8);

    Id directory();
    Id block(std::vector<uint8_t> bytes);

    // Values already in the container's byte order.
    void bytes(Id dir, uint16_t tag, uint16_t type, std::vector<uint8_t> values);
    void shorts(Id dir, uint16_t tag, const std::vector<uint32_t>& values);
    void longs(Id dir, uint16_t tag, const std::vector<uint32_t>& values);
    void ascii(Id dir, uint16_t tag, const std::string& text);
    // RATIONAL, or SRATIONAL with the numerators and denominators as 32-bit two's complement.
    void rationals(Id dir, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values,
                   bool signedValues = false);
    void floats(Id dir, uint16_t tag, const std::vector<float>& values);
    // A LONG entry holding the positions of directories (SubIFDs, Exif).
    void pointers(Id dir, uint16_t tag, const std::vector<Id>& targets);
    // A LONG entry holding the positions of data blocks (strip or tile offsets).
    void blockOffsets(Id dir, uint16_t tag, const std::vector<Id>& blocks);
    // An UNDEFINED entry whose values are a directory (a Canon maker note).
    void embedded(Id dir, uint16_t tag, Id target);
    void next(Id dir, Id target);
    // Stores the position of a directory as 32 bits at a header position.
    void headerPointer(int64_t position, Id target);
    void headerBytes(int64_t position, const std::string& text);

    std::vector<uint8_t> build() const;

private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        std::vector<uint8_t> values;
        enum { plain, directories, blocks, inline_directory } kind = plain;
        std::vector<Id> targets;
    };
    struct Directory {
        std::vector<Entry> entries;
        bool hasNext = false;
        Id next = 0;
    };

    std::vector<uint8_t> encode16(uint32_t v) const;
    std::vector<uint8_t> encode32(uint32_t v) const;
    void add(Id dir, Entry entry);
    int64_t directorySize(const Directory& d) const;

    bool little_;
    int64_t headerBytes_;
    std::vector<Directory> directories_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::vector<std::pair<int64_t, Id>> headerPointers_;
    std::vector<std::pair<int64_t, std::string>> headerTexts_;
};

// ExposureTime (33434, RATIONAL) or ShutterSpeedValue (37377, SRATIONAL) in
// one directory of a file, its fraction as stored.
struct ExposureRecord {
    enum Place { first, exif, raw } place;
    uint16_t tag;
    int32_t numerator;
    int32_t denominator = 1;
};

// Writes a record into a directory.
void writeExposure(TIFFWriter& tiff, TIFFWriter::Id dir, const ExposureRecord& record);

}  // namespace tarvo::test
