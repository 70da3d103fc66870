/*
 * Holds the easing curves of the interface's movements, the time a note takes to read, and a table
 * with the identifier, title and note of each chapter. A curve is built on first use and then
 * shared by reference; at() turns elapsed seconds into a fraction. The chapter functions go
 * through one table, indexed by the enum's value, and titles and notes are translated at each
 * call.
 */
#include "ui/design/motion.h"

#include "platform/localized_text.h"

#include <QPointF>

#include <algorithm>

namespace tarvo {

namespace {

// Only the two control points vary: the spline starts at (0, 0) by itself and must end at (1, 1)
// to be a complete easing curve.
TimingCurve bezier(QPointF first, QPointF second, double duration) {
    QEasingCurve easing(QEasingCurve::BezierSpline);
    easing.addCubicBezierSegment(first, second, QPointF(1, 1));
    return {easing, duration};
}

struct Chapter {
    SorvelInterlude interlude;
    const char* raw;
    const char* title;
    const char* note;  // null for none
};

// The rows must stand in the order of the enum, since chapter() uses the enumerator's number as an
// index. A row out of place would give a chapter another one's title and note.
constexpr Chapter chapters[] = {
    {SorvelInterlude::cover, "cover", "Apilado astronómico", nullptr},
    {SorvelInterlude::origin, "origin", "Origen",
     "Si ya tienes másteres lineales, puedes ir directamente a la fusión."},
    {SorvelInterlude::lights, "lights", "Cargar tomas", "Mismo campo, filtro y binning en todos los lights."},
    {SorvelInterlude::calibration, "calibration", "Calibración",
     "Si tu cámara tiene amp glow, usa un máster dark compatible."},
    {SorvelInterlude::review, "review", "Revisar tomas",
     "Busca estrellas alargadas, tomas desenfocadas y pasos de nubes."},
    {SorvelInterlude::stack, "stack", "Apilar",
     "La vista izquierda acumula señal. La derecha muestra la toma que se incorpora."},
    {SorvelInterlude::result, "result", "Resultado", "Amplía las estrellas para comprobar el registro."},
    {SorvelInterlude::masters, "masters", "Másteres", "Usa másteres lineales del mismo campo y filtro."},
    {SorvelInterlude::adjust, "adjust", "Ajustar HDR",
     "Para recuperar las altas luces, la toma corta debe conservar detalle."},
    {SorvelInterlude::export_, "export", "Exportar", "FITS para seguir procesando. TIFF para conservar el estirado."},
};

const Chapter& chapter(SorvelInterlude interlude) { return chapters[static_cast<size_t>(interlude)]; }

QString localized(const char* text) { return QString::fromStdString(LocalizedText::verbatim(text).localized()); }

}  // namespace

double TimingCurve::at(double elapsed) const {
    // A duration of zero or less counts as finished, which also keeps the division below from
    // dividing by zero.
    if (duration <= 0 || elapsed >= duration) return 1;
    if (elapsed <= 0) return 0;
    // The curve is evaluated in single precision and may overshoot its ends by a hair.
    return std::clamp(easing.valueForProgress(elapsed / duration), 0.0, 1.0);
}

namespace SorvelMotion {

const TimingCurve& scrollRamp() {
    static const auto curve = bezier({0.48, 0.03}, {0.28, 0.99}, scrollDuration);
    return curve;
}
const TimingCurve& noteEntry() {
    static const auto curve = bezier({0.48, 0.04}, {0.35, 1}, entryDuration);
    return curve;
}
const TimingCurve& noteExit() {
    static const auto curve = bezier({0.4, 0}, {0.25, 0.99}, exitDuration);
    return curve;
}
const TimingCurve& continueScroll() {
    static const auto curve = bezier({0.2, 0.72}, {0.45, 1}, continueDuration);
    return curve;
}
const TimingCurve& hover() {
    static const auto curve = bezier({0.23, 0.8}, {0.26, 1}, 0.27);
    return curve;
}

// The lower bound of 4 applies before halving. Nine words give 9 / 3 + 0.75 = 3.75, raised to 4,
// so 2 seconds; fifteen give 5.75, so 2.875 seconds. An empty note also gets 2 seconds.
double readingTime(const QString& note) {
    int words = 0;
    bool inWord = false;
    for (const QChar c : note) {
        const bool space = c.isSpace();
        // A word counts at its first character, so repeated, leading or trailing spaces add
        // nothing.
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return std::max(words / 3.0 + 0.75, 4.0) * 0.5;
}

}  // namespace SorvelMotion

QString rawValue(SorvelInterlude interlude) { return QString::fromLatin1(chapter(interlude).raw); }

std::optional<SorvelInterlude> interludeNamed(const QString& raw) {
    // Searches by identifier, not by translated title; the comparison is case-sensitive.
    for (const auto& entry : chapters)
        if (raw == QLatin1String(entry.raw)) return entry.interlude;
    return std::nullopt;
}

QString title(SorvelInterlude interlude) { return localized(chapter(interlude).title); }

std::optional<QString> note(SorvelInterlude interlude) {
    const auto* text = chapter(interlude).note;
    if (!text) return std::nullopt;
    return localized(text);
}

}  // namespace tarvo
