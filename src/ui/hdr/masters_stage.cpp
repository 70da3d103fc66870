/*
 * Builds the part of the page where the long and short masters and any intermediates are picked,
 * above an area that shows a hint or the running work. The widgets keep no copy of the chosen
 * files: a button or a drop calls the HDRModel and then view.refresh(), and the bindings made
 * through ui.watch read the model back into labels and menu. The model's busy() ties the parts
 * together, since it disables the pickers, turns drops away and swaps the hint for the progress
 * panel.
 */
#include "platform/localized_text.h"
#include "ui/design/busy_indicator.h"
#include "ui/design/controls.h"
#include "ui/design/elided_text.h"
#include "ui/design/glyphs.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QBoxLayout>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

QString shownPath(const fs::path& path) { return QString::fromStdString(path.string()); }
QString fileName(const fs::path& path) { return QString::fromStdString(path.filename().string()); }

// One master slot. Files dropped from the file manager land here: the first
// of them becomes the slot's master.
class MasterSlot : public QWidget {
public:
    // One class serves both slots: `isShort` picks the title, symbol, accent, object name and the
    // model getter to watch, and later tells the model which master to set.
    MasterSlot(HDRView& view, bool isShort) : view_(view), isShort_(isShort) {
        setAcceptDrops(true);
        setObjectName(isShort ? QStringLiteral("shortSlot") : QStringLiteral("longSlot"));
        const DisplayText title = isShort ? "Exposición corta" : "Exposición larga";
        const QColor accent = isShort ? SorvelTheme::gold() : SorvelTheme::parchment();
        auto* badge = new SymbolBadge(
            isShort ? QStringLiteral("circle.lefthalf.filled") : QStringLiteral("circle.righthalf.filled"), accent);
        auto* file = new ElidedText(hdrText(SorvelType::caption(), SorvelTheme::muted()));
        file->setObjectName(QStringLiteral("file"));
        auto& model = view.model();
        // With no file chosen the label is a muted drop prompt and the tooltip repeats the slot's
        // title. For /data/m31/long.fits the label reads long.fits and the tooltip gives the whole
        // path, which the label has no room for.
        view.ui().watch(
            file, [&model, isShort] { return isShort ? model.shortURL() : model.longURL(); },
            [file, title](const std::optional<fs::path>& chosen) {
                file->setText(chosen ? fileName(*chosen) : DisplayText("Arrastra un FITS aquí").text());
                file->setColour(chosen ? SorvelTheme::text() : SorvelTheme::muted());
                setPlainToolTip(file, chosen ? shownPath(*chosen) : title.text());
            });
        auto* choose = borderedButton("Elegir…", [this] {
            view_.model().choose(isShort_);
            view_.refresh();
        });
        // Both slots have a button reading "Elegir…", so the accessible name adds the slot's title
        // in lower case to tell them apart, as in "Elegir exposición corta".
        choose->setAccessibleName(
            localizedText("Elegir %@", {(isShort ? DisplayText("Exposición corta") : DisplayText("Exposición larga"))
                                            .text()
                                            .toLower()
                                            .toStdString()}));
        auto* texts = column(
            4, {label(title, hdrText(SorvelType::semibold(SorvelType::subheadline()), SorvelTheme::text())), file});
        auto* content = row(11, {badge, texts, spacer(0), choose});
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(sorvelPanel(content, {.padding = 11}));
    }

protected:
    // Qt sends the later drop only to a widget that accepted the drag on entry, so a drag without
    // URLs, or one that arrives during work, is turned away here.
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasUrls() && !view_.model().busy()) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        const auto urls = event->mimeData()->urls();
        // Work may have begun between the drag's entry and its drop, so busy() is asked again. The
        // empty check must come before urls.front(), which needs at least one element.
        if (urls.isEmpty() || view_.model().busy()) {
            event->ignore();
            return;
        }
        // Links that are no local file give an empty path, which the model ignores.
        view_.model().setFile(urls.front().toLocalFile().toStdString(), isShort_);
        event->acceptProposedAction();
        view_.refresh();
    }

