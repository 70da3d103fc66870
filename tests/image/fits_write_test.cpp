/*
 * Saves images in memory as FITS files and checks the result by reading it back, by searching the
 * header text and, for some bytes, directly in the file. Two ways of writing are covered: save,
 * for stacked masters and HDR exports that rescale the samples, and saveCalibrationMaster, which
 * keeps their bits. Where fitsverify is installed, it also judges several of the files. Refused,
 * cancelled and failed saves are checked for their error, and the first two also for leaving the
 * old file alone in its folder.
 */
#include "image/fits.h"
#include "image/temporary_ownership.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>

namespace tarvo {
namespace {

// A FITS card is 80 bytes. Searching a header for the padded form therefore also proves that
// nothing follows the expected text on that card.
std::string card(std::string text) {
    text.resize(80, ' ');
    return text;
}

// Planes are stored one after another, so i / (width * height) is the channel. The three channels
// start at 100, 110 and 120 and carry the same small pattern, which is what makes their offsets
// come out as 0, 10 and 20. Sample 3 is invalid in both pixels and flags, and sample 10 carries
// two flags at once.
FITS flaggedColour(int64_t width = 64, int64_t height = 48) {
    FITS image = test::makeImage(width, height, 3, [&](int64_t i) {
        const int64_t c = i / (width * height);
        return 100.0f + 10.0f * static_cast<float>(c) + static_cast<float>(i % 7);
    });
    image.pixels.mutableSpan()[3] = NAN;
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 0);
    image.quality->mutableSpan()[3] = PixelQuality::invalid;
    image.quality->mutableSpan()[10] = PixelQuality::saturated | PixelQuality::rejectedSaturation;
    image.cards = {card("OBJECT  = 'M27'"), card("SATURATE= 65535"), card("EXPTIME = 6.0"), card("HISTORY raw frame"),
                   card("COMMENT Temp\xC3\xA9rature")};
    return image;
}

// Reads the cards from offset 0, which is the primary header, and ends each with a newline so that
// a search cannot match across two cards. The result is dereferenced unchecked, so the file must
// hold a readable header.
std::string headerText(const std::filesystem::path& path) {
    const auto bytes = test::readFile(path);
    const auto header = FITS::readCards(bytes, 0);
    std::string text;
    for (const auto& c : header->cards) text += c + "\n";
    return text;
}

// Without the tool this returns quietly and the test still passes. The text is checked besides the
// exit status so that warnings fail as well.
void expectVerified(const std::filesystem::path& path) {
    if (!test::haveTool("fitsverify")) return;
    const auto result = test::runCommand("fitsverify " + test::shellQuoted(path) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("0 warning(s) and 0 error(s)"), std::string::npos) << result.output;
}

class FITSWrite : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
};

