/*
 * Turns groups of light exposures into one master per group, written to a working folder that gets
 * its final name once the log is in it. stackExposures builds a StackRun, whose run() checks the
 * request, prepares and loads the calibration, stacks group after group and then publishes the
 * folder; an exception before that makes RunFolder delete what was written. The steps share a
 * RunContext that is local to run() and reached through run_, so they depend on its order: groups
 * and settings are replaced by their prepared forms before a light is stacked.
 */
#include "stacking/stack_run.h"

#include "calibration/calibration_masters.h"
#include "calibration/frame_checks.h"
#include "calibration/master_combination.h"
#include "calibration/stack_advice.h"
#include "calibration/stack_saturation.h"
#include "image/bayer.h"
#include "image/stack_capacity.h"
#include "image/temporary_ownership.h"
#include "platform/buffer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/numbers.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "stacking/group_stacker.h"
#include "stacking/live_relay.h"
#include "stacking/run_context.h"
#include "stacking/run_log.h"
#include "stacking/stack_integration.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view finalPrefix = "Másteres HDR ";
constexpr std::string_view calibrationFolder = "Calibración";
constexpr std::string_view logName = "Registro.txt";
// Bytes allowed for one master's header in the disk estimate of checkSpace.
constexpr int64_t masterHeaderRoom = 65'536;
// Shares of a group's n units: integration, then writing, then clean-up.
constexpr double integrationShare = 0.85;
constexpr double writingShare = 0.1;
// Writing is a length added to integrationShare, while this is a position: a group of 20 lights
// reaches 17 units when integrated, 19 when written, and stands at 19.6 while its temporaries go.
constexpr double cleanupShare = 0.98;

// The cards a master does not inherit from its reference light: the time of
// one exposure, its saturation and its filter (the writer sets the group's).
const KeywordSet& droppedReferenceKeywords() {
    static const KeywordSet keywords{"DATE-OBS", "TIME-OBS", "DATE-END", "MJD-OBS",  "MJD-END", "JD",
                                     "JD-OBS",   "SATURATE", "SATLEVEL", "UT-START", "FILTER"};
    return keywords;
}

bool takenIgnoringCase(const std::vector<std::string>& names, const std::string& name) {
    return std::ranges::any_of(names, [&](const std::string& other) { return sameNameIgnoringCase(name, other); });
}

// The name, or the name with " 2", " 3"… (before its extension) when an
// earlier one of the run took it: a volume may not tell case apart.
std::string uniqueName(std::vector<std::string>& taken, const std::string& wanted, std::string_view separator) {
    // The count starts at 2 and goes up until a name is free: with "_" as separator a second
    // a.fits becomes a_2.fits and a third a_3.fits. The name handed out joins the list, so later
    // calls with that list see it.
    const fs::path path(wanted);
    std::string name = wanted;
    for (int copy = 2; takenIgnoringCase(taken, name); ++copy)
        name = path.stem().string() + std::string(separator) + std::to_string(copy) + path.extension().string();
    taken.push_back(name);
    return name;
}

// One UTF-8 character at a time.
size_t characterLength(unsigned char lead) {
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so that character has two
    // bytes. A stray continuation byte or an invalid lead counts as one, which keeps the loop of
    // fileSafeFilter moving.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// Letters and numbers of any script, and "-".
bool keepsInFileName(std::string_view character) {
    // ASCII is decided by range, whatever the locale. A longer character stays when
    // lettersAndDigits hands it back unchanged; otherwise fileSafeFilter puts "_" in its place.
    if (character.size() == 1) {
        const char c = character[0];
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    }
    return lettersAndDigits(character) == character;
}

// The working folder of a run: created and locked at the start, removed
// with everything in it on any way out but a finished one.
class RunFolder {
public:
    RunFolder(const fs::path& output, const std::string& uuid)
        : path_(output / (std::string(TemporaryOwnership::stagingPrefix) + uuid)) {
        // A failure here is the output folder's (gone with its disk, read
        // only): it is named, not the hidden folder the user never saw.
        std::error_code error;
        fs::create_directory(path_, error);
        if (error) throwFileError(error.value(), output, "No se pudo usar la carpeta de salida");
        // Held as soon as the folder exists, because a sweep of the same output folder by another
        // run removes working folders that nobody holds.
        lock_ = TemporaryOwnership::hold(path_);
    }
    // The error code overload keeps remove_all from throwing out of a destructor that may be
    // running because of another exception.
    ~RunFolder() {
        TemporaryOwnership::release(lock_);
        std::error_code ignored;
        if (!moved_) fs::remove_all(path_, ignored);
    }
    // A copy would delete the folder while the original still used it.
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const fs::path& path() const { return path_; }

    // Moves the folder to its final name, never over an existing folder,
    // and only then lets the lock go, so that no sweep sees it unheld.
    void finish(const fs::path& destination) {
        // With this flag the check and the rename are one step of the kernel: an existing
        // destination gives EEXIST and the run fails instead of replacing it.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
            // A file system without the flag: look first, then rename.
            if (errno != EINVAL && errno != ENOSYS) throwFileError(errno, destination, "No se pudo guardar");
            std::error_code error;
            // symlink_status looks at the link itself, so a dangling link of that name counts as
            // taken too.
            if (fs::exists(fs::symlink_status(destination, error)))
                throwFileError(EEXIST, destination, "No se pudo guardar");
            if (::rename(path_.c_str(), destination.c_str()) != 0)
                throwFileError(errno, destination, "No se pudo guardar");
        }
        // Set right after the rename, so that the destructor leaves the published folder alone
        // even if a later step were to throw. The lock file is taken out while its descriptor is
        // still held.
        moved_ = true;
        std::error_code ignored;
        fs::remove(destination / TemporaryOwnership::lockName, ignored);
        TemporaryOwnership::release(lock_);
    }

private:
    fs::path path_;
    std::optional<FileDescriptor> lock_;
    bool moved_ = false;
};

