/*
 * Puts into words what a group of lights is calibrated with, without changing any assignment. The
 * account takes the bias line, then the dark line, then the flat lines, each marked as missing or
 * not. The summary of missing calibration runs that account for every group with lights and keeps
 * only the gaps that another part of the run does not have. Throughout, single frames take
 * precedence over a master set beside them.
 */
#include "calibration/calibration_account.h"

#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>
#include <set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Frames first: a master built from them by the run is still theirs.
LocalizedText source(const std::optional<fs::path>& master, const std::vector<fs::path>& frames,
                     const MasterFrames& masterFrames) {
    if (!frames.empty()) return LocalizedText("%@ tomas", frames.size());
    // The master is read without a check, so callers must have made sure with has that there are
    // frames or a master.
    const std::string name = master->filename().string();
    // Without a callback, or when it gives no count, the master is told by its file name alone.
    if (const auto count = masterFrames ? masterFrames(*master) : std::nullopt)
        return LocalizedText("máster %@ de %@ tomas", name, *count);
    return LocalizedText("máster %@", name);
}

bool has(const std::optional<fs::path>& master, const std::vector<fs::path>& frames) {
    return master || !frames.empty();
}

CalibrationLine accountLine(StackCalibrationRole role, const LocalizedText& text, bool missing = false) {
    return {role, text.localized(), missing};
}

CalibrationLine biasLine(const StackCalibration& settings, const MasterFrames& frames) {
    if (has(settings.bias, settings.biasFrames))
        return accountLine(StackCalibrationRole::bias,
                           LocalizedText("Bias: %@", source(settings.bias, settings.biasFrames, frames)));
    return accountLine(StackCalibrationRole::bias, LocalizedText("Bias: ninguno · no se asignó máster ni tomas bias."),
                       true);
}

// The first case that applies wins: an assigned dark, the automatic dark, several waiting masters,
// nothing. The automatic dark is not marked as missing, so such a group never shows up in
// missingCalibration.
CalibrationLine darkLine(const StackCalibration& settings, const StackGroup& group, const MasterFrames& frames,
                         std::span<const StackDark> pendingDarks) {
    if (has(group.dark, group.darkFrames)) {
        const auto from = source(group.dark, group.darkFrames, frames);
        // For a group of 300 s, a darkSeconds of 600 reads as scaled from 600 s; a darkSeconds of
        // 300, or none, reads as a plain dark.
        const bool scaled = group.darkSeconds && *group.darkSeconds != group.seconds;
        // The flag describes the master, so it is ignored when the group uses single frames.
        const bool withoutBias = group.dark && group.darkFrames.empty() && !group.darkHasBias;
        const std::string scaledFrom = scaled ? StackGroup::label(*group.darkSeconds) : std::string();
        return accountLine(StackCalibrationRole::dark,
                           scaled && withoutBias
                               ? LocalizedText("Dark: %@ · escalado desde %@ · sin bias", from, scaledFrom)
                           : scaled      ? LocalizedText("Dark: %@ · escalado desde %@", from, scaledFrom)
                           : withoutBias ? LocalizedText("Dark: %@ · sin bias", from)
                                         : LocalizedText("Dark: %@", from));
    }
    if (settings.automaticDark)
        return accountLine(StackCalibrationRole::dark,
                           LocalizedText("Dark: ninguno · se usa el dark automático de los propios lights."));
    std::vector<std::string> waiting;
    for (const auto& dark : pendingDarks)
        if (dark.seconds == group.seconds) waiting.push_back(dark.url.filename().string());
    // Two or more masters of the group's exposure block each other, and their file names are
    // listed for the user to choose from. A single waiting one does not count as blocked and falls
    // through to the plain line.
    if (waiting.size() > 1)
        return accountLine(StackCalibrationRole::dark,
                           LocalizedText("Dark: ninguno · hay %@ másteres dark de %@ (%@) y no se usa ninguno: elige "
                                         "uno con el botón Máster…",
                                         waiting.size(), StackGroup::label(group.seconds), joined(waiting, ", ")),
                           true);
    return accountLine(
        StackCalibrationRole::dark,
        LocalizedText("Dark: ninguno · no se asignó ningún dark de %@.", StackGroup::label(group.seconds)), true);
}

// A flat line, "Flat: …" or, with a session, "Flat de …: …", and what was
// subtracted from frames combined by the run.
CalibrationLine flatLine(const std::string* session, const LocalizedText& from, FlatCorrection correction) {
    // The third correction, calibrated, adds nothing to the text: the flat is then named without
    // anything subtracted.
    const bool bias = correction == FlatCorrection::bias;
    const bool darkFlat = correction == FlatCorrection::darkFlat;
    if (session)
        return accountLine(StackCalibrationRole::flat,
                           bias       ? LocalizedText("Flat de %@: %@, menos el bias", *session, from)
                           : darkFlat ? LocalizedText("Flat de %@: %@, menos el dark-flat", *session, from)
                                      : LocalizedText("Flat de %@: %@", *session, from));
    return accountLine(StackCalibrationRole::flat, bias       ? LocalizedText("Flat: %@, menos el bias", from)
                                                   : darkFlat ? LocalizedText("Flat: %@, menos el dark-flat", from)
                                                              : LocalizedText("Flat: %@", from));
}

