/*
 * Keeps a light's samples and quality flags in a temporary file and reads them back through a
 * mapping. Flags are coded in blocks: one value throughout, a short list of runs, or the plain
 * bytes, and only the plain ones reach the file, behind the samples. Writing goes from coding to
 * the space check to the bytes, and the offsets given out while coding hold only because the bytes
 * are written in that same order. The block table stays in memory, and the mapping answers from
 * it, turning to the file's flag bytes just for literal blocks.
 */
#include "stacking/stack_cache_file.h"

#include "image/stack_capacity.h"
#include "image/temporary_ownership.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/parallel.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tarvo {

namespace {

static_assert(std::endian::native == std::endian::little, "cache files hold the samples as they lie in memory");

// How much is scanned between two looks at cancellation: 262,144 / 4,096 = 64 blocks.
constexpr int64_t samplesPerCheck = 262'144;
constexpr std::string_view incompleteCache = "Un temporal de apilado está incompleto.";

std::span<const uint8_t> bytesOf(std::span<const float> pixels) {
    return {reinterpret_cast<const uint8_t*>(pixels.data()), pixels.size() * sizeof(float)};
}

}  // namespace

namespace {

// One block's coding before it knows where its runs and bytes will go.
struct BlockScan {
    uint8_t value = 0;    // the last run's flags
    int32_t changes = 0;  // up to literalChanges
    std::array<uint32_t, StackCacheFile::literalChanges> entries{};
};

constexpr int mostWorkers = 6;

// Bytes compared together: loops of this fixed length vectorise.
constexpr size_t laneBytes = 64;

// Whether every byte of bytes[0, laneBytes) is `value`.
bool uniformLane(const uint8_t* __restrict bytes, uint8_t value) {
    uint8_t differs = 0;
    // XOR leaves bits only where a byte differs, and OR gathers them without leaving the loop
    // early.
    for (size_t k = 0; k < laneBytes; ++k) differs |= bytes[k] ^ value;
    return differs == 0;
}

// The changes of value in a block, up to literalChanges: lanes that hold
// only the current run's value, as most do, are passed over whole.
BlockScan scanBlock(std::span<const uint8_t> block) {
    BlockScan scan;
    // Reads the first byte unasked, so a block must not be empty. code() keeps to this: it rounds
    // the block count up, and an empty array gives no blocks at all.
    scan.value = block[0];
    // Records the changes among bytes [from, to); false once there are enough.
    const auto walk = [&](size_t from, size_t to) {
        for (size_t j = from; j < to; ++j) {
            const uint8_t q = block[j];
            if (q == scan.value) continue;
            // An entry closes the run that ends just before j, with the end in the upper 24 bits
            // and the flags in the lower 8. Ten bytes of 0 followed by a 4 record 10 << 8 | 0 =
            // 2560, and 4 becomes the current value.
            scan.entries[static_cast<size_t>(scan.changes++)] = static_cast<uint32_t>(j) << 8 | scan.value;
            scan.value = q;
            // The entries are full here, so going on would write past them. The rest of the block
            // need not be known, as it will be stored byte for byte.
            if (scan.changes == StackCacheFile::literalChanges) return false;
        }
        return true;
    };
    size_t lane = 0;
    for (; lane + laneBytes <= block.size(); lane += laneBytes) {
        // The lane is compared with the current run's value, so an even lane of another value is
        // still walked and its change recorded.
        if (uniformLane(block.data() + lane, scan.value)) continue;
        if (!walk(std::max<size_t>(lane, 1), lane + laneBytes)) return scan;
    }
    // The bytes after the last whole lane. A full block of 4,096 is exactly 64 lanes and leaves
    // none; only the array's last block can be shorter.
    walk(std::max<size_t>(lane, 1), block.size());
    return scan;
}

}  // namespace

