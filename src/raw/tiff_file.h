#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// The directories of a TIFF container and the values of their entries. It
// interprets no tag; hard limits keep a damaged or hostile file from making
// it loop, recurse or allocate without bound. Every position it takes or
// returns is absolute in the bytes it was given; the offsets stored in the
// container count from the base, which the reader adds.
class TIFFFile {
public:
    struct Entry {
        int64_t tag = 0;
        int64_t type = 0;
        int64_t count = 0;
        int64_t offset = 0;  // absolute position of the first value
    };
    using Directory = std::map<int64_t, Entry>;
    struct DirectoryRead {
        Directory entries;
        int64_t next = 0;  // absolute position of the next directory, 0 for none
    };

    static constexpr int64_t defaultLimit = 1 << 20;

    // The bytes must outlive the reader. Throws HDRError.
    TIFFFile(std::span<const uint8_t> data, int64_t base);

    std::span<const uint8_t> data() const { return data_; }
    bool little() const { return little_; }
    int64_t base() const { return base_; }

    int64_t byte(int64_t position) const;
    int64_t u16(int64_t position) const;
    int64_t u32(int64_t position) const;

    int64_t firstDirectory() const;
    DirectoryRead directory(int64_t position) const;
    // Every directory reachable through next links, SubIFDs and Exif
    // pointers, depth first, each position once, at most 64.
    std::vector<Directory> allDirectories() const;

    std::vector<int64_t> integers(const Entry& entry, int64_t limit = defaultLimit) const;
    std::vector<double> numbers(const Entry& entry) const;
    std::string text(const Entry& entry) const;

    // Bytes per value of a TIFF field type.
    static int64_t typeSize(int64_t type);

private:
    // The count bytes at position, or the incompleteness error.
    const uint8_t* at(int64_t position, int64_t count) const;

    std::span<const uint8_t> data_;
    int64_t base_ = 0;
    bool little_ = true;
};

}  // namespace tarvo
