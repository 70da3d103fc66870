/*
 * Runs the modal sheet that shows the suggested HDR view as two pictures and offers to save it.
 * What is visible follows two facts of the model, whether a suggestion exists and whether work is
 * running: preparing shows progress alone, a finished suggestion shows summary and pictures, and
 * saving adds a progress row under them. Model notifications and the sheet's own save buttons lead
 * to ui_.refresh(), which brings the bindings up to date. The sheet does not close itself but
 * calls close_, and it follows the size and position of the window that owns it.
 */
#include "ui/hdr/suggested_preview_sheet.h"

#include "ui/design/busy_indicator.h"
#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/preview_picture.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_widgets.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QPainter>

#include <algorithm>

namespace tarvo {

namespace {

// The pictures may take any height between these two, so a long message or the saving row takes
// its space from them.
constexpr int picturesHeight = 414;
constexpr int picturesMinimumHeight = 200;

// A picture of the suggestion, kept in step with the shown suggestion.
QWidget* suggestedPanel(Ui& ui, HDRModel& model, const DisplayText& title, PreviewImage SuggestedHDRPreview::*image,
                        const QString& name) {
    auto* canvas = new PreviewCanvas(SorvelTheme::keyline(), title, QStringLiteral("photo"));
    canvas->setObjectName(name);
    canvas->setAccessibleName(title.text());
    // The watched value is the shared pointer itself, so a new suggestion object triggers a new
    // picture. `image` is a pointer to member, which lets one function serve both the field and
    // the detail.
    ui.watch(
        canvas, [&model] { return model.suggestedPreview(); },
        [canvas, image](const std::shared_ptr<const SuggestedHDRPreview>& shown) {
            canvas->setImage(shown ? pictureOf((*shown).*image) : QImage());
        });
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(label(title, hdrText(SorvelType::semibold(SorvelType::subheadline()), SorvelTheme::parchment())));
    layout->addWidget(canvas, 1);
    return panel;
}

// Builds a new row at every call. The sheet needs two, one for preparing and one for saving,
// because a widget can sit in just one place.
QWidget* progressRow(Ui& ui, const HDRModel& model) {
    return row(8, {new BusyIndicator,
                   ui.text([&model] { return QString::fromStdString(model.busy().value_or("")); },
                           hdrText(SorvelType::callout(), SorvelTheme::text())),
                   spacer()});
}

}  // namespace

SuggestedHDRPreviewSheet::SuggestedHDRPreviewSheet(HDRModel& model, std::function<void()> close, QWidget* parent)
    : QDialog(parent), model_(model), close_(std::move(close)) {
    setWindowTitle(DisplayText("Vista HDR sugerida").text());
    setModal(true);
    // The filter goes on the top-level window, since that is what the user moves and resizes;
    // `parent` may be a widget deep inside it.
    if (parent) parent->window()->installEventFilter(this);
    fitWindow();
    const auto suggested = [this] { return model_.suggestedPreview() != nullptr; };
    const auto busy = [this] { return model_.busy().has_value(); };

    auto* title = label("Vista HDR sugerida", {.font = SorvelType::italic(36), .colour = SorvelTheme::parchment()});
    auto* summary = ui_.text(
        [this] {
            const auto& shown = model_.suggestedPreview();
            // This text is read before any suggestion exists too, so the null check must come
            // before the options are used.
            if (!shown) return QString();
            return localizedText("Compresión local y estirado automático · Umbral %lld %% · Suavizado %lld px",
                                 {whole(shown->options.threshold), whole(shown->options.feather)});
        },
        hdrText(SorvelType::body(), SorvelTheme::muted()));
    summary->setObjectName(QStringLiteral("summary"));
    // The pictures give way to the lines below them: the sheet keeps its size.
    auto* pictures = images();
    pictures->setMaximumHeight(picturesHeight);
    pictures->setMinimumHeight(picturesMinimumHeight);
    pictures->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* shown = ui_.shownWhen(suggested, column(10, {summary, pictures}));
    // While preparing there is nothing to show but progress. Once a suggestion exists, `shown`
    // takes this place and later work is reported by `saving` instead.
    auto* preparing =
        ui_.shownWhen([suggested, busy] { return !suggested() && busy(); }, centred(progressRow(ui_, model_)));
    preparing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* message =
        ui_.text([this] { return QString::fromStdString(model_.message().value_or("")); },
                 {.font = SorvelType::caption(), .colour = SorvelTheme::muted(), .wraps = true, .selectable = true});
    message->setObjectName(QStringLiteral("message"));
    ui_.shownWhen([this] { return model_.message().has_value(); }, message);
    auto* saving = ui_.shownWhen([suggested, busy] { return suggested() && busy(); }, progressRow(ui_, model_));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(15);
    layout->addWidget(title);
    layout->addWidget(shown, 1);
    layout->addWidget(preparing, 1);
    layout->addWidget(message);
    layout->addWidget(saving);
    layout->addStretch(0);
    layout->addWidget(actions());
    // Registered last, when all bindings exist, so a notification cannot refresh a half-built
    // sheet.
    observation_ = model_.observe([this] { ui_.refresh(); });
}

SuggestedHDRPreviewSheet::~SuggestedHDRPreviewSheet() = default;

// Takes the margin off both sides and limits the result to the sheet's full size. Were the margin
// 20 and the full width 900, a window 700 wide would give 660, one 1200 wide would give 900, and
// one 30 wide would give 0 rather than -10.
QSize SuggestedHDRPreviewSheet::sizeWithin(QSize window) {
    return {std::clamp(window.width() - 2 * windowMargin, 0, width),
            std::clamp(window.height() - 2 * windowMargin, 0, height)};
}

void SuggestedHDRPreviewSheet::fitWindow() {
    const auto* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (!owner) {
        setFixedSize(width, height);
        return;
    }
    // The size must be set before the move, because rect().center() below is taken from the new
    // size. With the owner's centre at (1000, 600) and a sheet of 800 × 500, whose rect centre is
    // (399, 249), the sheet goes to (601, 351).
    setFixedSize(sizeWithin(owner->size()));
    const QPoint centre = owner->mapToGlobal(owner->rect().center());
    move(centre - rect().center());
}

// Refits the sheet when the owning window moves or changes size. The event is just observed: the
// result is the base class's, so the owner still handles it.
bool SuggestedHDRPreviewSheet::eventFilter(QObject* watched, QEvent* event) {
    const bool owner = parentWidget() && watched == parentWidget()->window();
    if (owner && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) fitWindow();
    return QDialog::eventFilter(watched, event);
}

// QDialog may place the dialog itself in its showEvent, so fitting comes after the base call and
// has the last word.
void SuggestedHDRPreviewSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fitWindow();
}