StackCacheFile::Coding StackCacheFile::code(std::span<const uint8_t> quality, int64_t pixelBytes) {
    const auto n = static_cast<int64_t>(quality.size());
    // Rounded up: 10,000 samples make 3 blocks, the last of 1,808.
    const int64_t blockCount = (n + blockSamples - 1) / blockSamples;
    // Blocks are scanned on several workers, then laid out in order.
    std::vector<BlockScan> scans(static_cast<size_t>(blockCount));
    constexpr int64_t blocksPerCheck = samplesPerCheck / blockSamples;
    parallelFor(
        (blockCount + blocksPerCheck - 1) / blocksPerCheck,
        [&](Range groups) {
            for (const auto group : groups) {
                checkCancellation();
                for (int64_t b = group * blocksPerCheck; b < std::min(blockCount, (group + 1) * blocksPerCheck); ++b) {
                    const int64_t i = b * blockSamples;
                    // Each block has a slot of its own in `scans`, so the workers need no lock.
                    scans[static_cast<size_t>(b)] = scanBlock(
                        quality.subspan(static_cast<size_t>(i), static_cast<size_t>(std::min(blockSamples, n - i))));
                }
            }
        },
        {.maxWorkers = mostWorkers, .grain = 1});

    Coding coding;
    coding.blocks.reserve(static_cast<size_t>(blockCount));
    // Literal bytes start right after the samples. Each offset depends on the literal blocks
    // before it, which is why this pass runs in block order on one thread.
    int64_t offset = pixelBytes;
    for (int64_t b = 0; b < blockCount; ++b) {
        const auto& scan = scans[static_cast<size_t>(b)];
        const int64_t i = b * blockSamples;
        const int64_t h = std::min(i + blockSamples, n);
        if (scan.changes == 0) {
            coding.blocks.push_back({.kind = QualityBlock::Kind::fill, .value = scan.value});
        } else if (scan.changes == literalChanges) {
            coding.blocks.push_back({.kind = QualityBlock::Kind::literal, .offset = offset});
            offset += h - i;
            coding.literalBytes += h - i;
            // Neighbouring literal blocks share one range and so one write: blocks 2 and 3 become
            // [8192, 16384). Their bytes keep their order, so the offsets stay right.
            if (!coding.literals.empty() && coding.literals.back().stop == i)
                coding.literals.back().stop = h;
            else
                coding.literals.push_back({i, h});
        } else {
            const auto first = static_cast<uint32_t>(coding.spans.size());
            coding.spans.insert(coding.spans.end(), scan.entries.begin(), scan.entries.begin() + scan.changes);
            // No change closes the last run, so it is added with the block's length as its end.
            // With at most 15 changes, a block has 2 to 16 entries that together cover it whole.
            coding.spans.push_back(static_cast<uint32_t>(h - i) << 8 | scan.value);
            coding.blocks.push_back(
                {.kind = QualityBlock::Kind::spans, .first = first, .end = static_cast<uint32_t>(coding.spans.size())});
        }
    }
    return coding;
}

StackCacheFile StackCacheFile::claim(Coding coding, int64_t pixelBytes, const std::filesystem::path& to,
                                     int64_t reserving, std::vector<LiteralRange>& literals) {
    StackCacheFile record{.url = to,
                          .byteCount = pixelBytes + coding.literalBytes,
                          .qualityBlocks = std::move(coding.blocks),
                          .qualitySpans = std::move(coding.spans)};
    // Counts the file itself and the reserve together. If this throws, `literals` is still as the
    // caller passed it.
    checkStackCapacity(to.parent_path(), record.byteCount + reserving);
    literals = std::move(coding.literals);
    return record;
}

