/*
 * Supplies the interface's colours as small functions and dresses Qt's stock widgets in them. The
 * colours reach the widgets by two routes: a QPalette that the Fusion style draws with, and a
 * style sheet whose @ names are replaced by the same colours as text. apply() installs both, so a
 * change in one colour function shows in either route and in code that paints by hand. A few
 * shades that serve only one of the two are written there as numbers. The functions keep no state;
 * each call builds its value anew.
 */
#include "ui/design/theme.h"

#include "ui/design/type.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>

namespace tarvo::SorvelTheme {

// Three numbers give an opaque QColor with alpha 255. keyline() is the one base colour here with
// an alpha of its own, so it takes on some of whatever lies beneath it.
QColor ink() { return {8, 9, 9}; }
QColor canvas() { return {14, 15, 14}; }
QColor panel() { return {21, 22, 20}; }
QColor keyline() { return {255, 255, 255, 41}; }  // 16 % of 255
QColor text() { return {237, 236, 232}; }
QColor muted() { return {149, 149, 141}; }
QColor gold() { return {197, 160, 89}; }
QColor parchment() { return {213, 198, 169}; }
QColor warning() { return {255, 159, 10}; }

// Scales the alpha the colour already has instead of replacing it: gold() at 0.4 goes from 255 to
// 102, while keyline() at 0.5 goes from 41 to about 20. The colour is taken by value, so the
// caller's copy stays as it was.
QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return colour;
}

// The gradient runs between two points with the same x, so it changes only from top to bottom. Its
// points are tied to `area`: a widget that paints one strip of a page must pass the page's whole
// rectangle, or the strip gets the full run from canvas to ink by itself.
QLinearGradient background(const QRectF& area) {
    QLinearGradient gradient(area.topLeft(), area.bottomLeft());
    gradient.setColorAt(0, canvas());
    gradient.setColorAt(1, ink());
    return gradient;
}

void paintBackground(QPainter& painter, const QRectF& area) { painter.fillRect(area, background(area)); }

