#include "models/stacking_session.h"
#include "models/stacking_session_parts.h"

#include "calibration/calibration_account.h"
#include "calibration/calibration_assignment.h"
#include "calibration/calibration_frames.h"
#include "calibration/frame_checks.h"
#include "calibration/master_units.h"
#include "image/fits.h"
#include "models/task_outcome.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>
#include <map>

namespace tarvo {

namespace fs = std::filesystem;
using namespace session_parts;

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
            readEach(urls, known, read.darks, read.errors, [](const fs::path& url) { return StackDark::read(url); });
            return read;
        });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

std::optional<StackLight> StackingSession::referenceLight() const {
    for (const auto& group : groups_)
        if (!group.lights.empty()) return temperatureReference(group);
    return std::nullopt;
}

namespace {

// The master as read in the lights' units: the one already read, else read now.
FITS inUnits(const fs::path& url, StackCalibrationRole role, const LightUnits& units, const FITS* read) {
    if (read) return *read;
    std::vector<std::string> unused;
    return readCalibrationMaster(url, role, units, unused);
}

// Whether a dark master still holds the bias, judged by its level against
// the shared bias in the lights' units; taken as it says when either cannot
// be read. A master the caller has read already is not read again.
bool darkMasterHoldsBias(const fs::path& dark, const std::optional<fs::path>& bias, const StackLight& light,
                         std::vector<std::string>& notes, const FITS* readDark = nullptr,
                         const FITS* readBias = nullptr) {
    if (!bias) return true;
    try {
        const auto units = LightUnits::of(light);
        const FITS biasImage = inUnits(*bias, StackCalibrationRole::bias, units, readBias);
        const FITS darkImage = inUnits(dark, StackCalibrationRole::dark, units, readDark);
        return darkHoldsBias(darkImage, true, &biasImage, displayName(dark), notes);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return true;  // the run reads them again and tells what fails
    }
}

// The groups' dark masters taken as holding the bias, each once: a bias
// that comes to the run judges them.
std::vector<fs::path> darksTakenWithBias(const std::vector<StackGroup>& groups) {
    std::vector<fs::path> darks;
    for (const auto& group : groups)
        if (group.dark && group.darkHasBias && std::ranges::find(darks, *group.dark) == darks.end())
            darks.push_back(*group.dark);
    return darks;
}

// What a master chosen by hand finds: the dark masters already assigned
// that a bias shows to be without it, and what to tell of them and of its units.
struct BiasJudgement {
    std::vector<fs::path> darksWithoutBias;
    std::vector<std::string> notes;

    void judge(const std::vector<fs::path>& darks, const fs::path& bias, const StackLight& light,
               const FITS* readBias = nullptr) {
        for (const auto& dark : darks)
            if (!darkMasterHoldsBias(dark, bias, light, notes, nullptr, readBias)) darksWithoutBias.push_back(dark);
    }
};

// Marks the groups whose dark master lies below the bias as without it; whether any changed.
bool markDarksWithoutBias(std::vector<StackGroup>& groups, const std::vector<fs::path>& darks) {
    bool marked = false;
    for (auto& group : groups)
        if (group.dark && group.darkHasBias && std::ranges::find(darks, *group.dark) != darks.end()) {
            group.darkHasBias = false;
            marked = true;
        }
    return marked;
}

}  // namespace

void StackingSession::takeBiasJudgement(const std::vector<fs::path>& darksWithoutBias,
                                        const std::vector<std::string>& notes) {
    if (markDarksWithoutBias(groups_, darksWithoutBias)) groupsChanged();
    if (notes.empty())
        error_.reset();
    else
        error_ = joined(notes, "\n");
}

