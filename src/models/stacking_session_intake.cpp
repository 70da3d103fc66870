/*
 * Turns files and folders the user names into lights, and keeps lights, acquisition sessions and
 * exposure groups in step. addLights() reads headers on a background thread and hands the result
 * to a commit step on the main thread, which merges the new lights into groups_ and then calls
 * regroup(). regroup() rebuilds the sessions in calibration_ from the lights present, then
 * rebuilds groups_ with one group per exposure and filter, carrying over the assignments of the
 * old groups. Pending darks are assigned after that, because they need the final groups.
 * setFilter() goes through regroup() too, since a session's filter decides where its lights
 * belong.
 */
#include "models/stacking_session.h"
#include "models/stacking_session_parts.h"

#include "calibration/calibration_assignment.h"
#include "calibration/frame_checks.h"
#include "image/fits.h"
#include "models/task_outcome.h"
#include "platform/cancellation.h"
#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace tarvo {

namespace fs = std::filesystem;
using namespace session_parts;

namespace {

std::string lower(std::string_view text) { return lowercased(text); }

// Strips spaces and tabs at both ends; blank text gives an empty string. For "  Ha " the first
// kept index is 2 and the last is 3, so two characters are copied.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Lights and errors can both be filled: a bad file or folder adds an error while the others still
// yield their lights.
struct LightIntake {
    std::vector<StackLight> lights;
    std::vector<std::string> errors;
};

// The image files directly inside a folder, hidden ones left out, in natural name order.
std::vector<fs::path> folderImages(const fs::path& folder) {
    std::vector<fs::path> files;
    // Throws when the folder can't be opened; readLights() turns that into an error for this
    // folder alone.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with('.') || !entry.is_regular_file() || !FITS::isImageFile(entry.path())) continue;
        files.push_back(entry.path());
    }
    std::ranges::stable_sort(files, [](const fs::path& a, const fs::path& b) {
        return naturalLess(a.filename().string(), b.filename().string());
    });
    return files;
}

// `known` is taken by value and carried from one url to the next, so a file reached twice in the
// same request is read once. With `folders` false each url is itself the file to read.
LightIntake readLights(const std::vector<fs::path>& urls, bool folders, std::set<fs::path> known) {
    LightIntake intake;
    for (const auto& url : urls) {
        std::vector<fs::path> files{url};
        if (folders) {
            try {
                files = folderImages(url);
            } catch (const std::exception&) {
                // One unreadable folder doesn't end the intake: its failure is noted and the next
                // url is tried.
                intake.errors.push_back(describe(std::current_exception()));
                continue;
            }
            if (files.empty()) {
                intake.errors.push_back(LocalizedText("%@ no contiene FITS.", url.filename().string()).localized());
                continue;
            }
        }
        // A cancellation thrown in here leaves readLights() altogether and is caught by attempt()
        // in addLights(), so the lights read until then are dropped with it.
        readEach(files, known, intake.lights, intake.errors,
                 [](const fs::path& file) { return StackLight::read(file); });
    }
    return intake;
}

bool sameFlat(const StackCalibration& a, const StackCalibration& b) {
    return a.flat == b.flat && a.flatFrames == b.flatFrames;
}

// The flat and its dark-flat, handed between the shared calibration and one
// acquisition session: both keep them in fields of the same names.
template <class To, class From>
void copyFlat(To& to, const From& from) {
    to.flat = from.flat;
    to.flatFrames = from.flatFrames;
    to.flatCorrection = from.flatCorrection;
    to.darkFlat = from.darkFlat;
    to.darkFlatFrames = from.darkFlatFrames;
}

// A group for one light that carries the assignments of its template.
StackGroup groupFrom(const StackGroup* tmpl, double seconds, StackLight light, std::string filter) {
    // Without a template the group starts with default assignments. With one, everything is copied
    // and the old lights are cleared, then exposure and filter are overwritten, as the template
    // may come from a group with another filter or exposure.
    StackGroup group;
    if (tmpl) {
        group = *tmpl;
        group.lights.clear();
    }
    group.seconds = seconds;
    group.lights.push_back(std::move(light));
    group.filter = std::move(filter);
    return group;
}

}  // namespace

