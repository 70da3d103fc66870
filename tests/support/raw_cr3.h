#pragma once

#include "support/raw_tiff.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

// Big-endian values appended to bytes, as boxes and CRX headers hold them.
void put16(std::vector<uint8_t>& out, uint32_t v);
void put32(std::vector<uint8_t>& out, uint32_t v);

// A box of the ISO base-media structure: size, type, body.
std::vector<uint8_t> box(const std::string& type, const std::vector<uint8_t>& body);
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts);

struct CR3Track {
    int64_t width = 0;
    int64_t height = 0;
    int64_t tileWidth = 0;
    int64_t tileHeight = 0;
    int bits = 14;
    int layout = 0;
    int levels = 0;
    int version = 0x100;
    // The extended header of newer cameras, with the median bits at byte 84.
    std::optional<int> medianBits;
    std::optional<std::vector<uint16_t>> area;  // left, top, right, bottom, inclusive
    std::vector<uint8_t> frame;
    int64_t headerSize = 0;
    bool co64 = true;        // else stco
    bool commonSize = true;  // else the size in stsz's first entry
};

struct CR3Options {
    std::string make = "Canon";
    std::string model = "Canon EOS R";
    std::optional<std::pair<uint32_t, uint32_t>> exposure;  // rational seconds
    std::optional<uint16_t> iso;
    std::optional<std::string> date;
    std::vector<ExposureRecord> exposureRecords;  // first: CMT1, exif: CMT2
    std::vector<CR3Track> tracks;
};

// The body of a CMP1 box for a track.
std::vector<uint8_t> cmp1(const CR3Track& track);
// A CR3 file: ftyp, moov with the metadata box and one trak per track, and
// the frames in mdat.
std::vector<uint8_t> buildCR3(const CR3Options& options);

}  // namespace tarvo::test