std::string darkScaleText(double scale) { return localeNumber(scale, 3); }

// A step of one group as the progress tells it: "300 s · <step>".
std::string groupStep(const std::string& label, const std::string& step) {
    return LocalizedText("%@ · %@", label, step).localized();
}

// One run, used once: run() moves the results and reports out at its end. Callbacks are kept by
// reference and measurements as a span, so the caller's objects must outlive it; the groups are
// its own, because preparation rewrites them.
class StackRun {
public:
    StackRun(std::vector<StackGroup> groups, const StackCalibration& settings, const fs::path& output,
             std::span<const FrameMeasurement> measurements, const StackLiveReceiver& live,
             const StackProgress& progress)
        : groups_(std::move(groups)),
          requested_(settings),
          output_(output),
          measurements_(measurements),
          live_(live),
          progressCallback_(progress) {}

    // The calls build on one another: preflight validates and sorts before anything is written,
    // leftovers are swept before this run's own folder exists, and the calibration is loaded
    // before the first group. An error or a cancellation before folder.finish() unwinds through
    // RunFolder, and nothing appears under the final name.
    StackBatch run() {
        preflight();
        const std::string uuid = newUUID();
        const auto removed = removeLeftovers();
        RunFolder folder(output_, uuid);
        // The previews are drawn beside the run, in the order they are told.
        std::optional<LiveRelay> relay;
        // Declared after the folder, the relay is destroyed before it when an exception unwinds.
        // Without a receiver there is no relay and live stays empty, which the later tests of live
        // rely on.
        if (live_) relay.emplace(live_, currentStopToken());
        const StackLiveReceiver live =
            relay ? StackLiveReceiver([&relay](const StackFrameEvent& event) { relay->send(event); })
                  : StackLiveReceiver();
        // liveOut_ and run_ point at locals of run(), so the helpers that read them can be called
        // from here on but not after it returns.
        liveOut_ = &live;
        // The folder name takes the first eight characters of the identifier; the whole of it goes
        // into each master's metadata as its grid.
        const fs::path destination = output_ / (std::string(finalPrefix) + uuid.substr(0, 8));
        RunContext run{.settings = requested_,
                       .workingFolder = folder.path(),
                       .live = live,
                       .liveDrawsProcessing = relay
                                                  ? std::function<bool()>([&relay] { return relay->drawsProcessing(); })
                                                  : std::function<bool()>(),
                       .progress = RunProgress(progressCallback_, lightCount_),
                       .measurements = measurements_};
        run_ = &run;
        prepareCalibration();

        // One group at a time, in the order preflight sorted them, so results_ ends up longest
        // exposure first and a group's temporaries are gone before the next one starts.
        for (const auto& group : groups_) results_.push_back(stackGroup(group, uuid));
        if (relay) relay->finish();

        checkCancellation();
        run.progress.report(LocalizedText::verbatim("Guardando el registro y la carpeta de másteres…").localized());
        // Written before the move, so a folder with the final name holds its log, and before
        // results_ and reports_ are moved out, since the log reads them through pointers.
        writeFileAtomically(folder.path() / logName, log(removed).text());
        // The last point at which cancelling discards the run; once the folder is renamed its
        // masters stay.
        checkCancellation();
        folder.finish(destination);
        run.progress.finish(
            LocalizedText::verbatim(results_.size() > 1 ? "Másteres listos para fusionar." : "Máster listo.")
                .localized());
        // The paths still point into the working folder, which the rename did away with. A report
        // of the run itself lies directly in the calibration folder, one of a session a level
        // deeper, in the folder named by report.folder.
        for (auto& report : reports_) {
            fs::path moved = destination / calibrationFolder;
            if (report.folder) moved /= *report.folder;
            report.url = moved / report.url.filename();
        }
        for (auto& result : results_) result.url = destination / result.url.filename();
        return StackBatch{
            .masters = std::move(results_),
            .directory = destination,
            .referenceFilename = run.reference ? std::optional(run.reference->url.filename().string()) : std::nullopt,
            .referenceNote = run.referenceNote,
            .calibrationMasters = std::move(reports_),
            .saturationNote = saturation_.text};
    }

private:
    // ---- Before anything is written ------------------------------------------

