/*
 * Fills the placeholders of a localised format with ready-made strings, in one pass from left to
 * right.
 */
#include "ui/stacking/stacking_text.h"

#include <array>

namespace tarvo::StackingText {

// Values are taken by position, whatever the placeholder's type: "%lld de %@" with "3" and "x"
// gives "3 de x". Surplus values are ignored.
QString format(std::string_view key, std::initializer_list<QString> values) {
    const QString pattern = QString::fromStdString(localizedFormat(key));
    QString out;
    auto next = values.begin();
    for (qsizetype at = 0; at < pattern.size();) {
        static const std::array<QString, 3> placeholders = {QStringLiteral("%lld"), QStringLiteral("%@"),
                                                            QStringLiteral("%d")};
        bool filled = false;
        for (const auto& placeholder : placeholders) {
            if (!QStringView(pattern).mid(at).startsWith(placeholder)) continue;
            // A placeholder without a value disappears. Inserted text is not scanned again, so a
            // "%d" inside a value survives.
            if (next != values.end()) out += *next++;
            at += placeholder.size();
            filled = true;
            break;
        }
        if (filled) continue;
        if (QStringView(pattern).mid(at).startsWith(QLatin1String("%%"))) {
            out += QLatin1Char('%');
            at += 2;
            continue;
        }
        out += pattern[at++];
    }
    return out;
}

}  // namespace tarvo::StackingText
