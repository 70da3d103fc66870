/*
 * Builds the widgets for adding lights and for listing their groups and acquisition sessions.
 * Buttons write to the session model, while texts, lists and visibility are closures handed to the
 * view's Ui, which read the model when they run. Rows keep the id of their group or session and
 * look it up at each reading, so a row whose entry has gone shows a zero count or an empty text.
 * The closures hold the view and its session by reference, so both must outlive these widgets.
 */
#include "ui/stacking/lights_stage.h"

#include "ui/design/busy_indicator.h"
#include "ui/design/controls.h"
#include "ui/design/glyphs.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_text.h"
#include "ui/stacking/stacking_view.h"

#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace tarvo {

namespace {

using StackingText::number;
using StackingText::qt;
using StackingText::tr;

using StackingControls::counts;
using StackingControls::headline;
using StackingControls::secondary;

QWidget* symbol(const QString& name, const QColor& colour) { return new SymbolGlyph(name, colour, 18, 16); }

// Finds a group by its id, or gives null when no group has it. The pointer aims into the model's
// own list, so use it at once and look it up again after any change of the groups.
const StackGroup* groupWithId(const StackingSession& model, const StackGroupKey& id) {
    const auto& groups = model.groups();
    const auto found = std::ranges::find_if(groups, [&](const StackGroup& group) { return group.id() == id; });
    return found == groups.end() ? nullptr : &*found;
}

// The same lookup for acquisition sessions, with the same short life for the pointer.
const StackAcquisitionSession* sessionWithId(const StackingSession& model, const std::string& id) {
    const auto& sessions = model.calibration().sessions;
    const auto found = std::ranges::find_if(sessions, [&](const auto& session) { return session.id == id; });
    return found == sessions.end() ? nullptr : &*found;
}

// Only a count of exactly one takes the singular: 0 and 2 both give the plural.
QString lightsWord(size_t count) { return tr(count == 1 ? "light" : "lights"); }

QWidget* headerRow(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    auto* addFiles = new SorvelPrimaryButton("Añadir lights…", {.symbol = QStringLiteral("plus")});
    // The button is also the context object of the connection, so the connection ends when the
    // button is destroyed.
    QObject::connect(addFiles, &QAbstractButton::clicked, addFiles, [&view] { addLights(view, false); });
    auto* addFolders = borderedButton(
        "Añadir carpetas…", [&view] { addLights(view, true); }, QStringLiteral("folder"));

    // Held in a variable of its own as the condition for the indicator and its label, which appear
    // as one row.
    const auto reading = [&model] { return model.readingHeaders(); };
    auto* readingStatus =
        ui.shownWhen(reading, row(6, {new BusyIndicator, label("Leyendo cabeceras FITS…", secondary())}));
    auto* summary = ui.text(
        [&model] {
            // The placeholders are filled in order: 12 lights in one group read "12 lights · 1
            // exposición", and in two groups "12 lights · 2 exposiciones".
            const auto groups = model.groups().size();
            return localizedText("%lld lights · %lld %@",
                                 {number(model.totalLights()), number(static_cast<int64_t>(groups)),
                                  tr(groups == 1 ? "exposición" : "exposiciones")});
        },
        counts());
    // The summary needs the header reading to be over and at least one group, so its condition
    // never holds together with that of the reading status.
    ui.shownWhen([&model] { return !model.readingHeaders() && !model.groups().empty(); }, summary);

    auto* header = row(8, {addFiles, addFolders, spacer(), readingStatus, summary});
    // The condition covers the whole row, so both buttons follow the model's editable state
    // together.
    return ui.enabledWhen([&model] { return model.editable(); }, header);
}

// One row per group. The title is read once, when the row is built; the count is read from the
// model each time its closure runs.
QWidget* groupRow(StackingView& view, const StackGroupKey& id) {
    auto& ui = view.ui();
    auto& model = view.session();
    const auto* group = groupWithId(model, id);
    const QString title = group ? qt(group->label()) : QString();
    auto* count = ui.text(
        [&model, id] {
            // The id was captured by value, so it stays valid after the caller's reference ends. A
            // group that is no longer there counts as zero lights.
            const auto* now = groupWithId(model, id);
            const size_t lights = now ? now->lights.size() : 0;
            return localizedText("%lld %@", {number(static_cast<int64_t>(lights)), lightsWord(lights)});
        },
        counts());
    // Works on a copy of the groups: the entry is erased by id, not by position, the shortened
    // list is stored, and only then does the model regroup, so that it starts from the list
    // without the removed group.
    auto* remove = borderedButton("Quitar grupo", [&model, id] {
        auto groups = model.groups();
        std::erase_if(groups, [&](const StackGroup& each) { return each.id() == id; });
        model.setGroups(std::move(groups));
        model.regroup();
    });
    // The buttons of all rows show the same text, so the accessible name adds the group's title to
    // tell them apart.
    remove->setAccessibleName(tr("Quitar grupo de ") + title);
    return sorvelPanel(row(8, {symbol(QStringLiteral("photo.on.rectangle.angled"), SorvelTheme::parchment()),
                               label(title, headline()), count, spacer(), remove}));
}

// One row per session: the night's label is fixed at building time, while the light count and the
// filter name stay tied to the model through the id.
QWidget* sessionRow(StackingView& view, const std::string& id) {
    auto& ui = view.ui();
    auto& model = view.session();
    const auto* session = sessionWithId(model, id);
    const QString night = session ? qt(StackAcquisitionSession::nightLabel(session->night)) : QString();
    auto* count =
        ui.text([&model, id] { return localizedText("%lld lights", {number(lightCount(model, id))}); }, counts());
    // A two-way link: the first closure supplies the text shown, the second stores what the user
    // enters under this session's id.
    auto* filter = ui.field(link(
                                [&model, id] {
                                    const auto* now = sessionWithId(model, id);
                                    return now ? qt(now->filter) : QString();
                                },
                                [&model, id](const QString& text) { model.setFilter(text.toStdString(), id); }),
                            "Sin nombre");
    // With one fixed width and a spacer before them, the fields of all rows line up at the right.
    filter->setFixedWidth(180);
    setPlainToolTip(filter, tr("Escribe el filtro de esta noche (por ejemplo L-eXtreme). Las noches con el mismo "
                               "nombre se apilan juntas."));
    // The visible "Filtro" label is a separate widget, so the field gets an accessible name of its
    // own.
    filter->setAccessibleName(tr("Filtro"));
    return sorvelPanel(
        row(12, {symbol(QStringLiteral("moon.stars"), SorvelTheme::parchment()), label(night, headline()), count,
                 spacer(), label("Filtro", {.font = SorvelType::body(), .colour = SorvelTheme::text()}), filter}));
}

QWidget* sessionList(StackingView& view) {
    auto& model = view.session();
    // The list is driven by ids, and each row is built from its id alone.
    auto* rows = view.ui().each([&model] { return sessionIds(model); },
                                [&view](const std::string& id) { return sessionRow(view, id); }, 8);
    return column(8, {label("Sesiones", headline()),
                      label("Cada noche lleva sus propios flats. Las sesiones con el mismo filtro se apilan juntas; "
                            "cada filtro da su propio máster, alineado con los demás.",
                            {.font = SorvelType::caption(), .colour = SorvelTheme::muted(), .wraps = true}),
                      rows});
}

}  // namespace