TEST_F(FITSWrite, StackedMasterRoundTripsWithFlagsScaleAndOffsets) {
    const FITS image = flaggedColour();
    const auto path = folder / "master_300s_Ha.fits";
    image.save(path,
               {.history = "6 lights",
                .stack = FITS::StackMetadata{
                    .exposure = 300, .frames = 6, .grid = "0F8FAD5B-D9CB-469F-A165-70867728950E", .filter = "H'a"}});
    expectVerified(path);
    // Sample 10 also carries rejectedSaturation, which sample values alone cannot tell, so equal
    // maps show that the stored flags were read and not rebuilt from a level.
    const auto back = FITS::read(path, {.detectSaturation = true});
    ASSERT_TRUE(back.quality);
    EXPECT_EQ(*back.quality, *image.quality);
    // The largest finite sample is 126, or 106 once the offsets are removed, and 128 is the next
    // power of two for either.
    EXPECT_EQ(test::valueOf(back, "QZLSCALE"), "128.0");
    EXPECT_EQ(test::valueOf(back, "FILTER"), "Ha");
    EXPECT_EQ(test::valueOf(back, "EXPTIME"), "300.0");
    EXPECT_EQ(test::valueOf(back, "NCOMBINE"), "6");
    // Total exposure is 6 frames of 300 seconds. The 6.0 in the source frame's EXPTIME card must
    // not survive.
    EXPECT_EQ(test::valueOf(back, "TOTEXP"), "1800.0");
    EXPECT_EQ(test::valueOf(back, "HDRGRID"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_FALSE(back.value("SATURATE"));
    EXPECT_FALSE(back.value("QZBGOFF1"));  // red is the darkest channel
    const double scale = 128;
    // A missing QZBGOFF1 card means an offset of zero for the first channel.
    const double offsets[3] = {0, std::stod(test::valueOf(back, "QZBGOFF2")),
                               std::stod(test::valueOf(back, "QZBGOFF3"))};
    EXPECT_EQ(offsets[1], 10.0);
    EXPECT_EQ(offsets[2], 20.0);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const auto c = i / static_cast<size_t>(image.plane());
        const float stored = back.pixels[i];
        if (std::isnan(image.pixels[i])) {
            EXPECT_TRUE(std::isnan(stored));
            continue;
        }
        // Undoes the storage formula. The first green sample is 116, stored as (116 - 10) / 128 =
        // 0.828125, and 0.828125 * 128 + 10 gives 116 again.
        EXPECT_FLOAT_EQ(static_cast<float>(stored * scale + offsets[c]), image.pixels[i]) << i;
    }
    const auto text = headerText(path);
    EXPECT_NE(text.find(card("HISTORY raw frame")), std::string::npos);
    EXPECT_NE(text.find(card("COMMENT Temp  rature")), std::string::npos) << text;  // two UTF-8 bytes, two spaces
    EXPECT_NE(text.find("HISTORY Primary pixels = (input - channel offset) / QZLSCALE."), std::string::npos);
}

TEST_F(FITSWrite, ScaleIsThePowerOfTwoAboveTheLargestFiniteSample) {
    // A largest value that is already a power of two keeps it as its scale, as 4096 shows; 1000
    // moves up to 1024 and 0.7 to 1.
    for (const auto& [largest, scale] :
         std::vector<std::pair<float, std::string>>{{0.7f, "1.0"}, {1000.0f, "1024.0"}, {4096.0f, "4096.0"}}) {
        FITS image = test::makeImage(32, 32, 1, [&](int64_t i) { return i == 0 ? largest : 0.5f; });
        // Infinity and NaN must be skipped in the search for the largest sample, or no finite
        // scale would result.
        image.pixels.mutableSpan()[1] = INFINITY;
        image.pixels.mutableSpan()[2] = NAN;
        const auto path = folder / "mono.fits";
        image.save(path, {.stack = FITS::StackMetadata{.exposure = 30, .frames = 2, .grid = "G"}});
        const auto back = FITS::readHeader(path);
        EXPECT_EQ(test::valueOf(back, "QZLSCALE"), scale);
        EXPECT_FALSE(back.value("QZBGOFF1"));
        EXPECT_FALSE(back.value("EXTEND"));
    }
}

TEST_F(FITSWrite, HDRExportDividesByReferenceWhite) {
    FITS image = test::makeImage(40, 40, 1, [](int64_t i) { return static_cast<float>(i); });
    image.cards = {card("SATURATE= 65535"), card("EXPTIME = 6.0"), card("QZLSCALE= 4.0"), card("CBLACK  = 8446"),
                   card("CWHITE  = 14222")};
    const auto path = folder / "hdr.fits";
    image.save(path, {.history = "fusion", .referenceWhite = 4});
    expectVerified(path);
    const auto back = FITS::read(path);
    // Sample 100 holds the value 100, and 100 / 4 = 25.
    EXPECT_EQ(back.pixels[100], 25.0f);
    EXPECT_FALSE(back.value("SATURATE"));
    EXPECT_FALSE(back.value("EXPTIME"));
    EXPECT_FALSE(back.value("QZLSCALE"));
    // The white is recorded, so that the input's units can be recovered;
    // display levels in those units are dropped.
    EXPECT_EQ(test::valueOf(back, "HDRWHITE"), "4.0");
    EXPECT_FALSE(back.value("CBLACK"));
    EXPECT_FALSE(back.value("CWHITE"));

    // Saves over the same file without a reference white. With preserveLong the saturation level
    // and exposure time still describe the samples, so those cards stay.
    image.save(path, {.history = "Preserved original linear values.", .preserveLong = true});
    const auto kept = FITS::readHeader(path);
    EXPECT_EQ(test::valueOf(kept, "SATURATE"), "65535");
    EXPECT_EQ(test::valueOf(kept, "EXPTIME"), "6.0");
    EXPECT_NE(headerText(path).find("HISTORY Long exposure preserved, no blend."), std::string::npos);
}

TEST_F(FITSWrite, UnrepresentableSamplesBecomeQuietNaN) {
    FITS image = test::makeImage(32, 32, 1, [](int64_t) { return 1.0f; });
    image.pixels.mutableSpan()[0] = -NAN;
    // Dividing 3e38 by 0.001 gives 3e41, beyond the float limit of about 3.4e38. It must be
    // written as the same plain NaN that replaces the negative one, so the sign bit is lost too.
    image.pixels.mutableSpan()[1] = 3e38f;
    const auto path = folder / "nan.fits";
    image.save(path, {.referenceWhite = 1e-3f});
    const auto bytes = test::readFile(path);
    // Samples start here only while the header fits in one block, which has room for 36 cards.
    // FITS stores floats with the highest byte first, hence 7F C0 00.
    const size_t data = 2880;
    for (const size_t i : {0u, 1u}) {
        EXPECT_EQ(bytes[data + i * 4], 0x7F);
        EXPECT_EQ(bytes[data + i * 4 + 1], 0xC0);
        EXPECT_EQ(bytes[data + i * 4 + 2], 0x00);
    }
}

TEST_F(FITSWrite, RefusedSavesTouchNothing) {
    FITS image = test::makeImage(32, 32, 1, [](int64_t) { return 1.0f; });
    const auto path = folder / "a.fits";
    test::writeFile(path, std::string("old"));
    // Neither zero, a negative number, NaN nor infinity can serve as a divisor for the export.
    for (const float white : {0.0f, -1.0f, NAN, INFINITY}) {
        try {
            image.save(path, {.referenceWhite = white});
            ADD_FAILURE();
        } catch (const HDRError& error) {
            EXPECT_EQ(error.message(), "La composición no contiene señal positiva.");
        }
    }
    // Five flags for 1024 pixels: a map must match the pixel count.
    image.quality = SharedBuffer<uint8_t>::filled(5, 0);
    EXPECT_THROW(image.save(path, {}), HDRError);
    // A leftover temporary file would show up in this listing, and the size of 3 is the untouched
    // "old".
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"a.fits"});
    EXPECT_EQ(test::readFile(path).size(), 3u);
}

