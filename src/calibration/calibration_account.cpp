#include "calibration/calibration_account.h"

#include "platform/localized_text.h"

#include <algorithm>
#include <set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

std::string text(const LocalizedText& localized) { return localized.localized(); }

// Frames first: a master built from them by the run is still theirs.
std::string source(const std::optional<fs::path>& master, const std::vector<fs::path>& frames) {
    if (!frames.empty()) return text(LocalizedText("%@ tomas", frames.size()));
    return text(LocalizedText("máster %@", master->filename().string()));
}

bool has(const std::optional<fs::path>& master, const std::vector<fs::path>& frames) {
    return master || !frames.empty();
}

std::string offsetOf(FlatCorrection correction) {
    switch (correction) {
        case FlatCorrection::calibrated:
            return {};
        case FlatCorrection::bias:
            return text(LocalizedText(", menos el bias"));
        case FlatCorrection::darkFlat:
            return text(LocalizedText(", menos el dark-flat"));
    }
    return {};
}

CalibrationLine biasLine(const StackCalibration& settings) {
    if (has(settings.bias, settings.biasFrames))
        return {StackCalibrationRole::bias,
                text(LocalizedText("Bias: %@", source(settings.bias, settings.biasFrames)))};
    return {StackCalibrationRole::bias, text(LocalizedText("Bias: ninguno · no se asignó máster ni tomas bias.")),
            true};
}

CalibrationLine darkLine(const StackCalibration& settings, const StackGroup& group) {
    if (has(group.dark, group.darkFrames)) {
        std::string line = text(LocalizedText("Dark: %@", source(group.dark, group.darkFrames)));
        if (group.darkSeconds)
            line += text(LocalizedText(" · escalado desde %@", StackGroup::label(*group.darkSeconds)));
        if (group.dark && group.darkFrames.empty() && !group.darkHasBias) line += text(LocalizedText(" · sin bias"));
        return {StackCalibrationRole::dark, line};
    }
    if (settings.automaticDark)
        return {StackCalibrationRole::dark,
                text(LocalizedText("Dark: ninguno · se usa el dark automático de los propios lights."))};
    return {StackCalibrationRole::dark,
            text(LocalizedText("Dark: ninguno · no se asignó ningún dark de %@.", StackGroup::label(group.seconds))),
            true};
}

std::vector<const StackAcquisitionSession*> sessionsOf(const StackCalibration& settings, const StackGroup& group) {
    std::set<std::string> ids;
    for (const auto& light : group.lights) ids.insert(light.session());
    std::vector<const StackAcquisitionSession*> sessions;
    for (const auto& session : settings.sessions)
        if (ids.contains(session.id)) sessions.push_back(&session);
    return sessions;
}

void flatLines(const StackCalibration& settings, const StackGroup& group, std::vector<CalibrationLine>& lines) {
    if (!settings.usesSessionFlats()) {
        if (has(settings.flat, settings.flatFrames))
            lines.push_back({StackCalibrationRole::flat,
                             text(LocalizedText("Flat: %@", source(settings.flat, settings.flatFrames))) +
                                 (settings.flat && settings.flatFrames.empty() ? std::string()
                                                                               : offsetOf(settings.flatCorrection))});
        else
            lines.push_back({StackCalibrationRole::flat,
                             text(LocalizedText("Flat: ninguno · no se asignó máster ni tomas flat.")), true});
        return;
    }
    for (const auto* session : sessionsOf(settings, group)) {
        if (session->hasFlat())
            lines.push_back(
                {StackCalibrationRole::flat,
                 text(LocalizedText("Flat de %@: %@", session->label(), source(session->flat, session->flatFrames))) +
                     (session->flat && session->flatFrames.empty() ? std::string()
                                                                   : offsetOf(session->flatCorrection))});
        else
            lines.push_back({StackCalibrationRole::flat,
                             text(LocalizedText("Flat de %@: ninguno · no hay flats de esa noche y filtro; sus "
                                                "lights se apilan sin flat.",
                                                session->label())),
                             true});
    }
}

}  // namespace

std::vector<CalibrationLine> calibrationAccount(const StackCalibration& settings, const StackGroup& group) {
    std::vector<CalibrationLine> lines{biasLine(settings), darkLine(settings, group)};
    flatLines(settings, group, lines);
    return lines;
}

std::vector<std::string> missingCalibration(const StackCalibration& settings, std::span<const StackGroup> groups) {
    const bool anyDark = std::ranges::any_of(groups, [](const StackGroup& g) { return has(g.dark, g.darkFrames); });
    const bool anyFlat = has(settings.flat, settings.flatFrames) ||
                         std::ranges::any_of(settings.sessions, &StackAcquisitionSession::hasFlat);
    std::vector<std::string> missing;
    std::set<std::string> told;
    for (const auto& group : groups) {
        if (group.lights.empty()) continue;
        for (const auto& line : calibrationAccount(settings, group)) {
            if (!line.missing) continue;
            const bool dark = line.role == StackCalibrationRole::dark;
            const bool flat = line.role == StackCalibrationRole::flat;
            if ((dark && !anyDark) || (flat && !anyFlat) || (!dark && !flat)) continue;
            // A session's flat serves every group of its lights: told once.
            const std::string said = flat ? line.text : group.label() + ": " + line.text;
            if (told.insert(said).second) missing.push_back(said);
        }
    }
    return missing;
}

}  // namespace tarvo
