#pragma once

#include "stacking/stack_live_preview.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace tarvo {

class ElidedText;
class SorvelImagePlaceholder;
class StackingView;

// The stacking stage: time, progress, status, the live images and the log.
QWidget* runningPanel(StackingView& view);

// "Tiempo transcurrido · 75:03": minutes are never folded into hours.
QString elapsedText(int64_t seconds);
// The progress as a percentage with one decimal in the user's locale.
QString progressText(double progress);
// What the incoming light's panel is titled with.
QString incomingCaption(const std::optional<StackLiveSnapshot>& snapshot);
// What the accumulated stack's panel is titled with.
QString stackCaption(const std::optional<StackLiveSnapshot>& snapshot);

// One live picture under its title and subtitle, or a placeholder until the
// run has one.
class LivePanel : public QWidget {
    Q_OBJECT

public:
    LivePanel(const QString& title, const QString& placeholder, const QColor& accent, const QString& symbol,
              QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    void setPicture(const LiveImage& picture, bool hardPixels);
    QString subtitle() const;
    bool showsPicture() const;

private:
    class Area;
    ElidedText* subtitle_;
    Area* area_;
    SorvelImagePlaceholder* placeholder_;
};

}  // namespace tarvo
