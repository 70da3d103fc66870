#pragma once

#include <QFont>
#include <QString>

#include <map>

namespace tarvo {

// The type of the interface: Inter for text, Playfair Display Italic for
// display titles, both embedded in the program. Sizes are in device-independent
// pixels, the points of the design.
namespace SorvelType {

// Font resource name → family of the face it holds, for the faces that could
// be registered; built once, on the first request for any font.
const std::map<QString, QString>& registered();

// Inter, or its extra-bold face; the system's sans-serif when Inter is absent.
QFont inter(double size, bool heavy = false);
// The display italic; the system's serif italic when Playfair is absent.
QFont italic(double size);

// The text styles of the screens.
QFont headline();     // 13, bold
QFont body();         // 13
QFont callout();      // 12
QFont subheadline();  // 11
QFont caption();      // 10

// `font` with letters spaced by `tracking` pixels (negative tightens).
QFont tracked(QFont font, double tracking);
QFont semibold(QFont font);

}  // namespace SorvelType

}  // namespace tarvo