    void preflight() {
        if (progressCallback_)
            progressCallback_({.step = LocalizedText::verbatim("Verificando grupos y cabeceras FITS…").localized()});
        // This order decides more than the look of the results: the first light of the first group
        // later gives the header and units the run is prepared with. Filters are compared in
        // composed form, so two encodings of the same accent count as equal, and ties keep the
        // order they were given in.
        std::ranges::stable_sort(groups_, [](const StackGroup& a, const StackGroup& b) {
            if (a.seconds != b.seconds) return a.seconds > b.seconds;
            return toNFC(a.filter) < toNFC(b.filter);
        });
        // Must come before the code that takes front() of the groups and of their lights.
        if (groups_.empty() || std::ranges::any_of(groups_, [](const StackGroup& g) { return g.lights.empty(); }))
            throw HDRError::verbatim("Añade al menos un light FITS para apilar.");
        for (size_t i = 0; i < groups_.size(); ++i)
            for (size_t j = i + 1; j < groups_.size(); ++j)
                if (groups_[i].id() == groups_[j].id())
                    throw HDRError::verbatim("Agrupa los lights del mismo tiempo de exposición.");

        // insert() reports false for a path already in the set, so a light listed twice, within
        // one group or across two, ends the run instead of counting double in a stack. The size of
        // the set is then the number of lights, which scales the progress.
        std::set<fs::path> lights;
        for (const auto& group : groups_)
            for (const auto& light : group.lights)
                if (!lights.insert(light.url).second)
                    throw HDRError::verbatim("Hay lights repetidos entre los grupos.");
        lightCount_ = static_cast<int64_t>(lights.size());
        // Masters and single frames are looked at alike, those of the sessions included; a file in
        // both roles would be calibrated with itself.
        for (const auto& url : calibrationURLs())
            if (lights.contains(fileLocation(url)))
                throw HDRError("%@ está asignado a la vez como light y máster de calibración.",
                               url.filename().string());
        checkCancellation();

        const FITS& header = groups_.front().lights.front().header;
        checkStackLightHeaders(groups_);
        checkCalibrationFrames(requested_, groups_);
        // The first light of the longest exposure stands for the run in this estimate. It comes
        // before anything is combined, so images too large for the memory are refused at the
        // start.
        const StackMemoryEstimate memory(header, static_cast<uint64_t>(physicalMemory()));
        if (memory.exceedsMemory())
            throw HDRError(
                "%@. Este Mac no tiene memoria suficiente para tomas de %@ × %@. Recorta las tomas o usa "
                "binning 2 × 2.",
                memory.description(), header.width, header.height);

        // Single bias frames count as a bias already, because prepareCalibration turns them into a
        // master before a dark is used.
        const bool bias = requested_.bias || !requested_.biasFrames.empty();
        for (const auto& group : groups_) {
            // A dark whose bias was taken out corrects only the thermal signal; the bias of the
            // lights would remain unless one is subtracted apart.
            if (group.dark && !group.darkHasBias && !bias)
                throw HDRError("El dark %@ está sin bias. Selecciona también el máster bias para sus lights.",
                               group.label());
            // While there is no master dark yet, the first single frame stands for it. Its header
            // is enough for this test, which prepareGroup repeats on the dark it loads.
            const auto dark = group.dark
                                  ? group.dark
                                  : (group.darkFrames.empty() ? std::nullopt : std::optional(group.darkFrames[0]));
            // The thermal part of a dark grows with exposure but the bias does not, so scaling
            // works on dark minus bias and needs one. A scale of exactly 1 asks for no scaling and
            // passes without it.
            if (!bias && dark && darkExposureScale(FITS::readHeader(*dark), group.lights.front().header) != 1)
                throw HDRError("El dark %@ es de otra exposición. Para escalarlo, añade un bias.", group.label());
            for (const auto& light : group.lights) {
                checkCancellation();
                // The comparison is exact: a light whose seconds() gives 300.1 does not pass in a
                // group of 300.
                if (light.seconds() != group.seconds)
                    throw HDRError::verbatim("Hay un light con exposición incorrecta.");
            }
        }
    }

    std::vector<fs::path> calibrationURLs() const {
        // The order is fixed: run masters, group darks, single frames, then the sessions' files.
        // When several of them are also lights, preflight names the first in this order.
        std::vector<fs::path> urls;
        const auto add = [&](const std::optional<fs::path>& url) {
            if (url) urls.push_back(*url);
        };
        const auto addAll = [&](const std::vector<fs::path>& list) {
            urls.insert(urls.end(), list.begin(), list.end());
        };
        add(requested_.bias);
        add(requested_.flat);
        add(requested_.darkFlat);
        for (const auto& group : groups_) add(group.dark);
        addAll(requested_.biasFrames);
        addAll(requested_.flatFrames);
        addAll(requested_.darkFlatFrames);
        for (const auto& group : groups_) addAll(group.darkFrames);
        addAll(sessionCalibrationURLs(requested_.sessions));
        return urls;
    }

    // Session after session: its flat, its dark-flat, then their single frames.
    static std::vector<fs::path> sessionCalibrationURLs(std::span<const StackAcquisitionSession> sessions) {
        std::vector<fs::path> urls;
        for (const auto& session : sessions) {
            if (session.flat) urls.push_back(*session.flat);
            if (session.darkFlat) urls.push_back(*session.darkFlat);
            urls.insert(urls.end(), session.flatFrames.begin(), session.flatFrames.end());
            urls.insert(urls.end(), session.darkFlatFrames.begin(), session.darkFlatFrames.end());
        }
        return urls;
    }

    // ---- Calibration ------------------------------------------------------------

