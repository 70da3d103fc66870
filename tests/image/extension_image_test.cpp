/*
 * Builds FITS files in memory whose pictures sit in extensions after the primary header, writes
 * them to a temporary folder and checks what FITS::read and FITS::readHeader make of them. Small
 * builders supply units that must be passed over, a binary table and an image without axes, and
 * the tests place them before or after real images. Several cases append a second card with a
 * keyword the unit already has, so they depend on the later card winning. Failures are compared by
 * their full Spanish text, which contains the name frame.fits that the fixture gives to every
 * file.
 */
#include "image/extension_image.h"

#include "image/fits.h"
#include "platform/errors.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/tile_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvo {
namespace {

using test::fitsCard;

// The values restart after 5000 steps, so sample 5000 equals first again. With the values of first
// used here, each sample also fits a signed 16-bit integer.
std::vector<double> ramp(int64_t count, double first = 0) {
    std::vector<double> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<double>(i % 5000);
    return values;
}

std::vector<float> pixelsOf(const FITS& image) { return {image.pixels.begin(), image.pixels.end()}; }
std::vector<float> asFloats(std::span<const double> values) { return {values.begin(), values.end()}; }

// A binary table that is no image.
test::FITSUnit plainTable() {
    // NAXIS1 × NAXIS2 = 4 × 1000 gives the 4000 data bytes below. The two must agree, because a
    // reader finds the next unit from the declared size.
    return {{fitsCard("XTENSION", "'BINTABLE'"), fitsCard("BITPIX", "8"), fitsCard("NAXIS", "2"),
             fitsCard("NAXIS1", "4"), fitsCard("NAXIS2", "1000"), fitsCard("PCOUNT", "0"), fitsCard("GCOUNT", "1"),
             fitsCard("TFIELDS", "1"), fitsCard("TTYPE1", "'FLUX'"), fitsCard("TFORM1", "'1E'")},
            std::vector<uint8_t>(4000, 0x41)};
}

// An IMAGE extension with NAXIS 0 declares no samples, so it has the right type and still must not
// be chosen.
test::FITSUnit emptyImage() {
    return {{fitsCard("XTENSION", "'IMAGE   '"), fitsCard("BITPIX", "16"), fitsCard("NAXIS", "0"),
             fitsCard("PCOUNT", "0"), fitsCard("GCOUNT", "1")},
            {}};
}

class ExtensionFiles : public testing::Test {
protected:
    // Each call replaces the previous frame.fits, so a path returned earlier then leads to the new
    // content. A result must be read before the next write.
    std::filesystem::path write(const std::vector<uint8_t>& bytes) {
        auto path = folder / "frame.fits";
        test::writeFile(path, bytes);
        return path;
    }
    std::string readMessage(const std::vector<uint8_t>& bytes) {
        // The file is written outside the lambda, so the message can come from the read alone and
        // not from a failed write.
        const auto path = write(bytes);
        return test::failureMessage([&] { FITS::read(path); });
    }
    std::string headerMessage(const std::vector<uint8_t>& bytes) {
        const auto path = write(bytes);
        return test::failureMessage([&] { FITS::readHeader(path); });
    }

