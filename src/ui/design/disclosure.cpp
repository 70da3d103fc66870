/*
 * Folds a widget away under a clickable title. The header's checked state is the one record of
 * whether the group is open: a click, a key press or a call to setExpanded changes it, its toggled
 * signal leads back into setExpanded, and there the content is shown or hidden to match. The
 * header paints itself from that state together with hover, focus and enabled.
 */
#include "ui/design/disclosure.h"

#include "ui/design/panel.h"
#include "ui/design/theme.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tarvo {

namespace {
constexpr double chevronCentre = 6;  // from the left edge
constexpr int titleStart = 18;
}  // namespace

DisclosureHeader::DisclosureHeader(const DisplayText& title, const QFont& font, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title.text());
    setAccessibleName(title.text());
    setCheckable(true);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DisclosureHeader::sizeHint() const {
    // The 4 spare pixels keep a title from being cut at its own hint: one 100 pixels wide asks for
    // 122, and paintEvent leaves it 122 - 18 = 104.
    return {fontMetrics().horizontalAdvance(text()) + titleStart + 4, fontMetrics().height() + 6};
}

void DisclosureHeader::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour =
        isEnabled() ? (underMouse() ? SorvelTheme::text() : SorvelTheme::parchment()) : SorvelTheme::muted();
    painter.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(chevronCentre, height() / 2.0);
    QPainterPath chevron;
    if (isChecked()) {
        chevron.moveTo(c + QPointF(-3.5, -1.8));
        chevron.lineTo(c + QPointF(0, 1.8));
        chevron.lineTo(c + QPointF(3.5, -1.8));
    } else {
        chevron.moveTo(c + QPointF(-1.8, -3.5));
        chevron.lineTo(c + QPointF(1.8, 0));
        chevron.lineTo(c + QPointF(-1.8, 3.5));
    }
    painter.drawPath(chevron);
    if (hasFocus()) strokeInside(painter, QRectF(rect()), 3, SorvelTheme::withOpacity(SorvelTheme::gold(), 0.6));
    painter.setPen(colour);
    painter.drawText(rect().adjusted(titleStart, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width() - titleStart));
}

void DisclosureHeader::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // The colour depends on underMouse, so entering and leaving each ask for a repaint.
    update();
}

void DisclosureHeader::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    update();
}

Disclosure::Disclosure(const DisplayText& title, QWidget* content, QWidget* parent)
    : QWidget(parent), header_(new DisclosureHeader(title, SorvelType::caption())), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(header_, 0, Qt::AlignLeft);
    layout->addWidget(content_);
    // Matches the header, which starts unchecked and so emits nothing that would hide the content.
    content_->hide();
    QObject::connect(header_, &QAbstractButton::toggled, this, [this](bool on) { setExpanded(on); });
}

void Disclosure::setExpanded(bool expanded) {
    // Called from code, setChecked emits toggled and re-enters here with the two already equal, so
    // the recursion ends after one step; after a click they are equal at once.
    if (header_->isChecked() != expanded) header_->setChecked(expanded);
    content_->setVisible(expanded);
}

bool Disclosure::expanded() const { return header_->isChecked(); }
QAbstractButton* Disclosure::header() const { return header_; }

}  // namespace tarvo