// Finds the sessions the group's lights come from, in the order of the settings and each once,
// however many lights share it. The pointers lead into settings and last only as long as its
// session list is unchanged. The result is empty when no light names a listed session, and with
// session flats in use the group then gets no flat line.
std::vector<const StackAcquisitionSession*> sessionsOf(const StackCalibration& settings, const StackGroup& group) {
    std::set<std::string> ids;
    for (const auto& light : group.lights) ids.insert(light.session());
    std::vector<const StackAcquisitionSession*> sessions;
    for (const auto& session : settings.sessions)
        if (ids.contains(session.id)) sessions.push_back(&session);
    return sessions;
}

void flatLines(const StackCalibration& settings, const StackGroup& group, const MasterFrames& frames,
               std::vector<CalibrationLine>& lines) {
    // Either the run's common flat is told, in one line, or the sessions' own flats, in one line
    // for each session; the two are never mixed.
    if (!settings.usesSessionFlats()) {
        if (has(settings.flat, settings.flatFrames))
            lines.push_back(flatLine(nullptr, source(settings.flat, settings.flatFrames, frames),
                                     settings.flat && settings.flatFrames.empty()
                                         ? FlatCorrection::calibrated
                                         : settings.combinedFlatCorrection.value_or(settings.flatCorrection)));
        else
            lines.push_back(accountLine(StackCalibrationRole::flat,
                                        LocalizedText("Flat: ninguno · no se asignó máster ni tomas flat."), true));
        return;
    }
    for (const auto* session : sessionsOf(settings, group)) {
        const std::string label = session->label();
        // A master without frames beside it is told as already calibrated, whatever correction the
        // session holds, because that correction applies to frames the run combines.
        if (session->hasFlat())
            lines.push_back(flatLine(
                &label, source(session->flat, session->flatFrames, frames),
                session->flat && session->flatFrames.empty() ? FlatCorrection::calibrated : session->flatCorrection));
        else
            lines.push_back(accountLine(StackCalibrationRole::flat,
                                        LocalizedText("Flat de %@: ninguno · no hay flats de esa noche y filtro; sus "
                                                      "lights se apilan sin flat.",
                                                      label),
                                        true));
    }
}

}  // namespace

// The bias and dark lines always come first, one of each, marked as missing where there is none;
// the flat lines follow.
std::vector<CalibrationLine> calibrationAccount(const StackCalibration& settings, const StackGroup& group,
                                                const MasterFrames& masterFrames,
                                                std::span<const StackDark> pendingDarks) {
    std::vector<CalibrationLine> lines{biasLine(settings, masterFrames),
                                       darkLine(settings, group, masterFrames, pendingDarks)};
    flatLines(settings, group, masterFrames, lines);
    return lines;
}

// Fits the MasterFrames type, so it can be passed to calibrationAccount as it is. A failed read
// gives no count rather than an error, and the line then shows only the master's name.
std::optional<int64_t> headerFrames(const fs::path& master) {
    try {
        return FrameHeader::stackedFrames(FITS::readHeader(master));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reports a gap only where the role is present elsewhere. With a dark for the 300 s group and none
// for the 60 s group, the 60 s group is listed; with no dark anywhere, nothing is said of darks.
std::vector<std::string> missingCalibration(const StackCalibration& settings, std::span<const StackGroup> groups) {
    const bool anyDark = std::ranges::any_of(groups, [](const StackGroup& g) { return has(g.dark, g.darkFrames); });
    const bool anyFlat = has(settings.flat, settings.flatFrames) ||
                         std::ranges::any_of(settings.sessions, &StackAcquisitionSession::hasFlat);
    std::vector<std::string> missing;
    std::set<std::string> told;
    for (const auto& group : groups) {
        if (group.lights.empty()) continue;
        // Called without a callback and without waiting darks: no master's header is read, and a
        // group whose darks block each other gets the plain text for a missing dark.
        for (const auto& line : calibrationAccount(settings, group)) {
            if (!line.missing) continue;
            const bool dark = line.role == StackCalibrationRole::dark;
            const bool flat = line.role == StackCalibrationRole::flat;
            // The bias is left out altogether, since the run has a single one for all groups and
            // it cannot be missing from only some of them.
            if ((dark && !anyDark) || (flat && !anyFlat) || (!dark && !flat)) continue;
            // A session's flat serves every group of its lights: told once.
            const std::string said = flat ? line.text : LocalizedText("%@: %@", group.label(), line.text).localized();
            // The set only filters repeats; the list keeps the order of the groups.
            if (told.insert(said).second) missing.push_back(said);
        }
    }
    return missing;
}

}  // namespace tarvo
