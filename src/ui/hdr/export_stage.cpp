/*
 * Builds the export page: a picker for the look the previews imitate, a canvas with the HDR
 * result, cards that describe the file formats and a note on resolution. The widgets are made once
 * and then follow the model through bindings on the screen's Ui. Choices travel the other way: the
 * picker writes the look into the model and refreshes the view, and a binding reads the effective
 * look back. The cards save nothing; the export buttons are in the footer.
 */
#include "platform/localized_text.h"
#include "ui/design/glyphs.h"
#include "ui/design/panel.h"
#include "ui/design/preview_picture.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QComboBox>
#include <QStandardItemModel>

namespace tarvo {

namespace {

// Whether the compressed look can be shown: the blend mixes exposures, or the
// pinned reference it is compared with does.
bool compressedLookOffered(const HDRModel& model) {
    if (model.options().mixesExposures()) return true;
    // The reference counts only while the comparison is on, and referenceOptions() is tested
    // before it is dereferenced.
    return model.compareAdjustment() && model.referenceOptions() && model.referenceOptions()->mixesExposures();
}

QWidget* exportDescription(const DisplayText& title, const DisplayText& detail, const QString& symbol) {
    auto* badge = new SymbolGlyph(symbol, SorvelTheme::parchment(), 16);
    auto* explanation = label(detail, captionStyle());
    // Room for the explanation wrapped in a narrow card.
    explanation->setMinimumHeight(explanation->fontMetrics().lineSpacing() * 3);
    explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* texts = column(
        4, {label(title, hdrText(SorvelType::semibold(SorvelType::subheadline()), SorvelTheme::text())), explanation});
    auto* card = sorvelPanel(row(10, {badge, texts, spacer(0)}, Qt::AlignTop), {.padding = 10});
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return card;
}

}  // namespace

QWidget* previewLookPicker(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* picker = new QComboBox;
    picker->setObjectName(QStringLiteral("lookPicker"));
    picker->setAccessibleName(DisplayText("Mostrar como").text());
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Each entry carries its look as item data, so looks are found by value and not by their place
    // in the list.
    for (const auto look : allHDRPreviewLooks)
        picker->addItem(QString::fromStdString(localizedKey(rawValue(look))), static_cast<int>(look));
    setPlainToolTip(
        picker,
        DisplayText(
            "Las vistas FITS usan los mismos datos que el archivo guardado, con un autoestirado común de Tarvo.")
            .text());
    // A QComboBox starts out with a QStandardItemModel, whose items can be disabled one at a time.
    // The cast gives null for any other kind of model, and the binding below then does nothing.
    auto* items = qobject_cast<QStandardItemModel*>(picker->model());
    ui.watch(
        picker, [&model] { return compressedLookOffered(model); },
        [items](bool offered) {
            // The row is fixed at 0, so the order of allHDRPreviewLooks decides which entry this
            // switches.
            if (auto* item = items ? items->item(0) : nullptr) item->setEnabled(offered);
        });
    ui.watch(
        picker, [&model] { return model.effectivePreviewLook(); },
        [picker](HDRPreviewLook look) {
            // The selection came from the model here, so it is not announced as a change.
            const QSignalBlocker quiet(picker);
            picker->setCurrentIndex(picker->findData(static_cast<int>(look)));
        });
    // QComboBox emits activated only for a choice made by the user, so the setCurrentIndex above
    // cannot feed back into the model.
    QObject::connect(picker, &QComboBox::activated, picker, [&view, picker](int index) {
        view.model().setPreviewLook(static_cast<HDRPreviewLook>(picker->itemData(index).toInt()));
        view.refresh();
    });
    auto* shown = row(8, {label("Mostrar como", hdrText(SorvelType::callout(), SorvelTheme::muted())), picker});
    return ui.enabledWhen([&model] { return model.session() && !model.busy(); }, shown);
}

QWidget* exportPage(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    auto* result = new PreviewCanvas(SorvelTheme::withOpacity(SorvelTheme::gold(), 0.38), "Preparando el resultado HDR",
                                     QStringLiteral("viewfinder"));
    result->setObjectName(QStringLiteral("exportResult"));
    result->setAccessibleName(DisplayText("Resultado HDR").text());
    ui.watch(
        result,
        [&model] {
            // The revision stands in for the picture, which keeps the comparison cheap. The second
            // half catches previews that appear or go away while the revision stays the same.
            return std::pair(model.displayed() ? model.displayed()->revision : 0, model.previews() != nullptr);
        },
        [result, &model](const auto&) {
            // A null image brings the canvas's placeholder back.
            result->setImage(model.previews() ? pictureOf(model.previews()->hdr) : QImage());
        });

    // This card follows the same condition as the footer's button for the compressed FITS, so the
    // two appear and go together.
    auto* compressed = ui.shownWhen(
        [&model] { return model.options().mixesExposures(); },
        exportDescription("FITS con compresión local", "Para estirar en Orlintide con el núcleo protegido.",
                          QStringLiteral("sun.max")));
    auto* cards = row(
        12,
        {compressed,
         exportDescription("FITS lineal", "Guarda la fusión en valores lineales para procesarla desde el principio.",
                           QStringLiteral("waveform.path")),
         exportDescription("TIFF de 16 bits",
                           "Guarda lo que muestra el aspecto TIFF de la vista, con su estirado y su brillo.",
                           QStringLiteral("photo"))},
        Qt::AlignTop);
    auto* note =
        ui.shownWhen([&model] { return model.viewport() != PreviewZoom::field; },
                     label("La vista muestra el detalle seleccionado. Los archivos se guardan a resolución completa.",
                           captionStyle()));
    return column(12, {row(0, {previewLookPicker(view), spacer()}), result, cards, note});
}

}  // namespace tarvo