void StackingSession::addLights(std::vector<fs::path> urls, bool folders, Done done) {
    // Collected before the background work starts, so that the worker skips lights already held
    // without touching groups_ from its thread.
    std::set<fs::path> known;
    for (const auto& group : groups_)
        for (const auto& light : group.lights) known.insert(light.url);
    // Calibration assigned before any light is checked against the first lights, as an import checks it.
    std::optional<StackCalibration> unchecked;
    // Copied only while the session holds no light; once there are some, this reading makes no
    // such check.
    if (known.empty()) unchecked = calibration_;
    // Counts this reading as under way until the commit step calls endReading(), which it does on
    // success, failure and cancellation alike.
    ++readers_;
    error_.reset();
    changed();

    auto commit = whileAlive([this, done = std::move(done)](const Outcome<LightIntake>& outcome) {
        // Another reading may have added some of these lights since this one started.
        std::set<fs::path> present;
        for (const auto& group : groups_)
            for (const auto& light : group.lights) present.insert(light.url);
        std::vector<std::string> errors;
        if (outcome.value) {
            for (const auto& light : outcome.value->lights) {
                // Inserting as it goes also drops a second light with the same url within this
                // very outcome.
                if (!present.insert(light.url).second) continue;
                // A light that states no exposure goes into the group of 0 seconds.
                const double seconds = light.seconds().value_or(0);
                // Only the exposure is matched here; the regroup() call below splits lights by
                // filter.
                const auto group = std::ranges::find_if(groups_, [&](const auto& g) { return g.seconds == seconds; });
                if (group != groups_.end())
                    group->lights.push_back(light);
                else
                    groups_.push_back(StackGroup{.seconds = seconds, .lights = {light}});
            }
            errors = outcome.value->errors;
        } else if (outcome.failure) {
            errors.push_back(*outcome.failure);
        }
        changed();
        // This comes before the darks are assigned because it replaces groups_ as a whole.
        regroup();
        assignPendingDarks();
        // error_ was cleared when the reading began, so it is written only if something went
        // wrong. A cancelled reading has neither value nor failure and leaves it alone.
        if (!errors.empty()) error_ = joined(errors, "\n");
        endReading();
        if (done) done();
    });
    // The worker works on copies and moved values, not on the session's fields; the session
    // changes only in `commit`, posted to the main thread.
    scheduler().runInBackground([&scheduler = scheduler(), urls = std::move(urls), folders, known = std::move(known),
                                 unchecked = std::move(unchecked), commit = std::move(commit)]() mutable {
        auto outcome = attempt<LightIntake>([&] {
            auto intake = readLights(urls, folders, std::move(known));
            // The first light read stands for all of them. A misfit is reported beside the other
            // errors, and the lights are still added.
            if (unchecked && !intake.lights.empty())
                if (auto misfit = sharedCalibrationMisfit(*unchecked, intake.lights.front().header))
                    intake.errors.push_back(std::move(*misfit));
            return intake;
        });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

// Works on copies and writes calibration_ and groups_ only near the end, because the old sessions
// and groups are consulted all along the way.
void StackingSession::regroup() {
    std::vector<const StackLight*> lights;
    for (const auto& group : groups_)
        for (const auto& light : group.lights) lights.push_back(&light);

    const auto& previous = calibration_.sessions;
    // Starting from the old list keeps the filter and flats already set on a session; a new
    // session takes night and declared filter from the first of its lights met.
    std::vector<StackAcquisitionSession> sessions = previous;
    for (const auto* light : lights) {
        const auto id = light->session();
        if (std::ranges::none_of(sessions, [&](const auto& s) { return s.id == id; }))
            sessions.emplace_back(id, light->night(), light->declaredFilter());
    }
    std::unordered_set<std::string> used;
    for (const auto* light : lights) used.insert(light->session());
    // A session whose last light is gone disappears, along with the flat it held.
    std::erase_if(sessions, [&](const auto& s) { return !used.contains(s.id); });
    // Sorted by night, with the id settling ties, so the order doesn't depend on which light was
    // added first.
    std::ranges::stable_sort(
        sessions, [](const auto& a, const auto& b) { return a.night != b.night ? a.night < b.night : a.id < b.id; });

    StackCalibration next = calibration_;
    // A flat counts as shared whether it is a finished master or still a list of frames.
    const bool sharedFlat = next.flat.has_value() || !next.flatFrames.empty();
    if (previous.size() <= 1 && sessions.size() > 1 && sharedFlat) {
        // The shared flat is the one the surviving session's lights were
        // calibrated with: it replaces whatever that session held before.
        for (auto& session : sessions)
            if (std::ranges::any_of(previous, [&](const auto& p) { return p.id == session.id; }))
                copyFlat(session, next);
        // The flat now belongs to a session, so the shared one is emptied. With night A calibrated
        // by a shared flat, adding night B leaves A with that flat and B with none.
        next.flat.reset();
        next.flatFrames.clear();
        next.darkFlat.reset();
        next.darkFlatFrames.clear();
    } else if (previous.size() > 1 && sessions.size() == 1 && !sharedFlat && sessions.front().hasFlat()) {
        // The way back: when two sessions shrink to one, the flat of the one left becomes the
        // shared flat, unless a shared flat is already set.
        copyFlat(next, sessions.front());
    }
    next.sessions = std::move(sessions);

    std::map<std::string, std::string> filters;
    // Every light's session has an entry here, since the list was completed from these same lights
    // above.
    for (const auto& session : next.sessions) filters.emplace(session.id, trimmed(session.filter));

    std::vector<StackGroup> built;
    for (const auto& group : groups_) {
        for (const auto& light : group.lights) {
            const auto& filter = filters[light.session()];
            // Case and outer blanks don't separate groups: 300 s lights under "Ha" and " ha" end
            // in one group, which keeps the spelling of the light that opened it.
            const auto key = lower(filter);
            // A light with no stated exposure stays with the exposure of the group that holds it.
            const double seconds = light.seconds().value_or(group.seconds);
            const auto same = [&](const StackGroup& g) { return g.seconds == seconds && lower(g.filter) == key; };
            if (const auto home = std::ranges::find_if(built, same); home != built.end()) {
                home->lights.push_back(light);
                continue;
            }
            // The template: the old group of this exposure and filter; else the
            // group that held the light, so that its dark stays with it; else any
            // group of the same exposure.
            const StackGroup* tmpl = nullptr;
            // The template points into groups_, which must therefore stay unchanged until this
            // loop is over.
            if (const auto match = std::ranges::find_if(groups_, same); match != groups_.end())
                tmpl = &*match;
            else if (group.seconds == seconds)
                tmpl = &group;
            else if (const auto any =
                         std::ranges::find_if(groups_, [&](const auto& g) { return g.seconds == seconds; });
                     any != groups_.end())
                tmpl = &*any;
            built.push_back(groupFrom(tmpl, seconds, light, filter));
        }
    }
    // Shortest exposure first, then by filter name.
    std::ranges::stable_sort(built, [](const StackGroup& a, const StackGroup& b) {
        return a.seconds != b.seconds ? a.seconds < b.seconds : a.filter < b.filter;
    });

    // Replaced only when sessions or flats differ. `previous` refers to the list inside
    // calibration_, so it no longer holds the old sessions after this line.
    if (next.sessions != calibration_.sessions || !sameFlat(next, calibration_)) calibration_ = std::move(next);
    groups_ = std::move(built);
    groupsChanged();
    validateLightHeaders();
}

// Keeps the failure text in headerIssue_ rather than letting it out, and clears an earlier issue
// once the headers pass. It must run after groups_ is replaced, since it checks the groups as they
// now stand.
void StackingSession::validateLightHeaders() {
    try {
        checkStackLightHeaders(groups_);
        headerIssue_.reset();
    } catch (...) {
        headerIssue_ = describe(std::current_exception());
    }
    changed();
}

void StackingSession::assignPendingDarks() {
    assignPendingDarkMasters(pendingDarks_, groups_);
    changed();
}

void StackingSession::setFilter(const std::string& filter, const std::string& sessionId) {
    const auto session = std::ranges::find_if(calibration_.sessions, [&](const auto& s) { return s.id == sessionId; });
    // An unknown session or an unchanged filter does nothing, which spares a full regroup.
    if (session == calibration_.sessions.end() || session->filter == filter) return;
    session->filter = filter;
    changed();
    // The filter is part of the group key, so the session's lights may have to split from or join
    // other groups.
    regroup();
}

}  // namespace tarvo
