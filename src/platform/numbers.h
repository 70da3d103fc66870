#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Whole-text parses, independent of the C locale. A leading "+" is allowed;
// "nan", "inf" and "infinity" are read as words. Surrounding blanks are not.
std::optional<double> parseDouble(std::string_view text);
std::optional<float> parseFloat(std::string_view text);
// An optional sign and decimal digits, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);

// The shortest text that reads back as the same double: 300.0, 0.0005,
// 100000.0, 3.2e-05, 1e+16. Integral values keep one digit after the point.
std::string shortestText(double value);

// Blanks (spaces and tabs) removed from both ends.
std::string_view trimmed(std::string_view text);
// Spaces, tabs and line ends removed from both ends.
std::string_view trimmedWhitespace(std::string_view text);

}  // namespace tarvo
