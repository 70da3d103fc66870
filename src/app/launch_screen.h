#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>

namespace tarvo {

class CoverTitle;

// The launch screen: a full-window cover with the tilted artwork, the
// masthead, the large title, the two launch cards and the footer.
class LaunchScreen : public QWidget {
public:
    struct Actions {
        std::function<void()> stacking;  // "Apilado normal"
        std::function<void()> hdr;       // "Noctilume"
    };
    LaunchScreen(Actions actions, const QString& version, const QString& makerUrl, QWidget* parent = nullptr);

    // The cover title's type size for a launch area of `size`.
    static double titleSize(QSizeF size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap cover_;  // drawn once per size: the artwork, its outlines and the shades
    CoverTitle* title_ = nullptr;
};

}  // namespace tarvo