std::vector<std::string> sessionIds(const StackingSession& model) {
    std::vector<std::string> ids;
    for (const auto& session : model.calibration().sessions) ids.push_back(session.id);
    return ids;
}

// Walks every group because the lights of one night can be spread over several exposures: 10
// lights in one group and 5 in another give 15. An unknown id gives 0.
int64_t lightCount(const StackingSession& model, const std::string& sessionId) {
    int64_t count = 0;
    for (const auto& group : model.groups())
        for (const auto& light : group.lights)
            if (light.session() == sessionId) ++count;
    return count;
}

// The one flag decides the whole request: the dialog offers either files or folders, never both,
// and accepts several at a time.
void addLights(StackingView& view, bool folders) {
    OpenRequest request{.title = localizedKey(folders ? "Selecciona las carpetas que contienen los lights"
                                                      : "Selecciona los lights FITS"),
                        .files = !folders,
                        .folders = folders,
                        .multiple = true};
    // The file types limit only the choice of files; a request for folders carries no extensions.
    if (!folders) request.extensions = view.fitsTypes();
    auto chosen = view.dialogs().open(request);
    // An empty choice leaves the model untouched and skips the refresh.
    if (chosen.empty()) return;
    // The flag goes along with the paths, so the model is told whether they are folders or files.
    view.session().addLights(std::move(chosen), folders);
    view.refresh();
}

QWidget* lightInputs(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // Shared by the placeholder and the scrolling list, which use it with opposite signs so that
    // exactly one of them is due to show.
    const auto empty = [&model] { return model.groups().empty(); };

    // The mode is read here once, so the text stays the one for the mode in force when the stage
    // was built.
    auto* placeholder = new SorvelImagePlaceholder(
        view.mode() == StackMode::hdr ? "Carga lights de dos o más exposiciones del mismo campo y filtro."
                                      : "Carga los lights de una exposición.",
        QStringLiteral("square.stack"));
    auto* emptyState = ui.shownWhen(empty, sorvelImageFrame(placeholder));
    emptyState->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* groups = ui.each(
        [&model] {
            // Only the keys are collected; each row then finds its group by key.
            std::vector<StackGroupKey> ids;
            for (const auto& group : model.groups()) ids.push_back(group.id());
            return ids;
        },
        [&view](const StackGroupKey& id) { return groupRow(view, id); }, 10);
    auto* sessions = ui.shownWhen([&model] { return !model.calibration().sessions.empty(); },
                                  padded(sessionList(view), QMargins(0, 6, 0, 0)));
    // The closing spacer takes the spare height and keeps a short list at the top.
    auto* list = column(10, {groups, sessions, spacer()});
    auto* scroll = view.chapterScroll(list);
    ui.shownWhen([empty] { return !empty(); }, scroll);

    auto* content = new QWidget;
    content->setAttribute(Qt::WA_NoSystemBackground);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(headerRow(view));
    // Both entries have the same stretch, but a hidden widget takes no room in a Qt layout, so the
    // visible one fills all the height below the header.
    layout->addWidget(emptyState, 1);
    layout->addWidget(scroll, 1);
    return content;
}

}  // namespace tarvo