TEST_F(FITSWrite, CancelledOrFailedSaveLeavesTheOldFile) {
    // Over two million samples, enough for the encoder to report progress at least twice, so the
    // stop falls in the middle of the work and not before it.
    FITS image = test::makeImage(2048, 1100, 1, [](int64_t i) { return static_cast<float>(i % 100); });
    const auto path = folder / "a.fits";
    test::writeFile(path, std::string("old"));
    int reports = 0;
    std::stop_source stop;
    {
        // The braces end the scope before the next save, which would otherwise be cancelled by the
        // same token instead of failing on the folder.
        const CancellationScope scope(stop.get_token());
        EXPECT_THROW(image.save(path, {.encodingProgress =
                                           [&](double) {
                                               if (++reports == 2) stop.request_stop();
                                           }}),
                     Cancelled);
    }
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"a.fits"});
    EXPECT_EQ(test::readFile(path).size(), 3u);

    // A folder that cannot be written: the writer cannot even begin.
    const auto locked = folder / "ro";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root ignores these permission bits and could write there, so the check is skipped for it.
    if (::geteuid() != 0) {
        try {
            image.save(locked / "b.fits", {});
            ADD_FAILURE();
        } catch (const HDRError& error) {
            EXPECT_EQ(error.message(), "No se pudo crear b.fits.");
        }
    }
}

