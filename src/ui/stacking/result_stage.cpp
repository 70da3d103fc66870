/*
 * Builds the page that presents a finished batch of masters and keeps it in step with the session.
 * results() watches a key made of the batch's folder and master paths, and content() lays out a
 * new page when that key changes. In normal mode with at least one master, the page holds a
 * control line, the preview and a side column of notes; otherwise the notes take the whole width.
 * Picker, counts and preview each look up the current master through shownMaster(), so the choice,
 * framing and stretch kept in the view's state are what ties them together.
 */
#include "ui/stacking/result_stage.h"

#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/disclosure.h"
#include "ui/design/glyphs.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/stack_image_view.h"
#include "ui/stacking/stacking_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

namespace tarvo {

namespace {

constexpr int framingWidth = 203;
constexpr int stretchWidth = 230;
constexpr double stretchMinimum = 1;
constexpr double stretchMaximum = 100;
constexpr int64_t masterFieldLimit = 2048;
constexpr int previewMinimumHeight = 280;
constexpr int sideWidth = 300;

// The pixel size is set on a local copy of the caption font, so other captions keep theirs.
TextStyle smallCaption() {
    QFont font = SorvelType::caption();
    font.setPixelSize(9);
    return {.font = font, .colour = SorvelTheme::muted(), .wraps = true};
}

// Only the last component of the path, so a path ending in a separator gives an empty name.
std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

// What makes a batch another one for the page: its folder and its masters.
std::vector<std::filesystem::path> batchKey(const StackingSession& session) {
    // Without a batch the key stays empty, while a batch without masters still gives one entry,
    // its folder; the two states therefore differ. Two masters make three entries, and their order
    // counts. Counts, notes and rejected lights are not part of the key, so a change in those
    // alone does not make the page another one.
    std::vector<std::filesystem::path> key;
    if (const auto& batch = session.batch()) {
        key.push_back(batch->directory);
        for (const auto& master : batch->masters) key.push_back(master.url);
    }
    return key;
}

// One label per text, in the given order. An empty list would still give a widget, so callers test
// for that and pass no widget instead.
QWidget* lines(const std::vector<std::string>& texts, const TextStyle& style) {
    auto* list = new QWidget;
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (const auto& text : texts) layout->addWidget(label(text, style));
    return list;
}

QWidget* calibrationNotes(const StackBatch& batch) {
    auto* list = new QWidget;
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (const auto& report : batch.calibrationMasters) {
        // The notes come first and the excluded frames after them, joined in a copy because the
        // batch is const.
        std::vector<std::string> details = report.notes;
        details.insert(details.end(), report.excluded.begin(), report.excluded.end());
        layout->addWidget(column(2, {label(report.summary(), captionStyle(SorvelTheme::text())),
                                     details.empty() ? nullptr : lines(details, smallCaption())}));
    }
    return new Disclosure(
        localizedText("Másteres de calibración apilados: %lld", {std::to_string(batch.calibrationMasters.size())}),
        list);
}

// Three of the five parts are optional and are nullptr when the master has nothing to say there:
// no calibration note, no normalization miss, or no rejected light. Title and file name are
// present for every master.
QWidget* masterNotes(const StackGroupResult& master) {
    auto* title = label(localizedText("%@ · %lld de %lld lights",
                                      {master.label(), std::to_string(master.accepted), std::to_string(master.total)}),
                        {.font = SorvelType::headline(), .colour = SorvelTheme::text()});
    auto* file = label(fileName(master.url), {.font = SorvelType::callout(), .colour = SorvelTheme::muted()});
    QWidget* calibration =
        master.calibrationNote ? label(*master.calibrationNote, captionStyle(SorvelTheme::muted())) : nullptr;
    QWidget* misses = master.normalizationMisses >= 1
                          ? label(localizedText("Revisar transparencia de %lld lights incluidos sin corregir. Consulta "
                                                "Registro.txt.",
                                                {std::to_string(master.normalizationMisses)}),
                                  captionStyle(SorvelTheme::warning()))
                          : nullptr;
    QWidget* rejected =
        master.rejected.empty()
            ? nullptr
            : new Disclosure("Ver tomas descartadas", lines(master.rejected, captionStyle(SorvelTheme::muted())));
    return column(4, {title, file, calibration, misses, rejected});
}

QWidget* notes(const StackBatch& batch) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 10, 0);
    layout->setSpacing(12);
    if (const auto& note = batch.saturationNote) {
        // The test reads the Spanish text while the label shows the localized one, so the colour
        // does not depend on the display language. It does depend on this exact opening: if the
        // note's Spanish wording changes, the warning colour is lost without any error.
        const bool unknown = note->spanish().starts_with("Saturación desconocida");
        layout->addWidget(
            label(note->localized(), captionStyle(unknown ? SorvelTheme::warning() : SorvelTheme::muted())));
    }
    if (!batch.calibrationMasters.empty()) {
        layout->addWidget(calibrationNotes(batch));
        layout->addWidget(rule());
    }
    for (const auto& master : batch.masters) {
        layout->addWidget(masterNotes(master));
        layout->addWidget(rule());
    }
    // The scroll area stretches its content to the viewport, and this takes up the spare height so
    // that short notes stay at the top instead of spreading out.
    layout->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus);
    // The scroll area takes ownership of the content here, after its layout has been filled.
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The child selectors reach the viewport's direct child, the content widget, and stop there,
    // so the labels inside keep their own styling.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // Beside the master, or the page's main content in HDR mode: all the height there is.
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return scroll;
}

