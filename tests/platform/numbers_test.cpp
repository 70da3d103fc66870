#include "platform/numbers.h"
#include "platform/locale.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>

namespace tarvo {
namespace {

TEST(Numbers, ShortestTextReadsBackAndKeepsAPoint) {
    const std::pair<double, std::string> cases[] = {
        {300.0, "300.0"},
        {0.5, "0.5"},
        {0.0005, "0.0005"},
        {100000.0, "100000.0"},
        {3.2e-05, "3.2e-05"},
        {1e16, "1e+16"},
        {-2.25, "-2.25"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789012345.0, "123456789012345.0"},
        {6.0, "6.0"},
        // The edges of plain notation: 1e-4 and 2^53 - 1 stay plain, just below and 2^53 take an exponent.
        {1e-4, "0.0001"},
        {-1e-4, "-0.0001"},
        {9.999999999999999e-05, "9.999999999999999e-05"},
        {9007199254740991.0, "9007199254740991.0"},
        {9007199254740992.0, "9.007199254740992e+15"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(shortestText(value), text);
        EXPECT_EQ(parseDouble(text), value) << text;
    }
}

TEST(Numbers, WholeTextParsesIgnoreTheLocale) {
    std::setlocale(LC_NUMERIC, "es_ES.UTF-8");  // a decimal comma, where installed
    EXPECT_EQ(parseDouble("1.5"), 1.5);
    EXPECT_EQ(parseDouble("+2e3"), 2000.0);
    EXPECT_EQ(parseDouble(".5"), 0.5);
    EXPECT_TRUE(std::isnan(*parseDouble("nan")));
    EXPECT_EQ(parseDouble("-inf"), -INFINITY);
    EXPECT_EQ(parseDouble("1e999"), INFINITY);
    EXPECT_EQ(parseDouble("1.5e999"), INFINITY);
    EXPECT_EQ(parseDouble("-2.5e-999"), -0.0);
    EXPECT_TRUE(std::signbit(*parseDouble("-2.5e-999")));
    for (const auto* bad : {"", " 1", "1 ", "1,5", "abc", "+-1", "--1", "1e", "0x10", "+"})
        EXPECT_FALSE(parseDouble(bad)) << bad;
    EXPECT_EQ(parseInteger("+42"), 42);
    EXPECT_EQ(parseInteger("-7"), -7);
    for (const auto* bad : {"", "1.0", "9223372036854775808", "+", "-", "+-3", "3e2"})
        EXPECT_FALSE(parseInteger(bad)) << bad;
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Text, NaturalOrderAndNames) {
    std::vector<std::string> names = {"frame 10.fits", "Frame 2.fits", "frame 1.fits", "frame 02b.fits", "ábaco.fits"};
    std::ranges::stable_sort(names, naturalLess);
    EXPECT_EQ(names, (std::vector<std::string>{"frame 1.fits", "Frame 2.fits", "frame 02b.fits", "frame 10.fits",
                                               "ábaco.fits"}));
    EXPECT_TRUE(sameNameIgnoringCase("Cami\xC3\xB3n", "CAMIO\xCC\x81N"));  // NFC and case
    EXPECT_EQ(foldingDiacritics("Température ñ α"), "Temperature n α");
    EXPECT_TRUE(isUUID(newUUID()));
    EXPECT_EQ(newUUID().size(), 36u);
    EXPECT_FALSE(isUUID("not-a-uuid-but-thirty-six-characters"));
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// What the window and the log show is written one way, under any locale the
// process was started in.
TEST(ShownNumbers, OneConventionWhateverTheProcessLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "es_ES.UTF-8", "en_US.UTF-8"}) {
        std::setlocale(LC_ALL, locale);  // where installed; else the C locale stays
        EXPECT_EQ(decimalSeparator(), ",") << locale;
        EXPECT_EQ(localeNumber(2.5, 3), "2,5") << locale;
        EXPECT_EQ(localeNumber(300, 6), "300") << locale;
        EXPECT_EQ(localeNumber(1234.5, 2), "1234,5") << locale;
        EXPECT_EQ(localeNumber(245948, 0), "245.948") << locale;
        EXPECT_EQ(fixedLocaleNumber(0.456, 2), "0,46") << locale;
        EXPECT_EQ(fixedLocaleNumber(-2, 1), "-2,0") << locale;
        EXPECT_EQ(fixedLocaleNumber(1358, 1), "1358,0") << locale;
        EXPECT_EQ(localePrintf("%5.1f px", 3.14159), "  3,1 px") << locale;
    }
    std::setlocale(LC_ALL, previous.c_str());
}

// Every shown number comes from one writer: rounded half away from zero, the
// thousands marked from five digits on, trailing zeros kept or dropped.
TEST(ShownNumbers, OneWriterForEveryStyle) {
    constexpr NumberStyle fixed{.fractionDigits = 1, .trimmed = false, .grouped = false};
    constexpr NumberStyle groupedFixed{.fractionDigits = 1, .trimmed = false, .grouped = true};
    constexpr NumberStyle trimmed{.fractionDigits = 3, .trimmed = true, .grouped = false};
    const struct {
        double value;
        NumberStyle style;
        std::string text;
    } cases[] = {
        {23806.9, groupedFixed, "23.806,9"},
        {23806.25, groupedFixed, "23.806,3"},  // exactly halfway
        {-23806.25, groupedFixed, "-23.806,3"},
        {5696326.25, groupedFixed, "5.696.326,3"},
        {1234, groupedFixed, "1234,0"},
        {23806.9, fixed, "23806,9"},
        {0.25, fixed, "0,3"},
        {0.125, {.fractionDigits = 2, .trimmed = false, .grouped = false}, "0,13"},
        {2.5, {.fractionDigits = 0}, "3"},
        {-0.0, fixed, "0,0"},
        {-0.01, fixed, "-0,0"},  // a negative value keeps its sign
        {65535, trimmed, "65535"},
        {65534.5, trimmed, "65534,5"},
        {1.23456, trimmed, "1,235"},
        {0.0625, trimmed, "0,063"},
        {-1.0001, trimmed, "-1"},
    };
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "es_ES.UTF-8"}) {
        std::setlocale(LC_ALL, locale);  // where installed; else the C locale stays
        for (const auto& c : cases) EXPECT_EQ(localeNumber(c.value, c.style), c.text) << c.value << " " << locale;
    }
    std::setlocale(LC_ALL, previous.c_str());
}

// A printf-style format rounds a halfway value as the writer does, so that
// one value reads the same in a note and in the log.
TEST(ShownNumbers, PrintfFormatsRoundHalfwayValuesAsTheWriterDoes) {
    const struct {
        std::string format;
        double value;
        std::string text;
    } cases[] = {
        {"%.1f", 0.25, "0,3"},         {"%5.1f px", -0.25, " -0,3 px"}, {"%.2f px RMS", 0.125, "0,13 px RMS"},
        {"%.3f %%", 12.5, "12,500 %"}, {"%.0f s", 2.5, "3 s"},          {"%.1f", 0.24, "0,2"},
        {"%.2g", 0.00125, "0,0013"},  // significant digits keep their own rule
    };
    for (const auto& c : cases) EXPECT_EQ(localePrintf(c.format, c.value), c.text) << c.format << " " << c.value;
    EXPECT_EQ(localePrintf("%.2f", 0.125), fixedLocaleNumber(0.125, 2));
}

}  // namespace
}  // namespace tarvo
