#include "platform/locale.h"

#include <QLocale>

namespace tarvo {

std::string localeNumber(double value, int maxFractionDigits) {
    const QLocale locale = QLocale::system();
    QString text = locale.toString(value, 'f', maxFractionDigits);
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(locale.zeroDigit())) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    return text.toStdString();
}

}  // namespace tarvo
