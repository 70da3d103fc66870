#pragma once

#include "ui/design/binding.h"
#include "ui/design/layout.h"

#include <QWidget>

#include <functional>
#include <vector>

namespace tarvo {

// A row of mutually exclusive choices drawn as one segmented bar: the chosen
// segment on an off-white plate, hairlines between the others. Each choice
// has a tag; a click on another segment chooses it and reports its tag.
class SegmentedPicker : public QWidget {
public:
    struct Choice {
        int tag;
        QString title;
    };

    SegmentedPicker(const QString& accessibleName, std::function<void(int)> chosen, QWidget* parent = nullptr);
    void setChoices(std::vector<Choice> choices);
    void setSelected(int tag);
    int selected() const { return selected_; }
    const std::vector<Choice>& choices() const { return choices_; }
    // The segment of a tag, in the widget's coordinates; empty when absent.
    QRect segment(int tag) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void choose(int tag);

    std::function<void(int)> chosen_;
    std::vector<Choice> choices_;
    int selected_ = -1;
};

// Two segments `width` pixels wide in all, bound to a Boolean: the first
// stands for false, the second for true. The choice itself is `value`'s, so a
// refresh of `ui` after a change elsewhere moves the picker.
SegmentedPicker* segmentedPicker(Ui& ui, const DisplayText& accessibleTitle, const DisplayText& off,
                                 const DisplayText& on, const Link<bool>& value, int width);

}  // namespace tarvo
