/*
 * Writes small image files into temporary folders, reads them back and checks the samples, the
 * quality flags and the exact error texts. Ordinary cases go through a fixture writer. Cases that
 * need unusual bytes, such as a foreign extension or a missing tail, assemble or resize the file
 * themselves. Flag tests derive the expected map from the sample values. The last two tests cut a
 * file during reading or just before decoding, where damaged data must end in the error that calls
 * the file incomplete and never in a wrong image.
 */
#include "image/fits.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/xisf_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace tarvo {
namespace {

using test::FITSFixture;

// Each value is computed from its index rather than by repeated addition, so rounding does not
// build up along the ramp: ramp(0, 3.5, 4) gives 0, 3.5, 7 and 10.5. A count of zero gives an
// empty vector.
std::vector<double> ramp(double from, double step, size_t count) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = from + step * static_cast<double>(i);
    return values;
}

// GoogleTest builds a new fixture object for each test, so file names may repeat between tests
// without the files meeting.
class FITSRead : public ::testing::Test {
protected:
    // Calling this again with the same name reuses the path. The loops over sample formats and
    // saturation cases depend on the later file taking the place of the earlier one.
    std::filesystem::path write(const std::string& name, const FITSFixture& fixture) {
        const auto path = folder / name;
        test::writeFixture(path, fixture);
        return path;
    }
    test::TemporaryFolder folder;
};

TEST_F(FITSRead, SamplesOfEveryKindDecodeToFloats) {
    for (const int64_t bits : {8, 16, 32, -32, -64}) {
        // The ramp ends at 3071 * 3.5 = 10748.5, and multiples of one half that small are exact in
        // a float, so the check below can ask for equality. Integer formats cannot hold the half,
        // so it is floored away first; 8-bit samples also wrap, which turns 10748 into 252.
        auto values = ramp(0, 3.5, 32 * 32 * 3);
        if (bits > 0)
            for (auto& v : values) v = std::fmod(std::floor(v), bits == 8 ? 256 : 1e9);
        const auto path = write("ramp.fits", {.bits = bits, .channels = 3, .samples = values});
        const auto image = FITS::read(path);
        ASSERT_EQ(image.channels, 3);
        ASSERT_EQ(image.pixels.size(), values.size());
        // The stride of 97 shares no factor with the row length of 32, so the 32 checks land in
        // different columns and reach all three planes.
        for (size_t i = 0; i < values.size(); i += 97)
            EXPECT_EQ(image.pixels[i], static_cast<float>(values[i])) << bits;
        EXPECT_FALSE(image.quality);
    }
}

TEST_F(FITSRead, SaturationLevelsBuildTheMapAsDeclared) {
    std::vector<double> values(32 * 32, 100);
    // The marked samples sit around the levels declared below: one equal to 65535, one above it,
    // one that is not a number and one at 55000, which only a level of 55000 or less may flag. The
    // rest stay at 100, far below each level.
    values[5] = 65535;
    values[6] = 70000;
    values[7] = NAN;
    values[8] = 55000;
    // The rows fix these rules. Without detectSaturation there is no map. Of two declared levels
    // the lower wins, so 50000 flags the 55000 sample although 60000 would not. A level in the
    // options replaces the cards, and zero or NaN there turns detection off. With
    // requireSaturationHit a level of 80000 gives no map, even though a NaN is present, while
    // 70000 does because equality counts as a hit. A QZLSCALE card, or QZHDRCMP set to T, also
    // prevents the map.
    const struct {
        std::vector<std::pair<std::string, std::string>> cards;
        FITS::ReadOptions options;
        bool mapped;
        uint8_t at8;  // the flag of the 55000 sample
    } cases[] = {
        {{{"SATURATE", "65535"}}, {}, false, 0},
        {{{"SATURATE", "65535"}}, {.detectSaturation = true}, true, 0},
        {{{"SATURATE", "60000"}, {"SATLEVEL", "50000"}}, {.detectSaturation = true}, true, 2},
        {{{"SATURATE", "0"}}, {.detectSaturation = true}, false, 0},
        {{{"SATURATE", "65535"}}, {.detectSaturation = true, .saturationLevel = 0.0f}, false, 0},
        {{{"SATURATE", "65535"}}, {.detectSaturation = true, .saturationLevel = NAN}, false, 0},
        {{}, {.detectSaturation = true, .saturationLevel = 50000.0f}, true, 2},
        {{{"SATURATE", "80000"}}, {.detectSaturation = true, .requireSaturationHit = true}, false, 0},
        {{{"SATURATE", "70000"}}, {.detectSaturation = true, .requireSaturationHit = true}, true, 0},
        {{{"SATURATE", "65535"}, {"QZLSCALE", "1.0"}}, {.detectSaturation = true}, false, 0},
        {{{"SATURATE", "65535"}, {"QZHDRCMP", "T"}}, {.detectSaturation = true}, false, 0},
        {{{"SATURATE", "65535"}, {"QZHDRCMP", "F"}}, {.detectSaturation = true}, true, 0},
    };
    for (const auto& c : cases) {
        const auto path = write("sat.fits", {.cards = c.cards, .samples = values});
        const auto image = FITS::read(path, c.options);
        // This has to be an ASSERT, since the code below dereferences the optional.
        ASSERT_EQ(image.quality.has_value(), c.mapped) << c.cards.size();
        if (!c.mapped) continue;
        const auto& q = *image.quality;
        // Sample 5 is left out because its flag depends on the row: 65535 is saturated at level
        // 65535 but not at 70000. Sample 6 reaches the level in each mapped row.
        EXPECT_EQ(q[0], 0);
        EXPECT_EQ(q[6], 2);
        EXPECT_EQ(q[7], 8);
        EXPECT_EQ(q[8], c.at8);
    }
}

