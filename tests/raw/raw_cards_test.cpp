/*
 * Checks the exact text that camera metadata becomes in a FITS header, then the helpers for Bayer
 * patterns and black levels. Each call sets only some metadata fields, so a full set of cards can
 * be compared with the shorter sets left when values are absent. Padding is part of the
 * comparison: short values are filled on the left to 20 columns.
 */
#include "raw/raw_cards.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(RawCards, CardsInOrderWithTheirFormats) {
    const auto cards = CameraRaw::headerCards({.exposure = 5e-05,
                                               .iso = 1600,
                                               .date = "2023:11:02 21:04:59.12",
                                               .make = "SONY",
                                               .model = "ILCE-7M3",
                                               .pattern = "GRBG",
                                               .white = 16383.9,
                                               .format = "ARW",
                                               .crop = {12, 8, 6000, 4000}});
    // The white level 16383.9 is cut to 16383, not rounded, and the date loses its fraction of a
    // second.
    const std::vector<std::string> expected = {
        "EXPTIME =                5e-05 / [s] from EXIF",
        "ISOSPEED=                 1600 / ISO from EXIF",
        "DATE-OBS= '2023-11-02T21:04:59' / camera clock, local time",
        "INSTRUME=      'SONY ILCE-7M3'",
        "BAYERPAT=               'GRBG'",
        "XBAYROFF=                    0",
        "YBAYROFF=                    0",
        "SATURATE=                16383 / white level from the RAW",
        "HISTORY ARW mosaic, active area 6000 x 4000 at 12,8.",
    };
    EXPECT_EQ(cards, expected);
}

TEST(RawCards, AbsentAndOddValues) {
    const auto cards =
        CameraRaw::headerCards({.exposure = 0,
                                .iso = 0,
                                .date = "2023:11:02 21:04:5",
                                .model = "Canon EOS 6D's own name that runs on and on beyond sixty chars",
                                .pattern = "RGGB",
                                .format = "CR2",
                                .crop = {0, 0, 40, 40}});
    // Zero exposure and ISO, no white level and a date one digit short give no cards, which leaves
    // INSTRUME, BAYERPAT, the two offsets and HISTORY.
    ASSERT_EQ(cards.size(), 5u);
    // The doubled apostrophe counts towards the limit: 59 characters of the name and the extra
    // quote make 60.
    EXPECT_EQ(cards[0], "INSTRUME= 'Canon EOS 6D''s own name that runs on and on beyond sixty ch'");
    EXPECT_EQ(CameraRaw::headerCards({.exposure = 30, .make = "Canon", .model = "Canon EOS R", .pattern = "RGGB"})[1],
              "INSTRUME=        'Canon EOS R'");
    EXPECT_EQ(CameraRaw::headerCards({.exposure = 30, .make = "Canon", .pattern = "RGGB"})[0],
              "EXPTIME =                 30.0 / [s] from EXIF");
}

TEST(RawCards, PatternShiftAndMaskedBlack) {
    EXPECT_EQ(CameraRaw::shifted("RGGB", 1, 0), "GRBG");
    EXPECT_EQ(CameraRaw::shifted("RGGB", 0, 1), "GBRG");
    EXPECT_EQ(CameraRaw::shifted("RGGB", 1, 1), "BGGR");
    EXPECT_EQ(CameraRaw::shifted("RGGB", 148, 58), "RGGB");

    // Columns 4 to 11 of every 7th row of the crop, from its first.
    const int64_t width = 40;
    std::vector<uint16_t> mosaic(static_cast<size_t>(width * 30), 9999);
    // Rows 2, 9, 16 and 23 hold 100 and the rows between them 110 to 160, so 100 comes out only if
    // the right rows are sampled.
    for (int64_t y = 2; y < 30; ++y)
        for (int64_t x = 4; x < 12; ++x)
            mosaic[static_cast<size_t>(y * width + x)] = static_cast<uint16_t>(100 + (y - 2) % 7 * 10);
    const auto black = CameraRaw::maskedBlack(mosaic, width, {16, 2, 20, 28});
    ASSERT_TRUE(black);
    EXPECT_EQ(*black, 100);
    // With 15 columns left of the crop instead of 16 there is no measurement.
    EXPECT_FALSE(CameraRaw::maskedBlack(mosaic, width, {15, 2, 20, 28}));
    EXPECT_EQ(CameraRaw::blackLevelCard(2047.5),
              "HISTORY Black level about 2048 ADU in the masked pixels; kept in the data.");
}

}  // namespace
}  // namespace tarvo