namespace {

// Gives each role a colour for normal use and one for disabled widgets. Text roles mostly fade to
// muted(), while the grounds keep their colour, so a disabled widget differs by its text and not
// by its fill.
QPalette darkPalette() {
    QPalette palette;
    const auto set = [&](QPalette::ColorRole role, const QColor& active, const QColor& disabled) {
        // The order matters: QPalette::All writes the disabled group too, so the disabled colour
        // has to be set after it. Inactive windows keep the active colours.
        palette.setColor(QPalette::All, role, active);
        palette.setColor(QPalette::Disabled, role, disabled);
    };
    set(QPalette::Window, canvas(), canvas());
    set(QPalette::WindowText, text(), muted());
    set(QPalette::Base, ink(), ink());
    set(QPalette::AlternateBase, panel(), panel());
    set(QPalette::Text, text(), muted());
    set(QPalette::PlaceholderText, muted(), muted());
    set(QPalette::Button, panel(), panel());
    set(QPalette::ButtonText, text(), muted());
    set(QPalette::BrightText, gold(), gold());
    set(QPalette::Highlight, gold(), withOpacity(gold(), 0.4));
    set(QPalette::HighlightedText, ink(), ink());
    set(QPalette::ToolTipBase, panel(), panel());
    set(QPalette::ToolTipText, text(), text());
    set(QPalette::Link, gold(), muted());
    set(QPalette::LinkVisited, parchment(), muted());
    set(QPalette::Light, QColor(44, 45, 42), QColor(44, 45, 42));
    set(QPalette::Midlight, QColor(32, 33, 31), QColor(32, 33, 31));
    set(QPalette::Mid, QColor(28, 29, 27), QColor(28, 29, 27));
    set(QPalette::Dark, ink(), ink());
    set(QPalette::Shadow, Qt::black, Qt::black);
    return palette;
}

// Writes a colour as style sheet text, with the alpha on the same 0 to 255 scale as the channels:
// keyline() becomes "rgba(255, 255, 255, 41)".
QString rgba(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// The stock widgets that the screens use, dressed in the theme: hairline
// borders, the panel fill, gold for what is on or chosen, no bevels.
QString styleSheet() {
    // Qt style sheets have no variables, so an @ name used here needs an entry in the table below.
    // Among rules of equal weight the later one wins: the spin boxes' right padding of 18px must
    // follow the general 3px 6px to leave room for their 16px buttons, and a button's focus border
    // follows its hover border. The slider handle keeps its outer size when focused, since 11 + 2
    // × 2 and 13 + 2 × 1 both make 15.
    QString sheet = QStringLiteral(R"(
QToolTip { color: @text; background: @panel; border: 1px solid @keyline; padding: 5px 7px; }
QMenuBar { background: @ink; color: @parchment; border-bottom: 1px solid @keyline; padding: 0 4px; }
QMenuBar::item { background: transparent; padding: 4px 9px; }
QMenuBar::item:selected, QMenuBar::item:pressed { background: @panel; color: @text; }
QMenu { background: @panel; color: @text; border: 1px solid @keyline; padding: 5px 0; }
QMenu::item { padding: 5px 26px 5px 16px; }
QMenu::item:selected { background: @gold; color: @ink; }
QMenu::item:disabled { color: @muted; }
QMenu::separator { height: 1px; background: @keyline; margin: 5px 0; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }
QScrollBar::handle { background: @handle; border-radius: 3px; }
QScrollBar::handle:hover { background: @handleHover; }
QScrollBar::handle:vertical { min-height: 28px; margin: 2px 3px; }
QScrollBar::handle:horizontal { min-width: 28px; margin: 3px 2px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QPushButton { color: @text; background: @panel; border: 1px solid @keyline; border-radius: 3px; padding: 5px 12px; }
QPushButton:hover { border-color: @hoverLine; }
QPushButton:pressed { background: @pressed; }
QPushButton:disabled { color: @muted; }
QPushButton:focus { outline: none; border-color: @gold; }
QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox, QPlainTextEdit, QTextEdit {
    color: @text; background: @ink; border: 1px solid @keyline; border-radius: 3px;
    selection-background-color: @gold; selection-color: @ink; }
QLineEdit, QSpinBox, QDoubleSpinBox { padding: 3px 6px; }
QComboBox { padding: 3px 8px; }
QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus, QPlainTextEdit:focus, QTextEdit:focus {
    border-color: @gold; }
QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QComboBox:disabled { color: @muted; }
QComboBox::drop-down { border: none; width: 20px; }
QComboBox::down-arrow { image: url(:/symbols/style-chevron-down.svg); width: 12px; height: 12px; }
QSpinBox, QDoubleSpinBox { padding-right: 18px; }
QSpinBox::up-button, QDoubleSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::down-button {
    border: none; background: transparent; width: 16px; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url(:/symbols/style-chevron-up.svg); width: 10px; height: 10px; }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url(:/symbols/style-chevron-down.svg); width: 10px; height: 10px; }
QComboBox QAbstractItemView { background: @panel; color: @text; border: 1px solid @keyline;
    selection-background-color: @gold; selection-color: @ink; outline: none; }
QSlider::groove:horizontal { height: 1px; background: @keyline; }
QSlider::sub-page:horizontal { height: 1px; background: @gold; }
QSlider::handle:horizontal { width: 13px; height: 13px; margin: -6px 0; border-radius: 6px;
    background: @text; border: 1px solid @ink; }
QSlider::handle:horizontal:focus { border: 2px solid @gold; width: 11px; height: 11px; }
QSlider::handle:horizontal:disabled { background: @muted; }
QSlider::sub-page:horizontal:disabled { background: @muted; }
QProgressBar { background: @keyline; border: none; max-height: 2px; min-height: 2px; text-align: center; }
QProgressBar::chunk { background: @gold; }
QTableView, QTreeView, QListView { background: @panel; alternate-background-color: @alternate; color: @text;
    border: 1px solid @keyline; gridline-color: @keyline; selection-background-color: @selection;
    selection-color: @text; outline: none; }
QHeaderView::section { background: @panel; color: @muted; border: none; border-bottom: 1px solid @keyline;
    padding: 4px 6px; }
QCheckBox, QRadioButton { color: @text; spacing: 7px; }
QCheckBox:disabled, QRadioButton:disabled { color: @muted; }
QCheckBox::indicator { width: 13px; height: 13px; border: 1px solid @hoverLine; border-radius: 3px; background: @ink; }
QCheckBox::indicator:checked { background: @gold; border-color: @gold; }
QCheckBox::indicator:focus, QRadioButton::indicator:focus { border-color: @text; }
QRadioButton::indicator { width: 13px; height: 13px; border: 1px solid @hoverLine; border-radius: 7px; background: @ink; }
QRadioButton::indicator:checked { background: @gold; border-color: @gold; }
QSplitter::handle { background: @keyline; }
)");
    // Names are matched as plain substrings, and each replacement covers the whole sheet. A new
    // name that starts with a listed one, say "@textSoft", has to stand above "@text", or its
    // first part would be replaced and its tail left behind in the rule.
    const std::pair<const char*, QColor> colours[] = {
        {"@ink", ink()},
        {"@panel", panel()},
        {"@keyline", keyline()},
        {"@text", text()},
        {"@muted", muted()},
        {"@gold", gold()},
        {"@parchment", parchment()},
        {"@handleHover", withOpacity(text(), 0.36)},
        {"@handle", withOpacity(text(), 0.2)},
        {"@hoverLine", withOpacity(text(), 0.34)},
        {"@pressed", QColor(30, 31, 29)},
        {"@alternate", QColor(24, 25, 23)},
        {"@selection", withOpacity(gold(), 0.28)},
    };
    // Longer names first, so that "@handleHover" is not taken for "@handle".
    for (const auto& [name, colour] : colours) sheet.replace(QLatin1String(name), rgba(colour));
    return sheet;
}

}  // namespace

// Needs a constructed application, because the request for Inter registers the embedded fonts with
// Qt's font database. The palette covers what the sheet has no rule for, such as plain labels.
void apply(QApplication& application) {
    // The application takes ownership of the style object, so it is not deleted here.
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    application.setPalette(darkPalette());
    application.setFont(SorvelType::inter(13));
    application.setStyleSheet(styleSheet());
}

}  // namespace tarvo::SorvelTheme
