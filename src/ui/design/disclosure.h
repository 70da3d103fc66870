#pragma once

#include "ui/design/layout.h"
#include "ui/design/type.h"

#include <QAbstractButton>

namespace tarvo {

// The title of a foldable group: a chevron that points right while folded and
// down while unfolded, then the title, in parchment (off-white under the
// pointer). Checked means unfolded; what folds is the caller's.
class DisclosureHeader : public QAbstractButton {
public:
    explicit DisclosureHeader(const DisplayText& title, const QFont& font = SorvelType::callout(),
                              QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

// A disclosure header over its content, folded at first.
class Disclosure : public QWidget {
public:
    Disclosure(const DisplayText& title, QWidget* content, QWidget* parent = nullptr);
    void setExpanded(bool expanded);
    bool expanded() const;
    QAbstractButton* header() const;

private:
    DisclosureHeader* header_;
    QWidget* content_;
};

}  // namespace tarvo