TEST_F(FITSRead, EverySampleIsFlaggedAsItsValueSays) {
    // 33 × 32 samples: whole lanes and a short last one, specials anywhere.
    const std::vector<double> specials{NAN, INFINITY, -INFINITY, 50000, std::nextafter(50000.0f, 0.0f), 3e38, -0.0};
    // The fixed seed makes a failing sample number repeatable.
    std::mt19937 random(13);
    std::vector<double> values(33 * 32);
    for (auto& v : values) {
        const auto pick = random();
        // One draw decides both the kind and the value. Ordinary draws are not multiples of 5, and
        // 60000 is, so their remainder is never exactly 50000; that value comes from the specials
        // alone. Remainders above 50000 still occur and must be flagged.
        v = pick % 5 == 0 ? specials[pick / 5 % specials.size()] : static_cast<double>(pick % 60'000);
    }
    const auto image = FITS::read(write("flags.fits", {.width = 33, .samples = values}),
                                  {.detectSaturation = true, .saturationLevel = 50000.0f});
    ASSERT_TRUE(image.quality);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto v = static_cast<float>(values[i]);
        // The finite test comes first because positive infinity would also pass v >= 50000, yet it
        // must be flagged invalid and not saturated.
        const uint8_t expected = !std::isfinite(v) ? PixelQuality::invalid : v >= 50000 ? PixelQuality::saturated : 0;
        ASSERT_EQ((*image.quality)[i], expected) << "sample " << i << " = " << v;
    }
}

TEST_F(FITSRead, HeaderAloneReadsOnlyTheHeader) {
    // A 3 GB file that holds nothing but its header: reading it must not touch the data.
    const auto path = folder / "big.fits";
    std::string exposure = "EXPTIME = 300.0";
    const auto headerBytes = FITS::plainFITS(-32, 16384, 16384, 3, {exposure}, {}, std::nullopt);
    test::writeFile(path, headerBytes.span());
    // Growing the file this way writes no sample data. The ull suffix matters: 16384 * 16384 * 12
    // is 3221225472, which does not fit in a 32-bit int. The length is exactly header plus
    // samples, without padding to a 2880-byte block, so it is the shortest length accepted.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(headerBytes.size()) + 16384ull * 16384 * 3 * 4);
    const auto header = FITS::readHeader(path);
    EXPECT_EQ(header.width, 16384);
    EXPECT_EQ(header.channels, 3);
    EXPECT_EQ(header.exposure(), 300.0);
    EXPECT_TRUE(header.pixels.empty());

    // Cut one byte: the header reader already refuses it.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    try {
        FITS::readHeader(path);
        // Reached only when nothing was thrown. The try block is used instead of EXPECT_THROW
        // because the message is checked too.
        ADD_FAILURE();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "El FITS big.fits está incompleto.");
    }
}

