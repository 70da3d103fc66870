/*
 * Builds the strip under the framed pages: a back button, the project menu, the last message, a
 * status line and the buttons that lead forward or export. hdrFooter chooses the parts by stage,
 * and a part the stage lacks is passed to the row as null. Bindings enable, hide or retitle the
 * parts as the model changes, while clicks go through HDRView or its model. previewMatchesControls
 * serves both sides: it decides when the status line says the view is updating and when the TIFF
 * can be saved.
 */
#include "ui/design/busy_indicator.h"
#include "ui/design/controls.h"
#include "ui/design/elided_text.h"
#include "ui/design/localized.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QMenu>
#include <QPushButton>

namespace tarvo {

// Compares what the shown preview was drawn with to the model's present values. With nothing
// displayed the answer is false, so the preview counts as out of date. A new setting that changes
// the picture has to join this comparison, or an old preview would pass as current.
bool previewMatchesControls(const HDRModel& model) {
    const auto& shown = model.displayed();
    return shown && shown->options == model.options() && shown->tone == model.displayTone() &&
           shown->stretch == model.stretch() && shown->look == model.effectivePreviewLook();
}

namespace {

// Beside the buttons the message can shrink to this width and no further; on a line of its own it
// has no such floor.
constexpr int messageMinimumWidth = 60;

// The line that says what the preview is doing.
struct Status {
    bool working = false;  // with the progress indicator
    QString text;
    QString tip;
    friend bool operator==(const Status&, const Status&) = default;
};

// The first case that applies wins, so the order is a priority: work under way, a preview behind
// its controls, an issue, a quick preview, and last the peak change. nullopt means there is
// nothing to say, and footerStatus hides the line.
std::optional<Status> statusText(const HDRModel& model, HDRStage stage) {
    if (model.busy()) return Status{.working = true, .text = QString::fromStdString(*model.busy())};
    if (model.refreshingHDR() || !previewMatchesControls(model))
        return Status{.text = DisplayText("Actualizando la vista…").text()};
    // Dereferencing `shown` below relies on the test above: previewMatchesControls is false while
    // nothing is displayed, so that case has already returned.
    const auto& shown = model.displayed();
    if (shown->issue)
        return Status{.text = DisplayText("Vista FITS lineal · ").text() + QString::fromStdString(*shown->issue)};
    if (!shown->precise) return Status{.text = DisplayText("Vista rápida · preparando detalle HD…").text()};
    if (stage == HDRStage::adjust && model.previewMode() == PreviewMode::difference && model.previews())
        return Status{
            .text = localizedText("Cambio máximo en esta vista: %.3f %%", {model.previews()->peakChangePercent}),
            .tip = DisplayText("Porcentaje respecto al rango de brillo de referencia en el máster largo.").text()};
    return std::nullopt;
}

// Masters goes back to source and passes over the stacking page, even when the masters came from
// there. The stack stage gives null, since HDRView::page shows it without this footer.
QWidget* backButton(HDRView& view, HDRStage stage) {
    auto& ui = view.ui();
    const auto& model = view.model();
    switch (stage) {
        case HDRStage::source:
            return borderedButton("Inicio", [&view] { view.goHome(); });
        case HDRStage::masters:
            return ui.enabledWhen([&model] { return !model.busy(); },
                                  borderedButton("Atrás · Origen", [&view] { view.setStage(HDRStage::source); }));
        case HDRStage::adjust:
            // Unlike the other back buttons, this one also waits for a running HDR refresh to end.
            return ui.enabledWhen([&model] { return !model.busy() && !model.refreshingHDR(); },
                                  borderedButton("Atrás · Másteres", [&view] { view.setStage(HDRStage::masters); }));
        case HDRStage::export_:
            return ui.enabledWhen([&model] { return !model.busy(); },
                                  borderedButton("Atrás · Ajustar HDR", [&view] { view.setStage(HDRStage::adjust); }));
        case HDRStage::stack:
            break;
    }
    return nullptr;
}

QWidget* projectMenu(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* button = menuButton("Proyecto");
    button->setObjectName(QStringLiteral("projectMenu"));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* menu = new QMenu(button);
    // The button is the context of both actions, so Qt drops their connections when it is
    // destroyed. Opening needs no refresh here because HDRView::openProject does its own.
    auto* open = menu->addAction(DisplayText("Abrir proyecto…").text(), button, [&view] { view.openProject(); });
    auto* save = menu->addAction(DisplayText("Guardar proyecto…").text(), button, [&view] {
        view.model().saveProject();
        view.refresh();
    });
    open->setObjectName(QStringLiteral("openProject"));
    save->setObjectName(QStringLiteral("saveProject"));
    button->setMenu(menu);
    // Saving needs both the long and the short file. Only this item is disabled without them, so a
    // project can still be opened before any master is chosen.
    ui.watch(
        button, [&model] { return model.longURL() && model.shortURL(); },
        [save](bool both) { save->setEnabled(both); });
    return ui.enabledWhen([&model] { return !model.busy() && !model.refreshingHDR(); }, button);
}

// The last message: on a line of its own, or beside the buttons, where it
// gives way to them (a name too long for it is cut in the middle, and its
// tooltip keeps the whole text).
QWidget* footerMessage(HDRView& view, bool ownLine) {
    auto& ui = view.ui();
    const auto& model = view.model();
    auto* message = new WordElidedLabel(
        {.font = SorvelType::callout(), .colour = SorvelTheme::warning(), .wraps = true, .selectable = true});
    message->setObjectName(QStringLiteral("footerMessage"));
    if (!ownLine) message->setMinimumWidth(messageMinimumWidth);
    ui.watch(
        message, [&model] { return model.message().value_or(""); },
        [message](const std::string& text) { message->setWholeText(QString::fromStdString(text)); });
    // A finished export is news, not a warning.
    ui.watch(
        message, [&model] { return model.messageIsConfirmation(); },
        [message](bool confirmation) {
            // Starting from the label's present palette keeps its other roles; both text roles get
            // the colour, so they cannot disagree.
            QPalette palette = message->palette();
            const QColor colour = confirmation ? SorvelTheme::text() : SorvelTheme::warning();
            palette.setColor(QPalette::WindowText, colour);
            palette.setColor(QPalette::Text, colour);
            message->setPalette(palette);
        });
    ui.shownWhen([&model] { return model.message().has_value(); }, message);
    return message;
}

// The work under way beside the buttons of the pages that refresh the
// fusion, while no message is shown.
QWidget* footerStatus(HDRView& view, HDRStage stage) {
    if (stage != HDRStage::adjust && stage != HDRStage::export_) return nullptr;
    auto& ui = view.ui();
    const auto& model = view.model();
    auto* indicator = new BusyIndicator;
    auto* text = label(QString(), hdrText(SorvelType::callout(), SorvelTheme::text()));
    text->setObjectName(QStringLiteral("footerStatus"));
    auto* status = row(7, {indicator, text});
    // A message silences the status, so the two do not compete for the same line. The stage is
    // captured by value because the binding outlives this call.
    ui.watch(
        status, [&model, stage] { return model.message() ? std::nullopt : statusText(model, stage); },
        [status, indicator, text](const std::optional<Status>& line) {
            status->setVisible(line.has_value());
            // While hidden, the indicator and the text keep their last values; they are set again
            // as soon as a line returns.
            if (!line) return;
            indicator->setVisible(line->working);
            text->setText(line->text);
            setPlainToolTip(text, line->tip);
        });
    return status;
}

QPushButton* largeButton(const DisplayText& title, std::function<void()> action) {
    auto* button = borderedButton(title, std::move(action));
    button->setMinimumHeight(30);
    return button;
}

QWidget* forwardButtons(HDRView& view, HDRStage stage) {
    auto& ui = view.ui();
    auto& model = view.model();
    switch (stage) {
        case HDRStage::masters: {
            // One button does two jobs. With a session loaded it only changes the page; without
            // one it starts the fusion, and HDRView opens the adjustment itself once that has
            // succeeded. The session is looked up at the click, and the binding below keeps the
            // title in step.
            auto* next = new SorvelNextButton("Siguiente · Alinear y fusionar", [&view] {
                if (view.model().session())
                    view.setStage(HDRStage::adjust);
                else
                    view.process();
            });
            ui.watch(
                next, [&model] { return model.session() != nullptr; },
                [next](bool loaded) {
                    next->setText(
                        DisplayText(loaded ? "Siguiente · Ajustar HDR" : "Siguiente · Alinear y fusionar").text());
                    // The two titles differ in length, so the layout is told to ask for the
                    // button's size again.
                    next->updateGeometry();
                });
            return ui.enabledWhen([&model] { return !model.busy() && model.longURL() && model.shortURL(); }, next);
        }
        case HDRStage::adjust:
            return ui.enabledWhen(
                [&model] { return model.displayed() && model.canExport(); },
                new SorvelNextButton("Siguiente · Exportar", [&view] { view.setStage(HDRStage::export_); }));
        case HDRStage::export_: {
            // Makes the click handler for one format. The format is copied into the inner lambda,
            // which runs long after this function has returned.
            const auto exporting = [&view](ExportFormat format) {
                return [&view, format] {
                    view.model().exportImage(format);
                    view.refresh();
                };
            };
            const auto mixes = [&model] { return model.options().mixesExposures(); };
            // The TIFF holds what the preview shows, so it waits for a precise preview drawn with
            // the present controls. The FITS buttons need only canExport().
            auto* tiff = ui.enabledWhen(
                [&model] {
                    return model.canExport() && previewMatchesControls(model) && model.displayed() &&
                           model.displayed()->precise;
                },
                largeButton("TIFF 16 bits…", exporting(ExportFormat::tiff)));
            // With options that mix exposures, this button and the compressed one are shown, the
            // latter as the main button. Otherwise linearOnly takes the main place and writes the
            // same format as this one. The conditions are opposites, so one main button is shown
            // at a time.
            auto* linear =
                ui.shownWhen(mixes, ui.enabledWhen([&model] { return model.canExport(); },
                                                   largeButton("FITS lineal…", exporting(ExportFormat::fits))));
            auto* compressed =
                ui.shownWhen(mixes, ui.enabledWhen([&model] { return model.canExport(); },
                                                   new SorvelNextButton("Guardar FITS con compresión local…",
                                                                        exporting(ExportFormat::compressedFITS))));
            auto* linearOnly = ui.shownWhen(
                [&model] { return !model.options().mixesExposures(); },
                ui.enabledWhen([&model] { return model.canExport(); },
                               new SorvelNextButton("Guardar FITS lineal…", exporting(ExportFormat::fits))));
            return row(10, {tiff, linear, compressed, linearOnly});
        }
        case HDRStage::source:
        case HDRStage::stack:
            break;
    }
    return nullptr;
}

}  // namespace

QWidget* hdrFooter(HDRView& view, HDRStage stage) {
    // The export page's buttons leave no room for a saved file's name beside
    // them: its message stands on a line of its own above them.
    const bool messageAbove = stage == HDRStage::export_;
    QWidget* message = footerMessage(view, messageAbove);
    // The message goes into one layout only: on the export page the row gets null in its place and
    // the column below holds it.
    auto* buttons = row(10, {backButton(view, stage), projectMenu(view), messageAbove ? nullptr : message,
                             footerStatus(view, stage), spacer(), forwardButtons(view, stage)});
    return messageAbove ? column(6, {message, buttons}) : buttons;
}

}  // namespace tarvo
