#pragma once

#include <QEasingCurve>
#include <QString>

#include <array>
#include <optional>

namespace tarvo {

// A timing curve bound to its duration.
struct TimingCurve {
    QEasingCurve easing;
    double duration = 0;  // seconds

    // The eased fraction after `elapsed` seconds, 0 to 1.
    double at(double elapsed) const;
};

// The timing of every passage and hover effect.
namespace SorvelMotion {

inline constexpr const char* preferenceKey = "sorvel.visualEffects";

inline constexpr double scrollDuration = 1.38;   // a passage without a note
inline constexpr double entryDuration = 0.68;    // the scroll into the note
inline constexpr double exitDuration = 0.64;     // the scroll out of the note
inline constexpr double continueDuration = 0.5;  // the quick finish after "Continuar"
inline constexpr double readingStart = 0.45;     // where, in a passage, its note starts to be read
inline constexpr double readingEnd = 0.55;       // and where reading ends

const TimingCurve& scrollRamp();
const TimingCurve& noteEntry();
const TimingCurve& noteExit();
const TimingCurve& continueScroll();
const TimingCurve& hover();

// Seconds a note stays readable: half of (words / 3 + 0.75), and never less than 2.
double readingTime(const QString& note);

}  // namespace SorvelMotion

// The chapters of the two workflows, in order. A chapter names the title and
// the advice shown while the page deck passes into it, and its artwork folder.
enum class SorvelInterlude {
    cover,
    origin,
    lights,
    calibration,
    review,
    stack,
    result,
    masters,
    adjust,
    export_,  // "export"; the word is taken in C++
};

inline constexpr std::array<SorvelInterlude, 10> allInterludes = {
    SorvelInterlude::cover,  SorvelInterlude::origin,  SorvelInterlude::lights, SorvelInterlude::calibration,
    SorvelInterlude::review, SorvelInterlude::stack,   SorvelInterlude::result, SorvelInterlude::masters,
    SorvelInterlude::adjust, SorvelInterlude::export_,
};

QString rawValue(SorvelInterlude interlude);
// The chapter whose raw value is exactly `raw`.
std::optional<SorvelInterlude> interludeNamed(const QString& raw);
// The title and the note in the user's language; the cover has no note.
QString title(SorvelInterlude interlude);
std::optional<QString> note(SorvelInterlude interlude);

}  // namespace tarvo
