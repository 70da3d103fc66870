/*
 * Implements the shared controls: buttons, a switch, a heading, an image placeholder, a group box
 * and the launch card. The custom-painted ones work in pairs: the size functions add up paddings,
 * symbol and text, and paintEvent() lays out the same sums again, so a constant or font changed in
 * one place has to match in the other. Clicks go through QAbstractButton's clicked signal to the
 * caller's action. Return is shared out between a window-wide shortcut for the default button and
 * the launch card, which claims the key while it has focus.
 */
#include "ui/design/controls.h"

#include "platform/localized_text.h"
#include "ui/design/masthead.h"
#include "ui/design/motion.h"
#include "ui/design/motion_scope.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QShortcut>
#include <QTextLayout>

#include <cmath>

namespace tarvo {

namespace {

// Size hints are whole pixels while font metrics are fractional; rounding up keeps the last glyph
// from being cut.
int ceiling(double value) { return static_cast<int>(std::ceil(value)); }

// The height of `text` broken into lines of at most `width`.
double wrappedHeight(const QString& text, const QFont& font, double width) {
    // The box is made far taller than a text is expected to be, so that only the width limits it.
    // A width below 1 is raised to 1, which keeps the rectangle valid for a widget that has no
    // room yet.
    const QFontMetricsF metrics(font);
    return metrics
        .boundingRect(QRectF(0, 0, std::max(1.0, width), 1e6), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text)
        .height();
}

}  // namespace

// Primary button.

namespace {
constexpr double primaryPaddingX = 13;
constexpr double primaryPaddingY = 9;
}  // namespace

SorvelPrimaryButton::SorvelPrimaryButton(const DisplayText& title, QWidget* parent)
    : SorvelPrimaryButton(title, Look{}, parent) {}

SorvelPrimaryButton::SorvelPrimaryButton(const DisplayText& title, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
    setText(title.text());
    setAccessibleName(title.text());
    // With a fixed policy the layout gives the button exactly its sizeHint(), so the paddings
    // counted there are the ones seen on screen.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize SorvelPrimaryButton::sizeHint() const {
    const QFontMetricsF metrics(look_.font);
    double width = metrics.horizontalAdvance(text());
    // The symbol and its spacing count only when there is a symbol, as in paintEvent(); the height
    // takes the taller of text and symbol, since they stand side by side.
    if (!look_.symbol.isEmpty()) width += look_.symbolSize + look_.symbolSpacing;
    const double height = std::max(metrics.height(), look_.symbolSize);
    return {ceiling(width + 2 * primaryPaddingX), ceiling(height + 2 * primaryPaddingY)};
}

void SorvelPrimaryButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // The plate and the ink are chosen from the enabled state while painting, so a change of it
    // needs a repaint.
    if (event->type() == QEvent::EnabledChange) update();
}

void SorvelPrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    // Disabled wins over pressed, and pressed over normal.
    const QColor plate = !enabled   ? SorvelTheme::panel()
                         : isDown() ? SorvelTheme::withOpacity(SorvelTheme::text(), 0.76)
                                    : SorvelTheme::text();
    painter.fillRect(rect(), plate);
    strokeInside(painter, rect(), 0, SorvelTheme::keyline());
    // The focus ring lies one pixel further in, so it adds to the keyline instead of covering it.
    if (hasFocus()) strokeInside(painter, rect().adjusted(1, 1, -1, -1), 0, SorvelTheme::gold());

    const QColor ink = enabled ? SorvelTheme::ink() : SorvelTheme::muted();
    const QFontMetricsF metrics(look_.font);
    const double titleWidth = metrics.horizontalAdvance(text());
    const bool symbol = !look_.symbol.isEmpty();
    const double total = titleWidth + (symbol ? look_.symbolSize + look_.symbolSpacing : 0);
    // Symbol and title are centred as one group. x is the running left edge: a leading symbol
    // moves it on by its size and spacing before the title is drawn, and a trailing one starts
    // after the title and the same spacing.
    double x = (width() - total) / 2;
    const auto drawSymbol = [&] {
        SorvelSymbol::paint(painter, look_.symbol, QRectF(x, 0, look_.symbolSize, height()), look_.symbolSize, ink);
        x += look_.symbolSize + look_.symbolSpacing;
    };
    if (symbol && !look_.symbolAfter) drawSymbol();
    painter.setFont(look_.font);
    painter.setPen(ink);
    painter.drawText(QRectF(x, 0, titleWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    x += titleWidth + look_.symbolSpacing;
    if (symbol && look_.symbolAfter) {
        SorvelSymbol::paint(painter, look_.symbol, QRectF(x, 0, look_.symbolSize, height()), look_.symbolSize, ink);
    }
}

void makeDefaultAction(QAbstractButton* button) {
    // The main Return key and the keypad's Enter are different keys to Qt, so each needs its own
    // shortcut. The button owns both, and they go when it goes.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), button);
        // The shortcut works wherever the focus is in the window. Keep a single such button active
        // per window: when two shortcuts match the same key, Qt reports it as ambiguous and does
        // not emit activated, so neither button would be clicked.
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled() && button->isVisible()) button->click();
        });
    }
}

