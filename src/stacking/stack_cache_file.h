#pragma once

#include "platform/bytes.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tarvo {

// One registered light kept on disk between its processing and the
// integration of its group: its float samples as they lie in memory, then
// only those quality blocks that are too varied to describe in a few runs.
// The block table stays here, so only the run that wrote a file reads it.
struct StackCacheFile {
    static constexpr int64_t blockSamples = 4096;
    // A block with this many changes of value is stored as it is.
    static constexpr int64_t literalChanges = 16;

    // The quality bytes of one block of 4,096 samples.
    struct QualityBlock {
        enum class Kind : uint8_t { fill, spans, literal };
        Kind kind = Kind::fill;
        uint8_t value = 0;   // fill: every sample's flags
        uint32_t first = 0;  // spans: entries [first, end) of qualitySpans
        uint32_t end = 0;    //
        int64_t offset = 0;  // literal: where its bytes lie in the file

        friend bool operator==(const QualityBlock&, const QualityBlock&) = default;
    };

    std::filesystem::path url;
    int64_t byteCount = 0;  // 4 × samples + the literal blocks' bytes
    std::vector<QualityBlock> qualityBlocks;
    // Runs of a spans block: end << 8 | flags, the end counted from the block's start.
    std::vector<uint32_t> qualitySpans;

    // A byte range [start, stop) of the quality array stored in the file.
    struct LiteralRange {
        int64_t start = 0;
        int64_t stop = 0;
    };
    struct Coding;
    // The block table of a quality array, for a file whose samples take
    // pixelBytes. Throws Cancelled.
    static Coding code(std::span<const uint8_t> quality, int64_t pixelBytes);

    // Writes pixels and quality to `to`, after checking that the volume keeps
    // `reserving` bytes free beside the file. Throws HDRError when it would
    // not, file errors, and Cancelled.
    static StackCacheFile write(std::span<const float> pixels, std::span<const uint8_t> quality,
                                const std::filesystem::path& to, int64_t reserving);

    // The same in steps: the coding (above); the record and the space check,
    // which may fail before anything touches the disk, the coding's blocks
    // and runs going into the record and its literal ranges into `literals`;
    // then the bytes themselves.
    static StackCacheFile claim(Coding coding, int64_t pixelBytes, const std::filesystem::path& to, int64_t reserving,
                                std::vector<LiteralRange>& literals);
    static void writeContents(const StackCacheFile& record, std::span<const float> pixels,
                              std::span<const uint8_t> quality, std::span<const LiteralRange> literals);
};

struct StackCacheFile::Coding {
    std::vector<QualityBlock> blocks;
    std::vector<uint32_t> spans;
    std::vector<LiteralRange> literals;  // adjacent literal blocks merged
    int64_t literalBytes = 0;
};

// A cache file mapped again, with the record that describes it.
class MappedStackCache {
public:
    // Throws HDRError when the file's length differs from the record's, and file errors.
    explicit MappedStackCache(const StackCacheFile& record);

    const float* samples() const { return reinterpret_cast<const float*>(bytes_.data()); }
    const StackCacheFile& record() const { return *record_; }

    // The flags of samples [start, start + out.size()).
    void quality(int64_t start, std::span<uint8_t> out) const;
    // The flags of sample s.
    uint8_t qualityAt(int64_t s) const;
    // Whether blocks [first, end) are all fill blocks of one value, and which.
    bool uniform(int64_t first, int64_t end, uint8_t& value) const;
    // Throws HDRError when the file shrank while it was read: what was read
    // of its lost part were zeros.
    void checkIntact() const;

private:
    const StackCacheFile* record_;
    Bytes bytes_;
};

}  // namespace tarvo
