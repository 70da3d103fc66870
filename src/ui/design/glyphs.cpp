/*
 * Draws symbols in fixed squares, alone, beside a text or on a tinted ground. Each widget keeps
 * its symbol, colour and size and hands them to SorvelSymbol::paint when it repaints; symbolLabel
 * builds a glyph to match a label and sets the two in a row.
 */
#include "ui/design/glyphs.h"

#include "ui/design/symbols.h"
#include "ui/design/theme.h"

#include <QLabel>
#include <QPainter>

namespace tarvo {

namespace {
constexpr int symbolSpacing = 6;
}  // namespace

SymbolGlyph::SymbolGlyph(QString symbol, const QColor& colour, int side, double symbolSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), colour_(colour), symbolSize_(symbolSize > 0 ? symbolSize : side) {
    setFixedSize(side, side);
    setAccessibleName({});
    setFocusPolicy(Qt::NoFocus);
}

void SymbolGlyph::setColour(const QColor& colour) {
    if (colour == colour_) return;
    colour_ = colour;
    update();
}

void SymbolGlyph::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    SorvelSymbol::paint(painter, symbol_, QRectF(rect()), symbolSize_, colour_);
}

QWidget* symbolLabel(const QString& symbol, QLabel* text) {
    // A little under the line's height, so the symbol sits within the letters' ascent and descent.
    const int size = QFontMetrics(text->font()).height() - 2;
    // Font and colour are read once, here: the label must have its style by now, and a later
    // change to it does not reach the symbol. A line height of 18 gives a symbol of 16.
    return row(symbolSpacing, {new SymbolGlyph(symbol, text->palette().color(QPalette::WindowText), size), text});
}

QWidget* symbolLabel(const QString& symbol, const DisplayText& text, const TextStyle& style) {
    // The label has its style when it is returned, as the other overload needs.
    return symbolLabel(symbol, label(text, style));
}

SymbolBadge::SymbolBadge(QString symbol, const QColor& accent, int side, double symbolSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), accent_(accent), side_(side), symbolSize_(symbolSize) {
    setFixedSize(side, side);
}

void SymbolBadge::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SorvelTheme::withOpacity(accent_, 0.12));
    // The ground is painted first, so that the symbol lies on top of it.
    painter.drawRoundedRect(QRectF(rect()), 9, 9);
    SorvelSymbol::paint(painter, symbol_, QRectF(rect()), symbolSize_, accent_);
}

}  // namespace tarvo
