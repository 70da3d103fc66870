/*
 * Builds two sets of controls for the display of the HDR result: the block above the previews, and
 * the brightness and midtones row that serves both panels. Tone and option controls copy the
 * model's whole tone or option set, change one field and set the copy back, so the other fields
 * keep their values. Which controls are shown follows the effective preview look, while whether
 * they respond follows the session, the preview mode and running work. The lambdas refer to the
 * view and its model, so both must outlive these widgets.
 */
#include "ui/design/controls.h"
#include "ui/design/localized.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QSlider>

#include <cmath>

namespace tarvo {

namespace {

constexpr int compressionWidth = 220;

// A link to one field of the display tone, rounded to the slider's steps.
Link<double> toneField(HDRModel& model, double HDRDisplayTone::*field, double step) {
    return link([&model, field] { return model.displayTone().*field; },
                [&model, field, step](double v) {
                    auto tone = model.displayTone();
                    tone.*field = std::round(v / step) * step;
                    // Rounds to the nearest multiple of the step, halves away from zero. With a
                    // step of 5, 37.4 becomes 7.48, then 7, and 35 is stored, while -12.5 becomes
                    // -3 and -15 is stored. The step must not be zero.
                    model.setDisplayTone(tone);
                });
}

// Tone edits need a session and the HDR preview mode; in another mode the controls that use this
// test are disabled, not hidden.
bool hdrToneEditable(const HDRModel& model) { return model.session() && model.previewMode() == PreviewMode::hdr; }

// The range 15 to 100 in 17 parts makes 5 per part, and 0 to 100 in 20 parts does the same, which
// matches the step given to toneField. If a range, its count or the step changes, the others must
// follow.
QWidget* tiffToneSliders(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* brightness = ui.enabledWhen(
        [&model] { return hdrToneEditable(model); },
        titledSlider(
            ui,
            [&model] {
                return localizedText("Brillo del núcleo · %lld %%", {whole(model.displayTone().coreBrightness)});
            },
            toneField(model, &HDRDisplayTone::coreBrightness, 5), 15, 100, 17, "Brillo del núcleo"));
    // With the core at 100 % the softness slider is disabled. The exact comparison holds for
    // values set by the slider above, since toneField stores 20 times 5, which is exactly 100.
    auto* softness = ui.enabledWhen(
        [&model] { return hdrToneEditable(model) && model.displayTone().coreBrightness != 100; },
        titledSlider(
            ui,
            [&model] {
                return localizedText("Suavizado de transición · %lld %%",
                                     {whole(model.displayTone().transitionSoftness)});
            },
            toneField(model, &HDRDisplayTone::transitionSoftness, 5), 0, 100, 20, "Suavizado de transición"));
    return row(18, {brightness, softness, spacer()});
}

}  // namespace

QWidget* hdrPreviewControls(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();

    auto* suggested = new SorvelPrimaryButton("Vista HDR sugerida");
    QObject::connect(suggested, &QAbstractButton::clicked, suggested, [&view] { view.showSuggestedPreview(); });
    auto* heading = row(
        12, {label("Vista del resultado HDR",
                   hdrText(SorvelType::semibold(SorvelType::subheadline()), SorvelTheme::parchment())),
             spacer(), previewLookPicker(view),
             ui.enabledWhen([&model] { return model.session() && model.options().mixesExposures() && !model.busy(); },
                            suggested)});

    auto* unlinked = ui.toggle("Estirar canales RGB por separado",
                               link([&model] { return model.displayTone().unlinkedChannels == true; },
                                    [&model](bool on) {
                                        auto tone = model.displayTone();
                                        tone.unlinkedChannels = on;
                                        model.setDisplayTone(tone);
                                    }));
    setPlainToolTip(
        unlinked,
        DisplayText("Estira cada canal según su fondo y ruido. En las vistas FITS solo cambia la pantalla.").text());
    // The request goes to the model first, so that the refresh of the view finds the state it
    // left.
    auto* refresh = borderedButton("Actualizar HDR", [&view] {
        view.model().refreshHDR();
        view.refresh();
    });

    auto* compressionLabel = ui.text(
        [&model] {
            return localizedText("Compresión del núcleo · %lld %%", {whole(model.options().compressionAmount())});
        },
        hdrText(SorvelType::callout(), SorvelTheme::text()));
    // Reserves room for the label at its longest value, 100, plus two spaces. Without it the
    // slider to its right would shift as the number grows from one digit to three.
    compressionLabel->setMinimumWidth(compressionLabel->fontMetrics().horizontalAdvance(
        localizedText("Compresión del núcleo · %lld %%", {100LL}) + QStringLiteral("  ")));
    auto* compressionSlider = ui.slider(link([&model] { return model.options().compressionAmount(); },
                                             [&model](double v) {
                                                 auto options = model.options();
                                                 // Rounding comes before the test for 50, so 49.6
                                                 // becomes 50 and clears the field, while 50.6
                                                 // becomes 51 and is stored. The comparison can be
                                                 // exact because round yields whole numbers.
                                                 const double amount = std::round(v);
                                                 // 50 is the usual compression: it stays unset.
                                                 options.coreCompression =
                                                     amount == 50 ? std::nullopt : std::optional(amount);
                                                 model.setOptions(options);
                                             }),
                                        0, 100, 100);
    compressionSlider->setFixedWidth(compressionWidth);
    compressionSlider->setAccessibleName(DisplayText("Compresión del núcleo").text());
    auto* compression = row(12, {compressionLabel, compressionSlider});
    setPlainToolTip(
        compression,
        DisplayText(
            "0 % deja el HDR lineal. 50 % reproduce la compresión habitual. Se guarda en el FITS con compresión local.")
            .text());
    // Needs the compressed FITS look, while the highlight toggle below needs the TIFF look. The
    // look has one value at a time, so the two take turns in the same row.
    ui.shownWhen(
        [&model] {
            return model.effectivePreviewLook() == HDRPreviewLook::compressedFITS && model.options().mixesExposures();
        },
        ui.enabledWhen([&model] { return hdrToneEditable(model); }, compression));

    auto* protect =
        ui.toggle("Proteger altas luces", link([&model] { return model.displayTone().protectHighlights == true; },
                                               [&model](bool on) {
                                                   auto tone = model.displayTone();
                                                   tone.protectHighlights = on;
                                                   model.setDisplayTone(tone);
                                               }));
    setPlainToolTip(
        protect,
        DisplayText("Comprime los valores brillantes para conservar detalle en pantalla y en el TIFF estirado.")
            .text());
    const auto tiffLook = [&model] { return model.effectivePreviewLook() == HDRPreviewLook::tiff; };
    ui.shownWhen(tiffLook, ui.enabledWhen([&model] { return hdrToneEditable(model); }, protect));
    auto* tiff = ui.shownWhen(tiffLook, tiffToneSliders(view));
    // The core compression, or the highlight protection of the TIFF, stands
    // in the row of the channel toggle, so that the previews below keep their height.
    auto* channels =
        row(16, {ui.enabledWhen([&model] { return model.session() && model.session()->channelBalance; }, unlinked),
                 compression, protect, spacer(),
                 ui.enabledWhen([&model] { return model.session() && !model.refreshingHDR(); }, refresh)});
    return column(6, {heading, channels, tiff});
}

// These controls ask for an idle model but not for the HDR preview mode, so they also work where
// hdrToneEditable turns the sliders above off.
QWidget* commonToneControls(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    const QFont font = SorvelType::semibold(SorvelType::caption());
    // The stretch is written without rounding: a span of 6.1 in 1000 parts gives steps of about
    // 0.006.
    auto* brightness = titledSlider(
        ui, [] { return DisplayText("Brillo general").text(); },
        link([&model] { return model.stretch(); }, [&model](double v) { model.setStretch(v); }), -0.6, 5.5, 1000,
        "Brillo general", font);
    // The 160 from -80 to 80 in 32 parts again makes 5 per part, and 0 is one of the stops, 16
    // parts from either end.
    auto* midtones = titledSlider(
        ui, [&model] { return localizedText("Tonos medios · %lld", {whole(model.displayTone().midtones)}); },
        toneField(model, &HDRDisplayTone::midtones, 5), -80, 80, 32, "Tonos medios", font);
    auto* tone = row(24, {brightness, midtones, spacer()});
    setPlainToolTip(tone, DisplayText("Ajusta ambos paneles. Los niveles del FITS se conservan.").text());
    return ui.enabledWhen([&model] { return model.session() && !model.busy(); }, tone);
}

}  // namespace tarvo