TEST_F(FITSWrite, CalibrationMasterKeepsBitsAndDropsFrameCards) {
    FITS image = test::makeImage(32, 32, 1, [](int64_t i) { return static_cast<float>(i) * 0.5f; });
    // A NaN with extra payload bits. A calibration master must return it bit for bit, whereas save
    // replaces such values with one plain NaN.
    image.pixels.mutableSpan()[4] = std::bit_cast<float>(0x7FC01234u);
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 2);
    image.cards = {card("DATE-OBS= '2024-01-01'"), card("OBJECT  = 'M27'"), card("GAIN    = 100"),
                   card("SATURATE= 4095")};
    const auto path = folder / "master_dark_300s.fits";
    image.saveCalibrationMaster(
        path,
        {.imageType = "Dark's", .frames = 20, .exposure = 300, .temperature = -10, .history = {"20 darks", "mediana"}});
    expectVerified(path);
    const auto back = FITS::read(path);
    EXPECT_FALSE(back.quality);
    EXPECT_EQ(std::bit_cast<uint32_t>(back.pixels[4]), 0x7FC01234u);
    EXPECT_EQ(back.pixels[9], 4.5f);
    const auto text = headerText(path);
    // The quote is doubled as FITS requires, and the text is padded to the minimum of eight
    // characters: Dark''s counts as seven, so one space is added. The filter name in a stacked
    // master loses its quote instead.
    EXPECT_NE(text.find(card("IMAGETYP= 'Dark''s '")), std::string::npos) << text;
    EXPECT_NE(text.find(card("CCD-TEMP=               -10.00")), std::string::npos) << text;
    EXPECT_NE(text.find(card("EXPTIME =                300.0")), std::string::npos) << text;
    EXPECT_EQ(text.find("DATE-OBS"), std::string::npos);
    EXPECT_EQ(text.find("SATURATE"), std::string::npos);
    EXPECT_EQ(text.find("EXTEND"), std::string::npos);
    EXPECT_NE(text.find("OBJECT"), std::string::npos);

    // A zero exposure and a NaN temperature mean there is nothing to record, so those cards are
    // left out instead of being written with such values.
    image.saveCalibrationMaster(path, {.imageType = "Master Bias", .frames = 5, .exposure = 0, .temperature = NAN});
    const auto bias = headerText(path);
    EXPECT_EQ(bias.find("EXPTIME"), std::string::npos);
    EXPECT_EQ(bias.find("CCD-TEMP"), std::string::npos);
    EXPECT_NE(bias.find(card("IMAGETYP= 'Master Bias'")), std::string::npos);
}

// FITS real values take an upper-case E, while the usual C++ formatting gives 3.2e-05. The number
// is also right-aligned to end in column 30.
TEST_F(FITSWrite, RealCardsUseAnUpperCaseExponent) {
    FITS image = test::makeImage(32, 32, 1, [](int64_t) { return 1e-6f; });
    const auto path = folder / "tiny.fits";
    image.save(path, {.stack = FITS::StackMetadata{.exposure = 3.2e-05, .frames = 1, .grid = "G"}});
    expectVerified(path);
    EXPECT_NE(headerText(path).find(card("EXPTIME =              3.2E-05")), std::string::npos);
}

}  // namespace
}  // namespace tarvo