    // The run's calibration masters and each session's, the saturation
    // level, the masters loaded, and the room on disk for what follows.
    void prepareCalibration() {
        auto& run = *run_;
        run.progress.note(LocalizedText::verbatim("Preparando los másteres de calibración…").localized());
        // Setup is timed for the run as a whole, because the masters serve more than one group; it
        // reaches the log apart from the groups' phase times.
        const auto setupStart = StackTiming::Clock::now();
        // The masters are combined one after another in blocks of the same
        // sizes and read back into them, which are then faulted in once.
        const StorageRecycling recycling(combinationBlockBytes(groups_.front().lights.front().header));
        auto prepared =
            prepareCalibrationMasters(requested_, groups_, run.workingFolder / calibrationFolder, forward());
        // From here on the prepared groups and settings count: prepareGroup reads group.dark
        // alone, not the single dark frames. prepareSessions starts from run.settings and so must
        // follow, and it keeps pointers into groups_, which must not be reassigned until
        // loadCalibrations has used them.
        reports_ = std::move(prepared.reports);
        groups_ = std::move(prepared.groups);
        run.settings = prepared.config;
        auto sessions = prepareSessions();

        saturation_ = StackSaturation::resolve(run.settings, groups_, forward());
        run.progress.note(saturation_.text.localized());
        run.saturationLevel = saturation_.level;

        loadCalibrations(sessions);
        setupSeconds_ = std::chrono::duration<double>(StackTiming::Clock::now() - setupStart).count();
        // Needs run.runHeader, which loadCalibrations sets. Coming after the combined masters were
        // written, it finds the disk as they left it.
        checkSpace();
    }

    std::function<void(const std::string&)> forward() const {
        // run_ is read at each call, so the function serves only while run() is working.
        return [this](const std::string& message) { run_->progress.note(message); };
    }

    // The masters of every session with lights in the run, each in its own
    // folder; by session identifier, with the header of its first light.
    struct SessionSettings {
        StackCalibration settings;
        // Points into a light of groups_ and owns nothing.
        const FITS* firstLight = nullptr;
    };
    std::map<std::string, SessionSettings> prepareSessions() {
        auto& run = *run_;
        std::map<std::string, SessionSettings> sessions;
        // An empty map makes loadCalibrations load no session at all, and the run's own flat stays
        // in use for the lights.
        if (!run.settings.usesSessionFlats()) return sessions;
        std::map<std::string, const FITS*> firstLights;
        // emplace leaves an entry that exists alone, so each session keeps the first light met,
        // one of its longest exposure in the run.
        for (const auto& group : groups_)
            for (const auto& light : group.lights) firstLights.emplace(light.session(), &light.header);
        std::vector<std::string> folders;
        for (const auto& session : run.settings.sessions) {
            // A session without lights in the run has nothing to calibrate, so its frames are not
            // combined.
            if (!firstLights.contains(session.id)) continue;
            checkCancellation();
            std::string label = session.label();
            // A slash in the label would split the folder name into two levels.
            std::ranges::replace(label, '/', '-');
            // Two sessions may read alike; neither takes the other's folder.
            const std::string folder = uniqueName(folders, "Sesión " + label, " ");
            run.progress.note(LocalizedText("Preparando la calibración de %@…", session.label()).localized());
            // No groups are passed: darks belong to groups and were prepared with the run's own
            // masters. The session starts from run.settings, where those masters already stand.
            auto masters = prepareCalibrationMasters(session.calibration(run.settings), {},
                                                     run.workingFolder / calibrationFolder / folder, forward());
            for (auto& report : masters.reports) {
                // Marks the report as a session's; run() builds its final path from this name.
                report.folder = folder;
                reports_.push_back(std::move(report));
            }
            sessions.emplace(session.id, SessionSettings{std::move(masters.config), firstLights.at(session.id)});
        }
        return sessions;
    }

    void loadCalibrations(const std::map<std::string, SessionSettings>& sessions) {
        auto& run = *run_;
        // With session flats in use, a light whose session has no entry falls back on this base
        // through calibrationFor, and so goes without a flat.
        StackCalibration base = run.settings;
        if (run.settings.usesSessionFlats()) {
            base.flat.reset();  // flats come from the sessions
            base.darkFlat.reset();
        }
        const FITS& first = groups_.front().lights.front().header;
        run.runHeader = first;
        const auto units = LightUnits::of(groups_.front().lights.front());
        run.base = PreparedCalibration(base, first, std::nullopt, units);
        // Each session's flat is checked against that session's own lights,
        // its filter among them; the bias is read once for all.
        for (const auto& [id, session] : sessions) {
            // Both sides are the bias files the settings name. When they match, the bias already
            // loaded in run.base is handed over, so the base must be built before this loop;
            // otherwise the session gets none from here.
            const bool sameBias = session.settings.bias == base.bias;
            run.sessions.emplace(id, PreparedCalibration(session.settings, *session.firstLight,
                                                         sameBias ? run.base.bias : std::nullopt, units));
        }
    }

