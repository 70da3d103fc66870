/*
 * Lays out the launch screen's widgets in one column over a painted background. The background is
 * drawn by `paintCover` into the pixmap `cover_`, which `paintEvent` copies to the window, so
 * ordinary repaints skip the gradients and the artwork. A resize drives both halves: `resizeEvent`
 * empties `cover_`, and hands the title a new type size from which it works out its own height.
 * The title and the maker's link paint their text by hand, so a gap or font changed in their
 * painting must change in their size calculation too. Clicks leave through the two callbacks in
 * `Actions` or, for the link, through the desktop's URL handler.
 */
#include "app/launch_screen.h"

#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/masthead.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QUrl>

#include <cmath>

namespace tarvo {

namespace {

constexpr int sideMargin = 37;
constexpr int cardsMaximumWidth = 690;

QString localizedText(const char* key) { return QString::fromStdString(LocalizedText::verbatim(key).localized()); }

// The address of a web page as the launch screen shows it: no scheme, no
// trailing slash, in capitals.
QString shownAddress(const QString& url) {
    QString shown = url;
    for (const auto* scheme : {"https://", "http://"})
        if (shown.startsWith(QLatin1String(scheme), Qt::CaseInsensitive))
            shown = shown.mid(QLatin1String(scheme).size());
    while (shown.endsWith(QLatin1Char('/'))) shown.chop(1);
    return shown.toUpper();
}

// The maker's link: the address in tracked capitals with an arrow.
class MakerLink : public QAbstractButton {
public:
    explicit MakerLink(QString url) : url_(std::move(url)) {
        // Only the text is shortened and capitalised; `url_` keeps the address as given, because
        // paths can be case-sensitive and the click needs the scheme.
        setText(shownAddress(url_));
        setAccessibleName(text());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // Makes Qt repaint the link when the pointer enters or leaves, without which the colour
        // chosen from `underMouse()` would lag behind.
        setAttribute(Qt::WA_Hover);
        connect(this, &QAbstractButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl(url_)); });
    }

    QSize sizeHint() const override {
        const QFontMetricsF metrics(font());
        // The 6 covers the gap of 4 before the arrow plus 2 spare: the arrow is painted from width
        // + 4 to width + 13, inside a hint of width + 15. The font is read on each call, so one
        // set after construction still counts.
        return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + 6 + arrowSize)),
                static_cast<int>(std::ceil(metrics.height() + 4))};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = underMouse() ? SorvelTheme::text() : SorvelTheme::parchment();
        painter.setFont(font());
        painter.setPen(colour);
        const QFontMetricsF metrics(font());
        const double width = metrics.horizontalAdvance(text());
        painter.drawText(QRectF(0, 0, width + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        SorvelSymbol::paint(painter, QStringLiteral("arrow.up.right"), QRectF(width + 4, 0, arrowSize, height()),
                            arrowSize, colour);
    }

private:
    static constexpr double arrowSize = 9;
    QString url_;
};

}  // namespace

// The three-line title: the small gold kicker, the heavy name and the italic
// "HDR" pulled up into it. Its type size follows the launch area.
class CoverTitle : public QWidget {
public:
    CoverTitle() {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(localizedText("Tarvo Stacking"));
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(QColor(0, 0, 0, 115));
        shadow->setBlurRadius(28);
        shadow->setOffset(0, 6);
        // The widget takes ownership of the effect. It paints no background of its own, so the
        // shadow follows the letters and not the widget's rectangle.
        setGraphicsEffect(shadow);
    }

    void setTypeSize(double size) {
        // An unchanged size returns before the height is set; until a first change, `sizeHint`
        // gives the layout the same height for the default of 70.
        if (size == size_) return;
        size_ = size;
        setFixedHeight(static_cast<int>(std::ceil(totalHeight())));
        update();
    }

    QSize sizeHint() const override { return {600, static_cast<int>(std::ceil(totalHeight()))}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QFontMetricsF kickerMetrics(kicker());
        const QFontMetricsF nameMetrics(name());
        const QFontMetricsF hdrMetrics(hdr());
        // `top` is the upper edge of the current line. `drawText` with a point expects the
        // baseline, hence the ascent added for each line.
        double top = 0;
        painter.setFont(kicker());
        painter.setPen(SorvelTheme::gold());
        painter.drawText(QPointF(0, top + kickerMetrics.ascent()), localizedText("APILADO DE CIELO PROFUNDO"));
        top += kickerMetrics.height() + kickerGap;
        painter.setFont(name());
        painter.setPen(SorvelTheme::text());
        painter.drawText(QPointF(0, top + nameMetrics.ascent()), localizedText("Tarvo Stacking"));
        // Pulls "HDR" up into the name by a share of the type size: at 70 the line starts 13.3
        // higher than the name's height alone would put it.
        top += nameMetrics.height() - 0.19 * size_;
        painter.setFont(hdr());
        painter.setPen(SorvelTheme::parchment());
        painter.drawText(QPointF(hdrIndent, top + hdrMetrics.ascent()), localizedText("HDR"));
    }

private:
    static constexpr double kickerGap = 11;
    static constexpr double hdrIndent = 46;

