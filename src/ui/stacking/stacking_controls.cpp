/*
 * Creates the narrow, muted line that shows a path, and refills its text, colour and tooltip
 * together.
 */
#include "ui/stacking/stacking_controls.h"
#include "ui/design/elided_text.h"
#include "ui/design/theme.h"

namespace tarvo::StackingControls {

namespace {
constexpr int pathMinimumWidth = 80;
}  // namespace

ElidedText* pathLine() {
    auto* line = new ElidedText({.font = SorvelType::callout(), .colour = SorvelTheme::muted()});
    line->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The line's minimum size hint is one pixel wide, so without this floor a crowded row could
    // squeeze the path away.
    line->setMinimumWidth(pathMinimumWidth);
    return line;
}

void showPathLine(ElidedText* line, const QString& text, const QColor& colour, const QString& help) {
    line->setText(text);
    line->setColour(colour);
    setPlainToolTip(line, help);
}

}  // namespace tarvo::StackingControls
