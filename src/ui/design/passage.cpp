/*
 * Turns one progress value into a painted scene in three layers: artwork, shade and text.
 * SorvelScrollScene::paint first bends the progress through artworkProgress to pick a frame, while
 * the drift, the text offset and the text opacity use the progress as it stands. The frame comes
 * from currentFrame, which looks up the chapter's path list, turns progress into an index and
 * decodes that file unless it is cached. The path table and the cache of decoded pictures are
 * static, so all scenes share them.
 */
#include "ui/design/passage.h"

#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QCache>
#include <QDir>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvo {

namespace SorvelPassageArtwork {

// One name with the frame prefix is enough to leave the poster out. An empty result means the
// folder has nothing to play, which frameIndex later reports as -1.
std::vector<QString> playable(const std::vector<QString>& names) {
    std::vector<QString> frames;
    for (const auto& name : names)
        if (name.startsWith(QLatin1String("frame-"))) frames.push_back(name);
    if (!frames.empty()) {
        std::sort(frames.begin(), frames.end());
        return frames;
    }
    for (const auto& name : names)
        if (name == QLatin1String("poster.jpg")) return {name};
    return {};
}

const std::vector<QString>& frames(SorvelInterlude interlude) {
    // The lists are built on the first call and the returned references stay valid afterwards. The
    // table is indexed by the enum's own value, so the values of SorvelInterlude must run from 0
    // to one less than the size of allInterludes.
    static const auto table = [] {
        std::array<std::vector<QString>, allInterludes.size()> lists;
        for (const auto chapter : allInterludes) {
            const QString folder = QStringLiteral(":/Passages/") + rawValue(chapter);
            const auto listed = QDir(folder).entryList({QStringLiteral("*.jpg")}, QDir::Files);
            auto names = playable(std::vector<QString>(listed.begin(), listed.end()));
            // The folder is added only after the choice, because playable compares bare file
            // names.
            for (auto& name : names) name = folder + QLatin1Char('/') + name;
            lists[static_cast<size_t>(chapter)] = std::move(names);
        }
        return lists;
    }();
    return table[static_cast<size_t>(interlude)];
}

// With 8 frames, progress 0.5 gives position 4 and so index 4; progress 1 gives position 8, which
// the last line brings back to 7. A count of 0 gives -1, which callers must test before indexing.
int frameIndex(int count, double progress) {
    if (count <= 0) return -1;
    const double position = count * progress;
    // The clamp comes before the cast because converting a double outside the range of int is
    // undefined. A progress that is not finite shows the first frame.
    const int index = std::isfinite(position) ? static_cast<int>(std::clamp(position, 0.0, double(count))) : 0;
    return std::min(index, count - 1);
}

std::optional<QImage> currentFrame(SorvelInterlude interlude, double progress) {
    const auto& list = frames(interlude);
    const int index = frameIndex(static_cast<int>(list.size()), progress);
    if (index < 0) return std::nullopt;
    // A passage steps through its frames in order and seldom returns to an old one.
    static QCache<QString, QImage> decoded(7);
    const auto& path = list[static_cast<size_t>(index)];
    // The cache may delete its picture on a later insert, so a QImage is returned by value; such a
    // copy shares the pixels and is cheap.
    if (const auto* image = decoded.object(path)) return *image;
    QImage image(path);
    if (image.isNull()) return std::nullopt;
    // The cache owns the new object. Each entry has the default cost of 1, so the limit of 7
    // counts pictures, and the least recently used one goes first.
    decoded.insert(path, new QImage(image));
    return image;
}

}  // namespace SorvelPassageArtwork

// The three pieces meet without a jump: the first ends at 0.17, the second adds 0.66 to reach
// 0.83, and the last adds 0.17 to reach 1. The divisions need 0 < readingStart < readingEnd < 1.
double SorvelScrollScene::artworkProgress(double progress, bool hasNote) {
    if (!hasNote) return progress;
    constexpr double start = SorvelMotion::readingStart;
    constexpr double end = SorvelMotion::readingEnd;
    if (progress < start) return progress / start * 0.17;
    if (progress < end) return 0.17 + (progress - start) / (end - start) * 0.66;
    return 0.83 + (progress - end) / (1 - end) * 0.17;
}

// Inside the reading pause the held value equals the progress, so the text rests at -15. Going
// forward, a progress 0.1 short of readingStart gives 0.1 * 115 - 15 = -3.5, lower on the screen;
// past readingEnd the offset falls below -15.
double SorvelScrollScene::textOffset(double progress, double direction) {
    const double held = std::clamp(progress, SorvelMotion::readingStart, SorvelMotion::readingEnd);
    return (held - progress) * direction * 115 - 15;
}

