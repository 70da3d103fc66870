#include "ui/design/scroll.h"

#include "ui/design/motion_scope.h"

#include <QPointer>
#include <QScrollBar>
#include <QTimer>

namespace tarvo {

SorvelScroll::SorvelScroll(Link<double> offset, QWidget* content, QWidget* parent)
    : QScrollArea(parent), offset_(std::move(offset)) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);  // the keyboard goes to the controls inside, which are kept in view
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

FittingScroll::FittingScroll(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    setWidget(content);
    content->setAutoFillBackground(false);
    // A change of the content's size (a group unfolds) is a change of ours.
    content->installEventFilter(this);
}

QSize FittingScroll::sizeHint() const {
    const auto* content = widget();
    if (!content) return QScrollArea::sizeHint();
    const QSize own = content->sizeHint();
    const int width = std::max(viewport()->width(), 1);
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : own.height();
    return {own.width(), std::max(height, content->minimumSizeHint().height())};
}

QSize FittingScroll::minimumSizeHint() const {
    const auto* content = widget();
    return {content ? content->minimumSizeHint().width() : 0, 0};
}

bool FittingScroll::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace tarvo