    test::TemporaryFolder folder;
};

TEST_F(ExtensionFiles, TheFirstImageAmongTheExtensionsIsRead) {
    const auto values = ramp(40 * 36);
    const auto image = test::imageUnit(16, 40, 36, 1, values);
    // Same shape as the wanted image but every value is 7 higher, so taking the last image instead
    // of the first would show in the pixels.
    const auto other = test::imageUnit(16, 40, 36, 1, ramp(40 * 36, 7));
    const auto file = test::extensionFile({}, {plainTable(), emptyImage(), image, other});
    const auto read = FITS::read(write(file));
    EXPECT_EQ(read.width, 40);
    EXPECT_EQ(read.height, 36);
    EXPECT_EQ(pixelsOf(read), asFloats(values));
    EXPECT_EQ(read.keywords.at("QZORIGIN"), "EXTENSION");

    EXPECT_EQ(readMessage(test::extensionFile({}, {plainTable(), emptyImage()})),
              "frame.fits no contiene ninguna imagen.");
    EXPECT_EQ(headerMessage(test::extensionFile({}, {})), "frame.fits no contiene ninguna imagen.");
}

TEST_F(ExtensionFiles, PlanesAndFurtherAxes) {
    const auto cube = ramp(40 * 36 * 3);
    EXPECT_EQ(pixelsOf(FITS::read(write(test::extensionFile({}, {test::imageUnit(-32, 40, 36, 3, cube)})))),
              asFloats(cube));

    // With a fourth axis only the first cube is taken.
    auto hyper = test::imageUnit(-32, 40, 36, 3, ramp(40 * 36 * 3 * 2));
    // This NAXIS follows the one from imageUnit and replaces it. The data hold 2 × 4320 samples,
    // and the ramp's first 4320 are exactly cube.
    hyper.cards.push_back(fitsCard("NAXIS", "4"));
    hyper.cards.push_back(fitsCard("NAXIS4", "2"));
    const auto read = FITS::read(write(test::extensionFile({}, {hyper, plainTable()})));
    EXPECT_EQ(read.channels, 3);
    EXPECT_EQ(pixelsOf(read), asFloats(cube));
}

TEST_F(ExtensionFiles, TheHeaderMergesThePrimaryCards) {
    // EXPTIME and BZERO occur in both headers with different values, TELESCOP only here, and
    // HISTORY in both with different texts. The merge must drop the first two from the primary and
    // keep the others, ahead of the extension's cards.
    const auto primary = {fitsCard("EXPTIME", "10"), fitsCard("BZERO", "100"), fitsCard("TELESCOP", "'Newton'"),
                          test::fitsText("HISTORY taken at home")};
    const auto image = test::imageUnit(16, 40, 36, 1, ramp(40 * 36),
                                       {fitsCard("EXPTIME", "20"), fitsCard("BZERO", "32768"),
                                        fitsCard("EXTNAME", "'SCI'"), test::fitsText("HISTORY calibrated")});
    const auto path = write(test::extensionFile(primary, {image}));
    // Both entry points must give the same merged header, so the checks run on each result.
    for (const auto& read : {FITS::readHeader(path), FITS::read(path)}) {
        EXPECT_EQ(read.cards[5], fitsCard("QZORIGIN", "'EXTENSION'"));  // right after the structural cards
        const std::vector<std::string> rest(read.cards.begin() + 6, read.cards.end());
        EXPECT_EQ(rest,
                  (std::vector<std::string>{fitsCard("TELESCOP", "'Newton'"), test::fitsText("HISTORY taken at home"),
                                            fitsCard("EXPTIME", "20"), fitsCard("BZERO", "32768"),
                                            fitsCard("EXTNAME", "'SCI'"), test::fitsText("HISTORY calibrated")}));
        EXPECT_EQ(read.keywords.count("PCOUNT") + read.keywords.count("GCOUNT") + read.keywords.count("XTENSION"), 0u);
    }
    // Stored value 3 becomes 3 + 32768 = 32771 with the extension's BZERO. The primary's BZERO of
    // 100 would give 103, so it must not reach the scaling.
    EXPECT_EQ(FITS::read(path).pixels[3], 3.0f + 32768);

    // The primary's EXPTIME stays when the extension has none.
    const auto plain = test::imageUnit(16, 40, 36, 1, ramp(40 * 36));
    EXPECT_EQ(FITS::readHeader(write(test::extensionFile(primary, {plain}))).keywords.at("EXPTIME"), "10");
}

TEST_F(ExtensionFiles, ATileCompressedTableGoesToTheTileReaderWhateverItsType) {
    test::TileTable table;
    table.cards = {fitsCard("ZBITPIX", "16"), fitsCard("ZNAXIS", "2"),          fitsCard("ZNAXIS1", "32"),
                   fitsCard("ZNAXIS2", "32"), fitsCard("ZCMPTYPE", "'RICE_1'"), fitsCard("XTENSION", "'IMAGE'")};
    const std::vector<int64_t> row(32, 12);
    // Each of the 32 rows is one tile of 32 equal samples. They are encoded as 4-byte integers
    // although ZBITPIX is 16, since the cards above set no BYTEPIX.
    for (int y = 0; y < 32; ++y) table.rows.push_back({test::riceEncode(row, 4)});  // BYTEPIX defaults to 4
    const auto read = FITS::read(write(test::extensionFile({}, {plainTable(), table.unit()})));
    EXPECT_EQ(read.keywords.at("QZORIGIN"), "FPACK");
    EXPECT_EQ(pixelsOf(read), std::vector<float>(32 * 32, 12.0f));
}

TEST_F(ExtensionFiles, SizesFromTheFileAreChecked) {
    const auto image = test::imageUnit(16, 40, 36, 1, ramp(40 * 36));
    // Puts the altered table before a valid image. The added cards come last and override those of
    // plainTable, and an invalid size must stop the read instead of letting it go on to the image.
    const auto withTable = [&](const std::vector<std::string>& cards) {
        auto table = plainTable();
        table.cards.insert(table.cards.end(), cards.begin(), cards.end());
        return test::extensionFile({}, {table, image});
    };
    const std::string invalidSize = "frame.fits: Extensión FITS sin tamaño válido.";
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        std::string message;
    } cases[] = {
        {"no BITPIX", withTable({fitsCard("BITPIX", "")}), invalidSize},
        {"no NAXIS", withTable({fitsCard("NAXIS", "'two'")}), invalidSize},
        {"a negative axis", withTable({fitsCard("NAXIS2", "-1000")}), invalidSize},
        {"a thousand axes", withTable({fitsCard("NAXIS", "1000")}), invalidSize},
        {"an overflowing size", withTable({fitsCard("NAXIS1", "4611686018427387904"), fitsCard("NAXIS2", "4")}),
         invalidSize},
        {"an overflowing heap", withTable({fitsCard("PCOUNT", "9223372036854775807")}), invalidSize},
        {"a negative heap", withTable({fitsCard("PCOUNT", "-4000")}), invalidSize},
        {"negative groups", withTable({fitsCard("GCOUNT", "-1")}), invalidSize},
        // A table that claims to run past the end hides what follows.
        {"a unit past the end", withTable({fitsCard("PCOUNT", "4000000000")}),
         "frame.fits no contiene ninguna imagen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readMessage(c.file), c.message);
        EXPECT_EQ(headerMessage(c.file), c.message);
    }

    // 40.0 is not an integer, so NAXIS1 gives no usable width. In this image the outcome is the
    // message for no image, not the one for an invalid size.
    auto unnamed = image;
    unnamed.cards.push_back(fitsCard("NAXIS1", "40.0"));
    EXPECT_EQ(readMessage(test::extensionFile({}, {unnamed})), "frame.fits no contiene ninguna imagen.");
}

TEST_F(ExtensionFiles, DataPastTheEndAreRefusedEvenForTheHeader) {
    auto file = test::extensionFile({}, {test::imageUnit(16, 40, 36, 1, ramp(40 * 36))});
    // The samples take 40 × 36 × 2 = 2880 bytes, exactly one block without padding. The sum
    // therefore removes a single byte, the last one of the data.
    file.resize(file.size() - 2880 + 40 * 36 * 2 - 1);
    EXPECT_EQ(readMessage(file), "El FITS frame.fits está incompleto.");
    EXPECT_EQ(headerMessage(file), "El FITS frame.fits está incompleto.");

    // A small file that declares the largest image fails before allocating it.
    auto huge = test::imageUnit(-64, 16384, 16384, 3, ramp(10));
    EXPECT_EQ(readMessage(test::extensionFile({}, {huge})), "El FITS frame.fits está incompleto.");
}

}  // namespace
}  // namespace tarvo
