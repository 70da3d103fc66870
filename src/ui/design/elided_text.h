#pragma once

#include "ui/design/layout.h"

#include <QColor>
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

}  // namespace tarvo