    static QFont kicker() { return SorvelType::tracked(SorvelType::inter(10), 3.8); }
    // The tracking scales with the type so that the letters keep their proportions: at 70 it is
    // -5.53 here and -4.55 for "HDR", whose own size is 53.2.
    QFont name() const { return SorvelType::tracked(SorvelType::inter(size_, true), -0.079 * size_); }
    QFont hdr() const { return SorvelType::tracked(SorvelType::italic(0.76 * size_), -0.065 * size_); }

    double totalHeight() const {
        // Must add the same heights, gap and overlap that `paintEvent` steps through, or the last
        // line is clipped or leaves a hole below it.
        return QFontMetricsF(kicker()).height() + kickerGap + QFontMetricsF(name()).height() - 0.19 * size_ +
               QFontMetricsF(hdr()).height();
    }

    double size_ = 70;
};

LaunchScreen::LaunchScreen(Actions actions, const QString& version, const QString& makerUrl, QWidget* parent)
    : QWidget(parent) {
    // Qt no longer clears the background before a paint, so `paintEvent` has to cover the whole
    // widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(920, 680);

    // Masthead row.
    QWidget* link = makerUrl.isEmpty() ? nullptr : new MakerLink(makerUrl);
    // Without a maker's address there is no link, and the row gets a null pointer in its place;
    // `versionText` below works the same way.
    if (link) link->setFont(SorvelType::tracked(SorvelType::inter(10), 2.2));
    auto* masthead = padded(row(8, {new SorvelMasthead(82), spacer(), link}), QMargins(0, 15, 0, 17));

    // Launch cards.
    constexpr int room = SorvelLaunchButton::hoverRoom;
    auto* stacking =
        new SorvelLaunchButton("Apilado normal", "Calibra y apila tus lights.", QStringLiteral("square.stack"),
                               SorvelTheme::parchment(), std::move(actions.stacking));
    auto* hdr =
        new SorvelLaunchButton("Noctilume", "Combina exposiciones del mismo campo.",
                               QStringLiteral("circle.lefthalf.filled"), SorvelTheme::gold(), std::move(actions.hdr));
    // The cards' widgets include the hover room, so the spacing gives back one room for each of
    // the two facing sides, and the width limit adds one for each outer side. The visible gap
    // stays 12 and the visible width at most 690.
    auto* cards = limitedWidth(row(12 - 2 * room, {stacking, hdr}), cardsMaximumWidth + 2 * room);

    // Footer.
    const QFont footerFont = SorvelType::inter(9);
    QWidget* versionText = nullptr;
    if (!version.isEmpty()) {
        versionText = label(localizedText("NOCTILUME  /  ") + version,
                            {.font = SorvelType::tracked(footerFont, 2), .colour = SorvelTheme::parchment()});
    }
    auto* credit = label("«CORAZÓN DE HIDRÓGENO» · CIELO GENERADO POR TARVO",
                         {.font = SorvelType::tracked(footerFont, 1.7), .colour = SorvelTheme::parchment()});
    auto* footer = padded(row(8, {versionText, spacer(), credit}), QMargins(0, 14, 0, 14));

    // Kept as a raw pointer because the layout makes it a child of this widget. `resizeEvent` uses
    // it unchecked, so it must be set before a resize arrives.
    title_ = new CoverTitle;

    // The column's margins leave room for the cards' hover lift; everything
    // else is set in by that room, so that all edges meet at the margin.
    const auto inset = [](QWidget* widget) { return padded(widget, QMargins(room, 0, room, 0)); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(sideMargin - room, 0, sideMargin - room, 0);
    layout->setSpacing(0);
    layout->addWidget(inset(masthead));
    layout->addWidget(inset(rule()));
    layout->addSpacing(22);
    // This stretch and its equal below the title share the spare height, which keeps the title
    // between masthead and cards as the window grows.
    layout->addStretch(1);
    layout->addWidget(inset(title_));
    layout->addSpacing(20);
    layout->addStretch(1);
    layout->addWidget(cards);
    layout->addSpacing(16 - room);
    layout->addWidget(inset(rule()));
    layout->addWidget(inset(footer));
}

// The tighter dimension decides: 920 by 680 gives min(91.8, 70.84) = 70.84, limited by width,
// while 1600 by 900 gives min(121.5, 123.2) = 121.5, limited by height.
double LaunchScreen::titleSize(QSizeF size) { return std::min(size.height() * 0.135, size.width() * 0.077); }

void LaunchScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    cover_ = {};
    title_->setTypeSize(titleSize(event->size()));
}

