/*
 * Does Unicode work on UTF-8 text by converting it to QString, applying Qt's operation and
 * converting back. The natural order, the UUID length test and the joining work on bytes, with Qt
 * called in for runs of text and for parsing. The functions share no state.
 */
#include "platform/text.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <cctype>

namespace tarvo {

namespace {

// The explicit size means that the view needs no terminator.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }

// Bytes of a multi-byte UTF-8 character lie outside this range, so splitting at digits never cuts
// a character.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string utf8Valid(std::string_view bytes) { return utf8(qt(bytes)); }

std::string toNFC(std::string_view text) { return utf8(qt(text).normalized(QString::NormalizationForm_C)); }

std::string lowercased(std::string_view text) { return utf8(qt(text).toLower()); }

std::string uppercased(std::string_view text) { return utf8(qt(text).toUpper()); }

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    // Normalising first makes a composed "é" equal to an "e" followed by a combining accent.
    const auto fold = [](std::string_view s) { return qt(s).normalized(QString::NormalizationForm_C).toCaseFolded(); };
    return fold(a) == fold(b);
}

std::string foldingDiacritics(std::string_view text) {
    // The compatibility decomposition splits letters from their marks, and also replaces forms
    // such as "²" with "2".
    const QString decomposed = qt(text).normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        folded += c;
    }
    // Recomposes what was taken apart without being a mark, such as Hangul syllables.
    return utf8(folded.normalized(QString::NormalizationForm_C));
}

std::string lettersAndDigits(std::string_view text) {
    QString kept;
    // Works on whole code points, so a letter that takes two UTF-16 units is judged as one.
    for (const char32_t c : qt(text).toUcs4())
        if (QChar::isLetterOrNumber(c)) kept += QString::fromUcs4(&c, 1);
    return utf8(kept);
}

bool naturalLess(std::string_view a, std::string_view b) {
    // Runs of digits compare by value, everything else by case-folded text.
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            size_t ei = i;
            size_t ej = j;
            while (ei < a.size() && isAsciiDigit(a[ei])) ++ei;
            while (ej < b.size() && isAsciiDigit(b[ej])) ++ej;
            // Leading zeros go, except a last one, so "000" stays "0". The digits are never
            // converted to an integer, so a run of any length is compared without overflow: the
            // longer one is greater, and equal lengths compare digit by digit. Thus "2" comes
            // before "10".
            auto da = a.substr(i, ei - i);
            auto db = b.substr(j, ej - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ei;
            j = ej;
            continue;
        }
        // If only one side stands at a digit, its text run is empty and sorts before the other
        // side's text.
        size_t ei = i;
        size_t ej = j;
        while (ei < a.size() && !isAsciiDigit(a[ei])) ++ei;
        while (ej < b.size() && !isAsciiDigit(b[ej])) ++ej;
        const int order =
            QString::compare(qt(a.substr(i, ei - i)).normalized(QString::NormalizationForm_C),
                             qt(b.substr(j, ej - j)).normalized(QString::NormalizationForm_C), Qt::CaseInsensitive);
        if (order != 0) return order < 0;
        i = ei;
        j = ej;
    }
    // At least one text is used up here; the one with fewer bytes left comes first, so "a"
    // precedes "a1". If both are used up, the raw bytes decide: "a01" before "a1".
    if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
    return a < b;  // a total order: names that differ only in case stay apart
}

std::optional<std::vector<uint8_t>> base64Decoded(std::string_view text) {
    // fromRawData wraps the caller's bytes without copying, which suffices because they are only
    // read during this call.
    const auto result =
        QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
    return std::vector<uint8_t>(result.decoded.begin(), result.decoded.end());
}

std::string newUUID() { return utf8(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()); }

bool isUUID(std::string_view text) {
    // Refuses the form in braces, which QUuid would also read.
    if (text.size() != 36) return false;
    // isNull is true both for unreadable text and for the all-zero UUID, so the latter is compared
    // by its text.
    return !QUuid::fromString(qt(text)).isNull() || text == "00000000-0000-0000-0000-000000000000";
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (size_t k = 0; k < texts.size(); ++k) {
        if (k > 0) out += separator;
        out += texts[k];
    }
    return out;
}

}  // namespace tarvo
