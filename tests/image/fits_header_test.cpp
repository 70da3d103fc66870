#include "image/fits.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

std::string card(std::string text) {
    text.resize(80, ' ');
    return text;
}

std::vector<uint8_t> header(const std::vector<std::string>& cards) {
    std::string text;
    for (const auto& c : cards) text += card(c);
    text += card("END");
    text.resize((text.size() + 2879) / 2880 * 2880, ' ');
    return {text.begin(), text.end()};
}

TEST(FITSCards, ValuesAreReadAsTheFileHoldsThem) {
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
    EXPECT_EQ(k.at("EXPTIME"), "1.5E2");
    EXPECT_EQ(k.at("DATE"), "D2");
    EXPECT_EQ(k.at("XYZ"), "AD");
    EXPECT_FALSE(k.contains("GAIN"));
    EXPECT_EQ(k.at("OPEN"), "never closed");
    EXPECT_EQ(k.at("HISTORY"), "not a value");  // "=" in column 9 makes a value, whatever the keyword
    EXPECT_EQ(read->cards.size(), 14u);
    EXPECT_EQ(read->cards[0], card("OBJECT  = 'O''Brien  '"));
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
        {{.channels = 2}, "Se admite una imagen mono o RGB."},
        {{.bits = 16, .cards = {{"BSCALE", "abc"}}}, "Escala FITS inválida."},
        {{.bits = 16, .cards = {{"GROUPS", "T"}}}, "Formato incompatible en x.fits."},
    };
    for (const auto& c : cases) {
        const auto bytes = test::fixtureBytes(c.fixture);
        try {
            FITS::PrimaryLayout layout(bytes, "/carpeta/x.fits");
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const HDRError& error) {
            EXPECT_EQ(error.message().substr(0, c.message.size()), c.message);
        }
    }
}

TEST(FITSHeader, DataMustFitTheFile) {
    const auto bytes = test::fixtureBytes({.bits = 16});
    const auto needed = 2880 + 32 * 32 * 2;
    EXPECT_NO_THROW(FITS::parseHeader(bytes, "a.fits", needed));
    try {
        FITS::parseHeader(bytes, "a.fits", needed - 1);
        ADD_FAILURE();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "El FITS a.fits está incompleto.");
    }
    EXPECT_NO_THROW(FITS::parseHeader(std::span(bytes).first(2880), "a.fits", std::nullopt));
}

TEST(FITSHeader, StoredSamplesDecodeWithBlankAndScale) {
    const auto bytes = test::fixtureBytes({.bits = 16,
                                           .cards = {{"BZERO", "32768"}, {"BSCALE", "1"}, {"BLANK", "-32768"}},
                                           .samples = {-32768, -32767, 100}});
    const FITS::PrimaryLayout layout(bytes, "a.fits");
    std::vector<float> out(3);
    layout.decode(bytes, Range{0, 3}, out);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 32868.0f);

    const auto plain = test::fixtureBytes({.bits = 16, .cards = {{"BZERO", "32768"}}, .samples = {-32768}});
    const FITS::PrimaryLayout unsignedLayout(plain, "b.fits");
    unsignedLayout.decode(plain, Range{0, 1}, out);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(FITSModel, ExposureAndQualityFollowTheirRules) {
    FITS image = test::makeImage(32, 32, 1, [](int64_t i) { return i == 1 ? NAN : 1.0f; });
    image.keywords = {{"EXPTIME", "0"}, {"EXPOSURE", "30"}};
    EXPECT_EQ(image.exposure(), 30.0);
    image.keywords = {{"EXPTIME", "abc"}};
    EXPECT_FALSE(image.exposure());
    image.keywords = {{"EXPTIME", "1e2"}};
    EXPECT_EQ(image.exposure(), 100.0);

    EXPECT_EQ(image.qualityAt(0), 1);
    EXPECT_EQ(image.qualityAt(1), 9);
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 0);
    EXPECT_EQ(image.qualityAt(1), 8);
    image.quality->mutableSpan()[1] = PixelQuality::saturated;
    EXPECT_EQ(image.qualityAt(1), 2);
    for (const uint8_t usable : {1, 16, 17}) EXPECT_TRUE(PixelQuality::isUsable(usable));
    for (const uint8_t unusable : {2, 4, 8, 3, 12, 30}) EXPECT_FALSE(PixelQuality::isUsable(unusable));
}

TEST(FITSModel, CopiesShareSamplesUntilOneWrites) {
    FITS a = test::makeImage(32, 32, 1, [](int64_t i) { return static_cast<float>(i); });
    FITS b = a;
    EXPECT_TRUE(a.pixels.sharesStorageWith(b.pixels));
    b.pixels.mutableSpan()[0] = 42;
    EXPECT_FALSE(a.pixels.sharesStorageWith(b.pixels));
    EXPECT_EQ(a.pixels[0], 0.0f);
    EXPECT_EQ(b.pixels[0], 42.0f);
}

}  // namespace
}  // namespace tarvo