namespace {

void paintCover(QPainter& painter, QSizeF size) {
    const double w = size.width();
    const double h = size.height();
    // Comes first because a new `QPixmap` starts with undefined contents.
    painter.fillRect(QRectF(QPointF(0, 0), size), SorvelTheme::ink());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // The ellipse, tilted behind the picture.
    painter.save();
    // Moving the origin to the ellipse's centre before rotating makes it turn about itself; the
    // rectangle is therefore laid out around zero. In a window 1000 wide, the untilted ellipse
    // would run from 275 to 1065, past the right edge.
    painter.translate(0.67 * w, 0.47 * h);
    painter.rotate(-18);
    const QSizeF ellipse(0.79 * w, 0.72 * h);
    painter.setPen(QPen(SorvelTheme::withOpacity(SorvelTheme::keyline(), 0.45), 1));
    painter.setBrush(Qt::NoBrush);
    // Half a unit in on each side keeps the 1-wide pen, which straddles the outline, within the
    // ellipse's size.
    painter.drawEllipse(
        QRectF(-ellipse.width() / 2 + 0.5, -ellipse.height() / 2 + 0.5, ellipse.width() - 1, ellipse.height() - 1));
    painter.restore();

    // The picture with its keyline border, tilted the other way.
    painter.save();
    painter.translate(0.683 * w, 0.453 * h);
    painter.rotate(-7);
    const QSizeF picture(0.56 * w, 0.53 * h);
    const QRectF frame(-picture.width() / 2, -picture.height() / 2, picture.width(), picture.height());
    SorvelArtwork::paintFilling(painter, SorvelArtwork::image(SorvelArtwork::Asset::heart), frame);
    strokeInside(painter, frame, 0, SorvelTheme::keyline());
    painter.restore();

    // The shades that darken the text side and the foot of the screen.
    const QRectF area(QPointF(0, 0), size);
    const QColor ink = SorvelTheme::ink();
    // Painted after the ellipse and the picture so that it darkens both, and after `restore` so
    // that it is not tilted. In a window 1000 wide the ink is at full strength up to 150, then
    // thins out to 0.04 from 900 on.
    QLinearGradient across(area.topLeft(), area.topRight());
    across.setColorAt(0, ink);
    across.setColorAt(0.15, ink);
    across.setColorAt(0.37, SorvelTheme::withOpacity(ink, 0.72));
    across.setColorAt(0.63, SorvelTheme::withOpacity(ink, 0.22));
    across.setColorAt(0.90, SorvelTheme::withOpacity(ink, 0.04));
    across.setColorAt(1, SorvelTheme::withOpacity(ink, 0.04));
    painter.fillRect(area, across);
    QLinearGradient down(area.topLeft(), area.bottomLeft());
    // The upper half is left as it is; the ink then builds up to full at the bottom edge, behind
    // the footer.
    down.setColorAt(0, SorvelTheme::withOpacity(ink, 0));
    down.setColorAt(0.5, SorvelTheme::withOpacity(ink, 0));
    down.setColorAt(1, ink);
    painter.fillRect(area, down);
}

}  // namespace

void LaunchScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double ratio = devicePixelRatioF();
    // Rounded up so that a fractional scale leaves no uncovered strip: 1001 at a ratio of 1.5
    // needs 1502 pixels. Comparing device pixels also redraws the cover when the window moves to a
    // screen with another ratio.
    const QSize pixels(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
    if (cover_.size() != pixels) {
        cover_ = QPixmap(pixels);
        // Set before the painter is opened, so that `paintCover` can work in the widget's own
        // units. That painter ends with the block, before the pixmap is drawn.
        cover_.setDevicePixelRatio(ratio);
        QPainter cover(&cover_);
        paintCover(cover, size());
    }
    painter.drawPixmap(0, 0, cover_);
}

}  // namespace tarvo
