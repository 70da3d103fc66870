/*
 * Checks FITS header parsing, the limits on a primary image, the decoding of its samples and the
 * rules of the image model, all on bytes built in memory. Card tests assemble raw 80-character
 * cards and pass them to readCards, while layout tests take fixture bytes, build a PrimaryLayout
 * from them and let it decode ranges of samples. The broadest decoding test compares the results
 * bit for bit with storedSample, a plain second implementation of the same formula. The last tests
 * cover exposure, pixel quality and the sharing of samples between copies.
 */
#include "image/fits.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>

namespace tarvo {
namespace {

// Pads with blanks to the fixed card length of 80. A longer text would be cut there without
// notice.
std::string card(std::string text) {
    text.resize(80, ' ');
    return text;
}

std::vector<uint8_t> header(const std::vector<std::string>& cards) {
    std::string text;
    for (const auto& c : cards) text += card(c);
    text += card("END");
    // Rounds up to whole 2880-byte blocks: 40 cards and END take 3280 bytes and become 5760, while
    // 35 cards and END fill 2880 exactly and get no extra block.
    text.resize((text.size() + 2879) / 2880 * 2880, ' ');
    return {text.begin(), text.end()};
}

TEST(FITSCards, ValuesAreReadAsTheFileHoldsThem) {
    // Each card stands for one parsing rule: doubled quotes, blanks around a text, strings
    // continued over several cards, a trailing & with no CONTINUE after it, a D exponent, a
    // repeated keyword and a string without its closing quote.
    const auto bytes = header({
        "OBJECT  = 'O''Brien  '",
        "FILTER  = '  Ha  ' / filter",
        "LONGSTR = 'abc&'",
        "CONTINUE  'def&'",
        "CONTINUE  'ghi'",
        "BROKEN  = 'abc&'",
        "COMMENT   not a continuation",
        "EXPTIME = 1.5D2 / s",
        "DATE    = 'D2'",
        "XYZ     = AD",
        "GAIN    = 2",
        "GAIN    = / no value",
        "OPEN    = 'never closed",
        "HISTORY = not a value",
    });
    const auto read = FITS::readCards(bytes, 0);
    ASSERT_TRUE(read);
    const auto& k = read->keywords;
    EXPECT_EQ(k.at("OBJECT"), "O'Brien");
    EXPECT_EQ(k.at("FILTER"), "Ha");
    EXPECT_EQ(k.at("LONGSTR"), "abcdefghi");
    EXPECT_EQ(k.at("BROKEN"), "abc");
    // The exponent letter D becomes E in a number. The texts D2 and AD below show that a D
    // elsewhere must stay.
    EXPECT_EQ(k.at("EXPTIME"), "1.5E2");
    EXPECT_EQ(k.at("DATE"), "D2");
    EXPECT_EQ(k.at("XYZ"), "AD");
    // The second GAIN card has no value and erases the 2 from the first, so a repeated keyword
    // does not fall back to its earlier value.
    EXPECT_FALSE(k.contains("GAIN"));
    EXPECT_EQ(k.at("OPEN"), "never closed");
    EXPECT_EQ(k.at("HISTORY"), "not a value");  // "=" in column 9 makes a value, whatever the keyword
    // All 14 cards are kept in file order, including COMMENT and the CONTINUE cards, but END is
    // not among them.
    EXPECT_EQ(read->cards.size(), 14u);
    EXPECT_EQ(read->cards[0], card("OBJECT  = 'O''Brien  '"));
    // next is the offset just after the header's padded last block, where the data begin.
    EXPECT_EQ(read->next, 2880);
}

TEST(FITSCards, HeaderEndIsFoundWithinItsFirstMebibyte) {
    std::vector<std::string> many(40, "COMMENT filler");
    EXPECT_EQ(FITS::readCards(header(many), 0)->next, 5760);
    EXPECT_EQ(FITS::readCards(header({}), 0)->next, 2880);

    std::string noEnd(2880, ' ');
    EXPECT_FALSE(FITS::readCards(std::span(reinterpret_cast<const uint8_t*>(noEnd.data()), noEnd.size()), 0));
    // END just past the first MiB is not looked for.
    std::vector<std::string> huge((1 << 20) / 80 + 1, "COMMENT filler");
    EXPECT_FALSE(FITS::readCards(header(huge), 0));
}

TEST(FITSCards, KeepingCardsCarriesContinuationsWithTheirCard) {
    const std::vector<std::string> cards = {card("CONTINUE  'x'"), card("DROP    = 'a&'"), card("CONTINUE  'b'"),
                                            card("KEEP    = 'c&'"), card("CONTINUE  'd'")};
    // The predicate would accept the name CONTINUE, yet the one after DROP must go too, or its
    // text would attach itself to another card. The leading CONTINUE has no card before it to
    // follow and stays.
    const auto kept = FITS::keepingCards(cards, [](std::string_view k) { return k != "DROP"; });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], cards[0]);
    EXPECT_EQ(kept[1], cards[3]);
    EXPECT_EQ(kept[2], cards[4]);
}

