/*
 * Checks how a frame's quality flags are coded block by block, as one value, a list of runs or
 * plain bytes, and how a frame is written to disk and read back. The coding tests call
 * StackCacheFile::code directly and compare its blocks with hand-worked numbers or with a
 * byte-by-byte search for runs. The disk tests give MappedStackCache a record from
 * StackCacheFile::write or CacheWriter and compare samples and flags with the input. Others
 * provoke a short file, a lack of space and a write error, and check the message.
 */
#include "stacking/stack_cache_file.h"
#include "image/stack_capacity.h"
#include "image/temporary_ownership.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "stacking/cache_writer.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <stop_token>

namespace tarvo {
namespace {

using Kind = StackCacheFile::QualityBlock::Kind;
// Flags take one byte each, so this is both the samples in a full block and the bytes a literal
// block stores.
constexpr int64_t block = StackCacheFile::blockSamples;

// A block of `length` bytes that changes value `changes` times, 0 ↔ 4.
std::vector<uint8_t> changing(int64_t length, int changes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length), 0);
    // The quotient numbers the stretch that i lies in, from 0 to changes, and odd stretches get 4.
    // With 4,096 bytes and 15 changes a stretch is 256 bytes, so byte 255 is 0 and byte 256 is 4.
    // That makes changes + 1 runs; length must exceed changes, or stretches would be skipped.
    for (int64_t i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = (i * (changes + 1) / length) % 2 ? 4 : 0;
    return bytes;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(StackCacheFile, BlockCoding) {
    // The second argument is the byte offset where literal flags would begin, here just past 4,096
    // four-byte samples. A fill keeps its value in the block itself, so it adds neither runs nor
    // bytes.
    const auto fill = StackCacheFile::code(std::vector<uint8_t>(block, 2), 4 * block);
    ASSERT_EQ(fill.blocks.size(), 1u);
    EXPECT_EQ(fill.blocks[0].kind, Kind::fill);
    EXPECT_EQ(fill.blocks[0].value, 2);
    EXPECT_TRUE(fill.spans.empty());
    EXPECT_EQ(fill.literalBytes, 0);

    std::vector<uint8_t> twoRuns(block, 4);
    std::fill_n(twoRuns.begin(), 100, 0);
    const auto spans = StackCacheFile::code(twoRuns, 0);
    ASSERT_EQ(spans.blocks.size(), 1u);
    EXPECT_EQ(spans.blocks[0].kind, Kind::spans);
    // A run is its end within the block shifted left by 8, with the flags in the low byte: 100 ×
    // 256 + 0 is 25,600, and 4,096 × 256 + 4 is 1,048,580.
    EXPECT_EQ(spans.spans, (std::vector<uint32_t>{25'600, 1'048'580}));

    // Fifteen changes make 16 runs, the most still kept as spans; a seventeenth run turns the
    // block into literal bytes. first and end bound the block's own entries in the shared list of
    // spans.
    const auto fifteen = StackCacheFile::code(changing(block, 15), 0);
    EXPECT_EQ(fifteen.blocks[0].kind, Kind::spans);
    EXPECT_EQ(fifteen.blocks[0].end - fifteen.blocks[0].first, 16u);
    const auto sixteen = StackCacheFile::code(changing(block, 16), 400);
    EXPECT_EQ(sixteen.blocks[0].kind, Kind::literal);
    EXPECT_EQ(sixteen.blocks[0].offset, 400);
    EXPECT_TRUE(sixteen.spans.empty());
    EXPECT_EQ(sixteen.literalBytes, block);

    // Neighbouring literal blocks make one range; a fill between them starts another.
    const auto literals = StackCacheFile::code(
        joined({changing(block, 20), changing(block, 30), std::vector<uint8_t>(block, 1), changing(block, 40)}), 0);
    ASSERT_EQ(literals.literals.size(), 2u);
    // Ranges count samples of the frame, while offsets count stored bytes. The fill stores none,
    // so block 3 has offset 2 × 4,096 though its samples start at 3 × 4,096.
    EXPECT_EQ(literals.literals[0].start, 0);
    EXPECT_EQ(literals.literals[0].stop, 2 * block);
    EXPECT_EQ(literals.literals[1].start, 3 * block);
    EXPECT_EQ(literals.blocks[1].offset - literals.blocks[0].offset, block);
    EXPECT_EQ(literals.blocks[3].offset, 2 * block);

    // 10,000 samples: blocks of 4,096, 4,096 and 1,808; a last block of one sample is a fill.
    auto tenThousand = std::vector<uint8_t>(10'000, 0);
    // The last block starts at sample 8,192, so the change falls 808 bytes into it and its final
    // run ends at 1,808, the block's real length, not at 4,096.
    std::fill(tenThousand.begin() + 9'000, tenThousand.end(), 8);
    const auto three = StackCacheFile::code(tenThousand, 0);
    ASSERT_EQ(three.blocks.size(), 3u);
    EXPECT_EQ(three.blocks[2].kind, Kind::spans);
    EXPECT_EQ(three.spans.back() >> 8, 1'808u);
    // {8} is a vector holding the one byte 8, not eight bytes.
    const auto single = StackCacheFile::code(joined({std::vector<uint8_t>(block, 0), {8}}), 0);
    ASSERT_EQ(single.blocks.size(), 2u);
    EXPECT_EQ(single.blocks[1].kind, Kind::fill);
    EXPECT_EQ(single.blocks[1].value, 8);

    // A lone change in a block's last byte, or in the short tail of a last block, is a run of its own.
    for (const int64_t length : {block, int64_t{13}}) {
        std::vector<uint8_t> lastDiffers(static_cast<size_t>(length), 0);
        lastDiffers.back() = 2;
        const auto coded = StackCacheFile::code(lastDiffers, 0);
        ASSERT_EQ(coded.blocks.size(), 1u);
        EXPECT_EQ(coded.blocks[0].kind, Kind::spans) << length;
        // For 13 bytes the runs are 12 × 256 = 3,072 and 13 × 256 + 2 = 3,330.
        EXPECT_EQ(coded.spans, (std::vector<uint32_t>{static_cast<uint32_t>(length - 1) << 8,
                                                      static_cast<uint32_t>(length) << 8 | 2}));
    }

    // No flags give no blocks, rather than one empty block.
    EXPECT_TRUE(StackCacheFile::code({}, 0).blocks.empty());
}

// The runs of block b, found byte by byte: end << 8 | flags, the end counted from the block's start.
std::vector<uint32_t> runsOf(const std::vector<uint8_t>& quality, int64_t b) {
    const auto start = static_cast<size_t>(b * block);
    const size_t stop = std::min(start + static_cast<size_t>(block), quality.size());
    std::vector<uint32_t> runs;
    // j goes one past the last byte so that the final run is closed too, and testing j == stop
    // first keeps quality[j] from being read beyond the end. Flags 0 0 4 give 2 << 8 | 0 and 3 <<
    // 8 | 4.
    for (size_t j = start + 1; j <= stop; ++j)
        if (j == stop || quality[j] != quality[j - 1])
            runs.push_back(static_cast<uint32_t>(j - start) << 8 | quality[j - 1]);
    return runs;
}

TEST(StackCacheFile, CodingFindsEveryChangeAsOneByOne) {
    // Runs of lengths about a lane of 64 bytes, so that changes fall on both
    // sides of its edges, and longer ones, so that blocks of every kind appear.
    std::mt19937 random(5);
    for (const int64_t length : {int64_t{1}, int64_t{63}, block, 40 * block + 1000}) {
        std::vector<uint8_t> quality;
        while (static_cast<int64_t>(quality.size()) < length) {
            const auto pick = random();
            // About a quarter of the draws give 0 to 129 bytes; the others give 62 to 66, some
            // with 1,000 more. Neighbouring runs may share a value and merge, so the expected runs
            // are taken from the finished bytes, not from these draws.
            const size_t run = pick % 4 == 0 ? pick / 4 % 130 : 62 + pick / 4 % 5 + (pick % 3 == 0 ? 1000 : 0);
            quality.insert(quality.end(), run, static_cast<uint8_t>(pick / 512 % 3 * 4));
        }
        quality.resize(static_cast<size_t>(length));
        const auto coded = StackCacheFile::code(quality, 0);
        // Rounded up: 164,840 samples need 41 blocks, the last with 1,000.
        ASSERT_EQ(static_cast<int64_t>(coded.blocks.size()), (length + block - 1) / block);
        std::array<int, 3> kinds{};
        for (int64_t b = 0; b < static_cast<int64_t>(coded.blocks.size()); ++b) {
            const auto runs = runsOf(quality, b);
            const auto& coding = coded.blocks[static_cast<size_t>(b)];
            const Kind expected = runs.size() == 1                                                     ? Kind::fill
                                  : static_cast<int64_t>(runs.size()) > StackCacheFile::literalChanges ? Kind::literal
                                                                                                       : Kind::spans;
            ASSERT_EQ(coding.kind, expected) << "block " << b << " of " << length;
            ++kinds[static_cast<size_t>(expected)];
            if (expected == Kind::fill) {
                EXPECT_EQ(coding.value, quality[static_cast<size_t>(b * block)]);
            } else if (expected == Kind::spans) {
                EXPECT_EQ(std::vector(coded.spans.begin() + coding.first, coded.spans.begin() + coding.end), runs)
                    << "block " << b << " of " << length;
            }
        }
        // The shorter inputs have a single block, so just the longest can show every kind.
        if (length > block) {
            for (const int count : kinds) EXPECT_GT(count, 0);
        }
    }
}

TEST(StackCacheFile, ReadsBackEverySample) {
    const test::TemporaryFolder folder;
    std::mt19937 random(3);
    // Fill, spans, literal and a short last block, in a random arrangement.
    std::vector<uint8_t> quality;
    for (int b = 0; b < 12; ++b) {
        const int kind = static_cast<int>(random() % 3);
        auto part = kind == 0 ? std::vector<uint8_t>(block, static_cast<uint8_t>(random() % 3))
                              : changing(block, kind == 1 ? 5 : 40);
        quality.insert(quality.end(), part.begin(), part.end());
    }
    quality.erase(quality.end() - 1000, quality.end());  // a short last block
    std::vector<float> pixels(quality.size());
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i) * 0.5f;

    // Written at once, and by the run's writer, which keeps only the stored flags.
    const auto direct = StackCacheFile::write(pixels, quality, folder / "frame-0.float", 0);
    CacheWriter writer{std::stop_token()};
    const auto handed = writer.write(SharedBuffer<float>::copyOf(pixels), SharedBuffer<uint8_t>::copyOf(quality),
                                     folder / "frame-1.float", 0);
    // The record is already in hand, but the file must be finished before the loop below reads its
    // size and maps it.
    writer.wait();
    // MappedStackCache is given nothing but the record, so both routes must agree on the coding as
    // well as on the size.
    EXPECT_EQ(handed.qualityBlocks, direct.qualityBlocks);
    EXPECT_EQ(handed.byteCount, direct.byteCount);
    for (const auto& record : {direct, handed}) {
        const auto literalBlocks =
            std::ranges::count(record.qualityBlocks, Kind::literal, &StackCacheFile::QualityBlock::kind);
        EXPECT_GT(literalBlocks, 0);
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(record.url)), record.byteCount);

        const MappedStackCache mapped(record);
        std::vector<uint8_t> back(quality.size());
        mapped.quality(0, back);
        EXPECT_EQ(back, quality);
        // Stretches that begin and end inside blocks.
        for (const int64_t start : {int64_t{1}, block - 3, 5 * block + 77}) {
            // 8,203 flags touch three blocks or more: from 4,093 the stretch takes the last 3 of
            // block 0, the whole of blocks 1 and 2 and the first 8 of block 3.
            std::vector<uint8_t> part(static_cast<size_t>(2 * block + 11));
            mapped.quality(start, part);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), quality.begin() + start)) << start;
        }
        EXPECT_EQ(mapped.qualityAt(7 * block + 5), quality[7 * block + 5]);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), mapped.samples()));
    }
}

