/*
 * Runs the choice, check and display of one calibration input. The selection goes from the file
 * dialog to the session, which checks it and hands the accepted paths to a callback; that callback
 * writes them through the links, clears the other kind of input and refreshes the view. The status
 * line and the remove button read the same links, so they need no state of their own. The
 * callbacks hold the view by reference, so it must still exist when a check ends.
 */
#include "ui/stacking/calibration_slot.h"

#include "ui/design/controls.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_text.h"
#include "ui/stacking/stacking_view.h"

#include <QPushButton>

#include <algorithm>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

using StackingText::fileName;
using StackingText::tr;

QString roleName(StackCalibrationRole role) { return QString::fromUtf8(rawValue(role).data(), rawValue(role).size()); }

}  // namespace

void chooseCalibrationMaster(StackingView& view, StackCalibrationRole role,
                             std::function<void(std::filesystem::path)> assign) {
    auto chosen = view.dialogs().open(
        {.title = localizedKey("Selecciona el máster ") + std::string(rawValue(role)), .extensions = view.fitsTypes()});
    // An empty choice ends here with the assignment unchanged; front() below needs at least one
    // path.
    if (chosen.empty()) return;
    view.session().calibrationMaster(
        std::move(chosen.front()), role,
        [assign = std::move(assign)](std::optional<StackingSession::CheckedMaster> master) {
            // Without a value the check accepted nothing, and the earlier assignment stays.
            if (master) assign(std::move(master->url));
        });
    view.refresh();
}

void chooseCalibrationFrames(StackingView& view, StackCalibrationRole role, std::optional<double> /*seconds*/,
                             std::function<void(std::vector<fs::path>)> assign) {
    auto chosen = view.dialogs().open(
        {.title = localizedKey("Selecciona las tomas ") + std::string(rawValue(role)) + localizedKey(" o sus carpetas"),
         .files = true,
         .folders = true,
         .multiple = true});
    if (chosen.empty()) return;
    view.session().calibrationFrames(std::move(chosen), role,
                                     [assign = std::move(assign)](std::optional<std::vector<fs::path>> frames) {
                                         if (frames) assign(std::move(*frames));
                                     });
    view.refresh();
}

QWidget* calibrationSlot(StackingView& view, const DisplayText& title, StackCalibrationRole role,
                         std::optional<double> seconds, const MasterLink& master, const FramesLink& frames) {
    auto& ui = view.ui();
    auto* name = label(title, {.font = SorvelType::body(), .colour = SorvelTheme::text()});
    // Short titles share a width of 64, so that the buttons of slots one above the other line up,
    // and a longer title takes what it needs: a hint of 40 gives 64, one of 90 gives 90.
    name->setFixedWidth(std::max(64, name->sizeHint().width()));

    auto* masterButton = borderedButton("Máster…", [&view, role, master, frames] {
        chooseCalibrationMaster(view, role, [&view, master, frames](fs::path file) {
            // The new master is written before the frames are cleared, so the slot does not pass
            // through a state with neither. With the dark links, clearing the frames drops the
            // recorded exposure unless a master is already set.
            master.set(file);
            frames.set({});
            view.refresh();
        });
    });
    setPlainToolTip(masterButton, tr("Un máster ") + roleName(role) + tr(" ya apilado."));
    auto* framesButton = borderedButton("Tomas…", [&view, role, seconds, master, frames] {
        chooseCalibrationFrames(view, role, seconds, [&view, master, frames](const std::vector<fs::path>& chosen) {
            // The same rule the other way round: the frames are in place when the master is
            // cleared, so the dark links keep the exposure just taken from the first frame.
            frames.set(chosen);
            master.set(std::nullopt);
            view.refresh();
        });
    });
    setPlainToolTip(framesButton,
                    tr("Tomas ") + roleName(role) + tr(" individuales o carpetas. Se apilan antes de los lights."));

    auto* status = StackingControls::pathLine();
    // Equality covers the paths themselves, so swapping ten frames for ten others still counts as
    // a change.
    struct Shown {
        std::optional<fs::path> master;
        std::vector<fs::path> frames;
        bool operator==(const Shown&) const = default;
    };
    ui.watch(
        status,
        [master, frames] {
            return Shown{master.get(), frames.get()};
        },
        [status](const Shown& shown) {
            // The master wins if both are set, as they can be between the two writes of a choice.
            if (shown.master) {
                StackingControls::showPathLine(status, fileName(*shown.master), SorvelTheme::muted(),
                                               StackingText::path(*shown.master));
            } else if (!shown.frames.empty()) {
                QStringList names;
                for (const auto& frame : shown.frames) names << fileName(frame);
                StackingControls::showPathLine(
                    status,
                    localizedText("%lld tomas · se apilarán al empezar",
                                  {StackingText::number(static_cast<int64_t>(shown.frames.size()))}),
                    SorvelTheme::parchment(), names.join(QLatin1Char('\n')));
            } else {
                StackingControls::showPathLine(status, tr("Sin asignar"), SorvelTheme::muted(), {});
            }
        });

    auto* remove = borderedButton("Quitar", [&view, master, frames] {
        master.set(std::nullopt);
        frames.set({});
        view.refresh();
    });
    remove->setAccessibleName(tr("Quitar ") + title.text());
    ui.shownWhen([master, frames] { return master.get().has_value() || !frames.get().empty(); }, remove);

    auto* slot = row(8, {name, masterButton, framesButton, status, remove, spacer()});
    slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return slot;
}

}  // namespace tarvo
