#pragma once

#include "ui/design/layout.h"

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace tarvo {

// A symbol alone in a square of `side` pixels, fitted to `symbolSize` (the
// whole side at 0), hidden from assistive technology: the text beside it says
// what it means.
class SymbolGlyph : public QWidget {
public:
    SymbolGlyph(QString symbol, const QColor& colour, int side, double symbolSize = 0, QWidget* parent = nullptr);
    void setColour(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QColor colour_;
    double symbolSize_;
};

// A symbol followed by `text`, sized to its font and in its colour.
QWidget* symbolLabel(const QString& symbol, QLabel* text);
// A symbol followed by a text in `style`.
QWidget* symbolLabel(const QString& symbol, const DisplayText& text, const TextStyle& style);

// A symbol on a rounded square tinted with its accent.
class SymbolBadge : public QWidget {
public:
    SymbolBadge(QString symbol, const QColor& accent, int side = 34, double symbolSize = 17, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {side_, side_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QColor accent_;
    int side_;
    double symbolSize_;
};

}  // namespace tarvo
