/*
 * Holds small widgets and text helpers: format filling, an icon beside a label, a line cut in the
 * middle, a picker between two values and a collapsible section. The picker treats its Link as the
 * truth: a click writes there, and sync() then copies the value back to both segments.
 * segmentedPicker() adds a Ui binding, so changes made elsewhere arrive the same way. The
 * collapsible section instead relies on its header's checked state, from which arrow and content
 * follow.
 */
#include "ui/stacking/stage_controls.h"

#include "platform/localized_text.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QBoxLayout>
#include <QPainter>
#include <QToolButton>

namespace tarvo {

QColor warningColour() { return {236, 146, 64}; }

// Works on the bytes of the format and takes values in order, whatever the placeholder's type:
// "%d/%@ %%" with "2" and "a" gives "2/a %". Bytes of accented letters never equal '%' in UTF-8,
// so they pass through whole.
QString formatted(std::string_view key, std::initializer_list<std::string> values) {
    const std::string format = localizedFormat(key);
    std::string out;
    auto next = values.begin();
    size_t i = 0;
    while (i < format.size()) {
        // A '%' at the very end has nothing after it to inspect and is copied as plain text.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i++];
            continue;
        }
        const std::string_view rest = std::string_view(format).substr(i + 1);
        size_t length = 0;
        if (rest.starts_with("lld"))
            length = 3;
        else if (rest.starts_with('@') || rest.starts_with('d'))
            length = 1;
        if (rest.starts_with('%')) {
            out += '%';
            i += 2;
        } else if (length > 0) {
            // With the values used up, the placeholder is still skipped and leaves nothing behind.
            if (next != values.end()) out += *next++;
            // One for the '%' plus the specifier, so "%lld" advances four bytes.
            i += 1 + length;
        } else {
            // An unknown specifier stays visible: the '%' is copied here and the next letter by
            // the following turn, so "%x" remains "%x".
            out += format[i++];
        }
    }
    return QString::fromStdString(out);
}

QWidget* symbolLabel(const QString& symbol, QLabel* text) {
    auto* icon = new QLabel;
    // Qt reports a pixel size of -1 for a font set in points, hence the fallback to the point
    // size.
    const double size = text->font().pixelSize() > 0 ? text->font().pixelSize() : text->font().pointSizeF();
    // Size, colour and scale are taken from the label at this moment; later changes to the label
    // do not redraw the icon, so style the label first.
    icon->setPixmap(
        SorvelSymbol::pixmap(symbol, size + 1, text->palette().color(QPalette::WindowText), text->devicePixelRatioF()));
    icon->setAccessibleName({});
    return row(6, {icon, text});
}

ElidedText::ElidedText(const TextStyle& style, QWidget* parent) : QWidget(parent), colour_(style.colour) {
    setFont(style.font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // Assistive tools get the full text even when the painted one is cut.
    setAccessibleName(text);
    // The size hint depends on the text, so the layout has to measure again; the repaint alone
    // would keep the old width.
    updateGeometry();
    update();
}

QSize ElidedText::sizeHint() const { return {fontMetrics().horizontalAdvance(text_) + 1, fontMetrics().height()}; }
// One pixel lets a layout shrink the line almost freely, since painting cuts the text to fit. A
// caller that needs a readable rest sets its own minimum.
QSize ElidedText::minimumSizeHint() const { return {1, fontMetrics().height()}; }

// The cut is worked out at paint time from the current width, so a resize needs no handling of its
// own.
void ElidedText::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setPen(colour_);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text_, Qt::ElideMiddle, width()));
}

namespace {

// One segment: its title on a plate that fills in while it is chosen.
class Segment : public QAbstractButton {
public:
    Segment(const DisplayText& title, bool first) : first_(first) {
        setText(title.text());
        setAccessibleName(title.text());
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFont(SorvelType::callout());
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 24, fontMetrics().height() + 10};
    }
    QSize minimumSizeHint() const override { return {24, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The outer side is inset by 1.5 to clear the frame and the inner one by 0.5. In two
        // segments of 100 pixels the plates span 1.5 to 99.5 and 0.5 to 98.5, leaving a gap of one
        // pixel between them.
        const QRectF area = QRectF(rect()).adjusted(first_ ? 1.5 : 0.5, 1.5, first_ ? -0.5 : -1.5, -1.5);
        if (isChecked()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(SorvelTheme::withOpacity(SorvelTheme::parchment(), 0.16));
            painter.drawRoundedRect(area, 2, 2);
        }
        painter.setPen(isChecked() ? SorvelTheme::text() : SorvelTheme::muted());
        auto font = this->font();
        font.setBold(isChecked());
        painter.setFont(font);
        painter.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, width() - 8));
    }

private:
    bool first_;
};

// The hairline around both segments, with the rule between them.
class SegmentFrame : public QWidget {
protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        strokeInside(painter, rect(), 3, SorvelTheme::keyline());
    }
};

}  // namespace

SegmentedPicker::SegmentedPicker(const DisplayText& accessibleTitle, const DisplayText& off, const DisplayText& on,
                                 Link<bool> value, int width, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), off_(new Segment(off, true)), on_(new Segment(on, false)) {
    setAccessibleName(accessibleTitle.text());
    auto* frame = new SegmentFrame;
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(off_);
    layout->addWidget(on_);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    setFixedWidth(width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    for (const bool which : {false, true}) {
        // Connected to clicked, which setChecked() does not emit, so sync() cannot call itself
        // through here.
        QObject::connect(segment(which), &QAbstractButton::clicked, this, [this, which] {
            if (value_.get() != which) value_.set(which);
            // Needed even when the value is unchanged: clicking the chosen segment unchecks it by
            // itself, and this checks it again.
            sync();
        });
    }
    sync();
}

void SegmentedPicker::sync() {
    const bool on = value_.get();
    on_->setChecked(on);
    off_->setChecked(!on);
}

SegmentedPicker* segmentedPicker(Ui& ui, const DisplayText& accessibleTitle, const DisplayText& off,
                                 const DisplayText& on, const Link<bool>& value, int width) {
    auto* picker = new SegmentedPicker(accessibleTitle, off, on, value, width);
    ui.watch(
        picker, [value] { return value.get(); }, [picker](bool) { picker->sync(); });
    return picker;
}

Disclosure::Disclosure(const DisplayText& title, QWidget* content, QWidget* parent)
    : QWidget(parent), header_(new QToolButton), content_(content) {
    header_->setText(withoutMnemonics(title.text()));
    header_->setCheckable(true);
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setArrowType(Qt::RightArrow);
    header_->setAutoRaise(true);
    header_->setFont(SorvelType::caption());
    header_->setCursor(Qt::PointingHandCursor);
    header_->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; padding: 1px 0; }")
                               .arg(SorvelTheme::parchment().name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(header_, 0, Qt::AlignLeft);
    layout->addWidget(content_);
    // Starts folded, matching the unchecked header and its right arrow.
    content_->hide();
    QObject::connect(header_, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
}

void Disclosure::setExpanded(bool expanded) {
    // Checking the header emits toggled, which enters this method again with the same value; the
    // comparison ends the recursion there. Both a click and a call from code thus update arrow and
    // content.
    if (header_->isChecked() != expanded) header_->setChecked(expanded);
    header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(expanded);
}

bool Disclosure::expanded() const { return header_->isChecked(); }
QAbstractButton* Disclosure::header() const { return header_; }

}  // namespace tarvo
