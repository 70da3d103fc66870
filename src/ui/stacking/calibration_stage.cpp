/*
 * Lays out the calibration stage: shared bias and flat, a box with the dark of each exposure
 * group, a box for each session's flat when flats go by session, and the darks not yet assigned.
 * Boxes keep the id of their group or session and look it up again at reads and writes, since an
 * edit replaces the list in the model; once the id is gone, reads give empty values and writes do
 * nothing. Edits change a copy of the groups or settings and set it back whole. Conditions on the
 * same state decide which notes, warnings and controls are shown.
 */
#include "ui/stacking/calibration_stage.h"

#include "calibration/calibration_account.h"
#include "platform/locale.h"
#include "ui/design/busy_indicator.h"
#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/stacking/calibration_slot.h"
#include "ui/stacking/lights_stage.h"
#include "ui/stacking/processing_options.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_text.h"
#include "ui/stacking/stacking_view.h"

#include <QMenu>
#include <QPushButton>

#include <algorithm>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

using StackingControls::counts;
using StackingControls::headline;
using StackingControls::secondary;
using StackingText::number;
using StackingText::qt;
using StackingText::tr;

// Shared by box() and sharedBox(), so that the contents of both kinds of panel start at the same
// inset.
constexpr int boxPadding = 11;

// A panel around a box's column, as the stage's group boxes are drawn.
QWidget* box(QWidget* content) { return sorvelPanel(padded(content, QMargins(0, 3, 0, 3)), {.padding = boxPadding}); }

// A field of one acquisition session, found by its id; nothing once it is gone.
template <class T>
Link<T> sessionSetting(StackingSession& model, const std::string& id, T StackAcquisitionSession::*field) {
    // The id is copied into both lambdas and the session is sought anew each time, so no pointer
    // into the list is kept between calls.
    return {[&model, id, field] {
                for (const auto& session : model.calibration().sessions)
                    if (session.id == id) return session.*field;
                // A vanished session reads as a value-initialised T: an empty optional for a
                // master, an empty vector for frames.
                return T{};
            },
            [&model, id, field](const T& value) {
                auto settings = model.calibration();
                for (auto& session : settings.sessions)
                    if (session.id == id) {
                        session.*field = value;
                        // The settings are moved away here while the loop still refers to their
                        // sessions, so the return must follow at once. It also means that only the
                        // first session with this id is changed.
                        model.setCalibration(std::move(settings));
                        return;
                    }
            }};
}

// The pointer leads into the model's own list. Use it within one call and look the group up again
// after setGroups, which replaces that list.
const StackGroup* groupWithId(const StackingSession& model, const StackGroupKey& id) {
    const auto& groups = model.groups();
    const auto found = std::ranges::find_if(groups, [&](const StackGroup& group) { return group.id() == id; });
    return found == groups.end() ? nullptr : &*found;
}

// Changes the group `id` in a copy of the groups and writes them back; nothing once it is gone.
template <class Change>
void changeGroup(StackingSession& model, const StackGroupKey& id, Change change) {
    // The callback works on the copy and the model sees the change only at setGroups, so several
    // fields changed in one call arrive together.
    auto groups = model.groups();
    const auto found = std::ranges::find_if(groups, [&](const StackGroup& group) { return group.id() == id; });
    if (found == groups.end()) return;
    change(*found);
    model.setGroups(std::move(groups));
}

// The exposure of a master or frame as the session's check of it found,
// without reading the file here; unknown when it was not checked.
std::optional<double> checkedExposure(const StackingSession& model, const fs::path& file) {
    const auto* checked = model.checkedMaster(file);
    return checked ? checked->seconds : std::nullopt;
}

bool hasSharedBias(const StackCalibration& settings) { return settings.bias || !settings.biasFrames.empty(); }