SorvelNextButton::SorvelNextButton(const DisplayText& title, std::function<void()> action, QWidget* parent)
    : SorvelPrimaryButton(title, Look{.symbol = QStringLiteral("arrow.down"), .symbolAfter = true, .symbolSpacing = 15},
                          parent) {
    // The action must hold a callable, because calling an empty std::function throws
    // std::bad_function_call. The same goes for the other buttons here that take an action.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    makeDefaultAction(this);
}

// The button is returned without a parent, so the caller has to put it into a layout or give it
// one.
QPushButton* borderedButton(const DisplayText& title, std::function<void()> action, const QString& symbol) {
    auto* button = new QPushButton(withoutMnemonics(title.text()));
    button->setAccessibleName(title.text());
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (!symbol.isEmpty()) {
        // The style sets the title right against the icon: the symbol's
        // picture carries the gap after it.
        constexpr int symbolSize = 12;
        constexpr int symbolGap = 6;
        QIcon icon;
        // Four pictures are made: normal and disabled, each at single and double pixel density, so
        // that Qt can pick a sharp one of the right colour for the screen and state.
        for (const double scale : {1.0, 2.0}) {
            for (const auto& [mode, colour] :
                 {std::pair(QIcon::Normal, SorvelTheme::text()), std::pair(QIcon::Disabled, SorvelTheme::muted())}) {
                // At scale 2 the picture is (12 + 6) * 2 = 36 by 24 device pixels. With the ratio
                // set before painting starts, the painter works in logical units, and the symbol
                // goes to 0, 0 at either scale.
                QPixmap spaced(QSize(symbolSize + symbolGap, symbolSize) * scale);
                spaced.setDevicePixelRatio(scale);
                spaced.fill(Qt::transparent);
                QPainter painter(&spaced);
                painter.drawPixmap(0, 0, SorvelSymbol::pixmap(symbol, symbolSize, colour, scale));
                // Painting has to end before the icon takes its copy, as a pixmap should not be
                // shared while a painter is active on it.
                painter.end();
                icon.addPixmap(spaced, mode);
            }
        }
        button->setIcon(icon);
        button->setIconSize(QSize(symbolSize + symbolGap, symbolSize));
    }
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QPushButton* menuButton(const DisplayText& title) {
    // Opening the menu is the button's whole job, so the click action is an empty function, which
    // can be called, unlike an empty std::function.
    auto* button = borderedButton(title, [] {});
    // The indicator is 11 pixels wide and stands 8 from the right edge, 19 in all; the 24 of
    // padding leave 5 between it and the title.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { padding-right: 24px; }"
        "QPushButton::menu-indicator { image: url(:/symbols/style-chevron-down.svg); width: 11px; height: 11px;"
        " subcontrol-origin: padding; subcontrol-position: right center; right: 8px; }"));
    return button;
}

// Toggle.

namespace {
constexpr QSizeF switchSize(26, 15);
constexpr double switchSpacing = 9;
}  // namespace

SorvelToggle::SorvelToggle(const DisplayText& title, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setText(title.text());
    setAccessibleName(title.text());
    setFont(SorvelType::body());
    // Fixed by default, which keeps the title on one line. A caller that sets another horizontal
    // policy turns on wrapping, since hasHeightForWidth() looks at this policy.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize SorvelToggle::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {ceiling(switchSize.width() + switchSpacing + metrics.horizontalAdvance(text()) + 1),
            ceiling(std::max(switchSize.height(), metrics.height()) + 2)};
}

bool SorvelToggle::hasHeightForWidth() const { return sizePolicy().horizontalPolicy() != QSizePolicy::Fixed; }

