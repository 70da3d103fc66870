#pragma once

#include "ui/design/layout.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QVariantAnimation>

#include <functional>

namespace tarvo {

// The primary button: a bold dark label on an off-white plate with a keyline
// border; muted on the panel colour when disabled. An optional symbol stands
// before the title, or after it.
class SorvelPrimaryButton : public QAbstractButton {
public:
    struct Look {
        QString symbol;            // a symbol name, or none
        bool symbolAfter = false;  // the symbol follows the title
        double symbolSize = 11;
        int symbolSpacing = 7;
        QFont font = SorvelType::inter(13, true);  // the title's face
    };

    explicit SorvelPrimaryButton(const DisplayText& title, QWidget* parent = nullptr);
    SorvelPrimaryButton(const DisplayText& title, Look look, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Look look_;
};

// Binds the Return and Enter keys of `button`'s window to a click of it, while
// the button is shown and enabled: the window's default action.
void makeDefaultAction(QAbstractButton* button);

// The button that moves to the next step: a primary button whose title is
// followed by a downward arrow, and the window's default action.
class SorvelNextButton : public SorvelPrimaryButton {
public:
    SorvelNextButton(const DisplayText& title, std::function<void()> action, QWidget* parent = nullptr);
};

// A plain bordered button ("Inicio", "Atrás · …", "Cancelar …"), with an
// optional symbol before its title.
QPushButton* borderedButton(const DisplayText& title, std::function<void()> action, const QString& symbol = {});

// A bordered button that opens a menu, a chevron after its title in place of
// the style's indicator. The caller gives it its menu with setMenu().
QPushButton* menuButton(const DisplayText& title);

// A switch followed by its label. It keeps its width unless its caller lets
// it give way (a horizontal size policy other than fixed); then its label
// breaks between words onto as many lines as it needs.
class SorvelToggle : public QAbstractButton {
public:
    explicit SorvelToggle(const DisplayText& title, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
};

// The heading of a pane: the masthead, a large title and a muted subtitle.
QWidget* sorvelHeading(const DisplayText& title, const DisplayText& subtitle);

// Where an image is missing or not ready: a gold symbol over a title on a
// radial glow from the panel colour to ink. Fills the room it is given.
class SorvelImagePlaceholder : public QWidget {
public:
    explicit SorvelImagePlaceholder(const DisplayText& title, QString symbol = QStringLiteral("photo"),
                                    QWidget* parent = nullptr);
    void setTitle(const DisplayText& title);
    void setSymbol(QString symbol);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString symbol_;
};

// A titled group of controls on a panel, as the stacking screens group theirs.
QWidget* sorvelGroupBox(const DisplayText& title, QWidget* content);

// The large card that starts a workflow: a symbol badge, a title over a
// wrapping description, and an arrow badge that fills in while the pointer is
// over it. With motion on, the hovered card also grows slightly and lifts.
//
// The card keeps `hoverRoom` pixels free on every side for that lift, so the
// layout holding it should pull its margins and spacing in by that much.
class SorvelLaunchButton : public QAbstractButton {
public:
    static constexpr int hoverRoom = 5;

    SorvelLaunchButton(const DisplayText& title, const DisplayText& description, QString symbol, QColor accent,
                       std::function<void()> action, QWidget* parent = nullptr);

    bool hovering() const { return hovering_; }
    // How far the hover motion has gone, 0 at rest to 1 fully lifted.
    double lift() const { return lift_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    void setHovering(bool hovering);
    QRectF card() const;
    double textWidth(double cardWidth) const;
    double descriptionHeight(double width) const;

    QString title_;
    QString description_;
    QString symbol_;
    QColor accent_;
    bool hovering_ = false;
    double lift_ = 0;
    QVariantAnimation liftAnimation_;
};

}  // namespace tarvo
