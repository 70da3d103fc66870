/*
 * Builds the output folder row and the option panels of the processing stage. Most controls are
 * tied to one field of the session's StackCalibration through `setting`, so a change goes straight
 * to the model, and the notes and visibility conditions read it back from there. The advice panel
 * differs: it only displays what the model suggests until its button writes the suggestions in one
 * step. The panels pass through `optionPanel`, which ties them to the model's editable state; the
 * output folder row does not.
 */
#include "ui/stacking/processing_options.h"

#include "calibration/stack_advice.h"
#include "ui/design/controls.h"
#include "ui/design/glyphs.h"
#include "ui/design/layout.h"
#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/stacking/saturation_level.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_text.h"
#include "ui/stacking/stacking_view.h"

#include <QPushButton>

#include <algorithm>
#include <vector>

namespace tarvo {

namespace {

using StackingControls::picker;
using StackingText::qt;
using StackingText::tr;

constexpr int panelPadding = 10;

// One of the stage's option panels, disabled with the stage.
QWidget* optionPanel(StackingView& view, int spacing, std::initializer_list<LayoutItem> items) {
    auto& model = view.session();
    auto* panel = sorvelPanel(column(spacing, items), {.padding = panelPadding});
    // The condition sits on the panel and not on each control, since Qt disables child widgets
    // along with their parent. A control with a further condition, such as the weighting picker,
    // adds its own.
    return view.ui().enabledWhen([&model] { return model.editable(); }, panel);
}

// The raw value of the enumerator doubles as the translation key, so changing a raw value also
// changes the text that is looked up.
template <class T>
QString optionName(T value) {
    return tr(rawValue(value));
}

// One light with a non-empty BAYERPAT is enough, in whichever group it stands: 1 among 50 gives
// true. A header without the keyword, or with an empty value, does not count, and no lights at all
// give false.
bool declaresBayer(const StackingSession& model) {
    return std::ranges::any_of(model.groups(), [](const StackGroup& group) {
        return std::ranges::any_of(group.lights, [](const StackLight& light) {
            const auto* pattern = light.header.value("BAYERPAT");
            return pattern && !pattern->empty();
        });
    });
}

}  // namespace

QWidget* outputFolderRow(StackingView& view) {
    auto& model = view.session();
    auto* choose = borderedButton("Carpeta de salida…", [&view] { view.chooseOutput(); });
    auto* path = StackingControls::pathLine();
    // The first closure reads the folder and the second shows it, so the line follows the model
    // and the button needs no code to update it.
    view.ui().watch(
        path, [&model] { return model.output(); },
        [path](const std::optional<std::filesystem::path>& output) {
            // Without a chosen folder the line shows a prompt in place of the path.
            const QString text =
                output ? StackingText::path(*output) : tr("Selecciona dónde guardar los másteres FITS");
            // The last argument carries the text only when it is a real path; for the prompt it
            // stays empty.
            StackingControls::showPathLine(path, text, SorvelTheme::muted(), output ? text : QString());
        });
    auto* line = row(8, {choose, path, spacer()});
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return line;
}

// Shows what the model found in the headers and offers to adopt the matching settings. Each text
// checks for absent advice itself and does not count on the panel being hidden.
QWidget* inputAdvicePanel(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // Returns a copy of the current advice at each call, so every text below works on its own
    // snapshot.
    const auto advice = [&model] { return model.inputAdvice(); };

    auto* heading = row(6, {new SymbolGlyph(QStringLiteral("doc.text.magnifyingglass"), SorvelTheme::text(), 18, 16),
                            label("Detectado en los FITS", {.font = SorvelType::semibold(SorvelType::subheadline()),
                                                            .colour = SorvelTheme::text()})});
    auto* format = ui.text(
        [advice] {
            const auto now = advice();
            return now ? qt(now->format) : QString();
        },
        StackingControls::body());
    auto* filter = ui.text(
        [advice] {
            // Absent advice and advice without a declared filter end in the same "unconfirmed"
            // text.
            const auto now = advice();
            if (now && now->declaredFilter) return tr("Filtro declarado: ") + qt(*now->declaredFilter);
            return tr("Filtro sin confirmar en las cabeceras");
        },
        StackingControls::secondary());
    auto* normalisation = ui.text(
        [advice] {
            // The normalisation wording needs advice that asks for it; otherwise the text says
            // there are no equal exposures to normalise.
            const auto now = advice();
            return tr(now && now->normalizeLights
                          ? "Bilineal y normalización dentro de cada exposición con varias tomas."
                          : "Bilineal. No hay tomas de igual exposición para normalizar entre sí.");
        },
        captionStyle());
    auto* memory = ui.text(
        [advice] {
            // Both endings begin with the full stop that closes the description; the tight case
            // goes on with the warning about swap memory.
            const auto now = advice();
            if (!now) return QString();
            return qt(now->memory.description()) +
                   (now->memory.isTight()
                        ? tr(". El apilado usará memoria de intercambio y será más lento. Cierra otras apps pesadas.")
                        : QStringLiteral("."));
        },
        captionStyle());
    // A second binding on the same label, for its colour alone. It watches just the tight flag,
    // apart from the wording.
    ui.watch(
        memory,
        [advice] {
            const auto now = advice();
            return now && now->memory.isTight();
        },
        [memory](bool tight) {
            // Starts from the label's present palette and replaces only WindowText, the role a
            // QLabel draws its text with, so the other colours stay as they were.
            QPalette palette = memory->palette();
            palette.setColor(QPalette::WindowText, tight ? SorvelTheme::warning() : SorvelTheme::muted());
            memory->setPalette(palette);
        });
    auto* apply = borderedButton("Aplicar ajustes sugeridos", [&view, &model] {
        // Advice is read at the moment of the click, not when the panel was built, and a click
        // without any does nothing. This is a reference, so it is used up before the model
        // receives the new settings.
        const auto& now = model.inputAdvice();
        if (!now) return;
        // The suggestions are applied to a copy of the whole calibration, so the fields they leave
        // alone keep the user's values, and the model gets the result in a single call.
        auto settings = model.calibration();
        now->apply(settings);
        model.setCalibration(std::move(settings));
        view.refresh();
    });
    auto* panel = optionPanel(view, 5, {heading, format, filter, normalisation, memory, leading(apply)});
    // With no advice the whole panel goes, including its button.
    return ui.shownWhen([advice] { return advice().has_value(); }, panel);
}

QWidget* automaticDarkPanel(StackingView& view) {
    auto& ui = view.ui();
    auto* toggle = ui.toggle("¿No tienes darks? Activa Dark automático a partir de los lights",
                             setting(view.session(), &StackCalibration::automaticDark));
    // The visible text is a question followed by an instruction; the accessible name gives just
    // the name of the option.
    toggle->setAccessibleName(tr("Dark automático a partir de los lights"));
    return optionPanel(view, 4,
                       {leading(toggle), label("Corrige píxeles calientes en grupos sin dark cuando hay suficiente "
                                               "desplazamiento. Si tu cámara tiene amp glow, usa un máster dark "
                                               "compatible.",
                                               captionStyle())});
}

QWidget* cosmeticCorrectionPanel(StackingView& view) {
    auto& ui = view.ui();
    return optionPanel(
        view, 4,
        {leading(ui.toggle("Corrección cosmética con los másteres",
                           setting(view.session(), &StackCalibration::cosmeticCorrection))),
         label("Repara los píxeles calientes y fríos que marca el dark y los defectuosos que marca el flat, con la "
               "mediana de sus vecinos del mismo color. El registro indica cuántos.",
               captionStyle())});
}

// Stacks the options in one column, each above the note that explains it where there is one. Two
// parts depend on other state: the weighting picker on normalisation, and the Bayer picker on the
// headers of the loaded lights.
QWidget* processingOptionsPanel(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // One binding serves both the toggle that changes normalisation and the condition that enables
    // the weighting picker, so the two cannot disagree.
    const auto normalizes = setting(model, &StackCalibration::normalizeLights);

    auto* weighting = picker<StackWeighting>(
        ui, [] { return tr("Ponderación de tomas"); }, {std::begin(allStackWeightings), std::end(allStackWeightings)},
        optionName<StackWeighting>, setting(model, &StackCalibration::weighting));
    // Turning normalisation off only disables the picker; nothing here resets the stored
    // weighting, so the earlier choice is there when normalisation returns.
    ui.enabledWhen([normalizes] { return normalizes.get(); }, weighting);
    auto* weightingNote = ui.text(
        [&model] {
            // The note stands in for the disabled picker's missing effect: without normalisation
            // it tells the user what to switch on, and with it, it explains the chosen weighting.
            const auto& settings = model.calibration();
            if (!settings.normalizeLights) return tr("Activa la normalización para usar los perfiles de ponderación.");
            return qt(explanation(settings.weighting));
        },
        captionStyle());

    // The choices come from the full list of enumerators, so a value added to that list appears
    // here, named by its raw value.
    auto* interpolation = picker<RegistrationInterpolation>(
        ui, [] { return tr("Interpolación del registro"); },
        {std::begin(allRegistrationInterpolations), std::end(allRegistrationInterpolations)},
        optionName<RegistrationInterpolation>, setting(model, &StackCalibration::interpolation));
    setPlainToolTip(interpolation, tr("Bilineal es la opción sugerida. La bicúbica puede conservar algo más de detalle "
                                      "y tarda más. En bordes o cuando hay datos inválidos usa la bilineal."));

    auto* bayer = picker<BayerDemosaicing>(
        ui, [] { return tr("Revelado Bayer"); }, {std::begin(allBayerDemosaicings), std::end(allBayerDemosaicings)},
        optionName<BayerDemosaicing>, setting(model, &StackCalibration::bayerDemosaicing));
    setPlainToolTip(bayer, tr("Malvar–He–Cutler combina información de varios colores. Con filtros de banda estrecha, "
                              "compara el resultado con Bilineal."));
    // Shown as soon as one loaded light declares a Bayer pattern. Hiding the row leaves the stored
    // demosaicing choice as it is.
    auto* bayerRow =
        ui.shownWhen([&model] { return declaresBayer(model); }, padded(leading(bayer), QMargins(0, 4, 0, 0)));

    // Adds 4 pixels above an option, so that it stands apart from the note of the option before it
    // while its own note stays close below.
    const auto gap = [](QWidget* widget) { return padded(leading(widget), QMargins(0, 4, 0, 0)); };
    return optionPanel(
        view, 4,
        {leading(ui.toggle("Normalizar transparencia de los lights", normalizes)),
         label("Iguala el flujo estelar y el nivel de fondo dentro de cada exposición. Las tomas sin una estimación "
               "fiable se indican en el registro.",
               captionStyle()),
         gap(weighting), weightingNote,
         gap(ui.toggle("Rechazo robusto de valores atípicos", setting(model, &StackCalibration::robustRejection))),
         label("Protege el apilado frente a varios valores extremos en un mismo píxel. Se aplica desde cinco muestras "
               "válidas.",
               captionStyle()),
         padded(saturationControl(view), QMargins(0, 4, 0, 0)), gap(interpolation),
         gap(ui.toggle("Corregir distorsión de campo amplio", setting(model, &StackCalibration::correctDistortion))),
         label("Para objetivos y teles de campo amplio, sobre todo con tomas desplazadas o giradas entre sí. Añade al "
               "registro un polinomio de 2.º o 3.er orden y solo se aplica si baja el error; el registro anota cada "
               "toma.",
               captionStyle()),
         bayerRow});
}

}  // namespace tarvo
