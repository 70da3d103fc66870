/*
 * Converts the saturation level between typed text and a stored float, and builds the control that
 * edits it. The toggle, field, unit and caption share one optional, the session's
 * calibration().saturationLevel, where an empty value means automatic. Changes from the toggle and
 * the field go through store(). The field's text passes through parse() on the way in and
 * fieldText() on the way out, both with the current locale.
 */
#include "ui/stacking/saturation_level.h"

#include "calibration/stack_advice.h"
#include "ui/design/binding.h"
#include "ui/design/localized.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_text.h"
#include "ui/stacking/stacking_view.h"

#include <QLineEdit>

#include <cmath>
#include <limits>

namespace tarvo {

namespace SaturationLevel {

std::optional<float> parse(const QString& text, const QLocale& locale) {
    QLocale reading = locale;
    // Without this option, "65.535" typed where the point groups thousands would be read as 65535.
    // It is refused instead of guessed at. The option is set on a copy, so the caller's locale
    // keeps its own.
    reading.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = reading.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value) || value <= 0) return std::nullopt;
    // The range is tested before the cast, since converting a double beyond the range of float is
    // undefined. 1e39 stops here, while 1e-50 passes, narrows to zero and is refused below.
    if (value > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
    const auto narrowed = static_cast<float>(value);
    if (!(narrowed > 0) || !std::isfinite(narrowed)) return std::nullopt;  // below the smallest float
    return narrowed;
}

QString fieldText(float level, const QLocale& locale) {
    QLocale writing = locale;
    // Grouping is left out so that parse(), which rejects group separators, can read the text
    // back.
    writing.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = writing.toString(static_cast<double>(level), 'f', 3);
    const QString separator = writing.decimalPoint();
    // Zeros are trimmed only behind a decimal separator, otherwise 100 would shrink to 1. With it,
    // 1234.5 goes from "1234.500" to "1234.5", and 65535 loses its three zeros and then the
    // separator.
    if (text.contains(separator)) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(separator)) text.chop(separator.size());
    }
    return text;
}

// Truncates first because formatting with no decimals would round: 65535.7 gives 65535, not 65536.
QString wholeText(float level) {
    // Written from the double itself: no integer type holds every float.
    return QString::number(std::trunc(static_cast<double>(level)), 'f', 0);
}

}  // namespace SaturationLevel

namespace {

// Empty both when there is no advice and when the advice holds no declared level.
std::optional<float> declaredLevel(const StackingSession& model) {
    const auto& advice = model.inputAdvice();
    return advice ? advice->declaredSaturation : std::nullopt;
}

// Copies the whole calibration, changes one field and hands it back, so the other settings
// survive. An empty level returns to automatic.
void store(StackingSession& model, std::optional<float> level) {
    auto settings = model.calibration();
    settings.saturationLevel = level;
    model.setCalibration(std::move(settings));
}

}  // namespace

QWidget* saturationControl(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    const auto manual = [&model] { return model.calibration().saturationLevel.has_value(); };

    auto* toggle =
        ui.toggle("Indicar el nivel de saturación de la cámara",
                  link([manual] { return manual(); },
                       [&model](bool on) {
                           // Switching on starts from the declared level, say 60000, or from 65535
                           // when there is none. Switching off discards the manual level, so
                           // switching on again does not bring it back.
                           store(model, on ? std::optional(declaredLevel(model).value_or(SaturationLevel::fallback))
                                           : std::nullopt);
                       }));

    auto* field = new QLineEdit;
    field->setFixedWidth(110);
    field->setPlaceholderText(StackingText::tr("Nivel en ADU"));
    field->setAccessibleName(StackingText::tr("Nivel de saturación en ADU"));
    field->setAlignment(Qt::AlignRight);
    // The field shows the stored level and takes what the user typed when the
    // entry is finished (Return, or leaving the field): the prefixes typed on
    // the way ("1e3" of "1e39") are never levels of their own.
    const auto show = [&model, field] {
        const auto level = model.calibration().saturationLevel;
        // While the field has focus its text belongs to the user, and an update must not overwrite
        // a half-typed number.
        if (!level || field->hasFocus()) return;
        const QString text = SaturationLevel::fieldText(*level, QLocale());
        if (field->text() != text) field->setText(text);
    };
    // The locale's name is part of the watched value, so a change of locale rewrites the number
    // with the new decimal separator even though the level is the same.
    ui.watch(
        field, [&model] { return std::pair(model.calibration().saturationLevel, QLocale().name()); },
        [show](const auto&) { show(); });
    QObject::connect(field, &QLineEdit::editingFinished, field, [&view, &model, field] {
        const auto level = SaturationLevel::parse(field->text(), QLocale());
        if (level && level != model.calibration().saturationLevel) store(model, level);  // anything else keeps it
        const auto stored = model.calibration().saturationLevel;
        // Return leaves the focus in the field, where show() would do nothing, so the handler
        // writes the text itself. "1e5" becomes "100000", and a refused entry gives way to the
        // stored level.
        if (stored) field->setText(SaturationLevel::fieldText(*stored, QLocale()));
        view.refresh();
    });
    ui.shownWhen(manual, field);
    auto* unit = ui.shownWhen(manual, label("ADU", StackingControls::secondary()));

    auto* caption = ui.text(
        [&model] {
            // The order of the branches is the order of precedence: a manual level, then a
            // declared one, then the search at stacking time.
            if (model.calibration().saturationLevel)
                return StackingText::tr(
                    "Las muestras de los lights desde este valor se marcan como saturadas, en "
                    "las unidades del FITS. Tiene prioridad sobre las cabeceras.");
            const auto declared = declaredLevel(model);
            if (!declared)
                return StackingText::tr(
                    "Automático: sin SATURATE en las cabeceras, se busca la meseta de recorte de "
                    "los lights más largos al apilar.");
            return localizedText("Automático: las cabeceras declaran %lld ADU.",
                                 {SaturationLevel::wholeText(*declared)});
        },
        captionStyle());
    return column(4, {leading(row(8, {toggle, field, unit})), caption});
}

}  // namespace tarvo