QSize SorvelToggle::minimumSizeHint() const {
    // A switch that may wrap can be squeezed until its longest word just fits: with a word 60
    // pixels wide that is 26 + 9 + 60 + 1 = 96. The height given is for one line; heightForWidth()
    // supplies the real one.
    if (!hasHeightForWidth()) return sizeHint();
    const QFontMetricsF metrics(font());
    double widest = 0;
    for (const auto& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        widest = std::max(widest, metrics.horizontalAdvance(word));
    return {ceiling(switchSize.width() + switchSpacing + widest + 1), sizeHint().height()};
}

int SorvelToggle::heightForWidth(int width) const {
    const QFontMetricsF metrics(font());
    // The room for text must match what paintEvent() leaves. At a width of 136 it is 136 - 26 - 9
    // - 1 = 100, while the painted rectangle starts at 35.5 and is 100.5 wide, so the lines break
    // no earlier than measured.
    const double room = std::max(1.0, width - switchSize.width() - switchSpacing - 1);
    const double text = metrics.boundingRect(QRectF(0, 0, room, 1e6), Qt::TextWordWrap, this->text()).height();
    return ceiling(std::max(switchSize.height(), text) + 2);
}

void SorvelToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity applies to all that follows, so track, knob and title fade together.
    if (!isEnabled()) painter.setOpacity(0.45);
    const QRectF track(0.5, (height() - switchSize.height()) / 2, switchSize.width(), switchSize.height());
    const double radius = track.height() / 2;
    const bool on = isChecked();
    painter.setPen(on ? Qt::NoPen : QPen(SorvelTheme::keyline(), 1));
    painter.setBrush(on ? SorvelTheme::gold()
                        : SorvelTheme::withOpacity(SorvelTheme::text(), underMouse() ? 0.1 : 0.05));
    painter.drawRoundedRect(track, radius, radius);
    // The knob is 15 - 4 = 11 across and keeps 2 pixels from the track. Its centre lies at x = 0.5
    // + 2 + 5.5 = 8 when off and at 26.5 - 2 - 5.5 = 19 when on.
    const double knob = track.height() - 4;
    const QPointF centre(on ? track.right() - 2 - knob / 2 : track.left() + 2 + knob / 2, track.center().y());
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? SorvelTheme::ink() : SorvelTheme::muted());
    painter.drawEllipse(centre, knob / 2, knob / 2);
    if (hasFocus()) {
        painter.setPen(QPen(SorvelTheme::gold(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    }
    painter.setPen(SorvelTheme::text());
    painter.setFont(font());
    const double x = track.right() + switchSpacing;
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text());
}

// Heading.

QWidget* sorvelHeading(const DisplayText& title, const DisplayText& subtitle) {
    return column(9, {
                         new SorvelMasthead(66),
                         label(title, {.font = SorvelType::tracked(SorvelType::inter(28, true), -0.9),
                                       .colour = SorvelTheme::text()}),
                         label(subtitle, {.font = SorvelType::callout(), .colour = SorvelTheme::muted()}),
                     });
}

// Image placeholder.

namespace {
constexpr double placeholderSymbolSize = 25;
constexpr double placeholderSpacing = 9;
}  // namespace

SorvelImagePlaceholder::SorvelImagePlaceholder(const DisplayText& title, QString symbol, QWidget* parent)
    : QWidget(parent), title_(title.text()), symbol_(std::move(symbol)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFont(SorvelType::callout());
    setAccessibleName(title_);
}

void SorvelImagePlaceholder::setTitle(const DisplayText& title) {
    title_ = title.text();
    // The title is painted by hand, so a screen reader learns of it only through the accessible
    // name, which has to change along with it.
    setAccessibleName(title_);
    update();
}

void SorvelImagePlaceholder::setSymbol(QString symbol) {
    symbol_ = std::move(symbol);
    update();
}

QSize SorvelImagePlaceholder::minimumSizeHint() const {
    const QFontMetricsF metrics(font());
    // A long title asks for no more than 180 pixels, because painting wraps it. The 24 stands for
    // the margins of 12 on each side that paintEvent() leaves.
    return {ceiling(std::min(metrics.horizontalAdvance(title_), 180.0)) + 24,
            ceiling(placeholderSymbolSize + placeholderSpacing + metrics.height()) + 24};
}

void SorvelImagePlaceholder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // The radius is fixed, so the glow has the same size in any widget: plain panel colour for the
    // first 12 pixels, then a fade to ink at 310. Further out the gradient keeps its last colour.
    constexpr double outer = 310;
    QRadialGradient glow(centre, outer);
    glow.setColorAt(0, SorvelTheme::panel());
    glow.setColorAt(12 / outer, SorvelTheme::panel());
    glow.setColorAt(1, SorvelTheme::ink());
    painter.fillRect(rect(), glow);

    const double textWidth = std::max(1.0, width() - 24.0);
    const double titleHeight = wrappedHeight(title_, font(), textWidth);
    // Symbol, gap and wrapped title are centred as one block, which is why the title's height has
    // to be known before the symbol is drawn.
    const double total = placeholderSymbolSize + placeholderSpacing + titleHeight;
    const double top = centre.y() - total / 2;
    SorvelSymbol::paint(painter, symbol_, QRectF(centre.x() - 20, top, 40, placeholderSymbolSize),
                        placeholderSymbolSize, SorvelTheme::withOpacity(SorvelTheme::gold(), 0.75));
    painter.setPen(SorvelTheme::muted());
    painter.setFont(font());
    painter.drawText(QRectF(12, top + placeholderSymbolSize + placeholderSpacing, textWidth, titleHeight + 2),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, title_);
}

