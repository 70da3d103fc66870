/*
 * Distributes imported calibration files over the run's settings, its acquisition sessions and its
 * groups of lights, and gathers texts on what was assigned and what was not. Flats and dark-flats
 * can go to sessions, matched by night, filter and exposure from their headers; that step empties
 * those lists, so the general assignment cannot give the same files to the whole run afterwards.
 * The general assignment settles the common roles first, then darks of the lights' own exposure,
 * and last darks to be scaled, which depend on the bias found before. A master already set is
 * never replaced.
 */
#include "calibration/calibration_assignment.h"

#include "calibration/frame_checks.h"
#include "platform/localized_text.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

std::string text(const LocalizedText& localized) { return localized.localized(); }

// Why a flat or dark-flat found no session: what it lacks, or what differs.
enum class Unmatched { night, date, filter, otherFilter, unreadable };

// The reason counts only when no session was found; otherwise its value is just a filler.
struct Owners {
    std::vector<size_t> sessions;
    Unmatched why = Unmatched::night;
};

// The sessions a flat or dark-flat belongs to: the one of its night and
// filter; without a date, the one session of its filter; a dark-flat that
// names no filter serves every session of its night whose flats share its
// exposure (every session's, when it has no date either). `flatSeconds` holds
// each session's flat exposure, for dark-flats.
Owners ownersOf(const FlatOrigin& origin, const std::vector<StackAcquisitionSession>& sessions,
                const std::vector<std::optional<double>>* flatSeconds) {
    const std::string filter = origin.filterKey();
    const auto filterOf = [&](size_t k) { return sessions[k].filterKey(); };
    const auto anyHasFilter = [&] {
        for (size_t k = 0; k < sessions.size(); ++k)
            if (filterOf(k) == filter) return true;
        return false;
    };
    std::vector<size_t> candidates;
    // A dated file starts with the sessions of its night, whatever their filter. An undated one
    // starts with those of its filter, or with all sessions when it names no filter either.
    for (size_t k = 0; k < sessions.size(); ++k)
        if (origin.night.empty() ? filter.empty() || filterOf(k) == filter : sessions[k].night == origin.night)
            candidates.push_back(k);
    if (candidates.empty()) return {{}, origin.night.empty() ? Unmatched::date : Unmatched::night};
    if (!filter.empty() && !origin.night.empty()) {
        std::vector<size_t> named;
        for (const size_t k : candidates)
            if (filterOf(k) == filter) named.push_back(k);
        // A night of one session takes a flat of any filter, unless another
        // session is of that filter or the session names its own.
        if (named.empty() && (candidates.size() > 1 || !filterOf(candidates.front()).empty() || anyHasFilter()))
            return {{}, Unmatched::otherFilter};
        // When the name matches none of the night's sessions but the test above let it pass, the
        // single session of that night is kept. So a flat of filter R goes to a night's only
        // session if that session names no filter and no other session is R.
        if (!named.empty()) candidates = std::move(named);
    }
    if (candidates.size() == 1) return {candidates, Unmatched::night};
    // Only dark-flats come with flatSeconds, and only here can one file serve several sessions.
    // Sessions whose flat exposure is unknown drop out. A 2 s dark-flat on a night with flats of 2
    // s, 2 s and 5 s goes to the first two.
    if (filter.empty() && flatSeconds && origin.seconds) {
        std::erase_if(candidates, [&](size_t k) {
            const auto& seconds = (*flatSeconds)[k];
            return !seconds || !exposuresAgree(*origin.seconds, *seconds);
        });
        if (!candidates.empty()) return {candidates, Unmatched::night};
    }
    // Several sessions remain and nothing tells them apart, so the file goes to none of them.
    return {{}, origin.night.empty() ? Unmatched::date : Unmatched::filter};
}

