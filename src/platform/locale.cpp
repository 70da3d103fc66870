#include "platform/locale.h"

#include <QLocale>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cmath>
#include <optional>
#include <string_view>

namespace tarvo {

namespace {

// The window is Spanish whatever the process's locale, and so are its
// numbers: one convention, the same under any locale the program starts in.
const QLocale& shownLocale() {
    static const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    return spanish;
}

// Spanish marks thousands only in numbers of five digits or more: 1234, 12.345.
constexpr size_t fewestGroupedDigits = 5;

// fmt writes C notation: its one point is the decimal separator.
std::string withLocaleSeparator(std::string text) {
    if (const auto point = text.find('.'); point != std::string::npos) text.replace(point, 1, decimalSeparator());
    return text;
}

std::string grouped(std::string_view digits) {
    if (digits.size() < fewestGroupedDigits) return std::string(digits);
    const std::string separator = shownLocale().groupSeparator().toStdString();
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += separator;
        text += digits[i];
    }
    return text;
}

// The value that fmt, which rounds the exact binary value with ties to
// even, rounds to `digits` digits after the point as people do: to the
// nearest, a value exactly halfway away from zero (2,5 gives 3). A tie has
// at most one binary digit more than `digits` decimal ones can hold, so its
// exact expansion is short and shows the 5.
double halfAwayFromZero(double value, int digits) {
    if (std::isfinite(value) && std::ldexp(value, digits + 1) == std::trunc(std::ldexp(value, digits + 1))) {
        const std::string longer = fmt::format("{:.{}f}", value, digits + 1);
        if (longer.ends_with('5')) value = std::nextafter(value, value < 0 ? -HUGE_VAL : HUGE_VAL);
    }
    return value;
}

// Rounded to `digits` digits after the point in C notation.
std::string rounded(double value, int digits) {
    value = halfAwayFromZero(value, digits);
    // A negative value that rounds to zero keeps its sign; zero itself has none.
    return fmt::format("{:.{}f}", value == 0 ? 0.0 : value, digits);
}

// The digits after the point of the fixed conversion in a printf format
// ("%.2f px", "%5.1f"; "%f" has six); none for any other conversion.
std::optional<int> fixedDigits(std::string_view format) {
    const auto percent = format.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    size_t at = format.find_first_not_of("-+ #0123456789", percent + 1);
    int digits = 6;
    if (at != std::string_view::npos && format[at] == '.') {
        digits = 0;
        for (++at; at < format.size() && format[at] >= '0' && format[at] <= '9'; ++at)
            digits = digits * 10 + (format[at] - '0');
    }
    if (at == std::string_view::npos || at >= format.size() || (format[at] != 'f' && format[at] != 'F'))
        return std::nullopt;
    return digits;
}

}  // namespace

std::string decimalSeparator() { return shownLocale().decimalPoint().toStdString(); }

std::string localeNumber(double value, NumberStyle style) {
    std::string text = rounded(value, std::max(style.fractionDigits, 0));
    if (!std::isfinite(value)) return text;
    const auto point = text.find('.');
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    if (style.trimmed)
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    const size_t sign = text.starts_with('-') ? 1 : 0;
    const std::string_view whole = std::string_view(text).substr(sign, std::min(point, text.size()) - sign);
    std::string out = text.substr(0, sign) + (style.grouped ? grouped(whole) : std::string(whole));
    if (!fraction.empty()) out += decimalSeparator() + fraction;
    return out;
}

std::string localeNumber(double value, int maxFractionDigits) {
    return localeNumber(value, {.fractionDigits = maxFractionDigits});
}

std::string fixedLocaleNumber(double value, int digits) {
    return localeNumber(value, {.fractionDigits = digits, .trimmed = false, .grouped = false});
}

std::string localePrintf(const std::string& conversion, double value) {
    // A fixed conversion rounds halfway values as the writer above does.
    if (const auto digits = fixedDigits(conversion)) value = halfAwayFromZero(value, *digits);
    return withLocaleSeparator(fmt::sprintf(conversion, value));
}

}  // namespace tarvo