// The dark master of a group. Choosing one takes what its check found
// (its exposure for scaling, and whether its level still holds the bias:
// the run goes by the same level) and takes it out of the unassigned darks.
MasterLink darkMaster(StackingSession& model, const StackGroupKey& id) {
    // calibrationSlot writes this link and the one from darkFrames one after the other. When
    // cleared, each leaves darkSeconds alone as long as the other input is set, and resets it once
    // neither is.
    return {[&model, id] {
                const auto* group = groupWithId(model, id);
                return group ? group->dark : std::nullopt;
            },
            [&model, id](const std::optional<fs::path>& dark) {
                // Without this test a dark chosen for a group that is gone would still be taken
                // out of the unassigned darks below, though no group had received it.
                if (!groupWithId(model, id)) return;
                const auto* checked = dark ? model.checkedMaster(*dark) : nullptr;
                const auto seconds = checked ? checked->seconds : std::nullopt;
                changeGroup(model, id, [&](StackGroup& group) {
                    group.dark = dark;
                    // True unless a check says otherwise: an unchecked master and a cleared one
                    // both count as holding the bias. The second case suits single frames, which
                    // calibrationSlot sets before it clears the master.
                    group.darkHasBias = !checked || checked->holdsBias;
                    // A new master overwrites the exposure even with an unknown one, so that the
                    // time of the former dark cannot linger.
                    if (dark)
                        group.darkSeconds = seconds;
                    else if (group.darkFrames.empty())
                        group.darkSeconds.reset();
                });
                // Clearing a master does not put its file back among the unassigned darks.
                if (!dark) return;
                const auto location = fileLocation(*dark);
                auto pending = model.pendingDarks();
                const auto before = pending.size();
                std::erase_if(pending, [&](const StackDark& each) { return each.url == location; });
                // The sizes tell whether anything went: three darks with one match leave two,
                // which are written back, while with no match the pending list is not written at
                // all.
                if (pending.size() != before) model.setPendingDarks(std::move(pending));
            }};
}

FramesLink darkFrames(StackingSession& model, const StackGroupKey& id) {
    return {[&model, id] {
                const auto* group = groupWithId(model, id);
                return group ? group->darkFrames : std::vector<fs::path>{};
            },
            [&model, id](const std::vector<fs::path>& frames) {
                if (!groupWithId(model, id)) return;
                // The first frame speaks for the whole set: of 20 frames, only the exposure found
                // for the first is recorded.
                const auto seconds = frames.empty() ? std::nullopt : checkedExposure(model, frames.front());
                changeGroup(model, id, [&](StackGroup& group) {
                    group.darkFrames = frames;
                    // Given frames bring their own exposure, even an unknown one. An empty list
                    // resets it only when there is no master: after the choice of a 300 s master,
                    // clearing the frames leaves 300 in place.
                    if (!frames.empty())
                        group.darkSeconds = seconds;
                    else if (!group.dark)
                        group.darkSeconds.reset();
                });
            }};
}

// How a dark of another exposure will be scaled, or nothing when it needs no scaling.
QString scaledDarkExplanation(const StackGroup& group, const StackCalibration& settings) {
    // An unknown or exactly equal exposure gives an empty string, which groupBox takes as the sign
    // to hide the line.
    if (!group.darkSeconds || *group.darkSeconds == group.seconds) return {};
    const double dark = *group.darkSeconds;
    // Light time over dark time: 300 s lights with a 120 s dark give 2.5 and the remark on
    // extrapolating, while a 600 s dark gives 0.5 without it.
    const double ratio = group.seconds / dark;
    QString text = localizedText("Dark de %@: se escalará ×%@ restando el bias",
                                 {qt(StackGroup::label(dark)), qt(localeNumber(ratio, 3))});
    text += hasSharedBias(settings) ? QStringLiteral(".") : tr(" · falta asignar un bias.");
    if (dark < group.seconds) text += tr(" Extrapolar es menos fiable que usar un dark más largo.");
    return text;
}

