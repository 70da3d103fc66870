#pragma once

#include "ui/design/binding.h"
#include "ui/design/layout.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class QToolButton;

namespace tarvo {

// The colour of verdicts and notes that ask for the user's attention.
QColor warningColour();

// A format of the localisation table ("%lld de %lld seleccionadas") in the
// user's language, its placeholders (%lld, %d, %@) filled in order.
QString formatted(std::string_view key, std::initializer_list<std::string> values);

// A symbol followed by a text, in one colour.
QWidget* symbolLabel(const QString& symbol, QLabel* text);

// One line of plain text, cut in the middle when it does not fit, so that
// both ends of a file name stay in view.
class ElidedText : public QWidget {
public:
    explicit ElidedText(const TextStyle& style, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;
};

// Two segments side by side, bound to a Boolean: the first stands for false,
// the second for true. The choice itself is `value`'s; the picker only shows
// and writes it, so that a refresh after a change elsewhere moves it.
class SegmentedPicker : public QWidget {
public:
    SegmentedPicker(const DisplayText& accessibleTitle, const DisplayText& off, const DisplayText& on, Link<bool> value,
                    int width, QWidget* parent = nullptr);

    // Brings the segments up to the link's value.
    void sync();
    QAbstractButton* segment(bool which) const { return which ? on_ : off_; }

private:
    Link<bool> value_;
    QAbstractButton* off_;
    QAbstractButton* on_;
};
// A picker kept in step with its link on every refresh of `ui`.
SegmentedPicker* segmentedPicker(Ui& ui, const DisplayText& accessibleTitle, const DisplayText& off,
                                 const DisplayText& on, const Link<bool>& value, int width);

// A title that shows or hides its content when clicked, collapsed at first.
class Disclosure : public QWidget {
public:
    Disclosure(const DisplayText& title, QWidget* content, QWidget* parent = nullptr);
    void setExpanded(bool expanded);
    bool expanded() const;
    QAbstractButton* header() const;

private:
    QToolButton* header_;
    QWidget* content_;
};

}  // namespace tarvo
