#pragma once

#include "ui/design/binding.h"

#include <QScrollArea>

namespace tarvo {

// The vertical scroll container of pages under a chapter header. While motion
// is on it reports how far its content is scrolled from the top (never less
// than 0) into `offset`, once as soon as it is shown and then on every scroll;
// the screen passes the value on to the header. When it is hidden the offset
// goes back to 0.
class SorvelScroll : public QScrollArea {
public:
    SorvelScroll(Link<double> offset, QWidget* content, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void report();

    Link<double> offset_;
};

// A part of a page that is as tall as its content whenever the page has the
// room, and scrolls only when it is given less; what follows it on the page
// keeps its place in the window.
class FittingScroll : public QScrollArea {
public:
    explicit FittingScroll(QWidget* content, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tarvo
