#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

class QApplication;
class QPainter;

namespace tarvo {

// The colours of the whole interface. Solid colours are opaque sRGB.
namespace SorvelTheme {

QColor ink();        // darkest ground: the launch screen, the deck behind its pages, shading
QColor canvas();     // top colour of the page background
QColor panel();      // fill of panels
QColor keyline();    // white at 16 %: hairlines, borders and dividers
QColor text();       // primary text
QColor muted();      // secondary text
QColor gold();       // the accent and the application's tint
QColor parchment();  // warm secondary accent: captions, footers, headings
QColor warning();    // orange: doubtful settings, verdicts and messages that ask for attention

// `colour` at `opacity` (0 to 1) of its own alpha.
QColor withOpacity(QColor colour, double opacity);

// The ground of every deck page: canvas at the top edge to ink at the bottom.
QLinearGradient background(const QRectF& area);
void paintBackground(QPainter& painter, const QRectF& area);

// Fusion, the dark palette, the fonts and the style sheet that dresses every
// stock widget in the theme. Called once, before the first window is built.
void apply(QApplication& application);

}  // namespace SorvelTheme

}  // namespace tarvo
