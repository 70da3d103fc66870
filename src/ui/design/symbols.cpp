/*
 * Turns SVG resources into tinted pixmaps and icons. A name leads to a cached renderer, pixmap
 * draws it in device pixels and recolours it, and paint and icon build on that result. Sizes are
 * in logical pixels and the scale converts them to device pixels. A symbol that cannot be loaded
 * gives a null pixmap, which paint skips.
 */
#include "ui/design/symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <memory>

namespace tarvo::SorvelSymbol {

namespace {

QString resourcePath(const QString& name) { return QStringLiteral(":/symbols/%1.svg").arg(name); }

// Renderers are parsed once per symbol and kept for the process.
QSvgRenderer* renderer(const QString& name) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    const auto found = renderers.constFind(name);
    if (found != renderers.constEnd()) return found->get();
    auto loaded = std::make_shared<QSvgRenderer>(resourcePath(name));
    // A failed load is stored as a null pointer, so the same name is not parsed again on each
    // repaint.
    if (!loaded->isValid()) loaded.reset();
    renderers.insert(name, loaded);
    return loaded.get();
}

}  // namespace

bool exists(const QString& name) { return QFile::exists(resourcePath(name)); }

QPixmap pixmap(const QString& name, double size, const QColor& colour, double scale) {
    auto* svg = renderer(name);
    if (!svg || size <= 0) return {};
    // Rounding up keeps a fractional size from being cut: 13 at scale 1.5 is 19.5 and becomes 20.
    const int side = std::max(1, static_cast<int>(std::ceil(size * scale)));
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSizeF shape = svg->defaultSize();
    // A 20 × 10 symbol in a side of 16 becomes 16 × 8, drawn 4 pixels down to centre it.
    shape.scale(side, side, Qt::KeepAspectRatio);
    svg->render(&painter, QRectF(QPointF((side - shape.width()) / 2, (side - shape.height()) / 2), shape));
    // The symbols are drawn in black; the colour replaces it, keeping the coverage.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    painter.end();
    // Without the ratio a pixmap made for scale 2 would be drawn at twice its intended size.
    // Painting has to end before the pixmap is changed.
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

void paint(QPainter& painter, const QString& name, const QRectF& box, double size, const QColor& colour) {
    // Taking the scale from the target device keeps the symbol sharp on high-density screens.
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const auto image = pixmap(name, size, colour, scale);
    if (image.isNull()) return;
    const QSizeF shown = image.deviceIndependentSize();
    painter.drawPixmap(QPointF(box.center().x() - shown.width() / 2, box.center().y() - shown.height() / 2), image);
}

QIcon icon(const QString& name, const QColor& colour, const QColor& disabled) {
    QIcon icon;
    // Each size is rendered for normal and double density. QIcon ignores null pixmaps, so an
    // unknown name gives an empty icon.
    for (const double scale : {1.0, 2.0}) {
        for (const int size : {12, 16, 24}) {
            icon.addPixmap(pixmap(name, size, colour, scale), QIcon::Normal);
            icon.addPixmap(pixmap(name, size, disabled, scale), QIcon::Disabled);
        }
    }
    return icon;
}

}  // namespace tarvo::SorvelSymbol
