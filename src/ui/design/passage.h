#pragma once

#include "ui/design/motion.h"

#include <QImage>
#include <QString>

#include <optional>
#include <vector>

class QPainter;
class QRectF;

namespace tarvo {

// The artwork a passage plays: the JPEG frames among the resources under
// "Passages/<chapter>/", those named "frame-…" in name order, or else a single
// "poster.jpg". Numbered frames need leading zeros to play in numeric order.
namespace SorvelPassageArtwork {

// The resource paths of a chapter's frames, listed once for the process.
const std::vector<QString>& frames(SorvelInterlude interlude);
// Which of `count` frames shows at `progress`: the last one at 1.
int frameIndex(int count, double progress);
// The frame to show, decoded and kept among the few latest; none when the
// chapter has no frames or its frame cannot be decoded (it is tried again on
// the next request).
std::optional<QImage> currentFrame(SorvelInterlude interlude, double progress);

// Chooses the frames among `names` (file names of one folder): those starting
// with "frame-", sorted by plain comparison, or else "poster.jpg" alone.
std::vector<QString> playable(const std::vector<QString>& names);

}  // namespace SorvelPassageArtwork

// The scene that fills the gap between two pages during a passage: the
// chapter's artwork drifting behind a shade, its title in tracked capitals and
// its advice note in the display italic, rising through the reading pause.
struct SorvelScrollScene {
    SorvelInterlude interlude = SorvelInterlude::cover;
    std::optional<QString> note;
    double progress = 0;   // 0 to 1
    double direction = 1;  // +1 forward (pages move up), −1 backward

    void paint(QPainter& painter, const QRectF& area) const;

    // How far the artwork has played: with a note it plays slowly into the
    // reading pause, quickly through it and slowly again after it.
    static double artworkProgress(double progress, bool hasNote);
    // The text block's vertical offset and opacity at `progress`.
    static double textOffset(double progress, double direction);
    static double textOpacity(double progress);
};

}  // namespace tarvo
