#include "calibration/calibration_assignment.h"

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

// The session a flat or dark-flat belongs to by its night, and by its filter
// when that night has several sessions.
std::optional<size_t> owner(const fs::path& file, const std::vector<StackAcquisitionSession>& sessions) {
    FITS header;
    try {
        header = FITS::readHeader(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string night = StackAcquisitionSession::nightOf(header);
    const auto* declared = header.value("FILTER");
    const std::string filter = declared ? lowercased(trimmed(*declared)) : std::string();
    std::vector<size_t> candidates;
    for (size_t k = 0; k < sessions.size(); ++k)
        if (sessions[k].night == night) candidates.push_back(k);
    if (!filter.empty()) {
        std::vector<size_t> named;
        const std::string key = StackAcquisitionSession::key(night, filter);
        for (const size_t k : candidates)
            if (sessions[k].id == key) named.push_back(k);
        if (!named.empty()) candidates = std::move(named);
    }
    if (candidates.size() != 1) return std::nullopt;
    return candidates.front();
}

struct RoleFields {
    std::string word;  // "Bias", "Flat", "Dark-flat"
    std::optional<fs::path>& master;
    std::vector<fs::path>& frames;
    const std::vector<fs::path>& importedMasters;
    const std::vector<fs::path>& importedFrames;
};

void assignRole(const RoleFields& role, CalibrationAssignment& result) {
    if (role.importedMasters.empty() && role.importedFrames.empty()) return;
    if (role.master || !role.frames.empty()) {
        result.notes.push_back(
            text(LocalizedText("%@ ya estaba asignado. Quítalo para usar lo importado.", role.word)));
    } else if (role.importedMasters.empty()) {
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

}  // namespace

CalibrationAssignment assignSessionFlats(CalibrationImport& import, std::vector<StackAcquisitionSession>& sessions,
                                         bool hasBias) {
    CalibrationAssignment result;
    const auto before = sessions;
    int64_t unmatched = 0;
    const auto settle = [&](const std::vector<fs::path>& files, auto&& give) {
        for (const auto& file : files) {
            if (const auto k = owner(file, sessions))
                give(sessions[*k], file);
            else
                ++unmatched;
        }
    };
    settle(import.flatMasters, [](StackAcquisitionSession& s, const fs::path& f) {
        if (!s.flat) s.flat = f;
    });
    settle(import.flatFrames, [](StackAcquisitionSession& s, const fs::path& f) { s.flatFrames.push_back(f); });
    settle(import.darkFlatMasters, [](StackAcquisitionSession& s, const fs::path& f) {
        if (!s.darkFlat) s.darkFlat = f;
    });
    settle(import.darkFlatFrames, [](StackAcquisitionSession& s, const fs::path& f) { s.darkFlatFrames.push_back(f); });
    import.flatMasters.clear();
    import.flatFrames.clear();
    import.darkFlatMasters.clear();
    import.darkFlatFrames.clear();

    for (size_t k = 0; k < sessions.size(); ++k) {
        auto& session = sessions[k];
        if (k < before.size() && session == before[k]) continue;
        if (!session.flat && !session.flatFrames.empty() && session.flatCorrection == FlatCorrection::calibrated) {
            if (session.darkFlat || !session.darkFlatFrames.empty())
                session.flatCorrection = FlatCorrection::darkFlat;
            else if (hasBias)
                session.flatCorrection = FlatCorrection::bias;
        }
        const std::string what =
            session.flat ? text(LocalizedText("máster")) : text(LocalizedText("%@ tomas", session.flatFrames.size()));
        result.assigned.push_back(text(LocalizedText("Flat de %@: %@", session.label(), what)));
    }
    if (unmatched > 0)
        result.notes.push_back(text(LocalizedText(
            "%@ flats o dark-flats no coinciden con la noche de ninguna sesión. Asígnalos con el botón de cada sesión.",
            unmatched)));
    return result;
}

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
        if (std::ranges::any_of(import.darkMasters, [&](const StackDark& d) { return d.seconds == group.seconds; }))
            continue;
        group.darkFrames = found->second;
        result.assigned.push_back(text(LocalizedText("Dark %@: %@ tomas", group.label(), group.darkFrames.size())));
    }

    if (!import.darkMasters.empty()) {
        std::set<fs::path> known;
        for (const auto& dark : pendingDarks) known.insert(dark.url);
        for (const auto& group : groups)
            if (group.dark) known.insert(*group.dark);
        for (const auto& dark : import.darkMasters)
            if (!known.contains(dark.url)) pendingDarks.push_back(dark);
        assignPendingDarkMasters(pendingDarks, groups);
        result.assigned.push_back(text(LocalizedText("%@ másteres dark", import.darkMasters.size())));
    }

    // Darks of other exposures, scaled with the bias.
    const bool biasAvailable = config.bias || !config.biasFrames.empty();
    std::vector<StackDark> masters = import.otherDarkMasters;
    masters.insert(masters.end(), import.darkMasters.begin(), import.darkMasters.end());
    CalibrationImport::FrameLists frameLists;
    for (const auto* lists : {&import.otherDarkFrames, &import.darkFrames})
        for (const auto& [seconds, list] : *lists)
            if (!list.empty()) frameLists[seconds] = list;
    std::set<double> otherExposures;
    for (const auto& dark : import.otherDarkMasters) otherExposures.insert(dark.seconds);
    for (const auto& [seconds, list] : import.otherDarkFrames)
        if (!list.empty()) otherExposures.insert(seconds);
    std::set<double> available;
    for (const auto& dark : masters) available.insert(dark.seconds);
    for (const auto& [seconds, list] : frameLists) available.insert(seconds);

    if (biasAvailable && !available.empty()) {
        for (auto& group : groups) {
            if (hasDark(group)) continue;
            // The shortest exposure at least as long as the lights', else the longest.
            const auto atLeast = available.lower_bound(group.seconds);
            const double chosen = atLeast != available.end() ? *atLeast : *available.rbegin();
            const auto ofChosen =
                std::ranges::count_if(masters, [&](const StackDark& d) { return d.seconds == chosen; });
            if (ofChosen == 1) {
                const auto& master =
                    *std::ranges::find_if(masters, [&](const StackDark& d) { return d.seconds == chosen; });
                group.dark = master.url;
                group.darkHasBias = true;
                std::erase_if(pendingDarks, [&](const StackDark& d) { return d.url == master.url; });
            } else if (const auto list = frameLists.find(chosen); list != frameLists.end()) {
                group.darkFrames = list->second;
            } else {
                continue;
            }
            group.darkSeconds = chosen;
            result.assigned.push_back(
                text(LocalizedText("Dark %@: escalado desde %@", group.label(), StackGroup::label(chosen))));
        }
    }
    for (const auto& group : groups)
        if (group.darkSeconds) otherExposures.erase(*group.darkSeconds);
    for (const double seconds : otherExposures) {
        const std::string ending =
            biasAvailable ? text(LocalizedText::verbatim("."))
                          : text(LocalizedText::verbatim(". Con un bias se podría escalar a otra exposición."));
        result.notes.push_back(
            text(LocalizedText("Dark de %@ sin lights de esa duración", StackGroup::label(seconds))) + ending);
    }

    if (!config.flat && !config.flatFrames.empty() && config.flatCorrection == FlatCorrection::calibrated) {
        if (config.darkFlat || !config.darkFlatFrames.empty())
            config.flatCorrection = FlatCorrection::darkFlat;
        else if (config.bias || !config.biasFrames.empty())
            config.flatCorrection = FlatCorrection::bias;
    }
    return result;
}

void assignPendingDarkMasters(std::vector<StackDark>& pendingDarks, std::vector<StackGroup>& groups) {
    std::map<double, std::vector<const StackDark*>> bySeconds;
    for (const auto& dark : pendingDarks) bySeconds[dark.seconds].push_back(&dark);
    std::set<fs::path> given;
    for (auto& group : groups) {
        if (group.dark) continue;
        const auto found = bySeconds.find(group.seconds);
        if (found == bySeconds.end() || found->second.size() != 1) continue;
        group.dark = found->second.front()->url;
        group.darkHasBias = true;
        group.darkSeconds.reset();  // a dark of the lights' own exposure is not scaled
        given.insert(*group.dark);
    }
    std::erase_if(pendingDarks, [&](const StackDark& dark) { return given.contains(dark.url); });
}

}  // namespace tarvo