// The exposure of a session's flat: its master's, else its first frame's.
std::optional<double> flatExposure(const StackAcquisitionSession& session) {
    const auto file = session.flat                 ? session.flat
                      : session.flatFrames.empty() ? std::nullopt
                                                   : std::optional(session.flatFrames.front());
    if (!file) return std::nullopt;
    const auto origin = FlatOrigin::read(*file);
    return origin ? origin->seconds : std::nullopt;
}

// Single flats are combined with what the run will have to correct them: a
// dark-flat, else the bias. What an import brings only adds to that, so the
// order in which the frames came changes nothing; a master flat is left alone.
void settleFlatCorrection(FlatCorrection& correction, bool framesOnly, bool hasDarkFlat, bool hasBias) {
    // Two imports show the rule: bias first turns calibrated into bias, and later dark-flats turn
    // that into darkFlat. In the other order darkFlat is set at once and a later bias leaves it
    // alone, so both end the same.
    if (!framesOnly) return;
    if (hasDarkFlat && (correction == FlatCorrection::calibrated || correction == FlatCorrection::bias))
        correction = FlatCorrection::darkFlat;
    else if (hasBias && correction == FlatCorrection::calibrated)
        correction = FlatCorrection::bias;
}

// Bundles references, not copies: what assignRole writes to master and frames lands directly in
// the run's settings. An instance must not outlive the settings and the import it refers to.
struct RoleFields {
    std::string word;  // "Bias", "Flat", "Dark-flat"
    std::optional<fs::path>& master;
    std::vector<fs::path>& frames;
    const std::vector<fs::path>& importedMasters;
    const std::vector<fs::path>& importedFrames;
};

void assignRole(const RoleFields& role, CalibrationAssignment& result) {
    if (role.importedMasters.empty() && role.importedFrames.empty()) return;
    // Anything already assigned wins over the import, and the user is told how to make room.
    // Frames are not added to those already there either.
    if (role.master || !role.frames.empty()) {
        result.notes.push_back(
            text(LocalizedText("%@ ya estaba asignado. Quítalo para usar lo importado.", role.word)));
    } else if (role.importedMasters.empty()) {
        // A master takes precedence over single frames of its role. Frames are used only when no
        // master came, and several masters leave the role empty, even if frames came with them.
        role.frames = role.importedFrames;
        result.assigned.push_back(text(LocalizedText("%@: %@ tomas", role.word, role.frames.size())));
    } else if (role.importedMasters.size() == 1) {
        role.master = role.importedMasters.front();
        result.assigned.push_back(text(LocalizedText("%@: máster", role.word)));
    } else {
        result.notes.push_back(text(LocalizedText("Hay %@ másteres %@. Elige uno con su botón Máster…",
                                                  role.importedMasters.size(), lowercased(role.word))));
    }
}

bool hasDark(const StackGroup& group) { return group.dark || !group.darkFrames.empty(); }

// Waiting dark masters of one exposure block each other for the groups that
// have none: the user is told which files to choose from.
void noteBlockedDarks(const std::vector<StackDark>& pendingDarks, const std::vector<StackGroup>& groups,
                      CalibrationAssignment& result) {
    std::set<double> told;
    for (const auto& group : groups) {
        // Looks at the master only, just as assignPendingDarkMasters does, so a group that already
        // has single dark frames still brings up the note. Each exposure is told once, however
        // many groups share it.
        if (group.dark || told.contains(group.seconds)) continue;
        std::vector<std::string> names;
        for (const auto& dark : pendingDarks)
            if (exposuresAgree(dark.seconds, group.seconds)) names.push_back(dark.url.filename().string());
        if (names.size() < 2) continue;
        told.insert(group.seconds);
        result.notes.push_back(
            text(LocalizedText("Hay %@ másteres dark de %@ (%@) y no se usa ninguno. Quita los que "
                               "sobran o elige uno con el botón Máster… de su grupo.",
                               names.size(), StackGroup::label(group.seconds), joined(names, ", "))));
    }
}

}  // namespace

