#pragma once

#include <string>

namespace tarvo {

// A number as the user's locale writes it (its decimal separator and digit
// grouping), with at most maxFractionDigits digits after the separator and
// no trailing zeros. Only for display: never parse what this returns.
std::string localeNumber(double value, int maxFractionDigits);

}  // namespace tarvo
