/*
 * Lays out the adjustment page: preview controls on top, comparison and tone controls below them,
 * then the previews with the fusion settings and notes at their side. Controls change the fusion
 * options by copying them from the model, editing the copy and handing it back through setOptions.
 * Visibility, enabled state and text are given to the view's `ui` as closures over the model, so
 * the builders run once and the widgets follow the model afterwards. Those closures hold
 * references, so the view and its model must outlive the page.
 */
#include "ui/design/controls.h"
#include "ui/design/disclosure.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QVBoxLayout>

namespace tarvo {

namespace {

// The previews' room: however tall the controls grow, it keeps the previews'
// own minimum, asks for no more and takes whatever else the page leaves.
class PreviewRoom : public QWidget {
public:
    // The layout makes `content` a child of this widget, which then owns it.
    explicit PreviewRoom(QWidget* content) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    // Reports the minimum height as the preferred one. Content that would like 600 pixels but can
    // do with 240 asks the page for 240, and the Expanding policy then lets it grow into whatever
    // is free.
    QSize sizeHint() const override { return {QWidget::sizeHint().width(), minimumSizeHint().height()}; }
};

// In pixels. The width is fixed so that longer notes can't widen the side column at the previews'
// expense.
constexpr int sideWidth = 400;

QWidget* fusionSliders(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    // Turns a pointer to one field of FusionOptions into a two-way link, so both sliders share the
    // same reading and writing code.
    const auto option = [&model](double FusionOptions::*field) {
        return link([&model, field] { return model.options().*field; },
                    [&model, field](double v) {
                        // The copy carries the other options along unchanged. Rounding keeps the
                        // stored value whole, as the title shows it: a drag to 42.6 stores 43.
                        auto options = model.options();
                        options.*field = std::round(v);
                        model.setOptions(options);
                    });
    };
    // The number after the two limits is the span between them, here 100 − 15 = 85. The feather
    // slider starts at 0, so its span equals its maximum.
    auto* threshold = titledSlider(
        ui, [&model] { return localizedText("Umbral de fusión · %lld %%", {whole(model.options().threshold)}); },
        option(&FusionOptions::threshold), 15, 100, 85, "Umbral de fusión");
    auto* feather = titledSlider(
        ui, [&model] { return localizedText("Suavizado de máscara · %lld px", {whole(model.options().feather)}); },
        option(&FusionOptions::feather), 0, FusionOptions::maximumFeather, FusionOptions::maximumFeather,
        "Suavizado de máscara");
    // Both sliders act on the mix alone, so they are disabled while only the long exposure is
    // kept.
    return ui.enabledWhen([&model] { return model.options().mixesExposures(); },
                          row(18, {threshold, feather, spacer()}));
}

QPushButton* actionButton(const DisplayText& title, std::function<void()> action) {
    auto* button = borderedButton(title, std::move(action));
    button->setFont(SorvelType::caption());
    return button;
}

// Offers one of three rows according to the session's exposure assessment. The kind has a single
// value, so at most one row is shown, and none without a session.
QWidget* assessmentRow(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    // Reads through the session pointer without a test of its own. It is called only by the
    // predicate below, which checks the session first.
    const auto kind = [&model] { return model.session()->exposureAssessment.kind(); };
    const auto is = [&model, kind](ExposureAssessment::Kind k) {
        return [&model, kind, k] { return model.session() && kind() == k; };
    };
    // Also needs a session, so each caller checks for one beforehand. It works from the options as
    // they stand at the time of the call and may return nothing.
    const auto suggestion = [&model] { return model.session()->suggestedOptions(model.options()); };

    auto* uncertain =
        label("Evidencia insuficiente para un ajuste automático. Puedes activar la fusión manual.", captionStyle());
    // The button appears only while exposures are being mixed; once the long one alone is kept
    // there is nothing left for it to do.
    auto* consistent = row(10, {label("Altas luces compatibles. Se recomienda conservar la larga.",
                                      hdrText(SorvelType::caption(), SorvelTheme::text(), true)),
                                ui.shownWhen([&model] { return model.options().mixesExposures(); },
                                             actionButton("Conservar la larga", [&view] {
                                                 auto options = view.model().options();
                                                 options.preserveLong = true;
                                                 view.model().setOptions(options);
                                                 view.refresh();
                                             }))});
    // The suggestion is worked out again at the click, so it starts from the current options and
    // not from those in force when the row was built. If there is none, the options stay as they
    // are.
    auto* apply = actionButton("Aplicar ajustes sugeridos", [&view, suggestion] {
        if (!view.model().session()) return;
        if (const auto suggested = suggestion()) view.model().setOptions(*suggested);
        view.refresh();
    });
    auto* summary = ui.text(
        [&model, suggestion] {
            if (!model.session() || !model.session()->exposureAssessment.isRecoverable()) return QString();
            const auto suggested = suggestion();
            if (!suggested) return QString();
            // Channels with a shared plateau lower the verdict from recoverable to partly
            // recoverable; the suggested figures follow in either case.
            const DisplayText verdict = model.session()->sharedPlateauChannels.empty()
                                            ? "Recorte recuperable"
                                            : "Recorte parcialmente recuperable";
            return verdict.text() +
                   localizedText(" · %lld %% · %lld px", {whole(suggested->threshold), whole(suggested->feather)});
        },
        hdrText(SorvelType::caption(), SorvelTheme::text()));
    // The outer row already requires the recoverable kind. This inner test also hides the button
    // and summary when no suggestion comes back.
    auto* recoverable = ui.shownWhen([&model, suggestion] { return model.session() && suggestion().has_value(); },
                                     row(10, {apply, summary, spacer()}));
    return column(4, {ui.shownWhen(is(ExposureAssessment::Kind::uncertain), uncertain),
                      ui.shownWhen(is(ExposureAssessment::Kind::consistent), consistent),
                      ui.shownWhen(is(ExposureAssessment::Kind::recoverable), recoverable)});
}

// The result of the last blend check, in its colour.
struct CheckResult {
    QString text;
    bool concerning = false;
    // Compares text and flag together, so results with the same words but a different colour count
    // as different.
    friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Returns nothing unless the last check was made with exactly the options now set. After a check
// at a threshold of 60, moving the slider to 61 withdraws the result; going back to 60 brings it
// back if the model still holds that check.
std::optional<CheckResult> checkResult(const HDRModel& model) {
    const auto& check = model.blendVerification();
    if (!check || check->options != model.options()) return std::nullopt;
    // A check can finish without an alignment, either from too few stars or from an empty mask.
    // Neither is flagged as concerning, so both appear in the muted colour.
    if (!check->alignment)
        return CheckResult{.text = DisplayText(check->hasCoverage ? "Pocas estrellas para comprobar esta zona."
                                                                  : "La máscara queda vacía.")
                                       .text()};
    const auto& alignment = *check->alignment;
    auto text = localizedText("Zona de mezcla · %d estrellas · %.2f px RMS",
                              {static_cast<int>(alignment.samples), alignment.rms});
    if (alignment.concerning) text += QStringLiteral(" ") + DisplayText("Revisa la transición.").text();
    return CheckResult{.text = text, .concerning = alignment.concerning};
}

// The click only asks the model for the check and refreshes the view; the result arrives through
// the watched label.
QWidget* blendCheckLine(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    auto* check = actionButton("Comprobar zona de mezcla", [&view] {
        view.model().verifyBlend();
        view.refresh();
    });
    auto* result = label(QString(), captionStyle());
    result->setObjectName(QStringLiteral("blendCheck"));
    ui.watch(
        result, [&model] { return checkResult(model); },
        [result](const std::optional<CheckResult>& shown) {
            // The label is hidden before the early return, so a withdrawn result disappears
            // although its old text stays in the label.
            result->setVisible(shown.has_value());
            if (!shown) return;
            result->setText(shown->text);
            // QLabel draws its text in the WindowText role, and the theme's style sheet has no
            // rule for labels that would override it. Starting from the label's own palette keeps
            // its other roles.
            QPalette palette = result->palette();
            palette.setColor(QPalette::WindowText, shown->concerning ? SorvelTheme::warning() : SorvelTheme::muted());
            result->setPalette(palette);
        });
    return row(10, {check, result, spacer()});
}

}  // namespace

// Puts a header that folds above the fusion settings. Whether it is unfolded is kept in the view's
// state, not in the header, and the whole block is disabled while the model is busy.
QWidget* fusionControls(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* header = new DisclosureHeader("Fusión lineal · FITS y TIFF", SorvelType::semibold(SorvelType::subheadline()));
    header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The switch reads the opposite of mixesExposures(): on means that nothing is mixed.
    auto* keepLong = ui.toggle("Conservar solo la exposición larga",
                               link([&model] { return !model.options().mixesExposures(); },
                                    [&model](bool on) {
                                        auto options = model.options();
                                        // Off leaves the choice unset, which mixes as false does.
                                        options.preserveLong = on ? std::optional(true) : std::nullopt;
                                        model.setOptions(options);
                                    }));
    // The assessment needs only a session, but the blend check also needs mixing to be on, because
    // without a mix there is no zone to check.
    auto* body = column(
        0,
        {space(6), keepLong, space(6), fusionSliders(view), space(6),
         ui.shownWhen([&model] { return model.session() != nullptr; }, assessmentRow(view)), space(4),
         ui.shownWhen([&model] { return model.session() && model.options().mixesExposures(); }, blendCheckLine(view))});
    // Drives the header and the body from the one stored flag, so they can't disagree.
    ui.watch(
        header, [&view] { return view.state().showFusionSettings; },
        [header, body](bool unfolded) {
            header->setChecked(unfolded);
            body->setVisible(unfolded);
        });
    // A click writes the flag and refreshes. setChecked() above doesn't emit clicked, so updating
    // the header from the state never comes back here.
    QObject::connect(header, &QAbstractButton::clicked, header, [&view](bool unfolded) {
        view.state().showFusionSettings = unfolded;
        view.refresh();
    });
    return ui.enabledWhen([&model] { return !model.busy(); }, column(0, {header, body}));
}

QWidget* adjustmentPage(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    const auto loaded = [&model] { return model.session() != nullptr; };
    auto* controls =
        sorvelPanel(ui.enabledWhen([&model] { return !model.busy(); }, hdrPreviewControls(view)), {.padding = 10});
    // The fusion settings and the notes on the fusion stand beside the
    // previews, in the width that pictures framed to the height they have
    // leave over: unfolding them, or a longer note, takes nothing from the
    // previews' height and moves nothing above them.
    auto* fusion = sorvelPanel(fusionControls(view), {.padding = 10});
    // The spacer at the end takes the spare height, which keeps the settings and notes at the top.
    auto* side = column(8, {fusion, sessionNotes(view), spacer()});
    side->setFixedWidth(sideWidth);
    // The legend joins the previews only in the contributions mode. The readout needs its flag on
    // and a viewport other than the whole field.
    auto* shown = column(
        8, {new PreviewRoom(previewPanels(view)),
            ui.shownWhen([&model] { return model.previewMode() == PreviewMode::contributions; }, exposureLegend(view)),
            ui.shownWhen([&view] { return view.state().showReadout && view.model().viewport() != PreviewZoom::field; },
                         readoutLine(view))});
    // Both this column and the row around it must expand, or the spare height of the page would
    // not reach the PreviewRoom inside.
    shown->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* lower = withSide(shown, side, 12);
    lower->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The two comparison rows wait for a session, while the tone controls are added without that
    // condition.
    return column(8, {controls, ui.enabledWhen(loaded, comparisonControls(view)), commonToneControls(view),
                      ui.enabledWhen(loaded, adjustmentComparison(view)), lower});
}

}  // namespace tarvo