// The text is invisible up to 0.21 and from 0.79 on, and fully opaque between about 0.38 and 0.62.
// At 0.25 the opacity is (0.29 - 0.25) * 6 = 0.24.
double SorvelScrollScene::textOpacity(double progress) {
    return std::clamp((0.29 - std::abs(progress - 0.5)) * 6, 0.0, 1.0);
}

namespace {

// The enlargement leaves a margin of 0.08 of the height above and below. The drift reaches at most
// 0.5 * 0.15 = 0.075 of it while progress stays within 0 to 1, so raising artworkDrift needs a
// larger artworkScale too.
constexpr double artworkScale = 1.16;
constexpr double artworkDrift = 0.15;
constexpr double textLeading = 42;
constexpr double textSpacing = 13;
constexpr double textWidthShare = 0.56;

QFont titleFont() { return SorvelType::tracked(SorvelType::inter(10), 3.7); }
QFont noteFont() { return SorvelType::tracked(SorvelType::italic(37), -0.65); }

}  // namespace

void SorvelScrollScene::paint(QPainter& painter, const QRectF& area) const {
    painter.save();
    painter.setClipRect(area, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing);

    // The artwork, enlarged so that its drift never shows an edge.
    const double played = artworkProgress(progress, note.has_value());
    const double drift = (0.5 - progress) * direction * area.height() * artworkDrift;
    const QSizeF grown(area.width() * artworkScale, area.height() * artworkScale);
    const QRectF artwork(area.center().x() - grown.width() / 2, area.center().y() - grown.height() / 2 + drift,
                         grown.width(), grown.height());
    // When no frame can be had, the cover falls back to the heart picture; other chapters show the
    // shade alone.
    if (const auto frame = SorvelPassageArtwork::currentFrame(interlude, played)) {
        SorvelArtwork::paintFilling(painter, *frame, artwork);
    } else if (interlude == SorvelInterlude::cover) {
        SorvelArtwork::paintFilling(painter, SorvelArtwork::image(SorvelArtwork::Asset::heart), artwork);
    }

    // The shade that keeps the text side dark.
    QLinearGradient shade(area.topLeft(), area.topRight());
    shade.setColorAt(0, SorvelTheme::withOpacity(SorvelTheme::ink(), 0.89));
    shade.setColorAt(0.5, SorvelTheme::withOpacity(SorvelTheme::ink(), 0.33));
    shade.setColorAt(1, SorvelTheme::withOpacity(SorvelTheme::ink(), 0));
    painter.fillRect(area, shade);

    // The title and the note, one block centred on the scene's height.
    const double opacity = textOpacity(progress);
    if (opacity > 0) {
        // An area 1000 wide gives the text 560. Below about 95 the second limit takes over, so
        // that the block ends at the area's right edge, and the floor of 1 keeps the width
        // positive.
        const double width = std::max(1.0, std::min(area.width() * textWidthShare, area.width() - textLeading));
        const QString heading = title(interlude).toUpper();
        const QFontMetricsF headingMetrics(titleFont());
        const double headingHeight = headingMetrics.height();
        double noteHeight = 0;
        if (note) {
            // The very tall rectangle lets the width alone decide the wrapping. Width, font and
            // wrap flag must match the drawing below, or the block is centred on the wrong height.
            noteHeight = QFontMetricsF(noteFont())
                             .boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap | Qt::AlignLeft, *note)
                             .height();
        }
        const double block = headingHeight + (note ? textSpacing + noteHeight : 0);
        const double top = area.center().y() - block / 2 + textOffset(progress, direction);
        const double left = area.left() + textLeading;
        // Multiplying keeps an opacity the caller has already set; restore() brings it back.
        painter.setOpacity(painter.opacity() * opacity);
        painter.setFont(titleFont());
        painter.setPen(SorvelTheme::gold());
        painter.drawText(QRectF(left, top, width, headingHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         headingMetrics.elidedText(heading, Qt::ElideRight, width));
        if (note) {
            painter.setFont(noteFont());
            painter.setPen(SorvelTheme::text());
            painter.drawText(QRectF(left, top + headingHeight + textSpacing, width, noteHeight + 4),
                             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, *note);
        }
    }
    painter.restore();
}

}  // namespace tarvo
