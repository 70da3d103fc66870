/*
 * Converts numbers to and from text through from_chars and to_chars, which ignore the process's
 * locale, and trims blanks. Both real parsers share one template that takes the sign and the words
 * for special values itself and leaves the digits to the library. In the other direction, the
 * digits of the scientific form are rearranged into plain or exponent notation. The trimming
 * functions return views into the caller's text, which must outlive them.
 */
#include "platform/numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarvo {

namespace {

// Only `text` is lowered, so `word` must be given in lower case. The folding covers ASCII alone
// and does not depend on the locale.
bool equalsIgnoringCase(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != word[i]) return false;
    }
    return true;
}

// The sign is taken off by hand, since from_chars refuses a leading "+", and is applied to the
// result at the end. A lone sign leaves an empty body, which is no number.
template <class T>
std::optional<T> parseReal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The sign is dropped here: "-nan" reads as the same value as "nan".
    if (equalsIgnoringCase(body, "nan")) return std::numeric_limits<T>::quiet_NaN();
    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity"))
        return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    // Letters would let from_chars read words again; a second sign is no number.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // from_chars stops at the first character that does not fit, so "1.5x" fails here. An
    // out-of-range number still moves `end` past its text, so "1e999" goes on to the next test.
    if (end != body.data() + body.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Out of range reads as a signed infinity or zero, as strtod does in
        // the C locale (the user's may have a decimal comma).
        static const locale_t posix = newlocale(LC_ALL_MASK, "C", nullptr);
        // strtod_l needs a terminated string, which a view does not promise, hence the copy.
        const double big = strtod_l(std::string(body).c_str(), nullptr, posix);
        value = static_cast<T>(big);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    // Negating a zero keeps its sign, so "-0" gives -0.0.
    return negative ? -value : value;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) { return parseReal<double>(text); }
std::optional<float> parseFloat(std::string_view text) { return parseReal<float>(text); }

std::optional<int64_t> parseInteger(std::string_view text) {
    // from_chars reads "-" itself, which lets the lowest 64-bit value through without a negation
    // that would overflow. Only "+" is removed, and the flag then refuses "+-5", which would
    // otherwise read as -5.
    bool signed_ = false;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        signed_ = true;
    }
    if (text.empty() || (signed_ && text.front() == '-')) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string shortestText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero has to leave early: the magnitude test below would send it to exponent notation.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest digits that round-trip, from the scientific form "d.ddde±x".
    char buffer[64];
    // The longest shortest form of a double takes 24 characters, so the buffer suffices and the
    // error code needs no check.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
    const size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    // atoi accepts the explicit plus sign: "e+02" gives 2.
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;

    // Plain notation between 1e-4 and 2^53, exponent notation outside.
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 9007199254740992.0) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exponentText;
    }
    // Three cases follow. 0.0005 has digits "5" and exponent -4, so -3 here: three zeros go
    // between "0." and "5". 300 has digits "3" and 3 here: two zeros are appended, then ".0". 12.5
    // has digits "125" and 2 here: the point falls inside, after "12".
    const int pointAfter = exponent + 1;  // digits before the decimal point
    std::string out = sign;
    if (pointAfter <= 0) {
        out += "0." + std::string(static_cast<size_t>(-pointAfter), '0') + digits;
    } else if (static_cast<size_t>(pointAfter) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(pointAfter) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(pointAfter)) + "." + digits.substr(static_cast<size_t>(pointAfter));
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // Cannot fail once `first` has been found, so the length below is at least 1.
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view trimmedWhitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace tarvo