    void checkSpace() {
        auto& run = *run_;
        const FITS& first = run.runHeader;
        // A mosaic stores one value per pixel but becomes three colour channels, so its disk use
        // is counted as three samples per pixel.
        const int64_t channels = BayerPattern::of(first) ? 3 : first.channels;
        const int64_t samples = first.plane() * channels;
        // Per sample, four bytes of pixel value and one of quality, plus the header. A mosaic of
        // 6000 × 4000 has 24,000,000 × 3 = 72,000,000 samples, which makes 360,065,536 bytes for
        // each master.
        run.reserve = 5 * samples + masterHeaderRoom;
        int64_t mostLights = 1;
        for (const auto& group : groups_) mostLights = std::max(mostLights, static_cast<int64_t>(group.lights.size()));
        // Masters pile up until the run ends, while temporaries are deleted with their group, so
        // only the group with most lights counts for them. At four bytes per sample, 100 lights of
        // 72,000,000 samples need 28,800,000,000 bytes besides the masters.
        checkStackCapacity(output_, static_cast<int64_t>(groups_.size()) * run.reserve + 4 * samples * mostLights);
    }

    // The session flats of a group's lights, for its calibration note.
    std::optional<std::string> sessionFlatNote(const StackGroup& group) const {
        const auto& run = *run_;
        if (!run.settings.usesSessionFlats()) return std::nullopt;
        // A set, so a session counts once however many of the group's lights it has. The names
        // follow the order of the settings, and a session whose loaded calibration holds no flat
        // is left out; when none remains there is no note.
        std::set<std::string> ids;
        for (const auto& light : group.lights) ids.insert(light.session());
        std::vector<std::string> names;
        for (const auto& session : run.settings.sessions) {
            const auto found = run.sessions.find(session.id);
            if (!ids.contains(session.id) || found == run.sessions.end() || !found->second.flat) continue;
            names.push_back(sessionName(session));
        }
        if (names.empty()) return std::nullopt;
        return LocalizedText("Flat de cada sesión: %@.", joined(names, ", ")).localized();
    }

    static std::string sessionName(const StackAcquisitionSession& session) {
        std::string name = StackAcquisitionSession::nightLabel(session.night);
        if (!session.filter.empty()) name += " · " + session.filter;
        return name;
    }

    // ---- One group ----------------------------------------------------------------

    GroupCalibration prepareGroup(const StackGroup& group) {
        auto& run = *run_;
        GroupCalibration calibration;
        calibration.darkHasBias = group.darkHasBias;
        const std::string label = group.label();
        const FITS& firstLight = group.lights.front().header;
        std::optional<std::string> darkScaleNote;
        if (group.dark) {
            const std::string name = group.dark->filename().string();
            run.progress.report(LocalizedText("%@ · leyendo dark %@…", label, name).localized());
            FITS dark =
                readCalibrationMaster(*group.dark, StackCalibrationRole::dark, run.base.units, calibration.notes);
            // Replaces the flag copied from the group, now that the dark is in memory and can be
            // compared with the loaded bias. The bias goes in as a pointer, null when the run has
            // none.
            calibration.darkHasBias = darkHoldsBias(dark, group.darkHasBias, run.base.bias ? &*run.base.bias : nullptr,
                                                    name, calibration.notes);
            // Measured against the first light alone: preflight made sure that the lights of a
            // group share one exposure, so one scale serves them.
            calibration.darkScale = darkExposureScale(dark, firstLight);
            const bool scaled = calibration.darkScale != 1;
            // Preflight may have seen only the header of a single dark frame. This tests the dark
            // as loaded, against the prepared settings, where a bias is a master.
            if (scaled && !run.settings.bias)
                throw HDRError("El dark %@ es de otra exposición. Para escalarlo, añade un bias.", label);
            // The dark must serve the group's temperature; a light warmer or
            // colder than the rest is left out by its own calibration, named.
            checkDark(dark, temperatureReference(group).header, name, {.scalable = scaled});
            for (const auto& light : group.lights)
                checkDark(dark, light.header, name, {.scalable = scaled, .temperature = false});
            // A scale above 1 enlarges the thermal signal beyond what the dark recorded, and the
            // first text warns of it; a scale below 1 takes the second. A dark that declares no
            // exposure gets no note, since the text names it.
            if (scaled && dark.exposure())
                darkScaleNote =
                    (calibration.darkScale > 1
                         ? LocalizedText("Dark de %@ escalado ×%@ (señal térmica: dark − bias). Extrapola: los "
                                         "píxeles calientes pueden no crecer en proporción.",
                                         StackGroup::label(*dark.exposure()), darkScaleText(calibration.darkScale))
                         : LocalizedText("Dark de %@ escalado ×%@ (señal térmica: dark − bias).",
                                         StackGroup::label(*dark.exposure()), darkScaleText(calibration.darkScale)))
                        .localized();
            // Moved only after the checks and the note have read it.
            calibration.dark = std::move(dark);
        }
        // A loaded dark takes precedence, and the lights are then not analysed. The estimate draws
        // on the group's own lights, so each group gets its own.
        if (run.settings.automaticDark && !calibration.dark)
            calibration.automaticDark = AutomaticDarkMap::estimate(group.lights, [&](int64_t i, int64_t n) {
                run.progress.report(
                    LocalizedText("%@ · Dark automático · analizando muestra %@/%@…", label, i, n).localized());
            });
        if (darkScaleNote) run.progress.report(groupStep(label, *darkScaleNote));
        if (darkScaleNote) calibration.notes.push_back(*darkScaleNote);
        return calibration;
    }