void StackingSession::calibrationMaster(fs::path url, StackCalibrationRole role, MasterDone done) {
    // A bias master, else the first bias frame, has the level the darks are judged by.
    std::optional<fs::path> bias = calibration_.bias;
    if (!bias && !calibration_.biasFrames.empty()) bias = calibration_.biasFrames.front();
    std::vector<fs::path> darks;
    if (role == StackCalibrationRole::bias) darks = darksTakenWithBias(groups_);
    ++readers_;
    changed();
    struct Checked {
        CheckedMaster master;
        BiasJudgement darks;
    };
    auto commit = whileAlive([this, done = std::move(done)](Outcome<Checked>& outcome) {
        std::optional<CheckedMaster> master;
        if (outcome.value) {
            master = outcome.value->master;
            checkedMasters_.insert_or_assign(master->url, *master);
            takeBiasJudgement(outcome.value->darks.darksWithoutBias, outcome.value->darks.notes);
        } else {
            error_ = outcome.failure;
        }
        changed();
        endReading();
        if (done) done(master);
    });
    scheduler().runInBackground([&scheduler = scheduler(), url = std::move(url), role, light = referenceLight(),
                                 bias = std::move(bias), darks = std::move(darks),
                                 commit = std::move(commit)]() mutable {
        auto outcome = attempt<Checked>([&] {
            const auto header = FITS::readHeader(url);
            const std::string name = displayName(url);
            StackCalibrationRoles::validate(role, header, name);
            Checked checked{{url, FrameHeader::groupingExposure(header)}, {}};
            if (!light) return checked;
            checkServesLights(header, light->header, name, role);
            // Its units are judged now, as an import judges them: a master the
            // lights' units refuse is refused here, alone, and one brought to
            // them is told.
            const FITS image = readCalibrationMaster(url, role, LightUnits::of(*light), checked.darks.notes);
            if (role == StackCalibrationRole::dark) {
                std::vector<std::string> notes;
                checked.master.holdsBias = darkMasterHoldsBias(url, bias, *light, notes, &image);
            }
            checked.darks.judge(darks, url, *light, &image);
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
    std::optional<StackLight> light = referenceLight();
    std::vector<fs::path> darks;
    if (role == StackCalibrationRole::bias) darks = darksTakenWithBias(groups_);
    ++readers_;
    error_.reset();
    changed();
    // Each frame as its check found it, so that its exposure is known without reading it again.
    struct Checked {
        std::vector<CheckedMaster> frames;
        BiasJudgement darks;
    };
    auto commit = whileAlive([this, done = std::move(done)](const Outcome<Checked>& outcome) {
        std::optional<std::vector<fs::path>> files;
        if (outcome.value) {
            files.emplace();
            for (const auto& frame : outcome.value->frames) {
                checkedMasters_.insert_or_assign(frame.url, frame);
                files->push_back(frame.url);
            }
            takeBiasJudgement(outcome.value->darks.darksWithoutBias, outcome.value->darks.notes);
        } else {
            error_ = outcome.failure;
        }
        changed();
        endReading();
        if (done) done(files);
    });
    scheduler().runInBackground([&scheduler = scheduler(), urls = std::move(urls), role, light = std::move(light),
                                 darks = std::move(darks), commit = std::move(commit)]() mutable {
        auto outcome = attempt<Checked>([&] {
            const auto selection = expandFITSSelection(urls);
            if (selection.files.empty()) {
                if (!selection.notices.empty()) throw HDRError::verbatim(selection.notices.front());
                throw HDRError("La selección no contiene FITS.");
            }
            Checked checked;
            for (auto& frame : inspectCalibrationFrames(selection.files, role)) {
                if (light) checkServesLights(frame.header, light->header, displayName(frame.url), role);
                checked.frames.push_back({frame.url, FrameHeader::groupingExposure(frame.header)});
            }
            // A bias frame has the level of the master it would make.
            if (light) checked.darks.judge(darks, checked.frames.front().url, *light);
            return checked;
        });
        scheduler.postToMain([commit = std::move(commit), outcome = std::move(outcome)]() mutable { commit(outcome); });
    });
}

namespace {

// The flats assigned, shared and per session: each master, and the first
// frame of each set, which speaks for the set.
std::vector<fs::path> assignedFlats(const StackCalibration& calibration) {
    std::vector<const std::optional<fs::path>*> masters = {&calibration.flat};
    std::vector<const std::vector<fs::path>*> frames = {&calibration.flatFrames};
    for (const auto& session : calibration.sessions) {
        masters.push_back(&session.flat);
        frames.push_back(&session.flatFrames);
    }
    std::vector<fs::path> files;
    for (const auto* master : masters)
        if (*master) files.push_back(**master);
    for (const auto* list : frames)
        if (!list->empty()) files.push_back(list->front());
    return files;
}

// The exposures of the flats already assigned, so that their dark-flats may
// come in a later import.
std::set<double> flatExposures(const StackCalibration& calibration) {
    std::set<double> exposures;
    for (const auto& file : assignedFlats(calibration))
        if (const auto origin = FlatOrigin::read(file); origin && origin->seconds) exposures.insert(*origin->seconds);
    return exposures;
}

CalibrationImport buildImport(const std::vector<fs::path>& urls, const std::set<double>& exposures,
                              const StackCalibration& calibration, const ImportLights& lights,
                              const AssignedCalibration& assigned) {
    const auto selection = expandFITSSelection(urls);
    auto import = classifyCalibrationFiles(selection.files, exposures, flatExposures(calibration));
    auto notices = selection.notices;
    notices.insert(notices.end(), import.notices.begin(), import.notices.end());
    import.notices = std::move(notices);
    settleImportFrames(import, calibration.sessions, lights, assigned);
    return import;
}

}  // namespace

void StackingSession::importCalibration(std::vector<fs::path> urls, Done done) {
    std::set<double> exposures;
    ImportLights lights;
    AssignedCalibration assigned{
        .bias = calibration_.bias, .darkMasters = darksTakenWithBias(groups_), .flats = assignedFlats(calibration_)};
    if (!assigned.bias && !calibration_.biasFrames.empty()) assigned.bias = calibration_.biasFrames.front();
    for (const auto& group : groups_) {
        exposures.insert(group.seconds);
        if (!group.lights.empty()) lights.emplace(group.seconds, temperatureReference(group));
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
                                 calibration = calibration_, lights = std::move(lights), assigned = std::move(assigned),
                                 commit = std::move(commit)]() mutable {
        auto outcome =
            attempt<CalibrationImport>([&] { return buildImport(urls, exposures, calibration, lights, assigned); });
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
    markDarksWithoutBias(groups, import.assignedDarksWithoutBias);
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

}  // namespace tarvo
