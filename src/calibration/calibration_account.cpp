#include "calibration/calibration_account.h"

#include "platform/localized_text.h"

#include <algorithm>
#include <set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

std::string text(const LocalizedText& localized) { return localized.localized(); }

// Frames first: a master built from them by the run is still theirs.
std::string source(const std::optional<fs::path>& master, const std::vector<fs::path>& frames,
                   const MasterFrames& masterFrames) {
    if (!frames.empty()) return text(LocalizedText("%@ tomas", frames.size()));
    const std::string name = master->filename().string();
    if (const auto count = masterFrames ? masterFrames(*master) : std::nullopt)
        return text(LocalizedText("máster %@ de %@ tomas", name, *count));
    return text(LocalizedText("máster %@", name));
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

CalibrationLine biasLine(const StackCalibration& settings, const MasterFrames& frames) {
    if (has(settings.bias, settings.biasFrames))
        return {StackCalibrationRole::bias,
                text(LocalizedText("Bias: %@", source(settings.bias, settings.biasFrames, frames)))};
    return {StackCalibrationRole::bias, text(LocalizedText("Bias: ninguno · no se asignó máster ni tomas bias.")),
            true};
}

CalibrationLine darkLine(const StackCalibration& settings, const StackGroup& group, const MasterFrames& frames) {
    if (has(group.dark, group.darkFrames)) {
        std::string line = text(LocalizedText("Dark: %@", source(group.dark, group.darkFrames, frames)));
        if (group.darkSeconds && *group.darkSeconds != group.seconds)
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

void flatLines(const StackCalibration& settings, const StackGroup& group, const MasterFrames& frames,
               std::vector<CalibrationLine>& lines) {
    if (!settings.usesSessionFlats()) {
        if (has(settings.flat, settings.flatFrames))
            lines.push_back({StackCalibrationRole::flat,
                             text(LocalizedText("Flat: %@", source(settings.flat, settings.flatFrames, frames))) +
                                 (settings.flat && settings.flatFrames.empty() ? std::string()
                                                                               : offsetOf(settings.flatCorrection))});
        else
            lines.push_back({StackCalibrationRole::flat,
                             text(LocalizedText("Flat: ninguno · no se asignó máster ni tomas flat.")), true});
        return;
    }
    for (const auto* session : sessionsOf(settings, group)) {
        if (session->hasFlat())
            lines.push_back({StackCalibrationRole::flat,
                             text(LocalizedText("Flat de %@: %@", session->label(),
                                                source(session->flat, session->flatFrames, frames))) +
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

std::vector<CalibrationLine> calibrationAccount(const StackCalibration& settings, const StackGroup& group,
                                                const MasterFrames& masterFrames) {
    std::vector<CalibrationLine> lines{biasLine(settings, masterFrames), darkLine(settings, group, masterFrames)};
    flatLines(settings, group, masterFrames, lines);
    return lines;
}

std::optional<int64_t> headerFrames(const fs::path& master) {
    try {
        return FrameHeader::stackedFrames(FITS::readHeader(master));
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