CalibrationAssignment assignSessionFlats(CalibrationImport& import, std::vector<StackAcquisitionSession>& sessions,
                                         bool hasBias) {
    CalibrationAssignment result;
    // Kept to find out at the end which sessions got files.
    const auto before = sessions;
    std::map<Unmatched, int64_t> unmatched;
    std::vector<std::optional<double>> flatSeconds;
    const auto settle = [&](const std::vector<fs::path>& files, bool darkFlats, auto&& give) {
        // The flat exposures are read on the first call for dark-flats. By then the flats of this
        // import have been handed out, so dark-flats can be matched with flats that came along
        // with them; the calls below must keep that order.
        if (darkFlats && flatSeconds.empty())
            for (const auto& session : sessions) flatSeconds.push_back(flatExposure(session));
        for (const auto& file : files) {
            const auto origin = FlatOrigin::read(file);
            const auto found = origin ? ownersOf(*origin, sessions, darkFlats ? &flatSeconds : nullptr)
                                      : Owners{.why = Unmatched::unreadable};
            if (found.sessions.empty()) ++unmatched[found.why];
            // One file may go to several sessions, and it counts as unmatched only when it went to
            // none.
            for (const size_t k : found.sessions) give(sessions[k], file);
        }
    };
    // A master the session already has, or an earlier one in the list, is kept, whereas single
    // frames are added to those already there.
    settle(import.flatMasters, false, [](StackAcquisitionSession& s, const fs::path& f) {
        if (!s.flat) s.flat = f;
    });
    settle(import.flatFrames, false, [](StackAcquisitionSession& s, const fs::path& f) { s.flatFrames.push_back(f); });
    settle(import.darkFlatMasters, true, [](StackAcquisitionSession& s, const fs::path& f) {
        if (!s.darkFlat) s.darkFlat = f;
    });
    settle(import.darkFlatFrames, true,
           [](StackAcquisitionSession& s, const fs::path& f) { s.darkFlatFrames.push_back(f); });
    import.flatMasters.clear();
    import.flatFrames.clear();
    import.darkFlatMasters.clear();
    import.darkFlatFrames.clear();

    // Every session, whether this import changed it or not: the bias may come
    // after the flats.
    for (size_t k = 0; k < sessions.size(); ++k) {
        auto& session = sessions[k];
        settleFlatCorrection(session.flatCorrection, !session.flat && !session.flatFrames.empty(),
                             session.darkFlat || !session.darkFlatFrames.empty(), hasBias);
        // The log names the sessions whose frames came, not those whose correction followed the bias.
        if (k < before.size()) {
            // The new correction is copied into the old state before comparing, so a session that
            // differs in nothing else is not logged.
            auto unchanged = before[k];
            unchanged.flatCorrection = session.flatCorrection;
            if (session == unchanged) continue;
        }
        // The number is the session's total: ten frames added to twenty are logged as thirty.
        const std::string what =
            session.flat ? text(LocalizedText("máster")) : text(LocalizedText("%@ tomas", session.flatFrames.size()));
        result.assigned.push_back(text(LocalizedText("Flat de %@: %@", session.label(), what)));
    }
    // Gives one note for each reason with the number of files, in the order of the enum.
    for (const auto& [why, count] : unmatched) {
        switch (why) {
            case Unmatched::night:
                result.notes.push_back(
                    text(LocalizedText("%@ flats o dark-flats no coinciden con la noche de ninguna "
                                       "sesión. Asígnalos con el botón de cada sesión.",
                                       count)));
                break;
            case Unmatched::date:
                result.notes.push_back(
                    text(LocalizedText("%@ flats o dark-flats no tienen fecha y su filtro no señala "
                                       "una sola sesión. Asígnalos con el botón de cada sesión.",
                                       count)));
                break;
            case Unmatched::filter:
                result.notes.push_back(
                    text(LocalizedText("%@ flats o dark-flats no declaran FILTER y su noche tiene "
                                       "varias sesiones. Asígnalos con el botón de cada sesión.",
                                       count)));
                break;
            case Unmatched::unreadable:
                result.notes.push_back(
                    text(LocalizedText("No se pudo leer la cabecera de %@ flats o dark-flats.", count)));
                break;
            case Unmatched::otherFilter:
                result.notes.push_back(
                    text(LocalizedText("%@ flats o dark-flats no coinciden con el filtro de ninguna "
                                       "sesión de su noche. Asígnalos con el botón de cada sesión.",
                                       count)));
                break;
        }
    }
    return result;
}