    StackGroupResult stackGroup(const StackGroup& group, const std::string& uuid) {
        auto& run = *run_;
        // One timing per group: the stacker, the integration and the export book into it, and its
        // sums end up in the result.
        StackTiming timing;
        const auto groupStart = StackTiming::Clock::now();
        checkCancellation();
        const auto n = static_cast<int64_t>(group.lights.size());
        const std::string label = group.label();
        const auto& live = *liveOut_;
        // A receiver hears of a group in a fixed order: Start before its dark is read, Integrating
        // once the lights are registered, and Finished from writeMaster. A group that fails stops
        // part of the way.
        if (live) live({StackFrameEvent::Start{.seconds = group.seconds, .total = n}});
        run.progress.report(LocalizedText("%@ · preparando %@ lights…", label, n).localized());

        GroupCalibration calibration = prepareGroup(group);
        GroupStacker stacker(run, group, calibration, timing, groupStart);
        if (run.settings.cosmeticCorrection && (calibration.dark || run.settings.flat))
            run.progress.report(LocalizedText("%@ · buscando píxeles defectuosos en los másteres…", label).localized());
        // Asked for the first light, whose map lends its note to the whole group; a null pointer
        // means there is no map to mention.
        if (const auto* map = stacker.cosmetic(group.lights.front())) calibration.notes.push_back(map->note);
        if (const auto note = sessionFlatNote(group)) calibration.notes.push_back(*note);
        if (run.settings.automaticDark) {
            // Without a loaded dark, prepareGroup has filled automaticDark under this same
            // setting, so there is a note to read.
            const std::string note = calibration.dark
                                         ? LocalizedText::verbatim("Máster dark real aplicado.").localized()
                                         : calibration.automaticDark->note;
            calibration.notes.push_back(note);
            run.progress.report(groupStep(label, note));
        }

        // Every light makes images of the same few sizes: their blocks are
        // kept for the next lights rather than faulted in anew. Two lights
        // are in flight: one is resampled while the file of the one before
        // it is written and the next one is read and calibrated.
        const FITS& first = group.lights.front().header;
        // The 2 stands for the two lights in flight. The object lives to the end of the function,
        // so its blocks are still there to be handed to the master below.
        const StorageRecycling recycling(
            recycledLightBytes(first, first.channels + StackMemoryEstimate::outputChannels(first), 2));
        StackedLights lights = stacker.run();
        // Past this check run.reference is set and at least one file exists, which the integration
        // and writeMaster take for granted. The first rejected light is quoted to show why the
        // group failed.
        if (!run.reference || lights.files.empty())
            throw HDRError("Ninguna toma de %@ se pudo registrar. %@", label,
                           lights.rejected.empty() ? std::string() : lights.rejected.front());

        if (live) live({StackFrameEvent::Integrating{}});
        const std::string stacking =
            LocalizedText("%@ · apilando %@ tomas y rechazando valores atípicos…", label, lights.files.size())
                .localized();
        run.progress.report(stacking);
        // The size comes from the reference and not from the group's own lights. writeMaster takes
        // it from there too, so the pixels and the header of the master agree.
        const FITS& header = run.reference->header;
        // The master takes the blocks of the last light's registered planes,
        // of its size; the others go before the integration needs the memory.
        const auto samples = static_cast<size_t>(header.plane() * header.channels);
        // The two blocks a master needs, in bytes: a float per sample for the pixels and one byte
        // per sample for the quality. With 72,000,000 samples these are 288,000,000 and 72,000,000
        // bytes.
        const std::array<size_t, 2> master{samples * sizeof(float), samples};
        StorageRecycling::keepOnlyFor(master);
        // The integration reports a fraction f of its own work, spread over the first 0.85 of the
        // group's units: with 20 lights, f = 0.5 stands at 8.5 units.
        auto integrated = timing.measure(StackPhase::integration, [&] {
            return integrateStack({.files = lights.files,
                                   .weights = lights.weights,
                                   .plane = header.plane(),
                                   .channels = header.channels,
                                   .rejection = lights.rejection,
                                   .noiseModel = lights.noiseModel,
                                   .progress = [&](double f) {
                                       run.progress.report(stacking, integrationShare * static_cast<double>(n) * f);
                                   }});
        });
        // Changes pixels and quality in place before writeMaster takes them, so the live picture
        // and the saved file both show the result.
        if (lights.referenceGlow)
            lights.referenceGlow->apply(integrated.pixels.mutableSpan(), integrated.quality.mutableSpan(),
                                        header.plane());
        // Built before integrated is moved into writeMaster, because it reads the counts of
        // rejected samples per channel. Without robust rejection there is no note.
        std::optional<std::string> rejectionNote;
        if (lights.rejection)
            rejectionNote = LocalizedText("Recorte robusto · ruido de fondo %@ · muestras descartadas por canal %@",
                                          fixedLocaleNumber(lights.rejection->noise, 4),
                                          fmt::format("{}", fmt::join(integrated.rejected, " / ")))
                                .localized();

        auto result = writeMaster(group, lights, std::move(integrated), timing, uuid);
        result.calibrationNote = nonEmptyJoined(calibration.notes);
        result.rejectionNote = rejectionNote;
        // Copied after writeMaster returns, so that the preview and the export timed there are
        // included.
        result.phaseTimes = timing.times();
        // The group is worth one unit per light, including lights that were rejected. The clean-up
        // stopped at 0.98 of them; this closes the rest before the next group starts counting.
        run.progress.advance(static_cast<double>(n));
        return result;
    }

