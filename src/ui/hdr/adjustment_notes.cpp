/*
 * Builds the words around the HDR previews: the titles of the left and right panels, the notes on
 * the loaded session and the legend of its exposures. The title functions work out a string from
 * the model on each call. The two widget builders instead hand the view's `ui` closures that read
 * the model again later, so the model and view must outlive the widgets. Since a session or a set
 * of previews may be absent, the closures test for it before they read from it.
 */
#include "hdr/preview.h"
#include "platform/locale.h"
#include "ui/design/glyphs.h"
#include "ui/design/localized.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QBoxLayout>
#include <QLabel>

namespace tarvo {

namespace {

// The separator goes only between names, so one name comes out bare and an empty list gives an
// empty string.
QString joined(const std::vector<std::string>& names, const QString& separator) {
    QStringList list;
    for (const auto& name : names) list << QString::fromStdString(name);
    return list.join(separator);
}

// True only when previews exist and were made with the options now set, and those options mix
// exposures. Once a slider moves, the two sets of options differ and the figures on the mask are
// held back. Callers rely on the first test: they read through previews() right after this returns
// true.
bool blendAreaShown(const HDRModel& model) {
    return model.previews() && model.shownOptions() == model.options() && model.options().mixesExposures();
}

}  // namespace

// The look comes from the model, not from `options`, so a reference adjustment is labelled with
// the same pair of figures as the current result. The compressed FITS look names compression and
// threshold; the other looks name threshold and feather.
QString hdrSettingsLabel(const HDRModel& model, const FusionOptions& options) {
    if (model.effectivePreviewLook() == HDRPreviewLook::compressedFITS)
        return localizedText("compresión %lld %% · umbral %lld %%",
                             {whole(options.compressionAmount()), whole(options.threshold)});
    return localizedText("umbral %lld %% · suavizado %lld px", {whole(options.threshold), whole(options.feather)});
}

// The left panel names the reference only when comparison is on and a reference is set. In any
// other case it falls back to the long exposure.
QString leftPanelTitle(const HDRModel& model) {
    const auto& reference = model.referenceOptions();
    if (model.compareAdjustment() && reference) {
        // A reference that doesn't mix has no fusion settings worth naming, so its title says long
        // exposure instead.
        if (reference->mixesExposures())
            return DisplayText("HDR de referencia · ").text() + hdrSettingsLabel(model, *reference);
        return DisplayText("Referencia · exposición larga").text();
    }
    return DisplayText("Exposición larga").text();
}

QString rightPanelTitle(const HDRModel& model) {
    // Tested first because a difference against the reference needs its colours explained. Without
    // comparison, the difference mode falls through to its general title at the end.
    if (model.compareAdjustment() && model.previewMode() == PreviewMode::difference)
        return DisplayText("HDR frente al ajuste de referencia · cian sube, naranja baja").text();
    // The title describes the options of the picture on show, which can lag behind the ones set in
    // the controls.
    const auto shown = model.shownOptions();
    if (model.previewMode() == PreviewMode::hdr && shown) {
        if (!shown->mixesExposures()) return DisplayText("Resultado · exposición larga").text();
        // With nothing displayed yet the title reads as the final result; "provisional" appears
        // only for a displayed picture that is marked as not precise.
        const bool precise = !model.displayed() || model.displayed()->precise;
        return (precise ? DisplayText("Resultado HDR") : DisplayText("HDR provisional")).text() +
               QStringLiteral(" · ") + hdrSettingsLabel(model, *shown);
    }
    return QString::fromStdString(title(model.previewMode()));
}

// Stacks the notes in one column and gives each optional one its own condition, so that a note
// with nothing to say leaves the column.
QWidget* sessionNotes(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    // Looks the session up afresh on each call, because it may be replaced while the notes live
    // on. The result can be null and is used only within the closure that asked.
    const auto session = [&model] { return model.session().get(); };

    auto* alignment = ui.text(
        [session] {
            if (!session()) return QString();
            return localizedText("%@ estrellas alineadas · ", {std::to_string(session()->alignment.matches)}) +
                   localizedText("%.2f px de error RMS", {session()->alignment.rms});
        },
        hdrText(SorvelType::caption(), SorvelTheme::muted(), true));
    alignment->setObjectName(QStringLiteral("alignmentNote"));

    // The sentence admits that the highlight comparison was inconclusive when the assessment is
    // uncertain; for the other kinds it only states that the long exposure is kept.
    auto* kept = ui.text(
        [session] {
            if (!session()) return QString();
            return DisplayText(session()->exposureAssessment.kind() == ExposureAssessment::Kind::uncertain
                                   ? "Se conserva la larga. La comparación de altas luces no es concluyente."
                                   : "Se conserva solo la exposición larga.")
                .text();
        },
        captionStyle());
    ui.shownWhen([&model] { return !model.options().mixesExposures(); }, kept);

    auto* warnings =
        ui.text([session] { return session() ? joined(session()->warnings, QStringLiteral("\n")) : QString(); },
                captionStyle(SorvelTheme::warning()));
    ui.shownWhen([session] { return session() && !session()->warnings.empty(); }, warnings);

    // Channels are joined by a slash, so the names "R" and "G" would end the sentence with "R/G.".
    auto* clipping = ui.text(
        [session] {
            if (!session()) return QString();
            return DisplayText("Posible recorte compartido en ").text() +
                   joined(session()->sharedPlateauChannels, QStringLiteral("/")) + QStringLiteral(".");
        },
        captionStyle(SorvelTheme::warning()));
    ui.shownWhen([session] { return session() && !session()->sharedPlateauChannels.empty(); }, clipping);

    auto* area = ui.text(
        [&model] {
            const auto* set = model.previews();
            if (!set) return QString();
            return localizedText("Área de mezcla %.3f %% · aporte medio de las cortas %.3f %%",
                                 {set->blendAreaPercent, set->shorterWeightPercent});
        },
        hdrText(SorvelType::caption(), SorvelTheme::muted(), true));
    area->setObjectName(QStringLiteral("blendArea"));
    setPlainToolTip(
        area,
        DisplayText(
            "El aporte medio incluye las exposiciones intermedias. Selecciona Máscara para ver el peso de la mezcla.")
            .text());
    // This row and the next split on hasMaskCoverage, so the percentages and the empty mask
    // warning never ask to be shown together. The boundary warning has its own test and can join
    // either.
    ui.shownWhen([&model] { return blendAreaShown(model) && model.previews()->hasMaskCoverage; }, area);
    auto* empty = label("La máscara no cubre esta vista.", captionStyle(SorvelTheme::warning()));
    ui.shownWhen([&model] { return blendAreaShown(model) && !model.previews()->hasMaskCoverage; }, empty);
    auto* boundary = label("Parte de esta zona carece de datos válidos para completar la mezcla.",
                           captionStyle(SorvelTheme::warning()));
    ui.shownWhen([&model] { return blendAreaShown(model) && model.previews()->hitsCoverageBoundary; }, boundary);

    return ui.shownWhen([session] { return session() != nullptr; },
                        column(3, {alignment, kept, warnings, clipping, area, empty, boundary}));
}

QWidget* exposureLegend(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    auto* legend = new QWidget;
    auto* layout = new QHBoxLayout(legend);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    legend->setObjectName(QStringLiteral("exposureLegend"));
    // The legend is rebuilt from the session handed to the callback, since the number of
    // intermediate exposures can differ between sessions.
    ui.watch(
        legend, [&model] { return model.session(); },
        [legend, layout](const std::shared_ptr<const HDRSession>& session) {
            // A layout item doesn't own its widget, so both are deleted. The closing stretch has
            // no widget, and deleting the null pointer it returns does nothing.
            while (auto* item = layout->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            if (!session) return;
            // The order of the names sets the colours: long first, intermediates in session order,
            // short last. With two intermediates the count is 4 and exposureColor gets the indices
            // 0 to 3.
            QStringList names{DisplayText("Larga").text()};
            for (const auto& exposure : session->intermediates)
                names << localizedText("%@ s", {localeNumber(exposure.exposure, 3)});
            names << DisplayText("Corta").text();
            const auto count = static_cast<int64_t>(names.size());
            for (int64_t i = 0; i < count; ++i) {
                const RGB colour = exposureColor(i, count);
                const auto entry =
                    symbolLabel(QStringLiteral("square.fill"), names[static_cast<int>(i)],
                                hdrText(SorvelType::caption(), QColor::fromRgbF(static_cast<float>(colour.red),
                                                                                static_cast<float>(colour.green),
                                                                                static_cast<float>(colour.blue))));
                layout->addWidget(entry);
            }
            // Takes up the spare width so that the entries stay together at the left.
            layout->addStretch(1);
            legend->updateGeometry();
        });
    return legend;
}

}  // namespace tarvo