// Group box.

QWidget* sorvelGroupBox(const DisplayText& title, QWidget* content) {
    auto* heading =
        label(title, {.font = SorvelType::semibold(SorvelType::subheadline()), .colour = SorvelTheme::text()});
    return sorvelPanel(column(7, {heading, content}), {.padding = 11, .corner = 3});
}

// Launch card.

namespace {
constexpr double cardPaddingX = 12;
constexpr double cardPaddingY = 14;
constexpr double cardSpacing = 14;
constexpr double symbolBadge = 36;
constexpr double arrowBadge = 35;
constexpr double spacerMinimum = 4;
constexpr double cardMinimumHeight = 79;
constexpr double titleSpacing = 5;
constexpr double hoverScale = 1.019;
constexpr double hoverLift = 3;

QFont cardTitleFont() { return SorvelType::inter(17, true); }
QFont cardDescriptionFont() { return SorvelType::inter(11); }
}  // namespace

SorvelLaunchButton::SorvelLaunchButton(const DisplayText& title, const DisplayText& description, QString symbol,
                                       QColor accent, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent),
      title_(title.text()),
      description_(description.text()),
      symbol_(std::move(symbol)),
      accent_(accent) {
    setAccessibleName(title_);
    setAccessibleDescription(description_);
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Layouts ask for heightForWidth() only when the policy announces it; without this flag a
    // narrow card would not grow for a description that wraps.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    liftAnimation_.setEasingCurve(SorvelMotion::hover().easing);
    // The motion constant is in seconds, Qt's duration in milliseconds.
    liftAnimation_.setDuration(static_cast<int>(SorvelMotion::hover().duration * 1000));
    connect(&liftAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        lift_ = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

QRectF SorvelLaunchButton::card() const {
    // The widget is larger than the card by hoverRoom on each side, because a widget cannot paint
    // beyond its own rectangle and the hovered card grows and rises into that margin.
    return QRectF(rect()).adjusted(hoverRoom, hoverRoom, -hoverRoom, -hoverRoom);
}

double SorvelLaunchButton::textWidth(double cardWidth) const {
    // Takes off both paddings, the two badges, the spacer and three gaps, 141 in all: a card 339
    // wide leaves 198 for text. The floor of 40 keeps the width usable for measuring when the card
    // is too narrow.
    return std::max(40.0, cardWidth - 2 * cardPaddingX - symbolBadge - arrowBadge - spacerMinimum - 3 * cardSpacing);
}

double SorvelLaunchButton::descriptionHeight(double width) const {
    return wrappedHeight(description_, cardDescriptionFont(), width);
}

int SorvelLaunchButton::heightForWidth(int width) const {
    const double cardWidth = width - 2.0 * hoverRoom;
    const double texts =
        QFontMetricsF(cardTitleFont()).height() + titleSpacing + descriptionHeight(textWidth(cardWidth));
    // The tallest of the two badges and the text block sets the height. With 2 * 14 of padding,
    // texts up to 51 tall fit the minimum of 79; beyond that the card grows.
    const double content = std::max({symbolBadge, arrowBadge, texts}) + 2 * cardPaddingY;
    return ceiling(std::max(cardMinimumHeight, content) + 2 * hoverRoom);
}

QSize SorvelLaunchButton::sizeHint() const {
    constexpr int width = 339 + 2 * hoverRoom;
    return {width, heightForWidth(width)};
}

QSize SorvelLaunchButton::minimumSizeHint() const {
    constexpr int width = 240 + 2 * hoverRoom;
    return {width, heightForWidth(width)};
}

// The empty margin around the card does not take clicks.
bool SorvelLaunchButton::hitButton(const QPoint& position) const { return card().contains(position); }

void SorvelLaunchButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovering(true);
}

void SorvelLaunchButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovering(false);
}