    StackGroupResult writeMaster(const StackGroup& group, StackedLights& lights, StackIntegration integrated,
                                 StackTiming& timing, const std::string& uuid) {
        auto& run = *run_;
        const auto n = static_cast<double>(group.lights.size());
        const std::string label = group.label();
        // Different filters can give the same file name once made fit for a file: "O/3" and "O 3"
        // both become "O_3". The second master of that exposure then gets "_2" before its
        // extension instead of overwriting the first.
        const std::string name = uniqueName(masterNames_, masterFileName(group.seconds, group.filter), "_");
        const FITS& reference = run.reference->header;
        FITS master;
        master.width = reference.width;
        master.height = reference.height;
        master.channels = reference.channels;
        master.cards = FITS::keepingCards(
            reference.cards, [](std::string_view keyword) { return !droppedReferenceKeywords().contains(keyword); });
        master.keywords = reference.keywords;
        // The integration is passed by value so that its large buffers can move into the master
        // rather than exist twice.
        master.pixels = std::move(integrated.pixels);
        master.quality = std::move(integrated.quality);

        // Sent before the file is written, so the picture need not wait for the disk.
        if (const auto& live = *liveOut_)
            timing.measure(StackPhase::preview, [&] { live({StackFrameEvent::Finished{master}}); });

        const auto accepted = static_cast<int64_t>(lights.files.size());
        // Lights the review left out are not in group.lights and are added here. The progress goes
        // by group.lights alone: 20 lights with 2 left out count as 22 in the header but as 20
        // units of work.
        const int64_t total = static_cast<int64_t>(group.lights.size() + group.excludedByReview.size());
        // A weight of exactly 1 counts as unweighted.
        const auto weighted = std::ranges::count_if(lights.weights, [](double w) { return w != 1.0; });
        // Reads, for example, "Stack 18/22; norm 17; weighted 15; robust." for 18 of 22 lights
        // integrated, 17 normalized and 15 with a weight other than 1.
        const std::string history = fmt::format("Stack {}/{}; norm {}; weighted {}; {}.", accepted, total,
                                                lights.normalized, weighted, lights.rejection ? "robust" : "classic");
        const std::string writing = LocalizedText("%@ · escribiendo %@…", label, name).localized();
        const std::string saving = LocalizedText("%@ · guardando %@ en disco…", label, name).localized();
        run.progress.report(writing, integrationShare * n);
        timing.measure(StackPhase::exportFITS, [&] {
            master.save(run.workingFolder / name,
                        {.history = history,
                         .referenceWhite = 1,
                         .preserveLong = false,
                         .stack = FITS::StackMetadata{.exposure = group.seconds,
                                                      .frames = accepted,
                                                      .grid = uuid,
                                                      .filter = group.filter.empty() ? std::nullopt
                                                                                     : std::optional(group.filter)},
                         .encodingProgress = [&](double p) {
                             // The text changes to saving when p reaches 1 and the encoding is
                             // done. With n = 20, halfway stands at 20 × (0.85 + 0.1 × 0.5) = 18
                             // units and the end at 19.
                             run.progress.report(p < 1 ? writing : saving, n * (integrationShare + writingShare * p));
                         }});
        });
        run.progress.report(LocalizedText("%@ · máster guardado, limpiando temporales…", label).localized(),
                            cleanupShare * n);

        int64_t temporaryBytes = 0;
        for (const auto& file : lights.files) temporaryBytes += file.byteCount;
        // Letting go of a file's pages is the system's work, done for several at once.
        parallelFor(static_cast<int64_t>(lights.files.size()),
                    [&](Range range) {
                        // The files must be gone before the next group writes its own, because
                        // checkSpace made room for the temporaries of one group at a time.
                        for (const auto k : range) fs::remove(lights.files[static_cast<size_t>(k)].url);
                    },
                    {.maxWorkers = 4, .grain = 1});
        std::vector<std::string> rejected = group.excludedByReview;
        rejected.insert(rejected.end(), lights.rejected.begin(), lights.rejected.end());
        // The path still lies in the working folder; run() rewrites it after the rename. The
        // calibration note, the rejection note and the phase times are left for stackGroup to fill
        // in.
        return StackGroupResult{.seconds = group.seconds,
                                .filter = group.filter,
                                .url = run.workingFolder / name,
                                .accepted = accepted,
                                .total = total,
                                .rejected = std::move(rejected),
                                .normalizationLog = std::move(lights.normalizationLog),
                                .normalizationMisses = lights.normalizationMisses,
                                .weightingLog = std::move(lights.weightingLog),
                                .temporaryBytes = temporaryBytes};
    }

    // ---- The log ------------------------------------------------------------------

    // What killed runs left: their working folders and partial files in the
    // output folder, and the decoded calibration copies in the temporary
    // folder, which only a combination that converts a frame would look at
    // again.
    TemporaryOwnership::Removed removeLeftovers() const {
        // Read once, so that both sweeps judge by the same moment.
        const auto now = TemporaryOwnership::Clock::now();
        auto removed = TemporaryOwnership::removeOrphans(output_, std::nullopt, now);
        const auto copies = TemporaryOwnership::removeOrphans(scratchDirectory(), std::nullopt, now);
        removed.count += copies.count;
        removed.bytes += copies.bytes;
        return removed;
    }

