#include "models/stacking_session.h"

#include "calibration/analysis_calibration.h"
#include "calibration/calibration_account.h"
#include "calibration/calibration_assignment.h"
#include "calibration/calibration_frames.h"
#include "calibration/frame_checks.h"
#include "calibration/group_measurement.h"
#include "calibration/master_units.h"
#include "image/fits.h"
#include "models/bounded_queue.h"
#include "models/task_outcome.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"
#include "platform/text.h"
#include "stacking/stack_run.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <ranges>
#include <system_error>
#include <unordered_set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

std::string localizedVerbatim(std::string_view text) { return LocalizedText::verbatim(text).localized(); }

// What background work failed with, in the user's language.
std::string describe(const std::exception_ptr& failure) { return failureDescription(failure); }

template <class T>
using Outcome = TaskOutcome<T>;

std::string lower(std::string_view text) { return lowercased(text); }

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

struct LightIntake {
    std::vector<StackLight> lights;
    std::vector<std::string> errors;
};

// The image files directly inside a folder, hidden ones left out, in natural name order.
std::vector<fs::path> folderImages(const fs::path& folder) {
    std::vector<fs::path> files;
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

LightIntake readLights(const std::vector<fs::path>& urls, bool folders, std::set<fs::path> known) {
    LightIntake intake;
    for (const auto& url : urls) {
        std::vector<fs::path> files{url};
        if (folders) {
            try {
                files = folderImages(url);
            } catch (const std::exception&) {
                intake.errors.push_back(describe(std::current_exception()));
                continue;
            }
            if (files.empty()) {
                intake.errors.push_back(LocalizedText("%@ no contiene FITS.", url.filename().string()).localized());
                continue;
            }
        }
        for (const auto& file : files) {
            // Known before it is read, so that a file named twice is read once even when it fails.
            if (!known.insert(fileLocation(file)).second) continue;
            try {
                intake.lights.push_back(StackLight::read(file));
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                intake.errors.push_back(describe(std::current_exception()));
            }
        }
    }
    return intake;
}

bool sameFlat(const StackCalibration& a, const StackCalibration& b) {
    return a.flat == b.flat && a.flatFrames == b.flatFrames;
}

void giveSharedFlat(StackAcquisitionSession& session, const StackCalibration& calibration) {
    session.flat = calibration.flat;
    session.flatFrames = calibration.flatFrames;
    session.flatCorrection = calibration.flatCorrection;
    session.darkFlat = calibration.darkFlat;
    session.darkFlatFrames = calibration.darkFlatFrames;
}

void takeSessionFlat(StackCalibration& calibration, const StackAcquisitionSession& session) {
    calibration.flat = session.flat;
    calibration.flatFrames = session.flatFrames;
    calibration.flatCorrection = session.flatCorrection;
    calibration.darkFlat = session.darkFlat;
    calibration.darkFlatFrames = session.darkFlatFrames;
}

// A group for one light that carries the assignments of its template.
StackGroup groupFrom(const StackGroup* tmpl, double seconds, StackLight light, std::string filter) {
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

std::string title(StackMode mode) {
    return localizedVerbatim(mode == StackMode::normal ? "Apilado normal" : "Apilado HDR por exposición");
}

std::optional<StackStage> stackStageFromRawValue(int value) {
    if (value < 0 || value > 4) return std::nullopt;
    return static_cast<StackStage>(value);
}

std::string instruction(StackStage stage) {
    switch (stage) {
        case StackStage::lights:
            return localizedVerbatim("Añade los lights. La app los agrupa por tiempo de exposición.");
        case StackStage::calibration:
            return localizedVerbatim("Asigna los másteres de calibración que tengas y continúa con el análisis.");
        case StackStage::review:
            return localizedVerbatim("Comprueba la selección automática y ajusta las tomas que quieres apilar.");
        case StackStage::stacking:
            return localizedVerbatim("Sigue el apilado acumulado y el light que se está procesando.");
        case StackStage::result:
            return localizedVerbatim("Revisa los másteres guardados antes de terminar o continuar a fusión.");
    }
    return {};
}

StackLogEntry::StackLogEntry(std::string text)
    : id(newUUID()), time(std::chrono::system_clock::now()), message(std::move(text)) {}

// Progress of background work on its way to the main thread: bounded queues
// and one pending drain at a time, so that a stalled main thread neither
// blocks the engine nor fills its own queue.
struct StackingSession::AnalysisChannel {
    BoundedQueue<std::pair<int64_t, std::string>> steps{analysisStepLimit};
    std::atomic<bool> drainPosted{false};
};

struct StackingSession::RunChannel {
    BoundedQueue<StackProgressReport> messages{stackMessageLimit};
    BoundedQueue<StackLiveSnapshot> live{1};
    std::atomic<bool> drainPosted{false};
};

StackingSession::StackingSession(StackMode mode, Scheduler& scheduler)
    : Observable(scheduler), mode_(mode), startedAt_(scheduler.now()) {
    calibration_.normalizeLights = true;
    calibration_.automaticReference = true;
}

// Work still running keeps only copies; its outcome finds the model gone and is dropped.
StackingSession::~StackingSession() = default;

void StackingSession::setGroups(std::vector<StackGroup> groups) {
    groups_ = std::move(groups);
    groupsChanged();
}

// What the lights suggest is worked out once each time the groups change,
// not at every refresh of the screens that show it.
void StackingSession::groupsChanged() {
    inputAdvice_ = StackInputAdvice::of(groups_);
    changed();
}
void StackingSession::setPendingDarks(std::vector<StackDark> darks) {
    pendingDarks_ = std::move(darks);
    changed();
}
void StackingSession::setCalibration(StackCalibration calibration) {
    calibration_ = std::move(calibration);
    changed();
}
void StackingSession::setConfiguringCalibration(bool on) {
    configuringCalibration_ = on;
    changed();
}
void StackingSession::setPreset(QualityPreset preset) {
    preset_ = preset;
    changed();
}
void StackingSession::setKept(std::set<fs::path> kept) {
    kept_ = std::move(kept);
    changed();
}
void StackingSession::clearMeasurements() {
    measurements_.reset();
    changed();
}
void StackingSession::clearBatch() {
    batch_.reset();
    changed();
}
void StackingSession::setShowPreviousLog(bool on) {
    showPreviousLog_ = on;
    changed();
}
void StackingSession::setOutput(std::optional<fs::path> folder) {
    output_ = std::move(folder);
    changed();
}
void StackingSession::setError(std::optional<std::string> message) {
    error_ = std::move(message);
    changed();
}

bool StackingSession::editable() const { return !busy() && !batch_ && !measurements_; }

int64_t StackingSession::totalLights() const {
    int64_t total = 0;
    for (const auto& group : groups_) total += static_cast<int64_t>(group.lights.size());
    return total;
}

std::vector<LightGrade> StackingSession::grades() const {
    if (!measurements_) return {};
    return gradeLights(*measurements_, preset_);
}

bool StackingSession::canStack() const {
    if (groups_.empty()) return false;
    return std::ranges::all_of(groups_, [&](const StackGroup& group) {
        return std::ranges::any_of(group.lights, [&](const StackLight& light) { return kept_.contains(light.url); });
    });
}

StackStage StackingSession::stage() const {
    if (batch_) return StackStage::result;
    if (worker_) return StackStage::stacking;
    if (analysis_ || measurements_) return StackStage::review;
    if (configuringCalibration_) return StackStage::calibration;
    return StackStage::lights;
}

std::optional<std::string> StackingSession::inputRequirement() const {
    if (groups_.empty()) return localizedVerbatim("Añade lights FITS para empezar.");
    std::map<std::string, int> groupsPerFilter;
    for (const auto& group : groups_) ++groupsPerFilter[lower(group.filter)];
    if (mode_ == StackMode::hdr) {
        if (groupsPerFilter.size() > 1)
            return localizedVerbatim("En HDR, apila un filtro cada vez: quita los lights de los otros filtros.");
        if (groups_.size() == 1)
            return localizedVerbatim("Añade lights de otro tiempo de exposición para crear un HDR.");
        return headerIssue_;
    }
    if (std::ranges::any_of(groupsPerFilter, [](const auto& entry) { return entry.second > 1; }))
        return localizedVerbatim("Para el apilado normal, conserva un solo tiempo de exposición por filtro.");
    return headerIssue_;
}

void StackingSession::appendLog(std::string message) {
    status_ = message;
    log_.emplace_back(std::move(message));
    if (log_.size() > logLimit) log_.erase(log_.begin(), log_.end() - static_cast<ptrdiff_t>(logLimit));
    changed();
}

void StackingSession::endReading() {
    readers_ = std::max(0, readers_ - 1);
    changed();
}

// ---- Lights and groups ----

void StackingSession::addLights(std::vector<fs::path> urls, bool folders, Done done) {
    std::set<fs::path> known;
    for (const auto& group : groups_)
        for (const auto& light : group.lights) known.insert(light.url);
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
                if (!present.insert(light.url).second) continue;
                const double seconds = light.seconds().value_or(0);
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
        regroup();
        assignPendingDarks();
        if (!errors.empty()) error_ = joined(errors, "\n");
        endReading();
        if (done) done();
    });
    scheduler().runInBackground([&scheduler = scheduler(), urls = std::move(urls), folders, known = std::move(known),
                                 commit = std::move(commit)]() mutable {
        auto outcome = attempt<LightIntake>([&] { return readLights(urls, folders, std::move(known)); });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

void StackingSession::regroup() {
    std::vector<const StackLight*> lights;
    for (const auto& group : groups_)
        for (const auto& light : group.lights) lights.push_back(&light);

    const auto& previous = calibration_.sessions;
    std::vector<StackAcquisitionSession> sessions = previous;
    for (const auto* light : lights) {
        const auto id = light->session();
        if (std::ranges::none_of(sessions, [&](const auto& s) { return s.id == id; }))
            sessions.emplace_back(id, light->night(), light->declaredFilter());
    }
    std::unordered_set<std::string> used;
    for (const auto* light : lights) used.insert(light->session());
    std::erase_if(sessions, [&](const auto& s) { return !used.contains(s.id); });
    std::ranges::stable_sort(
        sessions, [](const auto& a, const auto& b) { return a.night != b.night ? a.night < b.night : a.id < b.id; });

    StackCalibration next = calibration_;
    const bool sharedFlat = next.flat.has_value() || !next.flatFrames.empty();
    if (previous.size() <= 1 && sessions.size() > 1 && sharedFlat) {
        // The shared flat is the one the surviving session's lights were
        // calibrated with: it replaces whatever that session held before.
        for (auto& session : sessions)
            if (std::ranges::any_of(previous, [&](const auto& p) { return p.id == session.id; }))
                giveSharedFlat(session, next);
        next.flat.reset();
        next.flatFrames.clear();
        next.darkFlat.reset();
        next.darkFlatFrames.clear();
    } else if (previous.size() > 1 && sessions.size() == 1 && !sharedFlat && sessions.front().hasFlat()) {
        takeSessionFlat(next, sessions.front());
    }
    next.sessions = std::move(sessions);

    std::map<std::string, std::string> filters;
    for (const auto& session : next.sessions) filters.emplace(session.id, trimmed(session.filter));

    std::vector<StackGroup> built;
    for (const auto& group : groups_) {
        for (const auto& light : group.lights) {
            const auto& filter = filters[light.session()];
            const auto key = lower(filter);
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
    std::ranges::stable_sort(built, [](const StackGroup& a, const StackGroup& b) {
        return a.seconds != b.seconds ? a.seconds < b.seconds : a.filter < b.filter;
    });

    if (next.sessions != calibration_.sessions || !sameFlat(next, calibration_)) calibration_ = std::move(next);
    groups_ = std::move(built);
    groupsChanged();
    validateLightHeaders();
}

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
    if (session == calibration_.sessions.end() || session->filter == filter) return;
    session->filter = filter;
    changed();
    regroup();
}

// ---- Darks and calibration ----

void StackingSession::addDarks(std::vector<fs::path> urls, Done done) {
    std::set<fs::path> known;
    for (const auto& group : groups_)
        if (group.dark) known.insert(fileLocation(*group.dark));
    for (const auto& dark : pendingDarks_) known.insert(dark.url);
    ++readers_;
    error_.reset();
    changed();

    struct Read {
        std::vector<StackDark> darks;
        std::vector<std::string> errors;
    };
    auto commit = whileAlive([this, done = std::move(done)](const Outcome<Read>& outcome) {
        std::vector<std::string> errors;
        if (outcome.value) {
            // An overlapping reading may have brought the same dark already.
            for (const auto& dark : outcome.value->darks)
                if (std::ranges::find(pendingDarks_, dark.url, &StackDark::url) == pendingDarks_.end())
                    pendingDarks_.push_back(dark);
            errors = outcome.value->errors;
        } else if (outcome.failure) {
            errors.push_back(*outcome.failure);
        }
        changed();
        assignPendingDarks();
        if (!errors.empty()) error_ = joined(errors, "\n");
        endReading();
        if (done) done();
    });
    scheduler().runInBackground([&scheduler = scheduler(), urls = std::move(urls), known = std::move(known),
                                 commit = std::move(commit)]() mutable {
        auto outcome = attempt<Read>([&] {
            Read read;
            for (const auto& url : urls) {
                if (!known.insert(fileLocation(url)).second) continue;
                try {
                    read.darks.push_back(StackDark::read(url));
                } catch (const Cancelled&) {
                    throw;
                } catch (...) {
                    read.errors.push_back(describe(std::current_exception()));
                }
            }
            return read;
        });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

std::optional<StackLight> StackingSession::firstLight() const {
    for (const auto& group : groups_)
        if (!group.lights.empty()) return group.lights.front();
    return std::nullopt;
}

namespace {

// Whether a dark master still holds the bias, judged by its level against
// the shared bias in the lights' units; taken as it says when either cannot be read.
bool darkMasterHoldsBias(const fs::path& dark, const std::optional<fs::path>& bias, const StackLight& light,
                         std::vector<std::string>& notes) {
    if (!bias) return true;
    try {
        const auto units = LightUnits::of(light);
        std::vector<std::string> unused;
        const FITS biasImage = readCalibrationMaster(*bias, StackCalibrationRole::bias, units, unused);
        const FITS darkImage = readCalibrationMaster(dark, StackCalibrationRole::dark, units, unused);
        return darkHoldsBias(darkImage, true, &biasImage, displayName(dark), notes);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return true;  // the run reads them again and tells what fails
    }
}

}  // namespace

void StackingSession::calibrationMaster(fs::path url, StackCalibrationRole role, MasterDone done) {
    // A bias master, else the first bias frame, has the level the darks are judged by.
    std::optional<fs::path> bias = calibration_.bias;
    if (!bias && !calibration_.biasFrames.empty()) bias = calibration_.biasFrames.front();
    ++readers_;
    changed();
    auto commit = whileAlive([this, done = std::move(done)](Outcome<CheckedMaster>& outcome) {
        if (outcome.value) {
            checkedMasters_.insert_or_assign(outcome.value->url, *outcome.value);
            error_.reset();
        } else {
            error_ = outcome.failure;
        }
        changed();
        endReading();
        if (done) done(outcome.value);
    });
    scheduler().runInBackground([&scheduler = scheduler(), url = std::move(url), role, light = firstLight(),
                                 bias = std::move(bias), commit = std::move(commit)]() mutable {
        auto outcome = attempt<CheckedMaster>([&] {
            const auto header = FITS::readHeader(url);
            const std::string name = displayName(url);
            StackCalibrationRoles::validate(role, header, name);
            CheckedMaster checked{url, FrameHeader::groupingExposure(header)};
            if (!light) return checked;
            checkServesLights(header, light->header, name, role);
            if (role == StackCalibrationRole::dark) {
                std::vector<std::string> notes;
                checked.holdsBias = darkMasterHoldsBias(url, bias, *light, notes);
            }
            return checked;
        });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

const StackingSession::CheckedMaster* StackingSession::checkedMaster(const fs::path& url) const {
    const auto found = checkedMasters_.find(url);
    return found == checkedMasters_.end() ? nullptr : &found->second;
}

void StackingSession::calibrationFrames(std::vector<fs::path> urls, StackCalibrationRole role, FramesDone done) {
    // Frames are checked against the lights they will calibrate, when there are some.
    std::optional<FITS> light;
    if (auto first = firstLight()) light = std::move(first->header);
    ++readers_;
    error_.reset();
    changed();
    using Files = std::vector<fs::path>;
    auto commit = whileAlive([this, done = std::move(done)](const Outcome<Files>& outcome) {
        if (!outcome.value) error_ = outcome.failure;
        changed();
        endReading();
        if (done) done(outcome.value);
    });
    scheduler().runInBackground([&scheduler = scheduler(), urls = std::move(urls), role, light = std::move(light),
                                 commit = std::move(commit)]() mutable {
        auto outcome = attempt<Files>([&] {
            const auto selection = expandFITSSelection(urls);
            if (selection.files.empty()) {
                if (!selection.notices.empty()) throw HDRError::verbatim(selection.notices.front());
                throw HDRError("La selección no contiene FITS.");
            }
            Files files;
            for (auto& frame : inspectCalibrationFrames(selection.files, role)) {
                if (light) checkServesLights(frame.header, *light, displayName(frame.url), role);
                files.push_back(frame.url);
            }
            return files;
        });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

namespace {

// The exposures of the flats already assigned, so that their dark-flats may
// come in a later import.
std::set<double> flatExposures(const StackCalibration& calibration) {
    std::vector<const std::optional<fs::path>*> masters = {&calibration.flat};
    std::vector<const std::vector<fs::path>*> frames = {&calibration.flatFrames};
    for (const auto& session : calibration.sessions) {
        masters.push_back(&session.flat);
        frames.push_back(&session.flatFrames);
    }
    std::set<double> exposures;
    const auto take = [&](const fs::path& file) {
        if (const auto origin = FlatOrigin::read(file); origin && origin->seconds) exposures.insert(*origin->seconds);
    };
    for (const auto* master : masters)
        if (*master) take(**master);
    for (const auto* list : frames)
        if (!list->empty()) take(list->front());
    return exposures;
}

CalibrationImport buildImport(const std::vector<fs::path>& urls, const std::set<double>& exposures,
                              const StackCalibration& calibration, const ImportLights& lights) {
    const auto selection = expandFITSSelection(urls);
    auto import = classifyCalibrationFiles(selection.files, exposures, flatExposures(calibration));
    auto notices = selection.notices;
    notices.insert(notices.end(), import.notices.begin(), import.notices.end());
    import.notices = std::move(notices);
    settleImportFrames(import, calibration.sessions, lights);
    return import;
}

}  // namespace

void StackingSession::importCalibration(std::vector<fs::path> urls, Done done) {
    std::set<double> exposures;
    ImportLights lights;
    for (const auto& group : groups_) {
        exposures.insert(group.seconds);
        if (!group.lights.empty()) lights.emplace(group.seconds, group.lights.front());
    }
    ++readers_;
    error_.reset();
    changed();
    auto commit = whileAlive([this, done = std::move(done)](Outcome<CalibrationImport>& outcome) {
        if (outcome.value)
            applyCalibrationImport(std::move(*outcome.value));
        else
            error_ = outcome.failure;
        changed();
        endReading();
        if (done) done();
    });
    scheduler().runInBackground([&scheduler = scheduler(), urls = std::move(urls), exposures = std::move(exposures),
                                 calibration = calibration_, lights = std::move(lights),
                                 commit = std::move(commit)]() mutable {
        auto outcome = attempt<CalibrationImport>([&] { return buildImport(urls, exposures, calibration, lights); });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

void StackingSession::applyCalibrationImport(CalibrationImport import) {
    StackCalibration config = calibration_;
    CalibrationAssignment sessionFlats;
    if (config.usesSessionFlats()) {
        const bool hasBias =
            config.bias || !config.biasFrames.empty() || !import.biasFrames.empty() || !import.biasMasters.empty();
        sessionFlats = assignSessionFlats(import, config.sessions, hasBias);
    }
    auto groups = groups_;
    auto pending = pendingDarks_;
    const auto rest = assignCalibrationImport(import, config, groups, pending);
    pendingDarks_ = std::move(pending);
    groups_ = std::move(groups);
    calibration_ = std::move(config);
    groupsChanged();

    auto assigned = rest.assigned;
    assigned.insert(assigned.end(), sessionFlats.assigned.begin(), sessionFlats.assigned.end());
    auto notes = rest.notes;
    notes.insert(notes.end(), sessionFlats.notes.begin(), sessionFlats.notes.end());
    if (!assigned.empty())
        appendLog(localizedVerbatim("Calibración importada · ") + joined(assigned, " · "));
    else if (notes.empty())
        notes.push_back(localizedVerbatim("No se encontraron FITS de calibración en la selección."));
    // Whatever this import brought, the groups and sessions still without a role are named.
    const auto missing = missingCalibration(calibration_, groups_);
    notes.insert(notes.end(), missing.begin(), missing.end());
    if (notes.empty())
        error_.reset();
    else
        error_ = joined(notes, "\n");
    changed();
}

// ---- Analysis ----

void StackingSession::analyze(Done done) {
    if (!editable() || inputRequirement()) return;
    error_.reset();
    analysisProgress_ = 0;
    analysisFile_ = localizedVerbatim("Preparando la lectura…");
    changed();

    struct Result {
        std::vector<FrameMeasurement> measurements;
        std::optional<std::string> note;
    };
    auto channel = std::make_shared<AnalysisChannel>();
    auto drain = whileAlive([this, channel] { foldAnalysis(*channel); });
    auto finish = whileAlive([this, channel, done = std::move(done)](Outcome<Result>& outcome) {
        foldAnalysis(*channel);  // every step reported before the result
        if (outcome.value) {
            measurements_ = std::move(outcome.value->measurements);
            changed();
            appendLog(outcome.value->note.value_or(
                localizedVerbatim("Análisis sobre lights sin calibrar: no hay másteres ni tomas de calibración.")));
            applyAutomatic();
        } else if (!outcome.cancelled) {
            error_ = outcome.failure;
        }
        analysis_.reset();
        changed();
        if (done) done();
    });
    analysis_ = scheduler().runInBackground([&scheduler = scheduler(), groups = groups_, calibration = calibration_,
                                             channel, drain = std::move(drain), finish = std::move(finish)]() mutable {
        const auto report = [&](int64_t index, std::string text) {
            channel->steps.push(std::pair{index, std::move(text)});
            if (!channel->drainPosted.exchange(true)) scheduler.postToMain(drain);
        };
        auto outcome = attempt<Result>([&] {
            const auto prepared = AnalysisCalibration::prepare(calibration, groups,
                                                               [&](const std::string& message) { report(0, message); });
            Result result;
            result.measurements = measureLights(
                groups, prepared, [&](int64_t index, int64_t, const std::string& name) { report(index, name); });
            if (prepared) result.note = prepared->note;
            return result;
        });
        scheduler.postToMain([finish = std::move(finish), outcome = std::move(outcome)]() mutable { finish(outcome); });
    });
    changed();
}

void StackingSession::foldAnalysis(AnalysisChannel& channel) {
    channel.drainPosted = false;
    for (auto& [index, text] : channel.steps.drain()) {
        analysisProgress_ = index;
        analysisFile_ = std::move(text);
        changed();
    }
}

void StackingSession::applyAutomatic() {
    std::set<fs::path> kept;
    for (const auto& grade : grades())
        if (grade.recommended()) kept.insert(grade.measurement.path);
    kept_ = std::move(kept);
    changed();
}

void StackingSession::cancelAnalysis() {
    if (analysis_) analysis_->cancel();
}

// ---- The run ----

std::vector<StackGroup> StackingSession::selectedGroups() const {
    std::map<fs::path, const LightGrade*> gradeOf;
    const auto allGrades = grades();
    for (const auto& grade : allGrades) gradeOf.emplace(grade.measurement.path, &grade);
    std::vector<StackGroup> selected;
    for (auto group : groups_) {
        group.excludedByReview.clear();
        std::vector<StackLight> lights;
        for (auto& light : group.lights) {
            if (kept_.contains(light.url)) {
                lights.push_back(std::move(light));
                continue;
            }
            const auto grade = gradeOf.find(light.url);
            const bool graded = grade != gradeOf.end() && !grade->second->recommended();
            group.excludedByReview.push_back(light.name() + " · Excluida en revisión · " +
                                             (graded ? grade->second->verdict() : std::string("Selección manual")));
        }
        group.lights = std::move(lights);
        selected.push_back(std::move(group));
    }
    return selected;
}

void StackingSession::stack(fs::path output, RunOptions options, Done done) {
    if (readingHeaders() || worker_ || analysis_ || !measurements_ || !canStack()) return;
    output_ = output;
    auto groups = selectedGroups();
    auto calibration = calibration_;

    error_.reset();
    progress_ = 0;
    liveFrames_.reset();
    status_ = localizedVerbatim("Preparando el apilado…");
    startedAt_ = scheduler().now();
    log_.clear();
    log_.emplace_back(status_);
    showPreviousLog_ = false;
    // A request made while nothing ran must not stop this run, nor leave its button disabled.
    cancelling_ = false;
    changed();

    auto channel = std::make_shared<RunChannel>();
    auto drain = whileAlive([this, channel] { foldRun(*channel); });
    auto finish = whileAlive([this, channel, done = std::move(done)](Outcome<StackBatch>& outcome) {
        foldRun(*channel);  // what the engine said before it returned comes first
        if (outcome.value) {
            batch_ = std::move(*outcome.value);
        } else if (outcome.cancelled) {
            appendLog(localizedVerbatim("Apilado cancelado."));
            showPreviousLog_ = true;
        } else {
            error_ = outcome.failure;
            appendLog(LocalizedText("Error: %@", outcome.failure.value_or(std::string())).localized());
            showPreviousLog_ = true;
        }
        worker_.reset();
        if (!batch_ || mode_ == StackMode::hdr) liveFrames_.reset();
        cancelling_ = false;
        changed();
        if (done) done();
    });
    worker_ = scheduler().runInBackground([&scheduler = scheduler(), groups = std::move(groups),
                                           calibration = std::move(calibration), output = std::move(output),
                                           measurements = *measurements_, options, channel, drain = std::move(drain),
                                           finish = std::move(finish)]() mutable {
        const auto wake = [&] {
            if (!channel->drainPosted.exchange(true)) scheduler.postToMain(drain);
        };
        auto outcome = attempt<StackBatch>([&] {
            StackLivePreview preview(options.stretch, options.fieldLimit, options.flattenBackground,
                                     [&](const StackLiveSnapshot& snapshot) {
                                         channel->live.push(snapshot);
                                         wake();
                                     });
            return stackExposures(
                std::move(groups), calibration, output, measurements,
                [&](const StackFrameEvent& event) { preview.receive(event); },
                [&](const StackProgressReport& report) {
                    channel->messages.push(report);
                    wake();
                });
        });
        scheduler.postToMain([finish = std::move(finish), outcome = std::move(outcome)]() mutable { finish(outcome); });
    });
    changed();
}

void StackingSession::foldRun(RunChannel& channel) {
    channel.drainPosted = false;
    for (const auto& report : channel.messages.drain()) foldProgress(report);
    if (auto snapshots = channel.live.drain(); !snapshots.empty()) liveFrames_ = std::move(snapshots.back());
    changed();
}

// A resampling's percentages change the status line alone: the log keeps
// its step once.
void StackingSession::foldProgress(const StackProgressReport& report) {
    if (progress_ <= report.fraction) progress_ = report.fraction;
    if (report.resamplingPercent) {
        if (!status_.starts_with(report.step)) appendLog(report.step);
        status_ = report.text();
    } else if (report.step != status_) {
        appendLog(report.step);
    }
    changed();
}

void StackingSession::cancelStacking() {
    cancelling_ = true;
    changed();
    if (worker_) worker_->cancel();
}

}  // namespace tarvo
