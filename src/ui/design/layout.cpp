/*
 * Builds the small widgets and box layouts that pages are put together from. The stacking
 * functions wrap their items in a fresh container without a parent, whose layout adopts the items,
 * so calls can be nested and the outermost result is the caller's to place. Labels get the class
 * that computes their size hint, then their style, then their text. The measuring functions serve
 * those hints, and LineLimitedText breaks its text through one method for both measuring and
 * painting.
 */
#include "ui/design/layout.h"

#include "platform/localized_text.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStackedLayout>
#include <QTextLayout>

#include <cmath>
#include <optional>

namespace tarvo {

// A string literal picks this constructor and is looked up as a key; text to be shown as it stands
// has to come as a QString or a std::string.
DisplayText::DisplayText(const char* key) : text_(QString::fromStdString(localizedKey(key))) {}
DisplayText::DisplayText(QString text) : text_(std::move(text)) {}
DisplayText::DisplayText(const std::string& text) : text_(QString::fromStdString(text)) {}

namespace {

QWidget* container() {
    auto* widget = new QWidget;
    // Containers draw nothing: what is behind them shows through.
    widget->setAttribute(Qt::WA_NoSystemBackground);
    return widget;
}

void fill(QBoxLayout* layout, std::initializer_list<LayoutItem> items, Qt::Alignment alignment) {
    for (const auto& item : items) {
        if (const auto* widget = std::get_if<QWidget*>(&item)) {
            // A null widget is skipped, so a caller can leave an item out without building another
            // list.
            if (*widget) layout->addWidget(*widget, 0, alignment);
        } else {
            const auto& gap = std::get<Spacer>(item);
            if (gap.flexible) {
                // A stretch alone can shrink to nothing; the fixed spacing before it holds the
                // minimum.
                layout->addSpacing(gap.minimum);
                layout->addStretch(1);
            } else {
                layout->addSpacing(gap.minimum);
            }
        }
    }
}

QBoxLayout* boxOf(QWidget* widget, QBoxLayout::Direction direction, int spacing) {
    auto* layout = new QBoxLayout(direction, widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// A stack is as tall (a column) or as wide (a row) as its items ask for, unless
// one of them grows: only then does it take the room its parent offers. A
// column of wrapping text is the exception: its height depends on its width,
// which a fixed upper bound cannot follow, so it keeps the usual policy.
QWidget* column(int spacing, std::initializer_list<LayoutItem> items) {
    auto* widget = container();
    auto* layout = boxOf(widget, QBoxLayout::TopToBottom, spacing);
    fill(layout, items, {});
    // Asked after fill, since the layout answers from its items. Maximum makes the size hint the
    // upper bound, so spare height goes elsewhere.
    if (!(layout->expandingDirections() & Qt::Vertical) && !layout->hasHeightForWidth())
        widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    return widget;
}

QWidget* row(int spacing, std::initializer_list<LayoutItem> items, Qt::Alignment alignment) {
    auto* widget = container();
    auto* layout = boxOf(widget, QBoxLayout::LeftToRight, spacing);
    fill(layout, items, alignment);
    if (!(layout->expandingDirections() & Qt::Horizontal))
        widget->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    return widget;
}

QWidget* withSide(QWidget* main, QWidget* side, int spacing) {
    auto* widget = container();
    auto* layout = boxOf(widget, QBoxLayout::LeftToRight, spacing);
    layout->addWidget(main, 1);
    layout->addWidget(side);
    return widget;
}

QWidget* layers(std::initializer_list<QWidget*> widgets) {
    auto* widget = container();
    auto* layout = new QStackedLayout(widget);
    layout->setStackingMode(QStackedLayout::StackAll);
    for (auto* layer : widgets) layout->addWidget(layer);
    // A stacked layout keeps its current widget, here the first, in front; raising in list order
    // puts the last on top.
    for (auto* layer : widgets) layer->raise();
    return widget;
}

QWidget* padded(QWidget* content, QMargins margins) {
    auto* widget = container();
    auto* layout = boxOf(widget, QBoxLayout::TopToBottom, 0);
    layout->setContentsMargins(margins);
    layout->addWidget(content);
    return widget;
}

QWidget* leading(QWidget* content) {
    auto* widget = container();
    boxOf(widget, QBoxLayout::LeftToRight, 0)->addWidget(content, 0, Qt::AlignLeft | Qt::AlignVCenter);
    return widget;
}

QWidget* centred(QWidget* content) {
    auto* widget = container();
    boxOf(widget, QBoxLayout::LeftToRight, 0)->addWidget(content, 0, Qt::AlignCenter);
    return widget;
}

QWidget* limitedWidth(QWidget* content, int width) {
    content->setMaximumWidth(width);
    auto* widget = container();
    auto* layout = boxOf(widget, QBoxLayout::LeftToRight, 0);
    layout->addWidget(content, 1);
    // Takes the width beyond the limit, keeping the content at the leading edge: 900 pixels with a
    // limit of 600 leave 300 here.
    layout->addStretch(0);
    return widget;
}

namespace {

// Calls arrange_ when the page's height crosses shortPageHeight. It is a child of the page, so it
// is deleted with it and nobody else needs to hold it.
class ShortWatch : public QObject {
public:
    ShortWatch(QWidget* page, std::function<void(bool)> arrange) : QObject(page), arrange_(std::move(arrange)) {
        page->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const bool isShort = static_cast<QWidget*>(watched)->height() < shortPageHeight;
            // shown_ holds no value before the first resize and so differs from either answer: the
            // first one is reported, later ones only on a change. It is set before the call, so a
            // resize that arrange_ causes does not report the same answer again.
            if (isShort != shown_) {
                shown_ = isShort;
                arrange_(isShort);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(bool)> arrange_;
    std::optional<bool> shown_;
};

}  // namespace

void whenShort(QWidget* page, std::function<void(bool)> arrange) { new ShortWatch(page, std::move(arrange)); }

QWidget* rule() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    // A plain child widget fills itself with its palette's Window colour when this is set; without
    // it the line would not show.
    line->setAutoFillBackground(true);
    auto palette = line->palette();
    palette.setColor(QPalette::Window, SorvelTheme::keyline());
    line->setPalette(palette);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return line;
}

namespace {

// A wrapping label that asks for the width of its text on one line, and
// breaks into lines only when it is given less.
class WrappingLabel : public QLabel {
public:
    QSize sizeHint() const override {
        const int width = wrappingHintWidth(text(), font());
        return {width, heightForWidth(width)};
    }
};

// A one-line label that reserves the room of its widest figures.
class FiguresLabel : public QLabel {
public:
    // Both hints are widened, so that a tight layout cannot squeeze the label below its reserved
    // room through the smaller one.
    QSize sizeHint() const override { return widened(QLabel::sizeHint()); }
    QSize minimumSizeHint() const override { return widened(QLabel::minimumSizeHint()); }

private:
    // A pixel either side for the glyphs' bearings, which the label's own
    // hint counts and an advance does not.
    QSize widened(QSize size) const {
        const QMargins margins = contentsMargins();
        const int reserved = figuresWidth(text(), font()) + 2 + margins.left() + margins.right() + 2 * margin();
        return {std::max(size.width(), reserved), size.height()};
    }
};

QLabel* newLabel(const TextStyle& style) {
    if (style.wraps) return new WrappingLabel;
    if (style.figures) return new FiguresLabel;
    return new QLabel;
}

}  // namespace

// Counts each digit at the width of the widest, so a changing number of the same length keeps its
// room. With a widest digit of 7.2 and a colon of 3.1, "12:45" takes 4 * 7.2 + 3.1 = 31.9, rounded
// up to 32.
int figuresWidth(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    double widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
    QString others;
    int digits = 0;
    for (const QChar character : text) {
        if (character.isDigit())
            ++digits;
        else
            others += character;
    }
    return static_cast<int>(std::ceil(metrics.horizontalAdvance(others) + digits * widest));
}

int wrappingHintWidth(const QString& text, const QFont& font) {
    constexpr int widest = 560;
    const QFontMetrics metrics(font);
    int width = 0;
    for (const auto& line : text.split(QLatin1Char('\n'))) width = std::max(width, metrics.horizontalAdvance(line));
    // A longest line of 300 gives 301, one of 700 gives 560 and has to wrap; an empty text gives
    // 1.
    return std::min(width + 1, widest);
}

void applyTextStyle(QLabel* widget, const TextStyle& style) {
    widget->setTextFormat(Qt::PlainText);
    widget->setFont(style.font);
    auto palette = widget->palette();
    palette.setColor(QPalette::WindowText, style.colour);
    palette.setColor(QPalette::Text, style.colour);
    widget->setPalette(palette);
    widget->setWordWrap(style.wraps);
    widget->setAlignment(style.alignment);
    if (style.selectable) {
        widget->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        widget->setCursor(Qt::IBeamCursor);
    }
    if (style.wraps) widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QLabel* label(const DisplayText& text, const TextStyle& style) {
    auto* widget = newLabel(style);
    applyTextStyle(widget, style);
    // Comes after the style, so the label is already in plain format when the text arrives and
    // does not take it for markup.
    widget->setText(text.text());
    return widget;
}

LineLimitedText::LineLimitedText(const DisplayText& text, const TextStyle& style, int lines)
    : text_(text.text()), colour_(style.colour), lines_(std::max(1, lines)) {
    setFont(style.font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this a layout would not ask heightForWidth and would keep the hint's height at
    // narrower widths.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text_);
}

void LineLimitedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

// Breaks the text for a width into at most lines_ lines, none for an empty text. With a limit of 2
// and a text that needs 3 lines, the first stays as broken and the second takes all that remains,
// elided at its right.
QStringList LineLimitedText::linesFor(double width) const {
    QStringList lines;
    if (text_.isEmpty()) return lines;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetricsF metrics(font());
    for (int n = 0; n < lines_; ++n) {
        auto line = layout.createLine();
        if (!line.isValid()) break;
        // A line has no extent until it is given a width, so textLength must be read after this.
        line.setLineWidth(std::max(1.0, width));
        QString text = text_.mid(line.textStart(), line.textLength());
        if (n == lines_ - 1 && line.textStart() + line.textLength() < text_.size()) {
            // The last line allowed takes the rest of the text, cut with an ellipsis.
            text = metrics.elidedText(text_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
        }
        lines.push_back(text.trimmed());
    }
    layout.endLayout();
    return lines;
}

int LineLimitedText::heightForWidth(int width) const {
    // An empty text still takes one line. Three lines at a spacing of 17.25 need 51.75, rounded up
    // to 52.
    const int count = std::max(1, static_cast<int>(linesFor(width).size()));
    return static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing() * count));
}

QSize LineLimitedText::sizeHint() const {
    const QFontMetricsF metrics(font());
    // A text wider than 480 asks for 480 and the height it wraps to there.
    const int width = static_cast<int>(std::ceil(std::min(metrics.horizontalAdvance(text_), 480.0)));
    return {width, heightForWidth(width)};
}

QSize LineLimitedText::minimumSizeHint() const {
    return {0, static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()))};
}

void LineLimitedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(colour_);
    const QFontMetricsF metrics(font());
    double y = 0;
    for (const auto& line : linesFor(width())) {
        painter.drawText(QRectF(0, y, width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

TextStyle captionStyle() { return captionStyle(SorvelTheme::muted()); }
TextStyle captionStyle(const QColor& colour) {
    return {.font = SorvelType::caption(), .colour = colour, .wraps = true};
}

QString withoutMnemonics(const QString& text) {
    QString escaped = text;
    // Qt draws a doubled ampersand as one where it reads mnemonics: "Fish & Chips" becomes "Fish
    // && Chips". Escape a text once, since a second pass would show two.
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

// An empty text clears the tooltip rather than leaving an empty paragraph in it.
void setPlainToolTip(QWidget* widget, const QString& text) {
    // A tooltip that looks like markup is drawn as markup; escaped and wrapped,
    // it always shows its characters.
    widget->setToolTip(text.isEmpty()
                           ? QString()
                           : QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped()));
}

}  // namespace tarvo