// The hand-off belongs to the master the run ended with: its last.
std::optional<StackLiveSnapshot> handoffFor(const StackingSession& session, const StackGroupResult& master) {
    // With masters A and B, only B gets the session's live frames; A gets nothing, as does any
    // master when there is no batch.
    const auto& batch = session.batch();
    if (!batch || batch->masters.empty() || batch->masters.back().url != master.url) return std::nullopt;
    return session.liveFrames();
}

// The preview of the shown master; another master gets a view of its own.
QWidget* preview(StackingView& view) {
    // The image view is rebuilt when the shown master's path changes, whereas stretch and framing
    // changes are passed on to the existing view. The three watches share one slot, a QPointer
    // behind a shared_ptr, which turns null by itself if Qt destroys the view first.
    auto& ui = view.ui();
    auto& session = view.session();
    auto* host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    host->setMinimumHeight(previewMinimumHeight);
    host->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto image = std::make_shared<QPointer<StackImageView>>();

    ui.watch(
        host,
        [&view, &session] {
            const auto* master = session.batch() ? shownMaster(*session.batch(), view.state().shownMaster) : nullptr;
            // An empty path stands for having no master to show.
            return master ? master->url : std::filesystem::path();
        },
        [&view, &session, layout, image](const std::filesystem::path& url) {
            // deleteLater() waits for the event loop, so the old view is hidden at once; until it
            // is gone it would otherwise share the layout with its successor.
            if (*image) {
                (*image)->hide();
                (*image)->deleteLater();
            }
            *image = nullptr;
            // The slot has already been cleared, so the stretch and framing watches find nothing
            // to act on. Past this point the path came from the same lookup as the one repeated
            // below, which is why its result is dereferenced without a test.
            if (url.empty()) return;
            const auto& master = *shownMaster(*session.batch(), view.state().shownMaster);
            // The stretch given here is just the starting value; later ones arrive through the
            // watch on masterStretch.
            auto* shown = new StackImageView(view.scheduler(),
                                             {.url = url,
                                              .fieldLimit = masterFieldLimit,
                                              .stretch = view.state().masterStretch,
                                              .flattenBackground = false,
                                              .title = DisplayText("Vista previa del máster").text(),
                                              .handoff = handoffFor(session, master)},
                                             link([&view] { return view.state().masterDetail; },
                                                  [&view](bool on) {
                                                      view.state().masterDetail = on;
                                                      view.refresh();
                                                  }));
            layout->addWidget(shown);
            shown->show();
            *image = shown;
        });
    ui.watch(
        host, [&view] { return view.state().masterStretch; },
        [image](double stretch) {
            if (*image) (*image)->setStretch(stretch);
        });
    // The watched value is not handed over, because the view reads masterDetail through its own
    // link; the watch only tells it when to do so.
    ui.watch(
        host, [&view] { return view.state().masterDetail; },
        [image](bool) {
            if (*image) (*image)->sync();
        });
    return host;
}

