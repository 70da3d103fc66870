#pragma once

#include <string>

namespace tarvo {

// Numbers as the window and the run's log show them: in Spanish (a decimal
// comma, a point between thousands from 10 000 on), whatever locale the
// process was started with. Files keep C notation (fmt, shortestText). Only
// for display: never parse what these return.

// How a number is written.
struct NumberStyle {
    int fractionDigits = 0;
    bool trimmed = true;  // trailing zeros after the separator dropped, and a bare separator
    bool grouped = true;  // the thousands marked
};

// The one writer of shown numbers: rounded to `fractionDigits` digits after
// the separator, then written in the style. The helpers below name its
// common styles.
std::string localeNumber(double value, NumberStyle style);

// The locale's decimal separator: "," in Spanish.
std::string decimalSeparator();
// At most maxFractionDigits digits after the separator, no trailing zeros,
// and the locale's digit grouping.
std::string localeNumber(double value, int maxFractionDigits);
// Exactly `digits` digits after the separator, without grouping.
std::string fixedLocaleNumber(double value, int digits);
// A printf-style number ("%.2f", "%5.1f") with the locale's decimal separator.
std::string localePrintf(const std::string& conversion, double value);

}  // namespace tarvo
