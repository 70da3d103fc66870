/*
 * Checks how a TIFF container is read: its header, the walk over linked directories, the decoding
 * of entry values and the refusal of reads past the end. TIFFWriter first makes directories, then
 * takes their tags and links, and build() turns them into bytes; a few headers are written by
 * hand. TIFFFile gets those bytes with the position where the container starts, directory() yields
 * entries by tag, and integers(), numbers() or text() decode one entry.
 */
#include "raw/tiff_file.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_tiff.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using test::TIFFWriter;

TEST(TIFFFile, WalkVisitsEachDirectoryOnceAndSkipsWhatItCannotRead) {
    TIFFWriter w;
    const auto a = w.directory();
    const auto b = w.directory();
    const auto sub = w.directory();
    const auto exif = w.directory();
    // The value under tag 256 serves as a label from 1 to 4, by which the order of the walk is
    // read back below.
    w.shorts(a, 256, {1});
    w.shorts(b, 256, {2});
    w.shorts(sub, 256, {3});
    w.shorts(exif, 256, {4});
    w.next(a, b);
    w.next(b, a);  // a loop
    w.pointers(a, 330, {sub});
    w.pointers(a, 34665, {exif});
    auto bytes = w.build();
    const TIFFFile tiff(bytes, 0);
    const auto all = tiff.allDirectories();
    std::vector<int64_t> order;
    for (const auto& d : all) order.push_back(tiff.integers(d.at(256))[0]);
    // The Exif directory right after its owner, then the SubIFD, then the chain.
    EXPECT_EQ(order, (std::vector<int64_t>{1, 4, 3, 2}));

    // SubIFDs at 0 and past the end are skipped.
    TIFFWriter bad;
    const auto first = bad.directory();
    // 0x7FFFFFF0 is still positive as a signed 32-bit number, so it tests the upper bound and not
    // a negative offset.
    bad.longs(first, 330, {0, 0x7FFFFFF0});
    bad.shorts(first, 256, {7});
    const auto badBytes = bad.build();
    EXPECT_EQ(TIFFFile(badBytes, 0).allDirectories().size(), 1u);
}

TEST(TIFFFile, DirectoryOfTooManyEntriesIsLeftOutOfTheWalkOrRefused) {
    std::vector<uint8_t> bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xE8, 0x03};  // 1000 entries
    // 8 header bytes, 2 for the count, 12 per entry and 4 for the next pointer make 12,014. The
    // directory lies wholly inside the data, so a short file is not why it is refused.
    bytes.resize(8 + 2 + 12 * 1000 + 4, 0);
    const TIFFFile tiff(bytes, 0);
    EXPECT_TRUE(tiff.allDirectories().empty());
    EXPECT_EQ(test::failureMessage([&] { tiff.directory(8); }), "Directorio TIFF inválido en el RAW.");
}

TEST(TIFFFile, ValuesLieInTheEntryOrAtTheirOffset) {
    for (const bool little : {true, false}) {
        TIFFWriter w(little);
        const auto d = w.directory();
        w.shorts(d, 100, {7, 8});
        // Three shorts take 6 bytes, too many for the 4-byte value field, so the entry holds their
        // offset; the two shorts above fill that field exactly.
        w.shorts(d, 101, {1, 2, 3});
        w.bytes(d, 102, 16, {1, 2, 3, 4});      // a type beyond the table: 4 bytes, no integers
        w.rationals(d, 103, {{5, 2}, {1, 0}});  // 2.5 rounds away from zero; x/0 is 0
        w.bytes(d, 104, 10,
                little ? std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}
                       : std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 2});  // SRATIONAL -5/2
        // Blanks and the tab around the text are dropped, and it ends at the first zero byte, so
        // the x behind it must not appear.
        w.bytes(d, 105, 2, {' ', 'C', 'a', 'n', 'o', 'n', ' ', 'E', 'O', 'S', '\t', 0, 0, 'x'});
        w.floats(d, 106, {0.25f, -3.5f});
        w.bytes(d, 107, 8, little ? std::vector<uint8_t>{0xFE, 0xFF} : std::vector<uint8_t>{0xFF, 0xFE});
        // The same container embedded 12 bytes into a file.
        auto bytes = w.build();
        bytes.insert(bytes.begin(), 12, 0xAA);
        const TIFFFile tiff(bytes, 12);
        const auto entries = tiff.directory(tiff.firstDirectory()).entries;
        // Tag 100 is the first entry: 2 bytes of entry count, then tag, type and value count (2 +
        // 2 + 4) come before its value field.
        EXPECT_EQ(entries.at(100).offset, tiff.firstDirectory() + 2 + 8);
        EXPECT_EQ(tiff.integers(entries.at(100)), (std::vector<int64_t>{7, 8}));
        EXPECT_EQ(tiff.integers(entries.at(101)), (std::vector<int64_t>{1, 2, 3}));
        EXPECT_TRUE(tiff.integers(entries.at(102)).empty());
        EXPECT_EQ(tiff.numbers(entries.at(103)), (std::vector<double>{2.5, 0}));
        EXPECT_EQ(tiff.integers(entries.at(103)), (std::vector<int64_t>{3, 0}));
        EXPECT_EQ(tiff.integers(entries.at(104)), (std::vector<int64_t>{-3}));
        EXPECT_EQ(tiff.text(entries.at(105)), "Canon EOS");
        EXPECT_EQ(tiff.numbers(entries.at(106)), (std::vector<double>{0.25, -3.5}));
        EXPECT_EQ(tiff.integers(entries.at(107)), (std::vector<int64_t>{-2}));
        EXPECT_EQ(tiff.integers(entries.at(101), 2), (std::vector<int64_t>{1, 2}));
    }
}

TEST(TIFFFile, ReadsBeyondTheDataAreRefusedBeforeAnythingIsAllocated) {
    EXPECT_EQ(test::failureMessage([] {
                  TIFFFile(std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0}, 0);
              }),
              "Archivo RAW incompleto.");
    EXPECT_EQ(test::failureMessage([] {
                  TIFFFile(std::vector<uint8_t>{'X', 'X', 42, 0, 8, 0, 0, 0}, 0);
              }),
              "Archivo RAW sin una cabecera TIFF válida.");
    TIFFWriter w;
    const auto d = w.directory();
    w.longs(d, 273, {1, 2, 3});
    auto bytes = w.build();
    const TIFFFile tiff(bytes, 0);
    auto entry = tiff.directory(tiff.firstDirectory()).entries.at(273);
    // At 4 bytes each these need 17,179,869,180 bytes, a product that no longer fits 32 bits and
    // must not wrap round to a small size.
    entry.count = 0xFFFFFFFF;  // four billion values
    EXPECT_EQ(test::failureMessage([&] { tiff.integers(entry); }), "Archivo RAW incompleto.");
    entry.type = 11;
    EXPECT_EQ(test::failureMessage([&] { tiff.numbers(entry); }), "Archivo RAW incompleto.");
    // The read starts inside the data, but its last two bytes would lie past the end.
    EXPECT_EQ(test::failureMessage([&] { tiff.u32(static_cast<int64_t>(bytes.size()) - 2); }),
              "Archivo RAW incompleto.");
}

}  // namespace
}  // namespace tarvo