QWidget* groupBox(StackingView& view, const StackGroupKey& id) {
    auto& ui = view.ui();
    auto& model = view.session();
    // Read once for the title and the exposure, which stay fixed for the life of the box. Whatever
    // can change later is looked up again by id in the lambdas below.
    const auto* group = groupWithId(model, id);
    const QString title = group ? qt(group->label()) : QString();
    const double seconds = group ? group->seconds : 0;

    auto* count = ui.text(
        [&model, id] {
            const auto* now = groupWithId(model, id);
            const size_t lights = now ? now->lights.size() : 0;
            return localizedText("%lld %@",
                                 {number(static_cast<int64_t>(lights)), tr(lights == 1 ? "light" : "lights")});
        },
        counts());
    auto* remove = borderedButton("Quitar grupo", [&model, id] {
        auto groups = model.groups();
        std::erase_if(groups, [&](const StackGroup& each) { return each.id() == id; });
        model.setGroups(std::move(groups));
        // The removal is set first, so that regrouping starts from a list without this group.
        model.regroup();
    });
    remove->setAccessibleName(tr("Quitar grupo de ") + title);

    auto* slot = calibrationSlot(view, "Dark", StackCalibrationRole::dark, seconds, darkMaster(model, id),
                                 darkFrames(model, id));
    // One function supplies both the text and the test for showing it, so the line goes away when
    // there is nothing to explain.
    const auto explanation = [&model, id] {
        const auto* now = groupWithId(model, id);
        return now ? scaledDarkExplanation(*now, model.calibration()) : QString();
    };
    auto* scaling =
        ui.shownWhen([explanation] { return !explanation().isEmpty(); }, ui.text(explanation, captionStyle()));

    // The user's setting replaces what the check of the master found, but only until the master is
    // set again: darkMaster writes the flag anew each time.
    auto* includesBias = ui.toggle(
        "El dark incluye el bias",
        link(
            [&model, id] {
                const auto* now = groupWithId(model, id);
                return now && now->darkHasBias;
            },
            [&model, id](bool on) { changeGroup(model, id, [on](StackGroup& each) { each.darkHasBias = on; }); }));
    setPlainToolTip(includesBias, tr("Déjalo activado para un máster dark apilado a partir de tomas sin calibrar."));
    auto* biasRow = ui.shownWhen(
        [&model, id] {
            const auto* now = groupWithId(model, id);
            return now && now->dark.has_value();
        },
        leading(includesBias));
    auto* framesNote = ui.shownWhen(
        [&model, id] {
            const auto* now = groupWithId(model, id);
            return now && !now->dark && !now->darkFrames.empty();
        },
        label("Las tomas dark incluyen el bias. Se apilarán con rechazo de valores atípicos antes de los lights.",
              captionStyle()));

    // What the group's lights will be calibrated with, and what they go without.
    const auto account = [&model, id](bool missing) {
        // Collects the lines of one kind, one per row: false gives what the group gets, true what
        // it lacks. Both calls filter the same account on the same flag, so a line belongs to one
        // of the two texts and not to both.
        QStringList lines;
        if (const auto* now = groupWithId(model, id))
            for (const auto& line : calibrationAccount(model.calibration(), *now, {}, model.pendingDarks()))
                if (line.missing == missing) lines << qt(line.text);
        return lines.join(QLatin1Char('\n'));
    };
    auto* got = ui.text([account] { return account(false); }, captionStyle());
    auto* lacks = ui.shownWhen([account] { return !account(true).isEmpty(); },
                               ui.text([account] { return account(true); }, captionStyle(SorvelTheme::warning())));

    return box(column(8, {row(8, {label(title, headline()), count, spacer(), remove}), slot, scaling, biasRow,
                          framesNote, got, lacks}));
}

QWidget* pendingDarksRow(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    auto* darksButton = menuButton(QString());
    // The button is the menu's parent and so deletes it; setMenu alone does not take ownership.
    auto* menu = new QMenu(darksButton);
    darksButton->setMenu(menu);
    ui.watch(
        darksButton, [&model] { return model.pendingDarks(); },
        [&view, &model, darksButton, menu](const std::vector<StackDark>& darks) {
            darksButton->setText(withoutMnemonics(
                localizedText("Darks sin asignar: %lld", {number(static_cast<int64_t>(darks.size()))})));
            // Clearing deletes the former actions, which belong to the menu, and their connections
            // go with them.
            menu->clear();
            for (const auto& dark : darks) {
                const QString title = localizedText(
                    "Quitar %@ · %@", {StackingText::fileName(dark.url), qt(StackGroup::label(dark.seconds))});
                // Qt reads an ampersand in a menu or button text as a shortcut marker, so a file
                // name that contains one would otherwise be shown wrongly.
                auto* action = menu->addAction(withoutMnemonics(title));
                // The location is copied into the handler because `dark` is a reference into a
                // list that may be gone when the user opens the menu.
                QObject::connect(action, &QAction::triggered, darksButton, [&view, &model, url = dark.url] {
                    auto pending = model.pendingDarks();
                    std::erase_if(pending, [&](const StackDark& each) { return each.url == url; });
                    model.setPendingDarks(std::move(pending));
                    // The shortened list is written first, so that this pass over the waiting
                    // darks no longer meets the one just removed.
                    model.assignPendingDarks();
                    view.refresh();
                });
            }
        });
    auto* note = ui.text(
        [&model] {
            return tr(model.groups().empty() ? "Carga los lights para asignarlos."
                                             : "Revisa sus duraciones o asígnalos manualmente en cada grupo.");
        },
        secondary());
    auto* line = row(10, {darksButton, note});
    ui.enabledWhen([&model] { return model.editable(); }, line);
    return ui.shownWhen([&model] { return !model.pendingDarks().empty(); }, line);
}

