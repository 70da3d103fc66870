#pragma once

#include "ui/design/layout.h"

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

namespace tarvo {

// One line of plain text cut in the middle when it does not fit, so that a
// file name keeps its beginning and its extension.
class ElidedText : public QWidget {
public:
    explicit ElidedText(const TextStyle& style, QWidget* parent = nullptr);
    void setText(const QString& text);
    void setColour(const QColor& colour);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;
};

// A wrapping, selectable text whose words too wide for its width are cut in
// the middle, so that a long file name keeps its beginning and its extension
// where a plain label would cut it off at its edge. The tooltip holds the
// whole text.
class WordElidedLabel : public QLabel {
public:
    explicit WordElidedLabel(const TextStyle& style, QWidget* parent = nullptr);
    void setWholeText(const QString& text);
    // Of the whole text: the room it asks for does not shrink as it is cut.
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The text with each word wider than `width` cut in its middle.
    QString shownAt(int width) const;
    void fit();

    QString whole_;
};

}  // namespace tarvo