TEST(StackCacheFile, RefusesAFileOfAnotherLength) {
    const test::TemporaryFolder folder;
    const std::vector<float> pixels(100, 1.0f);
    const auto record = StackCacheFile::write(pixels, std::vector<uint8_t>(100, 0), folder / "frame-3.float", 0);
    // These are 100 four-byte samples; the flags are one fill, which adds no bytes to the file.
    EXPECT_EQ(record.byteCount, 400);
    std::filesystem::resize_file(record.url, 399);
    try {
        // The constructor itself must throw, before a sample can be read past the end of the file.
        const MappedStackCache mapped(record);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "Un temporal de apilado está incompleto.");
    }
}

TEST(StackCacheFile, ChecksTheSpaceBeforeWriting) {
    const test::TemporaryFolder folder;
    const std::vector<float> pixels(100, 1.0f);
    const int64_t reserving = int64_t{1} << 60;
    try {
        StackCacheFile::write(pixels, std::vector<uint8_t>(100, 0), folder / "frame-0.float", reserving);
        FAIL();
    } catch (const HDRError& error) {
        // The size needed, not the size missing.
        EXPECT_NE(error.message().find(byteCountText(reserving + 400, ByteCountStyle::file)), std::string::npos)
            << error.message();
    }
    // The refusal comes before the file is created, so nothing is left behind.
    EXPECT_TRUE(test::folderEntries(folder.path()).empty());
}

// A disk that fills while a run writes its working frames: the failure names
// the output folder the user chose, never the run's hidden folder or frame.
TEST(StackCacheFile, AWriteErrorNamesTheOutputFolder) {
    const test::TemporaryFolder output;
    const auto working = output / (std::string(TemporaryOwnership::stagingPrefix) + newUUID());
    std::filesystem::create_directory(working);
    const std::vector<float> pixels(100'000, 1.0f);
    std::string message;
    try {
        // The limit lasts for the try block alone and is lifted before the handler runs. The
        // samples need 400,000 bytes, far above 4,096.
        const test::FileSizeLimit small(4096);
        StackCacheFile::write(pixels, std::vector<uint8_t>(100'000, 0), working / "frame-5.float", 0);
    } catch (...) {
        message = failureDescription(std::current_exception());
    }
    // Had nothing been thrown, message would still be empty and this would fail.
    EXPECT_EQ(message, "No se pudieron escribir los temporales del apilado en " + output.path().string() +
                           ": el archivo es demasiado grande para ese disco.");
}

}  // namespace
}  // namespace tarvo
