#include "ui/design/scroll.h"

#include "ui/design/motion_scope.h"

#include <QPointer>
#include <QScrollBar>
#include <QTimer>

namespace tarvo {

SorvelScroll::SorvelScroll(Link<double> offset, QWidget* content, QWidget* parent)
    : QScrollArea(parent), offset_(std::move(offset)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The page's ground shows through.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    setWidget(content);
    // setWidget() turns the content's background filling on; it stays off.
    content->setAutoFillBackground(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { report(); });
}

void SorvelScroll::report() {
    if (!sorvelMotion(this)) return;
    offset_.set(std::max(0.0, static_cast<double>(verticalScrollBar()->value())));
}

void SorvelScroll::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // The first report comes once the content has its size, without any scroll.
    QTimer::singleShot(0, this, [self = QPointer(this)] {
        if (self) self->report();
    });
}

void SorvelScroll::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    offset_.set(0);
}

}  // namespace tarvo