private:
    HDRView& view_;
    bool isShort_;
};

// Neither button here asks whether work is running; masterSelection disables this whole row while
// the model is busy.
QWidget* intermediateControls(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* add = borderedButton("Añadir intermedias…", [&view] {
        view.model().chooseIntermediates();
        view.refresh();
    });
    auto* list = menuButton(QString());
    list->setObjectName(QStringLiteral("intermediates"));
    auto* menu = new QMenu(list);
    list->setMenu(menu);
    auto* names = new ElidedText(hdrText(SorvelType::caption(), SorvelTheme::muted()));
    names->setObjectName(QStringLiteral("intermediateNames"));
    ui.watch(
        list, [&model] { return model.intermediateURLs(); },
        [&view, list, menu, names](const std::vector<fs::path>& urls) {
            list->setText(localizedText("%lld intermedias", {static_cast<long long>(urls.size())}));
            // The menu is rebuilt from empty each time the list changes, so a removed file leaves
            // no entry behind.
            menu->clear();
            QStringList shown;
            for (const auto& url : urls) {
                // `url` is captured by value because the loop's reference does not last until the
                // entry is picked. Removal goes by the full path, while the entry shows just the
                // file name.
                menu->addAction(localizedText("Quitar %@", {url.filename().string()}), [&view, url] {
                    view.model().removeIntermediate(url);
                    view.refresh();
                });
                shown << fileName(url);
            }
            names->setText(shown.join(QStringLiteral(" · ")));
        });
    // With no intermediates both the menu and the names are hidden, which leaves the add button
    // alone in the row.
    const auto some = [&model] { return !model.intermediateURLs().empty(); };
    return row(10, {add, ui.shownWhen(some, list), ui.shownWhen(some, names)});
}

QWidget* statusArea(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    // The flag is cleared before the model is told to cancel, so code that runs during
    // cancelProjectOpen() already finds it false.
    auto* cancel = borderedButton("Cancelar", [&view] {
        view.state().awaitingFusion = false;
        view.model().cancelProjectOpen();
        view.refresh();
    });
    auto* progress = row(8, {new BusyIndicator,
                             ui.text([&model] { return QString::fromStdString(model.busy().value_or("")); },
                                     hdrText(SorvelType::callout(), SorvelTheme::text())),
                             ui.shownWhen([&model] { return model.openingProject(); }, cancel)});
    auto* working = sorvelPanel(centred(progress));
    auto* idle = sorvelImageFrame(new SorvelImagePlaceholder(
        "Si tienes una tercera exposición, añádela como intermedia.", QStringLiteral("square.stack.3d.up")));
    for (auto* area : {static_cast<QWidget*>(working), idle})
        area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The two conditions are exact opposites, so one layer is shown at a time, and both layers
    // expand to fill the same area.
    const auto busy = [&model] { return model.busy().has_value(); };
    return layers({ui.shownWhen([busy] { return !busy(); }, idle), ui.shownWhen(busy, working)});
}

}  // namespace

// The long master stands on the left, the short one on the right. The status area is left out of
// enabledWhen on purpose: a disabled parent disables its children in Qt, and the cancel button has
// to work while the model is busy.
QWidget* masterSelection(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    const auto idle = [&model] { return !model.busy(); };
    auto* slots = row(12, {new MasterSlot(view, false), new MasterSlot(view, true)});
    // widget() is null for a layout item that is not a widget, so this loop relies on the row
    // holding nothing but slots. A spacer added to the row would need a check here.
    for (int i = 0; i < slots->layout()->count(); ++i)
        slots->layout()->itemAt(i)->widget()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* status = statusArea(view);
    status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return column(14, {ui.enabledWhen(idle, slots), ui.enabledWhen(idle, intermediateControls(view)), status});
}

}  // namespace tarvo
