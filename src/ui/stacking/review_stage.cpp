/*
 * Builds the two faces of the review stage: a progress panel for the time the lights are being
 * analysed, and the grading table with its reference choice for afterwards. Neither keeps data of
 * its own. Watches carry the session's progress into the bar and the status line, while links and
 * callbacks read grades, selection, preset and calibration from the session and write the user's
 * changes back to it.
 */
#include "ui/stacking/review_stage.h"

#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/light_review.h"
#include "ui/stacking/stacking_view.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace tarvo {

namespace {

constexpr int analysisProgressWidth = 386;
constexpr double analysisSymbolSize = 35;

}  // namespace

// With progress 1 of 3 the text says 2 de 3; at 3 of 3 the minimum holds it at 3 de 3 rather than
// 4. A total of zero gives 0 de 0.
QString analysisStatus(int64_t progress, int64_t total, const std::string& file) {
    // The light being measured is the next one, never beyond the last.
    const int64_t shown = std::min(progress + 1, total);
    return localizedText("%lld de %lld · %@", {std::to_string(shown), std::to_string(total), file});
}

QWidget* analysisPanel(StackingView& view) {
    auto& ui = view.ui();
    auto& session = view.session();

    auto* symbol = new QLabel;
    // Drawn once, at the pixel ratio the view has when the panel is built.
    symbol->setPixmap(SorvelSymbol::pixmap(QStringLiteral("viewfinder"), analysisSymbolSize, SorvelTheme::gold(),
                                           view.devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);

    // The program's own display face, as every title that stands apart from
    // the workflow's headings: the system's serif differs from desktop to desktop.
    auto* title = label("Analizando la calidad de los lights",
                        {.font = SorvelType::italic(26), .colour = SorvelTheme::text(), .alignment = Qt::AlignCenter});

    auto* bar = new QProgressBar;
    bar->setTextVisible(false);
    bar->setAccessibleName(DisplayText("Avance del análisis").text());
    bar->setFixedWidth(analysisProgressWidth);
    // Progress and total are watched as a pair, so a new total updates the range even when the
    // progress stands still.
    ui.watch(
        bar, [&session] { return std::pair(session.analysisProgress(), session.totalLights()); },
        [bar](const std::pair<int64_t, int64_t>& now) {
            // A range of 0 to 0 would turn the bar into Qt's busy indicator, so a total of zero is
            // shown as 0 of 1. The range goes first, because setValue() ignores a value outside
            // the range in force.
            bar->setRange(0, static_cast<int>(std::max<int64_t>(now.second, 1)));
            // Clamped to that same range: a progress of 5 with a total of 4 fills the bar instead
            // of being ignored.
            bar->setValue(static_cast<int>(std::clamp<int64_t>(now.first, 0, std::max<int64_t>(now.second, 1))));
        });

    auto* status = new LineLimitedText(QString(), {.font = SorvelType::callout(), .colour = SorvelTheme::muted()}, 2);
    status->setMaximumWidth(analysisProgressWidth + 120);
    // The finished text is what is watched, so a new file name refreshes the line even if the
    // count has not moved.
    ui.watch(
        status,
        [&session] {
            return analysisStatus(session.analysisProgress(), session.totalLights(), session.analysisFile());
        },
        [status](const QString& text) { status->setText(text); });

    auto* content = column(16, {symbol, title, centred(bar), centred(status)});
    // The spacers above and below keep the content in the middle of the panel as it expands.
    auto* panel = sorvelPanel(column(0, {spacer(), content, spacer()}), {.padding = 20});
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return panel;
}

QWidget* reviewContent(StackingView& view) {
    auto& ui = view.ui();
    auto& session = view.session();
    // The session takes calibration settings as a whole, so the toggle copies the current ones,
    // changes its one field and hands the copy back; the other settings go through unchanged.
    auto* reference = ui.toggle("Elegir la referencia de registro por calidad",
                                link([&session] { return session.calibration().automaticReference; },
                                     [&session](bool on) {
                                         auto calibration = session.calibration();
                                         calibration.automaticReference = on;
                                         session.setCalibration(std::move(calibration));
                                     }));
    // Beside the inspector it breaks onto a second line where the window is narrow.
    reference->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setPlainToolTip(reference, DisplayText("Usa la mejor toma seleccionada del grupo de mayor exposición según "
                                           "nitidez y distribución de estrellas.")
                                   .text());
    // The table reaches the session through these functions alone. They capture it by reference,
    // so the session has to outlive the widget.
    auto* review = new LightReview(ui, view.scheduler(),
                                   {.grades = [&session] { return session.grades(); },
                                    .kept = link([&session] { return session.kept(); },
                                                 [&session](const LightSet& kept) { session.setKept(kept); }),
                                    .preset = link([&session] { return session.preset(); },
                                                   [&session](QualityPreset preset) { session.setPreset(preset); }),
                                    .applyAutomatic = [&session] { session.applyAutomatic(); },
                                    .besideInspector = column(9, {reference, view.previousLog(true), spacer()})});
    review->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The keyboard meets the reference choice where the eye does: after the table.
    QWidget::setTabOrder(review->table(), reference);
    return review;
}

}  // namespace tarvo
