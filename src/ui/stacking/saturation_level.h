#pragma once

#include <QLocale>
#include <QString>

#include <optional>

class QWidget;

namespace tarvo {

class StackingView;

// The camera's saturation level: automatic (from the headers or the clipping
// plateau of the longest lights) unless the user gives one in ADU.
QWidget* saturationControl(StackingView& view);

namespace SaturationLevel {

// The level put in when the manual level is switched on and the lights declare none.
inline constexpr float fallback = 65535;

// A typed level, in `locale`'s way of writing numbers: a finite level above
// zero that survives narrowing to 32 bits, or nothing.
std::optional<float> parse(const QString& text, const QLocale& locale);
// The level as the field shows it: up to three fraction digits, no grouping.
QString fieldText(float level, const QLocale& locale);
// The whole part of a declared level, however large.
QString wholeText(float level);

}  // namespace SaturationLevel

}  // namespace tarvo
