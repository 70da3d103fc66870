/*
 * Checks the bytes plainFITS lays out, what mappedImageData leaves in a scratch folder, and the
 * luminance and saturation plateau of an image. The header tests read cards back by index with
 * cardAt, and the mapping tests list the folder afterwards. The statistics tests build small
 * images from a function of the sample index, so the expected numbers can be worked out by hand.
 */
#include "image/fits.h"
#include "image/temporary_ownership.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/xisf_writer.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

std::string cardAt(const Bytes& bytes, int64_t index) { return std::string(bytes.text(index * 80, 80)); }

TEST(PlainFITS, HeaderLayoutAndPadding) {
    const auto mono = FITS::plainFITS(16, 40, 30, 1, {}, {}, std::nullopt);
    EXPECT_EQ(mono.size(), 2880);
    EXPECT_EQ(cardAt(mono, 0), std::string("SIMPLE  =                    T") + std::string(50, ' '));
    EXPECT_EQ(cardAt(mono, 5).substr(0, 3), "END");
    // Card 5 covers bytes 400 to 479, so this is the last byte of END: the card is filled with
    // spaces to its full width.
    EXPECT_EQ(mono[479], ' ');

    const auto colour = FITS::plainFITS(-32, 40, 30, 3, {}, {{"QZORIGIN", "'XISF'"}}, std::nullopt);
    // The third axis takes card 5, where the one-plane header had END, and moves the added keyword
    // to card 6.
    EXPECT_EQ(cardAt(colour, 5).substr(0, 30), "NAXIS3  =                    3");
    EXPECT_EQ(cardAt(colour, 6).substr(0, 30), "QZORIGIN=               'XISF'");

    std::vector<std::string> cards(34, "COMMENT x");
    EXPECT_EQ(FITS::plainFITS(8, 40, 30, 1, cards, {}, std::nullopt).size(), 5760);  // 5 + 34 + END = 40 cards
    cards.resize(30);
    EXPECT_EQ(FITS::plainFITS(8, 40, 30, 1, cards, {}, std::nullopt).size(), 2880);  // exactly 36 cards

    // One byte more than a block, so the data takes two blocks. Its last byte sits at offset 2880,
    // and the padding after it is zeros, unlike the spaces of the header.
    const std::vector<uint8_t> payload(2881, 7);
    const auto withData = FITS::plainFITS(8, 40, 30, 1, {}, {}, std::span<const uint8_t>(payload));
    EXPECT_EQ(withData.size(), 2880 + 5760);
    EXPECT_EQ(withData[2880 + 2880], 7);
    EXPECT_EQ(withData[2880 + 2881], 0);
}

TEST(PlainFITS, CopiedCardsAreCleanedToASCII) {
    const auto bytes =
        FITS::plainFITS(8, 40, 30, 1, {"COMMENT Température", "COMMENT \xCE\xB1 Lyr", std::string(100, 'H')},
                        {{"LONGKEYWORD", std::string(25, '1')}}, std::nullopt);
    // Added keywords come before the copied cards. The name is cut to eight characters, and 8 + 2
    // + 25 leaves 45 spaces.
    EXPECT_EQ(cardAt(bytes, 5), "LONGKEYW= " + std::string(25, '1') + std::string(45, ' '));
    EXPECT_EQ(cardAt(bytes, 6), "COMMENT Temperature" + std::string(61, ' '));
    // The two UTF-8 bytes of the letter become one question mark, not two.
    EXPECT_EQ(cardAt(bytes, 7), "COMMENT ? Lyr" + std::string(67, ' '));
    EXPECT_EQ(cardAt(bytes, 8), std::string(80, 'H'));
}

TEST(PlainFITS, ConvertedFilesAreMappedFromScratch) {
    test::TemporaryFolder folder;
    const auto plain = folder / "plain.fits";
    test::writeFixture(plain, {.bits = 16, .samples = {1, 2, 3}});
    WorkingFolder scratch(folder.path(), TemporaryOwnership::calibrationPrefix);
    const auto mapped = FITS::mappedImageData(plain, scratch);
    // The scratch folder would be made beside the file, so the listing below shows that a plain
    // FITS is mapped without one.
    EXPECT_EQ(mapped.size(), static_cast<int64_t>(std::filesystem::file_size(plain)));
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"plain.fits"});
}