TEST(FITSHeader, LimitsAreCheckedInOrder) {
    const struct {
        test::FITSFixture fixture;
        std::string message;
    } cases[] = {
        {{.width = 31}, "Formato incompatible en x.fits."},
        {{.width = 16385, .height = 32}, "x.fits mide 16385 × 32 px. Se admiten hasta 16384 px por lado."},
        {{.channels = 2}, "x.fits tiene 2 planos. Se admite una imagen mono o RGB."},
        {{.cards = {{"NAXIS", "4"}}}, "x.fits tiene 4 ejes. Se admite una imagen mono o RGB."},
        {{.bits = 16, .cards = {{"BSCALE", "abc"}}}, "Escala FITS inválida en x.fits."},
        {{.bits = 16, .cards = {{"GROUPS", "T"}}}, "Formato incompatible en x.fits."},
    };
    for (const auto& c : cases) {
        const auto bytes = test::fixtureBytes(c.fixture);
        try {
            // The path has a folder, but the expected messages begin with the bare file name or
            // contain it alone.
            FITS::PrimaryLayout layout(bytes, "/carpeta/x.fits");
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const HDRError& error) {
            // Compares just the beginning, so a message may go on after the expected text. A
            // shorter message still fails, because substr then returns all of it.
            EXPECT_EQ(error.message().substr(0, c.message.size()), c.message);
        }
    }
}

TEST(FITSHeader, DataMustFitTheFile) {
    const auto bytes = test::fixtureBytes({.bits = 16});
    // One header block and 32 × 32 samples of 2 bytes make 4928 bytes. The padding after the
    // samples is not required, so this length passes and one byte less fails.
    const auto needed = 2880 + 32 * 32 * 2;
    EXPECT_NO_THROW(FITS::parseHeader(bytes, "a.fits", needed));
    try {
        FITS::parseHeader(bytes, "a.fits", needed - 1);
        ADD_FAILURE();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "El FITS a.fits está incompleto.");
    }
    // Without a file length the data check is left out, so the header block alone can be parsed.
    EXPECT_NO_THROW(FITS::parseHeader(std::span(bytes).first(2880), "a.fits", std::nullopt));
}

TEST(FITSHeader, StoredSamplesDecodeWithBlankAndScale) {
    const auto bytes = test::fixtureBytes({.bits = 16,
                                           .cards = {{"BZERO", "32768"}, {"BSCALE", "1"}, {"BLANK", "-32768"}},
                                           .samples = {-32768, -32767, 100}});
    // BLANK is compared with the stored value before scaling: -32768 becomes NaN, -32767 becomes
    // -32767 + 32768 = 1, and 100 becomes 32868.
    const FITS::PrimaryLayout layout(bytes, "a.fits");
    std::vector<float> out(3);
    layout.decode(bytes, Range{0, 3}, out);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 32868.0f);

    // The same stored -32768 without a BLANK card is an ordinary sample, -32768 + 32768 = 0.
    const auto plain = test::fixtureBytes({.bits = 16, .cards = {{"BZERO", "32768"}}, .samples = {-32768}});
    const FITS::PrimaryLayout unsignedLayout(plain, "b.fits");
    unsignedLayout.decode(plain, Range{0, 1}, out);
    EXPECT_EQ(out[0], 0.0f);
}

