#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QString>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace tarvo {

// A text a screen hands to a widget. A string literal is a key of the
// localisation table and shows its translation; a QString or std::string
// (a file name, a header value, a message built at run time) shows as it is.
class DisplayText {
public:
    // Implicit, so that a call reads as the text it shows.
    DisplayText(const char* key);
    DisplayText(QString text);
    DisplayText(const std::string& text);

    const QString& text() const { return text_; }

private:
    QString text_;
};

// Room between the items of a row or a column.
struct Spacer {
    int minimum = 0;  // a flexible spacer grows from this length
    bool flexible = true;
};
// A spacer that takes the room left over, at least `minimum` long.
inline Spacer spacer(int minimum = 0) { return {minimum, true}; }
// A fixed gap of `length`.
inline Spacer space(int length) { return {length, false}; }

// One entry of a row or a column: a widget (null entries are skipped) or a spacer.
using LayoutItem = std::variant<QWidget*, Spacer>;

// Items top to bottom, `spacing` apart. Each widget takes the column's width
// unless its size policy is fixed, in which case it keeps its own width at the
// leading edge.
QWidget* column(int spacing, std::initializer_list<LayoutItem> items);
// Items from the leading edge, `spacing` apart, aligned on their centres
// unless another vertical alignment is given.
QWidget* row(int spacing, std::initializer_list<LayoutItem> items, Qt::Alignment alignment = Qt::AlignVCenter);
// `main` taking the width that `side`, at its own width on the trailing
// side, leaves it; both the row's full height.
QWidget* withSide(QWidget* main, QWidget* side, int spacing);
// Widgets over one another, each the full size, the last on top.
QWidget* layers(std::initializer_list<QWidget*> widgets);

// `content` inset by `margins`.
QWidget* padded(QWidget* content, QMargins margins);
inline QWidget* padded(QWidget* content, int all) { return padded(content, QMargins(all, all, all, all)); }
// `content` kept at its own width at the leading edge, or centred.
QWidget* leading(QWidget* content);
QWidget* centred(QWidget* content);
// `content` at most `width` wide, at the leading edge of the room it is given.
QWidget* limitedWidth(QWidget* content, int width);

// Below this height a page takes its short arrangement: the chapter header
// compact, and what would stand below the content beside it instead.
constexpr int shortPageHeight = 760;
// Calls `arrange` with whether `page` is shorter than shortPageHeight, once
// the page first has a size and whenever that changes.
void whenShort(QWidget* page, std::function<void(bool)> arrange);

// A hairline rule across the full width, in the keyline colour.
QWidget* rule();

// The look of a text. Every text is plain: nothing in it is read as markup or
// as a keyboard mnemonic.
struct TextStyle {
    QFont font;
    QColor colour;
    bool wraps = false;       // break onto as many lines as it needs
    bool selectable = false;  // the user can select and copy it
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    // Counters and times: the text asks for the room it would take with every
    // digit as wide as the widest, so that what stands beside it never moves
    // as the figures change (this Qt cannot ask a font for tabular figures).
    bool figures = false;
};
QLabel* label(const DisplayText& text, const TextStyle& style);
// Gives a label made elsewhere the font, colour, wrapping, alignment and
// selection of `style`, as label() does its own.
void applyTextStyle(QLabel* label, const TextStyle& style);
// The width a wrapping text asks for: its longest line on one line, up to a
// limit past which it breaks.
int wrappingHintWidth(const QString& text, const QFont& font);

// The width of `text` in `font` with every digit as wide as the widest one.
int figuresWidth(const QString& text, const QFont& font);

// A text cut to at most `lines` lines, the last ending in an ellipsis when
// the text goes on.
class LineLimitedText : public QWidget {
public:
    LineLimitedText(const DisplayText& text, const TextStyle& style, int lines);
    void setText(const QString& text);
    const QString& text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The lines of the text laid out in `width`, at most `lines_` of them.
    QStringList linesFor(double width) const;

    QString text_;
    QColor colour_;
    int lines_;
};

// The caption style of explanations under controls: 10, muted (or in
// `colour`), wrapping.
TextStyle captionStyle();
TextStyle captionStyle(const QColor& colour);

// Escapes ampersands for the stock widgets that read them as mnemonics.
QString withoutMnemonics(const QString& text);
// A tooltip shown as plain text whatever it holds.
void setPlainToolTip(QWidget* widget, const QString& text);

}  // namespace tarvo