// A TMPDIR that cannot take the decoded copy of a frame: the failure names
// the frame and the folder TMPDIR chose, and leaves no part of the copy.
TEST(PlainFITS, ACopyThatDoesNotFitNamesTheFrameAndTheTemporaryFolder) {
    test::TemporaryFolder folder;
    const auto frame = folder / "flat.xisf";
    const test::XISFLayout layout{.width = 64, .height = 64};
    test::writeFile(frame, test::xisfFile(layout, test::patternedSamples(layout)));
    const auto temporary = folder / "tmp";
    std::filesystem::create_directory(temporary);
    WorkingFolder scratch(temporary, TemporaryOwnership::calibrationPrefix);
    std::string message;
    {
        const test::FileSizeLimit small(4096);  // the copy outgrows it, as it would a full disk
        message = test::failureMessage([&] { FITS::mappedImageData(frame, scratch); });
    }
    EXPECT_EQ(message, "No se pudo escribir la copia de flat.xisf en la carpeta temporal " + temporary.string() +
                           " (TMPDIR): el archivo es demasiado grande para ese disco.");
    EXPECT_TRUE(test::folderEntries(scratch.path()).size() == 1);  // its lock alone
}

TEST(ImageStatistics, LuminanceMixesChannelsInAFixedOrder) {
    const auto colour = test::makeImage(32, 32, 3, [](int64_t i) { return static_cast<float>(i / 1024 + 1); });
    // The planes hold 1, 2 and 3. With weights that sum to 1, the mix is 2 when the first and last
    // planes weigh the same.
    EXPECT_EQ(colour.luminance()[0], 2.0f);
    const auto mono = test::makeImage(32, 32, 1, [](int64_t i) { return static_cast<float>(i); });
    EXPECT_TRUE(mono.luminance().sharesStorageWith(mono.pixels));
}

TEST(ImageStatistics, PlateauNeedsClippedNeighbours) {
    const auto withMaxima = [](std::vector<int64_t> at, int64_t channels = 1) {
        return test::makeImage(32, 32, channels, [&](int64_t i) {
            return std::ranges::find(at, i) != at.end() ? 900.0f : static_cast<float>(i % 50);
        });
    };
    EXPECT_FALSE(withMaxima({1, 2, 3}).saturationPlateau());
    const auto row = withMaxima({100, 101, 102, 103}).saturationPlateau();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->level, 900.0f);
    EXPECT_EQ(row->pixels, 4);
    EXPECT_FALSE(withMaxima({0, 3 + 3 * 32, 6 + 6 * 32, 9 + 9 * 32}).saturationPlateau());
    // The ends of two rows are not neighbours, nor the last row of a plane
    // and the first row of the next; rows within a plane are.
    EXPECT_FALSE(withMaxima({31, 32, 500, 700}).saturationPlateau());
    const int64_t lastRow = 31 * 32 + 5;
    // Only the last two of these touch, in rows 0 and 1 of the second plane; on the next line
    // three of the four touch, which is enough.
    EXPECT_FALSE(withMaxima({10, lastRow, lastRow + 32, lastRow + 64}, 3).saturationPlateau());
    EXPECT_TRUE(withMaxima({10, lastRow - 64, lastRow - 32, lastRow}, 3).saturationPlateau());
    // Every pixel is at the maximum here, but a negative level is no plateau.
    const auto negative = test::makeImage(32, 32, 1, [](int64_t) { return -1.0f; });
    EXPECT_FALSE(negative.saturationPlateau());

    const auto clipped = test::makeImage(600, 600, 1, [](int64_t i) { return i < 300'000 ? 5000.0f : 1.0f; });
    // 300,000 samples are clipped, yet the count stops at 200,001: for large plateaus it is a
    // lower bound.
    EXPECT_EQ(clipped.saturationPlateau()->pixels, 200'001);
}

}  // namespace
}  // namespace tarvo
