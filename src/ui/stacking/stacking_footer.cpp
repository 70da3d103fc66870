/*
 * Builds the row of buttons under a stage's page, with stackingFooter() choosing the builder from
 * the stage. The buttons keep no state: a click goes to the session, the view or a host callback,
 * and the bindings made through the view's Ui decide what is enabled, shown or relabelled at the
 * next refresh. The callbacks hold the view and session by reference, so a row must not outlive
 * its view. Mode and batch are also read once while a row is built, which fixes the choice of some
 * buttons for that row's lifetime.
 */
#include "ui/stacking/stacking_footer.h"

#include "ui/design/busy_indicator.h"
#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_text.h"
#include "ui/stacking/stacking_view.h"

#include <QBoxLayout>

namespace tarvo {

namespace {

using StackingControls::secondary;

// A gate message: shown only while `text()` has something to say.
QWidget* gate(Ui& ui, const std::function<QString()>& text) {
    // One function feeds both the label and its visibility, so the two cannot disagree: an empty
    // string hides the message.
    auto* message = ui.text(text, secondary());
    return ui.shownWhen([text] { return !text().isEmpty(); }, message);
}

QWidget* lightsFooter(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // The mode picks the label when the row is built; the action is the same in both modes.
    auto* back = borderedButton(view.mode() == StackMode::hdr ? "Atrás · Origen" : "Inicio", [&view] {
        // The host may leave this callback unset, and calling an empty std::function throws.
        if (view.inputs().onClose) view.inputs().onClose();
    });
    ui.enabledWhen([&model] { return !model.readingHeaders(); }, back);
    auto* message = gate(ui, [&model] {
        // While headers are still being read the requirement is held back, so the user is not told
        // of a lack that the reading may yet settle.
        const auto requirement = model.inputRequirement();
        return requirement && !model.readingHeaders() ? StackingText::qt(*requirement) : QString();
    });
    auto* next = new SorvelNextButton("Siguiente · Calibración", [&view, &model] {
        // The suggested settings enter the session before the calibration flag is raised, so that
        // step starts from them.
        view.applyInitialAdvice();
        model.setConfiguringCalibration(true);
        model.setError(std::nullopt);
    });
    ui.enabledWhen([&model] { return model.editable() && !model.inputRequirement(); }, next);
    return row(12, {back, spacer(), message, next});
}

QWidget* calibrationFooter(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    auto* back = borderedButton("Atrás · Tomas", [&model] {
        model.setConfiguringCalibration(false);
        model.setError(std::nullopt);
    });
    ui.enabledWhen([&model] { return !model.readingHeaders(); }, back);
    auto* next = new SorvelNextButton("Siguiente · Analizar lights", [&view] { view.beginAnalysis(); });
    ui.enabledWhen([&model] { return model.editable() && !model.inputRequirement(); }, next);
    return row(12, {back, spacer(), next});
}

QWidget* reviewFooter(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // These two conditions are exact opposites: cancel shows during the analysis, back and next
    // after it.
    const auto analysing = [&model] { return model.analysing(); };
    const auto reviewing = [&model] { return !model.analysing(); };

    auto* cancel = ui.shownWhen(analysing, borderedButton("Cancelar análisis", [&model] { model.cancelAnalysis(); }));
    // Going back drops the measurements and the kept selection. Since begin() refuses to run
    // without measurements, a new analysis has to come before the next run.
    auto* back = ui.shownWhen(reviewing, borderedButton("Atrás · Calibración", [&model] {
                                  model.clearMeasurements();
                                  model.setKept({});
                                  model.setError(std::nullopt);
                              }));
    auto* message = gate(ui, [&model] {
        const auto blocker = model.stackBlocker();
        return !model.analysing() && blocker ? StackingText::qt(*blocker) : QString();
    });
    auto* next = new SorvelNextButton("Siguiente · Elegir salida y apilar…", [&view] { view.begin(); });
    // The title tells what the click will do: with an output folder already set, begin() skips the
    // folder dialog and goes straight to stacking.
    ui.watch(
        next, [&model] { return model.output().has_value(); },
        [next](bool chosen) {
            const auto title = StackingText::tr(chosen ? "Siguiente · Apilar" : "Siguiente · Elegir salida y apilar…");
            next->setText(title);
            next->setAccessibleName(title);
            // The new title may need another width, so the layout is told to ask for the size
            // again.
            next->updateGeometry();
        });
    ui.enabledWhen([&model] { return model.canStack(); }, next);
    ui.shownWhen(reviewing, next);
    return row(12, {back, spacer(), message, next, cancel});
}

QWidget* stackingFooterRow(StackingView& view) {
    auto& model = view.session();
    auto* cancel = borderedButton("Cancelar apilado", [&model] { model.cancelStacking(); });
    // Disabled once a cancellation is under way, so the request cannot be clicked twice.
    view.ui().enabledWhen([&model] { return model.running() && !model.cancelling(); }, cancel);
    return row(12, {spacer(), cancel});
}

QWidget* resultFooter(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // Without a batch the row is a bare spacer. This return also protects the unchecked reads of
    // the batch made below while building.
    if (!model.batch()) return row(12, {spacer()});
    const auto handingOff = [&view] { return view.handoffStatus().has_value(); };

    auto* back = borderedButton("Atrás · Revisar tomas", [&model] { model.clearBatch(); });
    ui.enabledWhen([handingOff] { return !handingOff(); }, back);
    // The desktop reveals one file at a time: the first master opens its
    // folder, where the others of the run lie beside it.
    auto* reveal = borderedButton("Mostrar en Finder", [&view, &model] {
        // The click comes long after the row was built and the batch may have been cleared since,
        // so it is tested again.
        if (model.batch() && !model.batch()->masters.empty())
            view.dialogs().reveal(model.batch()->masters.front().url, RevealAsk::byUser);
    });
    auto* status = ui.text([&view] { return StackingText::qt(view.handoffStatus().value_or(std::string())); },
                           {.font = SorvelType::callout(), .colour = SorvelTheme::muted()});
    auto* handoff = ui.shownWhen(handingOff, row(6, {new BusyIndicator, status}));

    QWidget* next = nullptr;
    // Fusion needs HDR mode and at least two masters. An HDR run that gave one master gets the
    // closing button instead, as does a run in normal mode.
    if (view.mode() == StackMode::hdr && model.batch()->masters.size() >= 2) {
        next = new SorvelNextButton("Siguiente · Fusionar", [&view, &model] {
            if (model.batch() && view.inputs().onFuse) view.inputs().onFuse(*model.batch());
        });
        ui.enabledWhen([handingOff] { return !handingOff(); }, next);
    } else {
        next = new SorvelNextButton("Terminar", [&view] {
            if (view.inputs().onClose) view.inputs().onClose();
        });
    }
    return row(12, {back, reveal, spacer(), handoff, next});
}

}  // namespace

QWidget* stackingFooter(StackingView& view, StackStage stage) {
    switch (stage) {
        case StackStage::lights:
            return lightsFooter(view);
        case StackStage::calibration:
            return calibrationFooter(view);
        case StackStage::review:
            return reviewFooter(view);
        case StackStage::stacking:
            return stackingFooterRow(view);
        case StackStage::result:
            return resultFooter(view);
    }
    // Reached only by a value outside the cases above; the caller still gets a widget to place in
    // its panel.
    return row(12, {spacer()});
}

}  // namespace tarvo