namespace {
bool isReturn(const QKeyEvent& key) {
    // Keypad Enter arrives with KeypadModifier set, so that bit is ignored; with Ctrl, Shift or
    // another modifier the key is not taken as Return.
    const bool plain = (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    return plain && (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter);
}
}  // namespace

void SorvelLaunchButton::keyPressEvent(QKeyEvent* event) {
    // QAbstractButton handles Space by itself; Return is added here, and click() sends it along
    // the same path as the mouse.
    if (isReturn(*event)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

bool SorvelLaunchButton::event(QEvent* event) {
    // Return opens the focused card, before the window's default action.
    if (event->type() == QEvent::ShortcutOverride && isReturn(*static_cast<QKeyEvent*>(event))) {
        // Qt offers a key to the focused widget as ShortcutOverride before it looks for shortcuts.
        // Accepting it makes the key arrive as an ordinary press in keyPressEvent(), so the
        // shortcut of makeDefaultAction() does not fire.
        event->accept();
        return true;
    }
    if (event->type() == MotionChangeEvent::type()) {
        // The animation has to stop first, or its next value would overwrite lift_. The card then
        // jumps to its resting state: raised if motion is allowed and the pointer is over it, flat
        // otherwise.
        liftAnimation_.stop();
        lift_ = static_cast<MotionChangeEvent*>(event)->moves() && hovering_ ? 1 : 0;
        update();
        return true;
    }
    return QAbstractButton::event(event);
}

void SorvelLaunchButton::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    liftAnimation_.stop();
    if (sorvelMotion(this)) {
        // Starting from the current lift_ rather than 0 or 1 avoids a jump when the pointer leaves
        // halfway through the rise.
        liftAnimation_.setStartValue(lift_);
        liftAnimation_.setEndValue(hovering ? 1.0 : 0.0);
        liftAnimation_.start();
    } else {
        // Without motion the card stays flat, and only its border and arrow badge show the hover,
        // which is why the update() below is needed in this case too.
        lift_ = 0;
    }
    update();
}

void SorvelLaunchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = card();
    if (lift_ > 0) {
        // At full lift the card grows by 1.9 % about its centre, so one 339 wide gains about 3.2
        // pixels on each side, and it rises by 3. Intermediate values of lift_ scale both effects
        // alike.
        const double scale = 1 + (hoverScale - 1) * lift_;
        painter.translate(area.center());
        painter.scale(scale, scale);
        painter.translate(-area.center());
        painter.translate(0, -hoverLift * lift_);
    }
    painter.fillRect(area, SorvelTheme::withOpacity(SorvelTheme::ink(), 0.92));
    strokeInside(painter, area, 0, hovering_ || hasFocus() ? SorvelTheme::gold() : SorvelTheme::keyline());

    const double middle = area.center().y();
    // Symbol badge.
    const QRectF badge(area.left() + cardPaddingX, middle - symbolBadge / 2, symbolBadge, symbolBadge);
    painter.setPen(QPen(SorvelTheme::keyline(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
    SorvelSymbol::paint(painter, symbol_, badge, 16, accent_);

    // Arrow badge.
    const QRectF arrow(area.right() - cardPaddingX - arrowBadge, middle - arrowBadge / 2, arrowBadge, arrowBadge);
    painter.setPen(hovering_ ? Qt::NoPen : QPen(SorvelTheme::keyline(), 1));
    painter.setBrush(hovering_ ? QBrush(SorvelTheme::text()) : QBrush(Qt::NoBrush));
    painter.drawEllipse(arrow.adjusted(0.5, 0.5, -0.5, -0.5));
    SorvelSymbol::paint(painter, QStringLiteral("arrow.down"), arrow, 14, hovering_ ? SorvelTheme::ink() : accent_);

    // Title over the description, centred on the card's middle.
    const double left = badge.right() + cardSpacing;
    // This is the same width that heightForWidth() measured with, so the description wraps into
    // the lines for which the height was reserved. The title is kept to one line and elided
    // instead.
    const double width = textWidth(area.width());
    const QFontMetricsF titleMetrics(cardTitleFont());
    const double descriptionTall = descriptionHeight(width);
    const double texts = titleMetrics.height() + titleSpacing + descriptionTall;
    const double top = middle - texts / 2;
    painter.setFont(cardTitleFont());
    painter.setPen(SorvelTheme::text());
    painter.drawText(QRectF(left, top, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title_, Qt::ElideRight, width));
    painter.setFont(cardDescriptionFont());
    painter.setPen(SorvelTheme::muted());
    painter.drawText(QRectF(left, top + titleMetrics.height() + titleSpacing, width, descriptionTall + 2),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, description_);
}

}  // namespace tarvo
