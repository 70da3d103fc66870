#pragma once

#include <QString>
#include <QWidget>

namespace tarvo {

// The brand strip at the top of the launch screen and of every chapter
// header: the logo, a vertical hairline and a tracked caption. It keeps its
// own width.
class SorvelMasthead : public QWidget {
public:
    // The default caption is "ASTROFOTO" in the user's language.
    explicit SorvelMasthead(double logoWidth = 66, QWidget* parent = nullptr);
    SorvelMasthead(double logoWidth, QString caption, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF logoSize() const;

    double logoWidth_;
    QString caption_;
};

}  // namespace tarvo
