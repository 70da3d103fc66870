#pragma once

#include "platform/localized_text.h"

#include <QString>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo {

// One value for a placeholder of a localised format: a text or a number.
class FormatValue {
public:
    FormatValue(std::string text) : value_(std::move(text)) {}        // NOLINT(google-explicit-constructor)
    FormatValue(const char* text) : value_(std::string(text)) {}      // NOLINT(google-explicit-constructor)
    FormatValue(const QString& text) : value_(text.toStdString()) {}  // NOLINT(google-explicit-constructor)
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FormatValue(T number) : value_(static_cast<long long>(number)) {}  // NOLINT(google-explicit-constructor)
    FormatValue(double number) : value_(number) {}                     // NOLINT(google-explicit-constructor)

    // The value written for one printf conversion ("%lld", "%.2f"), or as
    // itself for "%@".
    std::string written(std::string_view conversion) const;

private:
    std::variant<std::string, long long, double> value_;
};

// A format of the localisation table in the user's language, its
// placeholders filled in order: "%@" with the value as it stands, a printf
// conversion ("%lld", "%d", "%.2f") with the value written by it and the
// locale's decimal separator, as every number the window shows; "%%" is a
// percent sign.
QString localizedText(std::string_view key, const std::vector<FormatValue>& values = {});

}  // namespace tarvo