TEST_F(FITSRead, NonFITSFilesAreRefusedWithTheFormatMessage) {
    const std::string incompatible =
        "Formato incompatible en notas.fits. Se admiten FITS (también comprimidos con fpack), XISF y RAW de cámara "
        "(CR2, CR3, NEF, ARW y DNG).";
    const auto path = folder / "notas.fits";
    test::writeFile(path, std::string(3 << 20, 'x'));
    // The unary plus turns each lambda into a plain function pointer. Without it the two closures
    // have different types and the braced list has no common element type to loop over.
    for (const auto reader : {+[](const std::filesystem::path& p) { FITS::readHeader(p); },
                              +[](const std::filesystem::path& p) { FITS::read(p); }}) {
        try {
            reader(path);
            ADD_FAILURE();
        } catch (const HDRError& error) {
            EXPECT_EQ(error.message(), incompatible);
        }
    }
    // One hundred spaces are shorter than a single 2880-byte FITS block, so not even one header
    // block is there. A missing file is a different failure and surfaces as a system error.
    test::writeFile(path, std::string(100, ' '));
    EXPECT_THROW(FITS::readHeader(path), HDRError);
    EXPECT_THROW(FITS::read(path), HDRError);
    EXPECT_THROW(FITS::read(folder / "missing.fits"), std::system_error);
}

TEST_F(FITSRead, ExtensionOtherThanQualityIsIgnored) {
    auto bytes = test::fixtureBytes({.bits = 16, .samples = ramp(0, 1, 32 * 32)});
    std::string table = "XTENSION= 'BINTABLE'";
    table.resize(80, ' ');
    std::string name = "EXTNAME = 'OTHER'";
    name.resize(80, ' ');
    std::string end = "END";
    // Two cards take 160 bytes, so END is padded to 2720 and the extension header fills exactly
    // one 2880-byte block.
    end.resize(2880 - 160, ' ');
    const std::string extension = table + name + end;
    bytes.insert(bytes.end(), extension.begin(), extension.end());
    test::writeFile(folder / "t.fits", bytes);
    const auto image = FITS::read(folder / "t.fits");
    EXPECT_FALSE(image.quality);
    EXPECT_EQ(image.pixels[5], 5.0f);
}

// An older master whose legacy scale cannot be undone names its file.
TEST_F(FITSRead, ARefusedLegacyMasterNamesItsFile) {
    auto bytes = test::fixtureBytes({.cards = {{"HDRGRID", "'A1'"}, {"EXTEND", "T"}}});
    std::string header;
    for (const std::string card :
         {"XTENSION= 'IMAGE   '", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 32", "NAXIS2  = 32", "PCOUNT  = 0",
          "GCOUNT  = 1", "EXTNAME = 'QZQUALITY'", "QZQVER  = 1", "QZRSCALE= 0.5", "END"}) {
        header += card;
        // Pads the card just added to 80 bytes: the text grows by 80 minus the length already
        // appended.
        header.resize(header.size() + 80 - card.size(), ' ');
    }
    header.resize(2880, ' ');
    bytes.insert(bytes.end(), header.begin(), header.end());
    // The 32 x 32 map of 8-bit flags needs 1024 bytes, and the zeros fill the whole data block, so
    // the refusal comes from the scale and not from a short file.
    bytes.resize(bytes.size() + 2880, 0);
    test::writeFile(folder / "master.fits", bytes);
    EXPECT_EQ(test::failureMessage([&] { FITS::read(folder / "master.fits"); }),
              "master.fits: Escala del máster Tarvo inválida.");
}

TEST_F(FITSRead, CancellationStopsTheRead) {
    const auto path = write("c.fits", {.width = 1024, .height = 1024});
    std::stop_source stop;
    // The stop is requested before reading begins, so the result does not depend on timing. The
    // token reaches the reader through the scope, as read takes no such argument.
    stop.request_stop();
    const CancellationScope scope(stop.get_token());
    EXPECT_THROW(FITS::read(path), Cancelled);
}