QWidget* SuggestedHDRPreviewSheet::images() {
    auto* field = suggestedPanel(ui_, model_, "Campo completo", &SuggestedHDRPreview::field, QStringLiteral("field"));
    auto* detail = suggestedPanel(ui_, model_, "Detalle de la zona de fusión", &SuggestedHDRPreview::detail,
                                  QStringLiteral("detail"));
    // With the detail's width fixed, a wider or narrower sheet changes the field picture instead.
    detail->setFixedWidth(290);
    return withSide(field, detail, 12);
}

QWidget* SuggestedHDRPreviewSheet::actions() {
    const auto idle = [this] { return !model_.busy(); };
    auto* back = borderedButton("Volver", [this] { close_(); });
    // Returns a click handler for the given format, so both buttons share one path.
    const auto save = [this](ExportFormat format) {
        return [this, format] {
            // The local shared_ptr keeps the suggestion alive through the call and hands the model
            // the very one the sheet is showing. Without a suggestion the click exports nothing.
            if (const auto shown = model_.suggestedPreview()) model_.exportImage(format, shown);
            ui_.refresh();
        };
    };
    auto* tiff = borderedButton("Guardar TIFF…", save(ExportFormat::tiff));
    setPlainToolTip(tiff, DisplayText("Guarda el estirado automático que ves en pantalla.").text());
    auto* fits = new SorvelNextButton("Guardar FITS con compresión local…", save(ExportFormat::compressedFITS));
    setPlainToolTip(fits, DisplayText("Conserva el núcleo protegido y deja margen para estirar en Orlintide.").text());
    const auto offered = [this] { return model_.suggestedPreview() != nullptr; };
    // The save buttons are hidden until a suggestion exists and disabled during work; the back
    // button stays visible but is disabled during work as well.
    return row(10, {ui_.enabledWhen(idle, back), spacer(), ui_.shownWhen(offered, ui_.enabledWhen(idle, tiff)),
                    ui_.shownWhen(offered, ui_.enabledWhen(idle, fits))});
}

// QDialog::reject() is not called: hiding or deleting the sheet is left to whoever supplied
// close_.
void SuggestedHDRPreviewSheet::reject() {
    // Escape closes the sheet, except while its work runs.
    if (dismissible()) close_();
}

void SuggestedHDRPreviewSheet::closeEvent(QCloseEvent* event) {
    // Ignoring the event stops Qt from closing the window itself. The request then goes through
    // reject(), so the title bar's close button obeys the same condition as Escape.
    event->ignore();
    reject();
}

void SuggestedHDRPreviewSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), SorvelTheme::ink());
}

}  // namespace tarvo
