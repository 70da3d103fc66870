// Finding the sensor data among a file's directories, its crop and pattern,
// its levels and cards, and refusing what is no Bayer mosaic.

#include "raw/raw_description.h"
#include "raw/camera_raw_reader.h"

#include "platform/errors.h"
#include "support/errors.h"
#include "support/raw_files.h"
#include "support/raw_tiff.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvo {
namespace {

using test::TIFFWriter;

// Stops at the description and decodes no samples, so most files here can point at sensor data
// that means nothing. The name given here starts the failure messages expected below.
RawDescription describe(const std::vector<uint8_t>& bytes) { return RawDescription(TIFFFile(bytes, 0), "x.raw"); }

// Matches the start of a card, so a caller may leave out its end but must give the padding
// exactly.
bool hasCard(const RawDescription& d, std::string_view text) {
    return std::ranges::any_of(d.cards, [&](const std::string& c) { return c.starts_with(text); });
}

TEST(RawDescription, DNGCropAndPatternFollowActiveAreaAndDefaultCrop) {
    const struct {
        // The area is top, left, bottom, right, while the crop is x, y, width, height counted from
        // the area's corner. Area {2, 4, 58, 76} is 72 x 56 at 4,2, and crop {1, 0, 70, 56} inside
        // it lands at 5,2. The 12 x 12 crop is not applied and the whole area stands.
        std::optional<std::vector<uint32_t>> area, crop;
        // Colour codes row by row: 0 is red, 1 green, 2 blue.
        std::vector<uint32_t> cfa;
        RawRect expected;
        // The pattern as seen from the crop's corner. {1, 2, 0, 1} is GBRG, and a crop at 8,9
        // starts on an odd row, which swaps the two rows and gives RGGB.
        std::string pattern;
    } cases[] = {
        {std::vector<uint32_t>{2, 4, 58, 76}, std::nullopt, {0, 1, 1, 2}, {4, 2, 72, 56}, "RGGB"},
        {std::vector<uint32_t>{2, 4, 58, 76},
         std::vector<uint32_t>{1, 0, 70, 56},
         {0, 1, 1, 2},
         {5, 2, 70, 56},
         "GRBG"},
        {std::vector<uint32_t>{2, 4, 58, 76},
         std::vector<uint32_t>{1, 1, 12, 12},
         {0, 1, 1, 2},
         {4, 2, 72, 56},
         "RGGB"},
        {std::nullopt, std::vector<uint32_t>{8, 9, 64, 40}, {1, 2, 0, 1}, {8, 9, 64, 40}, "RGGB"},
        {std::nullopt, std::nullopt, {2, 1, 1, 0}, {0, 0, 80, 60}, "BGGR"},
    };
    for (const auto& c : cases) {
        const auto file =
            test::buildDNG({.width = 80, .height = 60, .cfa = c.cfa, .activeArea = c.area, .defaultCrop = c.crop});
        const auto d = describe(file.bytes);
        EXPECT_EQ(d.format, "DNG");
        EXPECT_EQ(d.crop, c.expected);
        EXPECT_EQ(d.pattern, c.pattern);
    }
}

TEST(RawDescription, RefusesFilesThatAreNoBayerMosaic) {
    EXPECT_EQ(test::failureMessage([] {
                  describe(test::buildDNG({.cfa = {0, 1, 2, 3}}).bytes);
              }),
              "x.raw no tiene un mosaico Bayer RGB.");
    // Each code is a valid colour here, but three greens and no blue still make no Bayer pattern.
    EXPECT_EQ(test::failureMessage([] {
                  describe(test::buildDNG({.cfa = {0, 1, 1, 1}}).bytes);
              }),
              "x.raw no tiene un mosaico Bayer RGB.");

    // Only a thumbnail has a colour filter; with a linear-raw directory the file is already developed.
    for (const bool linear : {false, true}) {
        TIFFWriter w;
        const auto d = w.directory();
        w.bytes(d, 50706, 1, {1, 4, 0, 0});
        // Subfile type 1 marks a reduced image, so this colour-filter directory does not count as
        // the sensor data.
        w.longs(d, 254, {1});
        w.shorts(d, 262, {32803});
        w.longs(d, 273, {8});
        w.longs(d, 279, {8});
        if (linear) {
            const auto developed = w.directory();
            // 34892 is the linear-raw photometry: samples already interpolated to full colour,
            // which earns a message of its own.
            w.shorts(developed, 262, {34892});
            w.next(d, developed);
        }
        EXPECT_EQ(test::failureMessage([&] { describe(w.build()); }),
                  linear ? "x.raw es un DNG ya revelado (sin mosaico Bayer). Guárdalo sin revelar."
                         : "x.raw es un RAW que todavía no se lee directamente. Conviértelo a DNG con Adobe DNG "
                           "Converter (compatibilidad «Camera Raw 11.2 o posterior», sin compresión con pérdida) y "
                           "abre el DNG.");
    }

    // One writer is built again and again, each time with more tags, so every refusal gives way to
    // the next. The order of these steps matters, because each expected message depends on the
    // tags added before it.
    TIFFWriter w;
    const auto d = w.directory();
    w.bytes(d, 50706, 1, {1, 4, 0, 0});
    w.shorts(d, 262, {32803});
    w.longs(d, 256, {64});
    w.longs(d, 257, {48});
    w.longs(d, 273, {8});
    EXPECT_EQ(test::failureMessage([&] { describe(w.build()); }), "x.raw: no se encuentran los datos del sensor.");
    w.longs(d, 279, {8});
    EXPECT_EQ(test::failureMessage([&] { describe(w.build()); }), "x.raw no declara su mosaico Bayer.");
    w.shorts(d, 33421, {2, 2});
    w.bytes(d, 33422, 1, {0, 1, 1, 2});
    // Top, left, bottom, right: 80 columns against a mosaic of 64.
    w.longs(d, 50829, {0, 0, 48, 80});  // wider than the mosaic
    EXPECT_EQ(test::failureMessage([&] { describe(w.build()); }), "x.raw tiene unas dimensiones no admitidas.");
    // The area is still too wide, yet the message changes: an encoding that cannot be read is
    // reported before bad dimensions.
    w.shorts(d, 259, {34713});
    EXPECT_TRUE(
        test::failureMessage([&] { describe(w.build()); }).starts_with("x.raw es un RAW que todavía no se lee"));
}

TEST(RawDescription, TheWidestColourFilterDirectoryWinsAndTheEarlierOnATie) {
    TIFFWriter w;
    const auto first = w.directory();
    const auto a = w.directory();
    const auto b = w.directory();
    w.bytes(first, 50706, 1, {1, 4, 0, 0});
    w.pointers(first, 330, {a, b});
    for (const auto d : {a, b}) {
        w.shorts(d, 262, {32803});
        w.longs(d, 256, {64});
        // Only the height and the listing order tell the two directories apart, so the height
        // found shows which one was chosen.
        w.longs(d, 257, {d == a ? 40u : 48u});
        w.longs(d, 273, {8});
        w.longs(d, 279, {8});
        w.shorts(d, 33421, {2, 2});
        w.bytes(d, 33422, 1, {0, 1, 1, 2});
    }
    // SubIFDs are visited last listed first.
    EXPECT_EQ(describe(w.build()).height, 48);
}

// A CR2 sensor is red at its origin; its crop's origin sets the pattern.
TEST(RawDescription, CR2PatternFollowsTheCropOrigin) {
    // Only the parity of left and top counts. At 84,19 the column is even and the row odd, so RGGB
    // moves down one row and reads GBRG.
    const struct {
        std::vector<uint32_t> sensor;  // left, top, right, bottom
        std::string pattern;
    } cases[] = {
        {{20, 2, 91, 61}, "RGGB"}, {{21, 2, 91, 61}, "GRBG"},  {{20, 3, 91, 61}, "GBRG"},
        {{21, 3, 91, 61}, "BGGR"}, {{84, 19, 94, 62}, "GBRG"},  // the origin of a 30D
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto cr2 = describe(test::buildCR2({.width = 96, .height = 64, .sensor = c.sensor}).bytes);
        EXPECT_EQ(cr2.pattern, c.pattern);
        EXPECT_TRUE(hasCard(cr2, "BAYERPAT=               '" + c.pattern + "'"));
    }
}

// The exposure comes from every place a file keeps it: the time before the
// shutter speed, the Exif directory before the first and raw directories,
// and nothing rather than a value no camera makes.
TEST(RawDescription, TheExposureComesFromTheBestRecordThatACameraCouldMake) {
    using R = test::ExposureRecord;
    // The Exif tags for exposure time, in seconds, and for shutter speed, as a power of two: speed
    // 5 is 2^-5 = 0.03125 s and speed -8 is 256 s.
    constexpr uint16_t time = 33434, speed = 37377;
    const struct {
        const char* name;
        // Each record is a place, a tag and a fraction. A usable time in any place beats a speed,
        // even one in the Exif directory, and a zero is passed over so that the search goes on
        // elsewhere.
        std::vector<R> records;
        // Empty when no EXPTIME card may appear. 1/100,000 s and 10,800 s are kept, while
        // 1/1,000,000 s and 40,000 s are dropped as impossible.
        std::optional<double> seconds;
    } cases[] = {
        {"Exif time before its speed", {{R::exif, speed, 5}, {R::exif, time, 1, 250}}, 0.004},
        {"Exif speed alone", {{R::exif, speed, 5}}, 0.03125},
        {"a long exposure's negative speed", {{R::exif, speed, -8}}, 256},
        {"a time in the first directory", {{R::first, time, 30}}, 30},
        {"a time in the raw directory", {{R::raw, time, 120}}, 120},
        {"Exif wins a disagreement", {{R::first, time, 60}, {R::raw, time, 90}, {R::exif, time, 30}}, 30},
        {"a time before another place's speed", {{R::exif, speed, 5}, {R::first, time, 300}}, 300},
        {"placeholders of zero", {{R::exif, time, 0}, {R::exif, speed, 0}}, std::nullopt},
        {"a placeholder here, the time there", {{R::exif, time, 0}, {R::first, time, 45}}, 45},
        {"a speed beside another place's placeholder", {{R::exif, time, 0}, {R::first, speed, 1}}, 0.5},
        {"no denominator", {{R::exif, time, 1, 0}}, std::nullopt},
        {"shorter than any shutter", {{R::exif, time, 1, 1'000'000}}, std::nullopt},
        {"eleven hours", {{R::exif, time, 40'000}}, std::nullopt},
        {"a speed of 2^-60 s", {{R::exif, speed, 60}}, std::nullopt},
        {"a speed of 12 days", {{R::exif, speed, -20}}, std::nullopt},
        {"the shortest and longest", {{R::exif, time, 1, 100'000}}, 1e-05},
        {"three hours", {{R::raw, time, 10'800}}, 10'800},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = describe(test::buildDNG({.exposureRecords = c.records}).bytes);
        const auto card = std::ranges::find_if(d.cards, [](const std::string& s) { return s.starts_with("EXPTIME"); });
        EXPECT_EQ(card != d.cards.end(), c.seconds.has_value());
        // A failed EXPECT does not end the test, so the card is checked again before it is
        // dereferenced.
        if (c.seconds && card != d.cards.end()) {
            // The value field starts after the eight-character keyword and "= " and is 20 columns
            // wide. The comparison is exact, so the card must carry enough digits to give back the
            // same double.
            EXPECT_EQ(std::stod(card->substr(10, 20)), *c.seconds) << *card;
        }
    }
}

TEST(RawDescription, CameraFamilies) {
    // A CR2's crop comes from its maker note, inclusive of right and bottom.
    const auto cr2 =
        describe(test::buildCR2({.width = 96, .height = 64, .sensor = std::vector<uint32_t>{20, 2, 91, 61}}).bytes);
    EXPECT_EQ(cr2.format, "CR2");
    // 91 - 20 + 1 = 72 columns and 61 - 2 + 1 = 60 rows.
    EXPECT_EQ(cr2.crop, (RawRect{20, 2, 72, 60}));
    EXPECT_EQ(cr2.pattern, "RGGB");
    EXPECT_FALSE(cr2.white);
    EXPECT_EQ(describe(test::buildCR2({.width = 96, .height = 64}).bytes).crop, (RawRect{0, 0, 96, 64}));
    // With the right edge inclusive, column 96 lies just outside a mosaic whose last column is 95,
    // so the crop falls back to the whole frame.
    EXPECT_EQ(describe(test::buildCR2({.sensor = std::vector<uint32_t>{20, 2, 96, 61}}).bytes).crop,
              (RawRect{0, 0, 96, 64}));
    EXPECT_TRUE(hasCard(cr2, "EXPTIME =                 30.0 / [s] from EXIF"));
    EXPECT_TRUE(hasCard(cr2, "ISOSPEED=                  800 / ISO from EXIF"));
    EXPECT_TRUE(hasCard(cr2, "DATE-OBS= '2024-01-05T22:10:03' / camera clock, local time"));
    EXPECT_TRUE(hasCard(cr2, "INSTRUME=       'Canon EOS 6D'"));

    // Without a tone curve, compressed ARW steps by 16 up to 4095 and saturates at 65504 >> 2.
    const auto arw = describe(test::buildARW({}).bytes);
    // Must stop the test on failure, since std::get below would throw for another encoding.
    ASSERT_TRUE(std::holds_alternative<RawDescription::Sony>(arw.encoding));
    EXPECT_EQ(std::get<RawDescription::Sony>(arw.encoding).curve[100], 1600);
    // 65504 is 4094 x 16, and two bits less make 16376.
    EXPECT_EQ(arw.white, 16376);
    EXPECT_TRUE(hasCard(arw, "INSTRUME=      'SONY ILCE-7M3'"));
    EXPECT_TRUE(hasCard(arw, "SATURATE=                16376 / white level from the RAW"));

    test::NEFFileOptions o;
    o.coding.width = 64;
    o.coding.height = 32;
    const auto nef = describe(test::buildNEF(o).bytes);
    EXPECT_EQ(nef.format, "NEF");
    EXPECT_TRUE(std::holds_alternative<RawDescription::Nikon>(nef.encoding));
    EXPECT_TRUE(hasCard(nef, "INSTRUME=         'NIKON D750'"));
}

TEST(RawDescription, NEFWithoutItsDecodingParameters) {
    TIFFWriter w;
    const auto d = w.directory();
    w.ascii(d, 271, "NIKON CORPORATION");
    w.shorts(d, 262, {32803});
    // The same compression code inside a DNG above led to the advice to convert. Here, under a
    // Nikon make and with no DNG version, the complaint is about the missing decoding parameters.
    w.shorts(d, 259, {34713});
    w.longs(d, 256, {64});
    w.longs(d, 257, {48});
    w.longs(d, 273, {8});
    w.longs(d, 279, {8});
    EXPECT_EQ(test::failureMessage([&] { describe(w.build()); }), "x.raw: faltan los datos de compresión de Nikon.");
}

TEST(CameraRawReader, RecognisesContainersByContent) {
    // Takes the expected text from the reader itself, so these checks show which refusal was
    // chosen without repeating its wording.
    const auto advice = [](const std::string& name) { return CameraRaw::unsupported(name).message(); };
    const auto read = [](std::vector<uint8_t> bytes) {
        return test::failureMessage([&] { (void)CameraRaw::read(bytes, "f.raw", false); });
    };
    std::vector<uint8_t> heif = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
    EXPECT_EQ(read(heif), advice("f.raw"));
    EXPECT_EQ(read({'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 0, 0, 0, 0, 0, 0, 0, 0}), advice("f.raw"));
    // The explicit length keeps the zero byte of the third signature, where a plain C string would
    // end after three characters.
    for (const std::string& start : {std::string("IIRO"), std::string("IIRS"), std::string("IIU\0", 4)}) {
        std::vector<uint8_t> bytes(start.begin(), start.end());
        bytes.resize(16, 8);
        EXPECT_EQ(read(bytes), advice("f.raw"));
    }
    // A proper TIFF signature whose directory at offset 8 has no entries is reported as a damaged
    // directory, not as an unsupported format.
    EXPECT_EQ(read({'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Directorio TIFF inválido en el RAW.");
    // A big-endian container reads like a little-endian one.
    const auto big = test::buildDNG({.bigEndian = true});
    const auto mosaic = CameraRaw::read(big.bytes, "b.dng", false);
    EXPECT_EQ(std::vector<uint16_t>(mosaic.samples->begin(), mosaic.samples->end()), big.mosaic);
    // With the last argument true the file is described but no samples are returned, so callers
    // must check before using them.
    EXPECT_FALSE(CameraRaw::read(big.bytes, "b.dng", true).samples);
}

}  // namespace
}  // namespace tarvo