// The batch passed in serves only to fill the picker while the line is being built. The getters
// that outlive this call go back to the session, and allow for its batch having gone.
QWidget* controls(StackingView& view, const StackBatch& batch) {
    auto& ui = view.ui();
    auto& session = view.session();
    QComboBox* picker = nullptr;
    if (batch.masters.size() >= 2) {
        picker = new QComboBox;
        picker->setAccessibleName(DisplayText("Máster").text());
        // Each item carries its master's path as data, since that path, not the label, is what the
        // state stores and shownMaster() compares.
        for (const auto& master : batch.masters)
            picker->addItem(QString::fromStdString(master.label()), QString::fromStdString(master.url.string()));
        picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // activated is emitted for the user's choice only, so the setCurrentIndex() in the watch
        // below does not come back here as a new choice.
        QObject::connect(picker, &QComboBox::activated, picker, [&view, picker](int at) {
            view.state().shownMaster = std::filesystem::path(picker->itemData(at).toString().toStdString());
            view.refresh();
        });
        ui.watch(
            picker,
            [&view, &session] {
                const auto* master =
                    session.batch() ? shownMaster(*session.batch(), view.state().shownMaster) : nullptr;
                return master ? master->url : std::filesystem::path();
            },
            [picker](const std::filesystem::path& url) {
                // A path that is not in the list gives index -1, which leaves the picker without a
                // selection.
                picker->setCurrentIndex(picker->findData(QString::fromStdString(url.string())));
            });
    }
    auto* counts = ui.text(
        [&view, &session] {
            const auto* master = session.batch() ? shownMaster(*session.batch(), view.state().shownMaster) : nullptr;
            if (!master) return QString();
            return localizedText("%lld de %lld lights · %@", {std::to_string(master->accepted),
                                                              std::to_string(master->total), fileName(master->url)});
        },
        {.font = SorvelType::callout(), .colour = SorvelTheme::text(), .figures = true});
    // With its size hint ignored and a minimum of one pixel, a long file name cannot widen the
    // line; the text gets whatever room the other controls leave.
    counts->setMinimumWidth(1);
    counts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    // Writes the same masterDetail flag as the preview's own link, so either one can change the
    // framing and the refresh brings the other along.
    auto* framing = segmentedPicker(ui, "Encuadre", "Campo", "Detalle nativo",
                                    link([&view] { return view.state().masterDetail; },
                                         [&view](bool on) {
                                             view.state().masterDetail = on;
                                             view.refresh();
                                         }),
                                    framingWidth);
    setPlainToolTip(framing, DisplayText("Haz clic en cualquier zona del campo para ampliarla.").text());

    // Linked straight to the state's field, which the preview watches to restretch its image.
    auto* stretch = ui.slider(link(view.state(), &StackingView::State::masterStretch), stretchMinimum, stretchMaximum);
    stretch->setAccessibleName(DisplayText("Estirado de vista").text());
    stretch->setFixedWidth(stretchWidth);

    auto* line = new QWidget;
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (picker) layout->addWidget(picker);
    layout->addWidget(counts, 1);
    layout->addWidget(framing);
    layout->addWidget(label("Estirado de vista", {.font = SorvelType::caption(), .colour = SorvelTheme::muted()}));
    layout->addWidget(stretch);
    return line;
}

QWidget* content(StackingView& view, const StackBatch& batch) {
    auto* headline =
        label(resultHeadline(batch, view.mode()), {.font = SorvelType::headline(), .colour = SorvelTheme::parchment()});
    // Any other mode, or a batch without masters, gets the headline and the notes only: no control
    // line, no preview and no previous log.
    const bool previewed = view.mode() == StackMode::normal && !batch.masters.empty();
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(symbolLabel(QStringLiteral("checkmark.circle.fill"), headline), 0, Qt::AlignLeft);
    if (!previewed) {
        layout->addWidget(notes(batch), 1);
        return page;
    }
    layout->addWidget(controls(view, batch));
    // The notes and the last run's log stand beside the master rather than
    // below it, in the room the picture leaves at its sides: the preview
    // keeps its height in the smallest window.
    auto* side = new QWidget;
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(10);
    sideLayout->addWidget(notes(batch), 1);
    sideLayout->addWidget(view.previousLog(true));
    side->setFixedWidth(sideWidth);
    layout->addWidget(withSide(preview(view), side, 12), 1);
    return page;
}

}  // namespace

// A single master has the same headline in every mode. Any other count, zero included, takes the
// plural: three masters in normal mode read "3 másteres, uno por filtro".
QString resultHeadline(const StackBatch& batch, StackMode mode) {
    const auto count = batch.masters.size();
    if (count == 1) return DisplayText("Máster apilado").text();
    return localizedText(
        mode == StackMode::normal ? "%lld másteres, uno por filtro" : "%lld másteres listos para fusionar",
        {std::to_string(count)});
}

// A choice left over from an earlier batch matches no path and falls back to the first master, so
// the state need not be reset when the batch changes. The result points into the batch's own list
// and must not be kept beyond it; it is null only when the list is empty.
const StackGroupResult* shownMaster(const StackBatch& batch, const std::optional<std::filesystem::path>& chosen) {
    if (batch.masters.empty()) return nullptr;
    if (chosen)
        for (const auto& master : batch.masters)
            if (master.url == *chosen) return &master;
    return &batch.masters.front();
}

QWidget* results(StackingView& view) {
    auto* host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    host->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Shared with the callback, which outlives this function and needs to find the page it built
    // the time before.
    auto shown = std::make_shared<QPointer<QWidget>>();
    auto& session = view.session();
    view.ui().watch(
        host, [&session] { return batchKey(session); },
        [&view, &session, layout, shown](const std::vector<std::filesystem::path>&) {
            if (*shown) {
                (*shown)->hide();
                (*shown)->deleteLater();
            }
            *shown = nullptr;
            // The old page has been removed by now, so without a batch the host simply stays
            // empty.
            if (!session.batch()) return;
            *shown = content(view, *session.batch());
            layout->addWidget(*shown);
            (*shown)->show();
        });
    return host;
}

}  // namespace tarvo