// Sample i of the primary array as its formula gives it, read one byte at a time.
float storedSample(const FITS::PrimaryLayout& layout, std::span<const uint8_t> bytes, int64_t i) {
    const int64_t size = layout.bytesPerPixel();
    uint64_t raw = 0;
    // FITS stores the most significant byte first. The bytes 0xFF 0xFE give 0xFFFE, which the cast
    // to int16_t below turns into -2; 8-bit samples are unsigned and need no such cast.
    for (int64_t b = 0; b < size; ++b) raw = raw << 8 | bytes[static_cast<size_t>(layout.start + i * size + b)];
    const auto scaled = [&](double v) { return static_cast<float>(v * layout.scale + layout.zero); };
    // An empty blank equals no value, so without BLANK each integer is scaled.
    const auto integer = [&](int64_t v) { return layout.blank == v ? NAN : scaled(static_cast<double>(v)); };
    switch (layout.bits) {
        case 8:
            return integer(static_cast<int64_t>(raw));
        case 16:
            return integer(static_cast<int16_t>(raw));
        case 32:
            return integer(static_cast<int32_t>(raw));
        case -32: {
            const auto v = std::bit_cast<float>(static_cast<uint32_t>(raw));
            // An unscaled float is returned untouched, since -0.0 * 1 + 0 would give +0.0 and the
            // bitwise comparison would see the difference.
            return layout.scale == 1 && layout.zero == 0 ? v : scaled(v);
        }
        default:
            return scaled(std::bit_cast<double>(raw));
    }
}