// The quality array must be the one the record was coded from, and the ranges must come in
// ascending order, since nothing in the file tells where a block lies.
void StackCacheFile::writeContents(const StackCacheFile& record, std::span<const float> pixels,
                                   std::span<const uint8_t> quality, std::span<const LiteralRange> literals) {
    try {
        // A plain write: the file lives only as long as the run, which never
        // needs it to survive a crash, so it is not synced.
        FileDescriptor file = openFile(record.url, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        writeAll(file.get(), bytesOf(pixels), record.url);
        for (const auto& range : literals) {
            checkCancellation();
            writeAll(file.get(),
                     quality.subspan(static_cast<size_t>(range.start), static_cast<size_t>(range.stop - range.start)),
                     record.url);
        }
        // A failed close may be the first word of a full disk or a lost volume.
        file.close(record.url);
    } catch (const std::system_error& error) {
        // The user chose the output folder, not the run's working file in it.
        throw fileError(error.code().value(), TemporaryOwnership::chosenFolder(record.url),
                        "No se pudieron escribir los temporales del apilado en");
    }
}

StackCacheFile StackCacheFile::write(std::span<const float> pixels, std::span<const uint8_t> quality,
                                     const std::filesystem::path& to, int64_t reserving) {
    const auto pixelBytes = static_cast<int64_t>(pixels.size_bytes());
    std::vector<LiteralRange> literals;
    auto record = claim(code(quality, pixelBytes), pixelBytes, to, reserving, literals);
    writeContents(record, pixels, quality, literals);
    return record;
}

// Keeps a pointer to the record, not a copy, so the record must outlive the mapping and stay where
// it is.
MappedStackCache::MappedStackCache(const StackCacheFile& record)
    : record_(&record), bytes_(Bytes::mapFile(record.url)) {
    // With the exact length confirmed, the samples and every literal offset fall within the
    // mapping.
    if (bytes_.size() != record.byteCount) throw HDRError::verbatim(incompleteCache);
}

// The constructor's check cannot see what happens later, so this is to be asked after the last
// read, as the integration does before it returns its result.
void MappedStackCache::checkIntact() const {
    if (bytes_.changed()) throw HDRError::verbatim(incompleteCache);
}

// Copies block by block, taking from each the part [from, until) counted from its start. For 200
// flags from sample 4,000, block 0 gives [4000, 4096) and block 1 gives [0, 104). The range is not
// checked and must lie within the coded samples.
void MappedStackCache::quality(int64_t start, std::span<uint8_t> out) const {
    const auto& blocks = record_->qualityBlocks;
    const auto& spans = record_->qualitySpans;
    const int64_t stop = start + static_cast<int64_t>(out.size());
    uint8_t* to = out.data();
    for (int64_t s = start; s < stop;) {
        const int64_t b = s / StackCacheFile::blockSamples;
        const int64_t blockStart = b * StackCacheFile::blockSamples;
        const int64_t from = s - blockStart;
        const int64_t until = std::min(stop - blockStart, StackCacheFile::blockSamples);
        const auto& block = blocks[static_cast<size_t>(b)];
        switch (block.kind) {
            case StackCacheFile::QualityBlock::Kind::fill:
                std::memset(to, block.value, static_cast<size_t>(until - from));
                break;
            case StackCacheFile::QualityBlock::Kind::literal:
                std::memcpy(to, bytes_.data() + block.offset + from, static_cast<size_t>(until - from));
                break;
            case StackCacheFile::QualityBlock::Kind::spans: {
                int64_t runStart = 0;
                // Runs follow one another without gaps, so each starts where the one before ended,
                // and the walk can stop once it has passed the wanted part.
                for (uint32_t e = block.first; e < block.end && runStart < until; ++e) {
                    const int64_t runEnd = spans[e] >> 8;
                    const int64_t a = std::max(runStart, from);
                    const int64_t z = std::min(runEnd, until);
                    // Only the overlap of run and wanted part is written. With runs ending at 10
                    // and 4,096 and [8, 20) wanted, the first fills 2 bytes and the second the
                    // next 10.
                    if (a < z)
                        std::memset(to + (a - from), static_cast<uint8_t>(spans[e] & 0xFF), static_cast<size_t>(z - a));
                    runStart = runEnd;
                }
                break;
            }
        }
        to += until - from;
        s = blockStart + until;
    }
}

uint8_t MappedStackCache::qualityAt(int64_t s) const {
    uint8_t value;
    quality(s, std::span(&value, 1));
    return value;
}

// An empty or out-of-range span of blocks gives false, and `value` is set only when the answer is
// true. Looking at fill blocks alone is enough: the other kinds hold at least one change.
bool MappedStackCache::uniform(int64_t first, int64_t end, uint8_t& value) const {
    const auto& blocks = record_->qualityBlocks;
    if (first < 0 || first >= end || end > static_cast<int64_t>(blocks.size())) return false;
    const auto& head = blocks[static_cast<size_t>(first)];
    if (head.kind != StackCacheFile::QualityBlock::Kind::fill) return false;
    for (int64_t b = first + 1; b < end; ++b) {
        const auto& block = blocks[static_cast<size_t>(b)];
        if (block.kind != StackCacheFile::QualityBlock::Kind::fill || block.value != head.value) return false;
    }
    value = head.value;
    return true;
}

}  // namespace tarvo