// No file with these names is created: the name alone decides, in either letter case. A bare
// "fits" or ".fits" does not count as having the extension.
TEST(FITSFormat, ExtensionsDecideListsOnly) {
    for (const auto* name : {"IMG_0001.CR2", "light.FITS", "photo.raf", "m.fz", "a.xisf", "x.fts"})
        EXPECT_TRUE(FITS::isImageFile(name)) << name;
    for (const auto* name : {"notes.txt", "master.tif", "fits", ".fits"}) EXPECT_FALSE(FITS::isImageFile(name)) << name;
    EXPECT_EQ(FITS::imageExtensions().size(), 15u);
    // Panels offer only what is read: a recognised camera file comes in with
    // a folder, to be told it needs converting, but is never offered.
    EXPECT_EQ(FITS::readableExtensions().size(), 10u);
    for (const auto* offered : {"fits", "fz", "xisf", "cr2", "cr3", "nef", "arw", "dng"})
        EXPECT_TRUE(FITS::readableExtensions().contains(offered)) << offered;
    for (const auto* recognised : {"raf", "orf", "rw2", "pef", "srw"})
        EXPECT_FALSE(FITS::readableExtensions().contains(recognised)) << recognised;
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

TEST(FITSReadShrinking, AFileCutWhileItIsReadIsToldIncompleteNeverMisread) {
    const int64_t side = 1024;
    std::vector<double> samples(static_cast<size_t>(side * side));
    // Samples run from 1 to 60000 and are never zero, so a lost tail that came back as zeros could
    // not pass for the real image.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(1 + (i * 7919) % 60000);
    test::XISFLayout zlib{.width = side, .height = side, .codec = "zlib"};
    const struct {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string incomplete;
    } cases[] = {
        {"light_120s_0003.fits", test::fixtureBytes({.bits = 16, .width = side, .height = side, .samples = samples}),
         "El FITS light_120s_0003.fits está incompleto."},
        {"light_0004.xisf", test::xisfFile(zlib, samples), "El XISF light_0004.xisf está incompleto."},
    };
    for (const auto& c : cases) {
        const test::TemporaryFolder folder;
        const auto path = folder / c.name;
        test::writeFile(path, c.bytes);
        const auto whole = FITS::read(path);
        int read = 0;
        int incomplete = 0;
        {
            // The inner braces end the shrinker's life before the final read, which expects the
            // complete file again.
            const test::FileShrinker shrinker(path, c.bytes);
            for (int k = 0; k < 150; ++k) {
                try {
                    const auto image = FITS::read(path);
                    ASSERT_TRUE(image.pixels == whole.pixels) << c.name << ": a cut file was read as whole";
                    ++read;
                } catch (const HDRError& error) {
                    ASSERT_EQ(error.message(), c.incomplete);
                    ++incomplete;
                }
            }
        }
        // Each attempt must end in one of the two accepted ways. How many fall on each side
        // depends on timing, so the split is printed and not asserted.
        EXPECT_EQ(read + incomplete, 150);
        std::printf("%s: %d read whole, %d told incomplete\n", c.name.c_str(), read, incomplete);
        EXPECT_TRUE(FITS::read(path).pixels == whole.pixels);
    }
}

TEST(FITSReadShrinking, AConvertedFileCutBeforeItIsDecodedIsToldIncomplete) {
    const test::TemporaryFolder folder;
    test::XISFLayout layout{.width = 300, .height = 200, .codec = "zlib"};
    const auto path = folder / "flat.xisf";
    test::writeFile(path, test::xisfFile(layout, test::patternedSamples(layout)));
    const auto size = static_cast<off_t>(std::filesystem::file_size(path));
    for (const off_t cut : {off_t{0}, off_t{100}, size / 2, size - 1}) {
        // The previous round left the file cut, so it is written whole again before it is mapped.
        test::writeFile(path, test::xisfFile(layout, test::patternedSamples(layout)));
        // The order matters: the mapping keeps the full length while the file beneath it shrinks.
        // Touching a page wholly past the new end raises SIGBUS, whereas a cut of one byte usually
        // leaves the last page readable with a zero in place of the lost byte. Both must end in
        // the same message.
        const Bytes mapped = Bytes::mapFile(path);
        ASSERT_EQ(::truncate(path.c_str(), cut), 0);
        EXPECT_EQ(test::failureMessage(
                      [&] { FITS::readingIntact(mapped, path, [&] { return FITS::decoded(mapped, path, false); }); }),
                  "El XISF flat.xisf está incompleto.")
            << cut;
    }
}

}  // namespace
}  // namespace tarvo
