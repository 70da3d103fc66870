#pragma once

#include "ui/design/theme.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <optional>

class QPainter;

namespace tarvo {

// The surface that groups controls: a rounded panel-coloured fill with a
// keyline border drawn inside its bounds.
class SorvelPanel : public QWidget {
public:
    SorvelPanel(QWidget* content, int padding, double corner);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double corner_;
};

struct PanelShape {
    int padding = 12;
    double corner = 3;
};
// `content` in a panel, padded by `shape.padding` on every edge.
SorvelPanel* sorvelPanel(QWidget* content, PanelShape shape = {});

// The thin outline of every image preview: the content clipped to corners of
// radius 3 under a 1-pixel outline in `accent`. The outline takes no clicks.
QWidget* sorvelImageFrame(QWidget* content, QColor accent = SorvelTheme::keyline());

// The artwork pictures among the program's resources.
class SorvelArtwork : public QWidget {
public:
    enum class Asset { veil, heart };

    explicit SorvelArtwork(Asset asset, QWidget* parent = nullptr);
    void setAsset(Asset asset);
    Asset asset() const { return asset_; }

    static QString rawValue(Asset asset);
    static std::optional<Asset> assetNamed(const QString& raw);

    // The decoded picture; null when it is missing from the resources.
    static const QImage& image(Asset asset);
    // Paints `image` scaled to fill `area` (cropping what overflows), centred and clipped.
    static void paintFilling(QPainter& painter, const QImage& image, const QRectF& area);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Asset asset_;
};

// A rounded rectangle path of `radius` inside `rect`, inset by half a pixel
// so that a 1-pixel stroke lies within `rect`.
void strokeInside(QPainter& painter, const QRectF& rect, double radius, const QColor& colour);

}  // namespace tarvo
