#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QPainter;
class QRectF;

namespace tarvo {

// The interface's symbols, named as the screens name them ("arrow.down",
// "square.stack", …), drawn from embedded SVGs in one colour.
namespace SorvelSymbol {

bool exists(const QString& name);

// The symbol fitted into a square of `size` pixels, in `colour`, at the
// device pixel ratio `scale`. Empty when the symbol is unknown.
QPixmap pixmap(const QString& name, double size, const QColor& colour, double scale);
// Paints the symbol centred in `box`, fitted to `size` pixels.
void paint(QPainter& painter, const QString& name, const QRectF& box, double size, const QColor& colour);
// An icon in `colour`, dimmed to `disabled` in the disabled state.
QIcon icon(const QString& name, const QColor& colour, const QColor& disabled);

}  // namespace SorvelSymbol

}  // namespace tarvo