// The order of the steps matters. The bias must be settled before scaling asks for it, and a dark
// of the lights' own exposure must be given before a scaled one is considered, because scaling
// passes over every group that has a dark.
CalibrationAssignment assignCalibrationImport(const CalibrationImport& import, StackCalibration& config,
                                              std::vector<StackGroup>& groups, std::vector<StackDark>& pendingDarks) {
    CalibrationAssignment result;
    result.notes = import.notices;
    assignRole({"Bias", config.bias, config.biasFrames, import.biasMasters, import.biasFrames}, result);
    assignRole({"Flat", config.flat, config.flatFrames, import.flatMasters, import.flatFrames}, result);
    assignRole({"Dark-flat", config.darkFlat, config.darkFlatFrames, import.darkFlatMasters, import.darkFlatFrames},
               result);

    // Exact darks from single frames, unless a master of that exposure came too.
    for (auto& group : groups) {
        const auto found = import.darkFrames.find(group.seconds);
        if (found == import.darkFrames.end() || found->second.empty() || hasDark(group)) continue;
        // A master of the same exposure is preferred. The frames are held back here so that the
        // steps below can give the group that master.
        if (std::ranges::any_of(import.darkMasters,
                                [&](const StackDark& d) { return exposuresAgree(d.seconds, group.seconds); }))
            continue;
        group.darkFrames = found->second;
        result.assigned.push_back(text(LocalizedText("Dark %@: %@ tomas", group.label(), group.darkFrames.size())));
    }

    if (!import.darkMasters.empty()) {
        // Masters already waiting or already used by a group are not queued again. A second copy
        // in the queue would look like two masters blocking each other.
        std::set<fs::path> known;
        for (const auto& dark : pendingDarks) known.insert(dark.url);
        for (const auto& group : groups)
            if (group.dark) known.insert(*group.dark);
        for (const auto& dark : import.darkMasters)
            if (!known.contains(dark.url)) pendingDarks.push_back(dark);
        assignPendingDarkMasters(pendingDarks, groups);
        // Counts masters, not groups: one master that serves three groups counts once.
        const auto given = std::ranges::count_if(import.darkMasters, [&](const StackDark& dark) {
            return std::ranges::any_of(groups, [&](const StackGroup& g) { return g.dark == dark.url; });
        });
        if (given > 0) result.assigned.push_back(text(LocalizedText("%@ másteres dark", given)));
        noteBlockedDarks(pendingDarks, groups, result);
    }

    // Darks of other exposures, scaled with the bias.
    const bool biasAvailable = config.bias || !config.biasFrames.empty();
    // Darks that match some lights are candidates for scaling as well. If only a 600 s dark came
    // for groups of 300 s and 600 s, the 300 s group can have it scaled.
    std::vector<StackDark> masters = import.otherDarkMasters;
    masters.insert(masters.end(), import.darkMasters.begin(), import.darkMasters.end());
    CalibrationImport::FrameLists frameLists;
    for (const auto* lists : {&import.otherDarkFrames, &import.darkFrames})
        for (const auto& [seconds, list] : *lists)
            if (!list.empty()) frameLists[seconds] = list;
    // Collects the exposures that match no lights. Those still unused after scaling are reported
    // to the user below.
    std::set<double> otherExposures;
    for (const auto& dark : import.otherDarkMasters) otherExposures.insert(dark.seconds);
    for (const auto& [seconds, list] : import.otherDarkFrames)
        if (!list.empty()) otherExposures.insert(seconds);
    std::set<double> available;
    for (const auto& dark : masters) available.insert(dark.seconds);
    for (const auto& [seconds, list] : frameLists) available.insert(seconds);

    // Scaling needs a bias because the bias part of a dark does not grow with exposure time, while
    // the dark current does.
    if (biasAvailable && !available.empty()) {
        for (auto& group : groups) {
            if (hasDark(group)) continue;
            // The shortest exposure at least as long as the lights', else the longest.
            const auto atLeast = available.lower_bound(group.seconds);
            // With darks of 60, 300 and 600 s, lights of 120 s take the 300 s dark and lights of
            // 900 s take the 600 s one.
            const double chosen = atLeast != available.end() ? *atLeast : *available.rbegin();
            // Exact comparison is enough here, since the chosen value was itself taken from these
            // exposures.
            const auto ofChosen =
                std::ranges::count_if(masters, [&](const StackDark& d) { return d.seconds == chosen; });
            // Only a single master of the chosen exposure is taken. Where there are several, none
            // is picked, and the single frames of that exposure serve if there are any; otherwise
            // the group stays without a dark.
            if (ofChosen == 1) {
                const auto& master =
                    *std::ranges::find_if(masters, [&](const StackDark& d) { return d.seconds == chosen; });
                group.dark = master.url;
                group.darkHasBias = master.hasBias;
                // The master may have been waiting in the queue since an earlier step; now that it
                // is used, it must not wait any longer.
                std::erase_if(pendingDarks, [&](const StackDark& d) { return d.url == master.url; });
            } else if (const auto list = frameLists.find(chosen); list != frameLists.end()) {
                group.darkFrames = list->second;
            } else {
                continue;
            }
            // Records the exposure the dark was taken with; the calibration account compares it
            // with the group's own to tell a scaled dark.
            group.darkSeconds = chosen;
            result.assigned.push_back(
                text(LocalizedText("Dark %@: escalado desde %@", group.label(), StackGroup::label(chosen))));
        }
    }
    // An exposure used by any group, from this import or before, is no longer reported as left
    // over.
    for (const auto& group : groups)
        if (group.darkSeconds) otherExposures.erase(*group.darkSeconds);
    for (const double seconds : otherExposures) {
        // The hint that a bias would allow scaling is added only while there is none.
        const std::string ending =
            biasAvailable ? text(LocalizedText::verbatim("."))
                          : text(LocalizedText::verbatim(". Con un bias se podría escalar a otra exposición."));
        result.notes.push_back(
            text(LocalizedText("Dark de %@ sin lights de esa duración", StackGroup::label(seconds))) + ending);
    }

    // Runs last with the bias state found above, so a bias and flats from the same import are
    // matched at once.
    settleFlatCorrection(config.flatCorrection, !config.flat && !config.flatFrames.empty(),
                         config.darkFlat || !config.darkFlatFrames.empty(), biasAvailable);
    return result;
}

// Gives each group without a dark master the one waiting master of its exposure. With none or
// several that fit, the group is left as it is and the masters keep waiting.
void assignPendingDarkMasters(std::vector<StackDark>& pendingDarks, std::vector<StackGroup>& groups) {
    std::set<fs::path> given;
    for (auto& group : groups) {
        // Single dark frames do not keep a group from getting a master; they stay in the group
        // beside it.
        if (group.dark) continue;
        std::vector<const StackDark*> serving;
        for (const auto& dark : pendingDarks)
            if (exposuresAgree(dark.seconds, group.seconds)) serving.push_back(&dark);
        if (serving.size() != 1) continue;
        group.dark = serving.front()->url;
        group.darkHasBias = serving.front()->hasBias;
        group.darkSeconds.reset();  // a dark of the lights' own exposure is not scaled
        given.insert(*group.dark);
    }
    // Used masters leave the queue only after all groups were seen, so that one 300 s master can
    // serve two groups of 300 s. Erasing inside the loop would also invalidate the pointers
    // gathered there.
    std::erase_if(pendingDarks, [&](const StackDark& dark) { return given.contains(dark.url); });
}

}  // namespace tarvo
