#include "ui/design/type.h"

#include <QFontDatabase>
#include <QStringList>

#include <cmath>

namespace tarvo::SorvelType {

namespace {

constexpr const char* interName = "Inter";
constexpr const char* interHeavyName = "Inter-ExtraBold";
constexpr const char* italicName = "PlayfairDisplay-Italic";

// The embedded faces, by resource name and file. The semibold and bold faces
// serve the text styles, which would otherwise be emboldened by the renderer.
constexpr std::pair<const char*, const char*> fontResources[] = {
    {interName, ":/Fonts/Inter.otf"},
    {interHeavyName, ":/Fonts/Inter-ExtraBold.otf"},
    {"Inter-SemiBold", ":/Fonts/Inter-SemiBold.otf"},
    {"Inter-Bold", ":/Fonts/Inter-Bold.otf"},
    {italicName, ":/Fonts/PlayfairDisplay-Italic.ttf"},
};

std::optional<QString> family(const char* name) {
    const auto& faces = registered();
    const auto found = faces.find(QString::fromLatin1(name));
    if (found == faces.end()) return std::nullopt;
    return found->second;
}

QFont sized(QFont font, double size) {
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    // Hinting would snap the tight display titles to the pixel grid unevenly.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace

const std::map<QString, QString>& registered() {
    static const auto faces = [] {
        std::map<QString, QString> map;
        for (const auto& [name, file] : fontResources) {
            // A file that is missing, empty or holds no font leaves its name out.
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
            if (id < 0) continue;
            const auto families = QFontDatabase::applicationFontFamilies(id);
            if (families.isEmpty()) continue;
            map.emplace(QString::fromLatin1(name), families.front());
        }
        return map;
    }();
    return faces;
}

QFont inter(double size, bool heavy) {
    const auto face = family(heavy ? interHeavyName : interName);
    QFont font;
    if (face) {
        font.setFamilies({*face});
    } else {
        font.setStyleHint(QFont::SansSerif);
    }
    font.setWeight(heavy ? QFont::ExtraBold : QFont::Normal);
    return sized(font, size);
}

QFont italic(double size) {
    QFont font;
    if (const auto face = family(italicName)) {
        font.setFamilies({*face});
    } else {
        font.setStyleHint(QFont::Serif);
        font.setFamilies({QStringLiteral("serif")});
    }
    font.setItalic(true);
    return sized(font, size);
}

QFont headline() {
    auto font = inter(13);
    font.setWeight(QFont::Bold);
    return font;
}
QFont body() { return inter(13); }
QFont callout() { return inter(12); }
QFont subheadline() { return inter(11); }
QFont caption() { return inter(10); }

QFont tracked(QFont font, double tracking) {
    font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

QFont semibold(QFont font) {
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace tarvo::SorvelType