// The flat of the shared settings or of one night: its slot, what the flat
// frames or master still need subtracted, and the dark-flat when that is the answer.
struct FlatLinks {
    // flatControls copies the links into its conditions, so the struct itself can be a temporary,
    // as both callers pass it.
    MasterLink flat;
    FramesLink frames;
    Link<FlatCorrection> correction;
    MasterLink darkFlat;
    FramesLink darkFlatFrames;
};

QWidget* flatControls(StackingView& view, const FlatLinks& links) {
    auto& ui = view.ui();
    auto& model = view.session();
    const auto assigned = [links] { return links.flat.get().has_value() || !links.frames.get().empty(); };
    // Also true while nothing is assigned, but the texts that depend on it stand inside `details`,
    // which is hidden then.
    const auto framesMode = [links] { return !links.flat.get().has_value(); };

    auto* slot = calibrationSlot(view, "Flat", StackCalibrationRole::flat, std::nullopt, links.flat, links.frames);
    auto* choice = StackingControls::picker<FlatCorrection>(
        ui, [framesMode] { return tr(framesMode() ? "Restar a cada toma de flat" : "Estado del flat"); },
        {FlatCorrection::calibrated, FlatCorrection::bias, FlatCorrection::darkFlat},
        [framesMode](FlatCorrection correction) {
            // The same value reads differently by input: a master is itself already calibrated,
            // while for single frames it means that nothing is subtracted from each, so frames get
            // their own wording.
            if (correction == FlatCorrection::calibrated && framesMode()) return tr("Nada (tomas ya calibradas)");
            return tr(rawValue(correction));
        },
        links.correction);
    auto* offsetWarning = ui.shownWhen(
        [framesMode, links] { return framesMode() && links.correction.get() == FlatCorrection::calibrated; },
        label("Los flats de cámara incluyen el offset del sensor. Resta el bias o un dark-flat para normalizarlos "
              "bien.",
              captionStyle(SorvelTheme::warning())));
    // Goes away as soon as the shared box holds a bias, as a master or as frames. The session
    // boxes rely on that same bias, since they have no slot for one.
    auto* biasReminder = ui.shownWhen(
        [&model, links] {
            return links.correction.get() == FlatCorrection::bias && !hasSharedBias(model.calibration());
        },
        label("Asigna también el bias, como máster o como tomas.", captionStyle(SorvelTheme::warning())));
    // Picking another correction hides this slot, but nothing here clears its links, so hiding it
    // is not the same as removing the dark-flat.
    auto* darkFlat = ui.shownWhen([links] { return links.correction.get() == FlatCorrection::darkFlat; },
                                  calibrationSlot(view, "Dark-flat", StackCalibrationRole::darkFlat, std::nullopt,
                                                  links.darkFlat, links.darkFlatFrames));
    auto* details = ui.shownWhen(assigned, column(8, {leading(choice), offsetWarning, biasReminder, darkFlat}));
    return column(8, {slot, details});
}

bool anyFlat(const StackCalibration& settings) {
    return settings.flat || !settings.flatFrames.empty() ||
           std::ranges::any_of(settings.sessions, [](const auto& session) { return session.hasFlat(); });
}