    RunLog log(const TemporaryOwnership::Removed& removed) const {
        const auto& run = *run_;
        // Settings, reports, results and groups go in as pointers, so the log has to become text
        // while these members still hold their data.
        RunLog log{
            .referenceName = run.reference ? std::optional(run.reference->url.filename().string()) : std::nullopt,
            .leftoversRemoved = removed.count,
            .leftoverBytes = removed.bytes,
            .referenceNote = run.referenceNote,
            .saturation = saturation_.text.localized(),
            .baseFlatNote = run.base.flatNote,
            .settings = &run.settings,
            .distortionLines = run.distortionLines,
            .distortionCorrected = run.distortionCorrected,
            .setupSeconds = setupSeconds_,
            .reports = &reports_,
            .bayer = run.base.pattern.has_value(),
            .results = &results_,
            .groups = &groups_};
        log.masterNotes = run.base.notes;
        // A bias shared with the base can bring the same remark into several sessions. The search
        // keeps the first of equal notes and the order in which they came.
        for (const auto& [id, session] : run.sessions)
            for (const auto& note : session.notes)
                if (std::ranges::find(log.masterNotes, note) == log.masterNotes.end()) log.masterNotes.push_back(note);
        // Follows the order of the settings, since run.sessions is sorted by identifier. A session
        // that was not loaded, or was loaded without a flat, gets no line.
        for (const auto& session : run.settings.sessions) {
            const auto found = run.sessions.find(session.id);
            if (found == run.sessions.end() || !found->second.flat) continue;
            const auto& note = found->second.flatNote;
            log.sessionFlats.push_back((note ? LocalizedText("%@: flat propio · %@", sessionName(session), *note)
                                             : LocalizedText("%@: flat propio.", sessionName(session)))
                                           .localized());
        }
        return log;
    }

    // As requested at first, then sorted by preflight and replaced by the prepared groups.
    std::vector<StackGroup> groups_;
    StackCalibration requested_;
    fs::path output_;
    std::span<const FrameMeasurement> measurements_;
    const StackLiveReceiver& live_;
    const StackLiveReceiver* liveOut_ = nullptr;  // through the relay
    const StackProgress& progressCallback_;
    int64_t lightCount_ = 0;
    // Null until run() has built its context; the methods from prepareCalibration on dereference
    // it unchecked.
    RunContext* run_ = nullptr;
    // The run's own masters first, then those of each session.
    std::vector<CalibrationMasterReport> reports_;
    StackSaturation saturation_;
    double setupSeconds_ = 0;
    std::vector<StackGroupResult> results_;
    // Master names given out so far in this run, for uniqueName.
    std::vector<std::string> masterNames_;
};

}  // namespace

// ---- The run's shared state --------------------------------------------------------

std::string sessionKey(const StackLight& light) { return light.session(); }

// A light of a session that was loaded apart gets that session's calibration, any other the base.
// The reference points into this context and is good only as long as it lives.
const PreparedCalibration& RunContext::calibrationFor(const StackLight& light) const {
    const auto found = sessions.find(sessionKey(light));
    return found != sessions.end() ? found->second : base;
}

// Lights that fall back on the base share one key whatever session they name, just as they share
// one calibration.
std::string RunContext::cosmeticKey(const StackLight& light) const {
    const std::string key = sessionKey(light);
    return sessions.contains(key) ? key : std::string();
}

FITS registrationHeader(const FITS& image) { return FITS::headerOf(image); }

std::string fileSafeFilter(std::string_view filter) {
    std::string safe;
    // Goes by whole characters, so a symbol of several bytes becomes one "_" and not one for each
    // byte: "Ha/O III" gives "Ha_O_III". The minimum keeps a character cut short at the end of the
    // text from reading past it.
    for (size_t i = 0; i < filter.size();) {
        const size_t length = std::min(characterLength(static_cast<unsigned char>(filter[i])), filter.size() - i);
        const std::string_view character = filter.substr(i, length);
        safe += keepsInFileName(character) ? std::string(character) : std::string("_");
        i += length;
    }
    return safe;
}

// With an exposure text of "300", the filter "O III" gives master_300s_O_III.fits, and no filter
// gives master_300s.fits. The result is not unique by itself; writeMaster passes it through
// uniqueName.
std::string masterFileName(double seconds, std::string_view filter) {
    std::string name = "master_" + exposureFileText(seconds) + "s";
    if (!filter.empty()) name += "_" + fileSafeFilter(filter);
    return name + ".fits";
}

StackBatch stackExposures(std::vector<StackGroup> groups, const StackCalibration& calibration,
                          const std::filesystem::path& output, std::span<const FrameMeasurement> referenceMeasurements,
                          const StackLiveReceiver& live, const StackProgress& progress) {
    // The StackRun is a temporary that ends with this expression, so the callbacks it keeps by
    // reference outlive it.
    return StackRun(std::move(groups), calibration, output, referenceMeasurements, live, progress).run();
}

std::string StackProgressReport::text() const {
    // Without a percentage the step stands alone; a step at 40 reads "step · 40 %", the doubled
    // sign being the escape for a single one.
    if (!resamplingPercent) return step;
    return LocalizedText("%@ · %@ %%", step, *resamplingPercent).localized();
}

}  // namespace tarvo