TEST(FITSHeader, EveryKindOfSampleDecodesAsItsFormulaGivesIt) {
    const struct {
        int64_t bits;
        double scale;
        double zero;
        std::optional<int64_t> blank;
        std::vector<double> specials;
    } cases[] = {
        {8, 1, 0, std::nullopt, {0, 255}},
        {8, 2.5, -100, 255, {0, 255}},
        {8, 1, 0, 300, {255}},  // a BLANK no sample can hold
        {16, 1, 32768, std::nullopt, {-32768, 32767, -1, 0}},
        {16, 1, 32768, -32768, {-32768, 32767}},
        {16, -0.37, 1e6, 70'000, {-32768, 32767}},
        {16, 1e35, 0, 7, {-32768, 32767, 7}},  // beyond the float range
        {32, 1, 2'147'483'648.0, std::nullopt, {-2'147'483'648.0, 2'147'483'647, -1}},
        {32, 3e-5, -7, -2'147'483'648LL, {-2'147'483'648.0, 2'147'483'647}},
        {-32, 1, 0, std::nullopt, {NAN, INFINITY, -INFINITY, 0x1p-149, -0.0, 3.4e38}},
        {-32, 2, 0.5, std::nullopt, {NAN, INFINITY, 0x1p-149, -0.0, 3.4e38}},
        {-64, 1, 0, std::nullopt, {NAN, -INFINITY, 1e300, -1e-320, -0.0, 3.4028235e38}},
        {-64, 0.5, 3, std::nullopt, {NAN, INFINITY, 1e300, 6.8e38}},
    };
    // 33 × 32 samples: 16 lanes and a half; ranges that start and end inside lanes.
    constexpr int64_t width = 33, height = 32, n = width * height;
    const Range ranges[] = {{0, n}, {5, n}, {n - 70, n - 1}, {17, 18}};
    // The fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 random(11);
    for (const auto& c : cases) {
        std::vector<double> samples(static_cast<size_t>(n));
        for (auto& v : samples) {
            const auto pick = random();
            // The cast comes before the subtraction because pick is unsigned: 0 - 30'000 would
            // wrap instead of giving -30000.
            const double plain = c.bits == 8 ? pick % 256 : static_cast<double>(pick % 60'000) - 30'000;
            // About one sample in six is a special value, scattered among the plain ones so that
            // they also meet inside a lane.
            v = pick % 6 == 0 ? c.specials[pick / 6 % c.specials.size()] : c.bits < 0 ? plain * 0.731 : plain;
        }
        const auto bytes = test::fixtureBytes({.bits = c.bits, .width = width, .height = height, .samples = samples});
        FITS::PrimaryLayout layout(bytes, "a.fits");
        // Scale, zero and blank are set on the layout after parsing, so decode must use the fields
        // as they are when it is called.
        layout.scale = c.scale;
        layout.zero = c.zero;
        layout.blank = c.blank;
        for (const auto range : ranges) {
            std::vector<float> out(static_cast<size_t>(range.size()));
            layout.decode(bytes, range, out);
            // Bits are compared because NaN never equals NaN as a float, while -0.0 equals 0.0 and
            // would hide a lost sign.
            for (int64_t i = range.start; i < range.stop; ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(out[static_cast<size_t>(i - range.start)]),
                          std::bit_cast<uint32_t>(storedSample(layout, bytes, i)))
                    << "BITPIX " << c.bits << ", scale " << c.scale << ", sample " << i;
        }
    }
}

TEST(FITSModel, ExposureAndQualityFollowTheirRules) {
    FITS image = test::makeImage(32, 32, 1, [](int64_t i) { return i == 1 ? NAN : 1.0f; });
    // An EXPTIME of 0 does not count as an exposure, so EXPOSURE is used instead. A text that is
    // no number, with no EXPOSURE beside it, gives no value.
    image.keywords = {{"EXPTIME", "0"}, {"EXPOSURE", "30"}};
    EXPECT_EQ(image.exposure(), 30.0);
    image.keywords = {{"EXPTIME", "abc"}};
    EXPECT_FALSE(image.exposure());
    image.keywords = {{"EXPTIME", "1e2"}};
    EXPECT_EQ(image.exposure(), 100.0);

    // Without a quality plane a finite sample gives 1 and a NaN gives 1 + 8 = 9. With a plane of
    // zeros the NaN gives 8.
    EXPECT_EQ(image.qualityAt(0), 1);
    EXPECT_EQ(image.qualityAt(1), 9);
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 0);
    EXPECT_EQ(image.qualityAt(1), 8);
    image.quality->mutableSpan()[1] = PixelQuality::saturated;
    // The stored flag comes back as 2 although sample 1 is still NaN, so 8 is not added to it.
    EXPECT_EQ(image.qualityAt(1), 2);
    for (const uint8_t usable : {1, 16, 17}) EXPECT_TRUE(PixelQuality::isUsable(usable));
    // Each of these has at least one of the bits 2, 4 and 8 set, as in 3 = 1 + 2, and one is
    // enough to make a pixel unusable. Bits 1 and 16 do no harm.
    for (const uint8_t unusable : {2, 4, 8, 3, 12, 30}) EXPECT_FALSE(PixelQuality::isUsable(unusable));
}

TEST(FITSModel, CopiesShareSamplesUntilOneWrites) {
    FITS a = test::makeImage(32, 32, 1, [](int64_t i) { return static_cast<float>(i); });
    FITS b = a;
    EXPECT_TRUE(a.pixels.sharesStorageWith(b.pixels));
    // Asking for a writable span gives b its own samples first, so a keeps its 0. Reading through
    // pixels[i] needs no such copy.
    b.pixels.mutableSpan()[0] = 42;
    EXPECT_FALSE(a.pixels.sharesStorageWith(b.pixels));
    EXPECT_EQ(a.pixels[0], 0.0f);
    EXPECT_EQ(b.pixels[0], 42.0f);
}

}  // namespace
}  // namespace tarvo
