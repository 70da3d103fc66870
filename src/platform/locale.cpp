#include "platform/locale.h"

#include <QLocale>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace tarvo {

namespace {

// fmt writes C notation: its one point is the decimal separator.
std::string withLocaleSeparator(std::string text) {
    if (const auto point = text.find('.'); point != std::string::npos) text.replace(point, 1, decimalSeparator());
    return text;
}

// The window is Spanish whatever the process's locale, and so are its
// numbers: one convention, the same under any locale the program starts in.
const QLocale& shownLocale() {
    static const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    return spanish;
}

}  // namespace

std::string decimalSeparator() { return shownLocale().decimalPoint().toStdString(); }

std::string localeNumber(double value, int maxFractionDigits) {
    const QLocale& locale = shownLocale();
    QString text = locale.toString(value, 'f', maxFractionDigits);
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(locale.zeroDigit())) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    return text.toStdString();
}

std::string fixedLocaleNumber(double value, int digits) {
    return withLocaleSeparator(fmt::format("{:.{}f}", value, digits));
}

std::string localePrintf(const std::string& conversion, double value) {
    return withLocaleSeparator(fmt::sprintf(conversion, value));
}

}  // namespace tarvo
