#include "ui/design/localized.h"

#include "platform/locale.h"

#include <fmt/printf.h>

#include <cmath>

namespace tarvo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the printf conversion at the start of `rest` (after its "%"),
// flags, width, precision and length included; 0 when none starts there.
size_t conversionLength(std::string_view rest) {
    size_t at = 0;
    // No space flag: "50 % de" is a percent sign before a word, not "% d".
    while (at < rest.size() && std::string_view("-+#0").find(rest[at]) != std::string_view::npos) ++at;
    while (at < rest.size() && isDigit(rest[at])) ++at;
    if (at < rest.size() && rest[at] == '.') {
        ++at;
        while (at < rest.size() && isDigit(rest[at])) ++at;
    }
    while (at < rest.size() && (rest[at] == 'l' || rest[at] == 'h' || rest[at] == 'z')) ++at;
    if (at < rest.size() && std::string_view("diufeEgG").find(rest[at]) != std::string_view::npos) return at + 1;
    return 0;
}

bool integerConversion(std::string_view conversion) {
    const char type = conversion.back();
    return type == 'd' || type == 'i' || type == 'u';
}

}  // namespace

std::string FormatValue::written(std::string_view conversion) const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    if (conversion == "%@") {
        if (const auto* number = std::get_if<long long>(&value_)) return textOf(*number);
        return textOf(std::get<double>(value_));
    }
    // A number given for the other kind of conversion is converted, so that
    // the conversion alone decides how it reads.
    const std::string format(conversion);
    if (integerConversion(conversion)) {
        const auto* number = std::get_if<long long>(&value_);
        const double real = number ? 0 : std::get<double>(value_);
        const long long whole = number ? *number : (std::isfinite(real) ? static_cast<long long>(real) : 0);
        return fmt::sprintf(format, whole);
    }
    const auto* number = std::get_if<long long>(&value_);
    return localePrintf(format, number ? static_cast<double>(*number) : std::get<double>(value_));
}

namespace {

std::string filled(std::string_view format, const std::vector<FormatValue>& values) {
    std::string out;
    out.reserve(format.size());
    auto next = values.begin();
    size_t i = 0;
    // "%" and the characters of a conversion are ASCII, never part of a
    // longer UTF-8 sequence, so scanning bytes finds exactly the placeholders.
    while (i < format.size()) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i++];
            continue;
        }
        const std::string_view rest = format.substr(i + 1);
        const size_t length = rest.starts_with('@') ? 1 : conversionLength(rest);
        if (rest.starts_with('%')) {
            out += '%';
            i += 2;
        } else if (length > 0) {
            if (next != values.end()) out += (next++)->written(format.substr(i, length + 1));
            i += 1 + length;
        } else {
            out += format[i++];
        }
    }
    return out;
}

}  // namespace

QString localizedText(std::string_view key, const std::vector<FormatValue>& values) {
    return QString::fromStdString(filled(LocalizedText::translation(key), values));
}

}  // namespace tarvo