QWidget* sharedBox(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    const auto perSession = [&model] { return model.calibration().usesSessionFlats(); };

    auto* title = ui.text([perSession] { return tr(perSession() ? "Bias compartido" : "Bias y flat compartidos"); },
                          {.font = SorvelType::semibold(SorvelType::subheadline()), .colour = SorvelTheme::text()});
    // The bias slot stays when flats go by session; only the flat controls below give way, to the
    // boxes of sessionFlats.
    auto* bias =
        calibrationSlot(view, "Bias", StackCalibrationRole::bias, std::nullopt, setting(model, &StackCalibration::bias),
                        setting(model, &StackCalibration::biasFrames));
    auto* flat = ui.shownWhen(
        [perSession] { return !perSession(); },
        flatControls(view,
                     {setting(model, &StackCalibration::flat), setting(model, &StackCalibration::flatFrames),
                      setting(model, &StackCalibration::flatCorrection), setting(model, &StackCalibration::darkFlat),
                      setting(model, &StackCalibration::darkFlatFrames)}));
    // The toggle and the text under it read one link, so the explanation matches the position of
    // the toggle.
    const auto equalizes = setting(model, &StackCalibration::equalizeFlatChannels);
    auto* equalize = column(
        4, {leading(ui.toggle("Igualar canales del flat", equalizes)),
            ui.text(
                [equalizes] {
                    return tr(equalizes.get()
                                  ? "Cada color del flat se normaliza por su nivel: el flat corrige viñeteo y polvo y "
                                    "se conserva el balance de color de los lights."
                                  : "Un solo nivel para todos los colores: el flat también reequilibra el color según "
                                    "su fuente de luz. Útil solo con una fuente neutra y calibrada.");
                },
                captionStyle())});
    // Asks for any flat and not just a shared one, so the toggle also appears when a single
    // session has a flat and the shared flat controls are hidden.
    ui.shownWhen([&model] { return anyFlat(model.calibration()); }, equalize);
    auto* footnote = ui.text(
        [perSession] {
            return tr(perSession()
                          ? "El bias y los darks sirven para todas las sesiones. Cada sesión usa su propio flat."
                          : "Usa el mismo filtro y configuración óptica en todos los grupos.");
        },
        captionStyle());
    return sorvelPanel(column(7, {title, padded(column(8, {bias, flat, equalize, footnote}), QMargins(0, 3, 0, 3))}),
                       {.padding = boxPadding});
}

QWidget* sessionFlatBox(StackingView& view, const std::string& id) {
    auto& ui = view.ui();
    auto& model = view.session();
    // Gives a pointer into the model's settings, or null once the session is gone, which the
    // callers test. The return type is written out because the pointer and nullptr would otherwise
    // be deduced as different types.
    const auto sessionNow = [&model, id]() -> const StackAcquisitionSession* {
        for (const auto& session : model.calibration().sessions)
            if (session.id == id) return &session;
        return nullptr;
    };
    auto* title = ui.text(
        [sessionNow] {
            const auto* session = sessionNow();
            return session ? qt(session->label()) : QString();
        },
        headline());
    // The leading space stands in for the spacing of the row, which is 0.
    auto* count =
        ui.text([&model, id] { return " " + localizedText("%lld lights", {number(lightCount(model, id))}); }, counts());
    // Each field gets its own link by session id, so the controls that edit the shared flat in
    // sharedBox serve a single session here.
    auto* flats = flatControls(view, {sessionSetting(model, id, &StackAcquisitionSession::flat),
                                      sessionSetting(model, id, &StackAcquisitionSession::flatFrames),
                                      sessionSetting(model, id, &StackAcquisitionSession::flatCorrection),
                                      sessionSetting(model, id, &StackAcquisitionSession::darkFlat),
                                      sessionSetting(model, id, &StackAcquisitionSession::darkFlatFrames)});
    // The test for the session itself keeps the warning from showing in a box whose session is
    // gone.
    auto* missing = ui.shownWhen(
        [sessionNow] {
            const auto* session = sessionNow();
            return session && !session->hasFlat();
        },
        label("Sin flat: sus lights se calibrarán sin flat.", captionStyle(SorvelTheme::warning())));
    return box(column(8, {row(0, {title, count}), flats, missing}));
}

QWidget* sessionFlats(StackingView& view) {
    auto& model = view.session();
    auto* boxes = view.ui().each([&model] { return sessionIds(model); },
                                 [&view](const std::string& id) { return sessionFlatBox(view, id); }, 12);
    auto* section = column(
        12, {label("Flats por sesión", headline()),
             label("Importar calibración reparte los flats por la noche en que se tomaron (los de la mañana siguiente "
                   "cuentan para esa noche).",
                   {.font = SorvelType::callout(), .colour = SorvelTheme::muted(), .wraps = true}),
             boxes});
    return view.ui().shownWhen([&model] { return model.calibration().usesSessionFlats(); }, section);
}

QWidget* headerRow(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    const auto editable = [&model] { return model.editable(); };
    auto* import = new SorvelPrimaryButton("Importar calibración…", {.symbol = QStringLiteral("tray.and.arrow.down")});
    QObject::connect(import, &QAbstractButton::clicked, import, [&view] { importCalibration(view); });
    setPlainToolTip(import, tr("Lee IMAGETYP y EXPTIME de archivos o carpetas y asigna bias, darks, flats y "
                               "dark-flats, ya sean másteres o tomas individuales."));
    ui.enabledWhen(editable, import);
    auto* darks =
        ui.enabledWhen(editable, borderedButton(
                                     "Añadir másteres dark…", [&view] { addDarks(view); }, QStringLiteral("moon")));

    // The busy row and the count of assigned darks use opposite tests of this state, so one takes
    // the place of the other.
    const auto reading = [&model] { return model.readingHeaders(); };
    auto* readingStatus =
        ui.shownWhen(reading, row(6, {new BusyIndicator, label("Leyendo cabeceras FITS…", secondary())}));
    auto* assigned = ui.text(
        [&model] {
            const auto& groups = model.groups();
            // A group counts once, whether it has a master or frames: with one of each and a third
            // group that has neither, the text reads 2 of 3.
            const auto withDark = std::ranges::count_if(
                groups, [](const StackGroup& group) { return group.dark || !group.darkFrames.empty(); });
            return localizedText("Darks asignados: %lld de %lld",
                                 {number(static_cast<int64_t>(withDark)), number(static_cast<int64_t>(groups.size()))});
        },
        counts());
    ui.shownWhen([reading] { return !reading(); }, assigned);
    return row(8, {import, darks, spacer(), readingStatus, assigned});
}

}  // namespace

void importCalibration(StackingView& view) {
    auto chosen =
        view.dialogs().open({.title = localizedKey("Selecciona tomas o másteres de calibración, o sus carpetas"),
                             .files = true,
                             .folders = true,
                             .multiple = true});
    if (chosen.empty()) return;
    view.session().importCalibration(std::move(chosen));
    view.refresh();
}

// Narrower than importCalibration: it takes files of the FITS types and no folders, and hands them
// to the session as darks without sorting them by kind.
void addDarks(StackingView& view) {
    auto chosen = view.dialogs().open({.title = localizedKey("Selecciona los másteres dark de tus exposiciones"),
                                       .extensions = view.fitsTypes(),
                                       .files = true,
                                       .folders = false,
                                       .multiple = true});
    if (chosen.empty()) return;
    view.session().addDarks(std::move(chosen));
    view.refresh();
}

QWidget* calibrationInputs(StackingView& view) {
    auto& ui = view.ui();
    auto& model = view.session();
    // The list of ids decides which boxes there are; what a box shows follows the model through
    // its own lookups.
    auto* groups = ui.each(
        [&model] {
            std::vector<StackGroupKey> ids;
            for (const auto& group : model.groups()) ids.push_back(group.id());
            return ids;
        },
        [&view](const StackGroupKey& id) { return groupBox(view, id); }, 12);

    auto* introduction = label(
        "Usa másteres ya preparados o tomas individuales: las tomas se apilan al empezar y sus másteres se "
        "guardan en la carpeta Calibración de la salida. Los darks se asignan por tiempo de exposición.",
        {.font = SorvelType::callout(), .colour = SorvelTheme::muted(), .wraps = true});
    introduction->setProperty(StackingView::introductionProperty, true);
    // The shared bias and flat come first: they serve every group, and stay in
    // sight however many groups follow.
    auto* content =
        column(12, {introduction, sharedBox(view), pendingDarksRow(view), label("Darks por exposición", headline()),
                    groups, sessionFlats(view), outputFolderRow(view), inputAdvicePanel(view), automaticDarkPanel(view),
                    cosmeticCorrectionPanel(view), processingOptionsPanel(view), spacer()});
    auto* scroll = view.chapterScroll(content);

    auto* stage = new QWidget;
    stage->setAttribute(Qt::WA_NoSystemBackground);
    auto* layout = new QVBoxLayout(stage);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The header stands outside the scroll area and so stays in view, while the stretch of 1 gives
    // the scroll area the spare height.
    layout->addWidget(headerRow(view));
    layout->addWidget(scroll, 1);
    return stage;
}

}  // namespace tarvo
