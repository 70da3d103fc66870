#include "calibration/calibration_import.h"

#include "calibration/calibration_frames.h"
#include "calibration/frame_checks.h"
#include "calibration/master_units.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/localized_text.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The image files below a folder, links to folders followed, hidden entries
// skipped; nothing when the folder cannot be read. What could not be read
// below it goes into `unread`.
std::optional<std::vector<fs::path>> imageFilesIn(const fs::path& folder, std::vector<fs::path>& unread) {
    auto files = filesBelow(folder, &unread);
    if (!files) return std::nullopt;
    std::erase_if(*files, [](const fs::path& file) { return !FITS::isImageFile(file); });
    std::ranges::stable_sort(*files,
                             [](const fs::path& a, const fs::path& b) { return naturalLess(a.string(), b.string()); });
    return files;
}

// The exposure among those given that a dark of these seconds serves, the
// closest when several do.
std::optional<double> servedExposure(double seconds, const std::set<double>& exposures) {
    std::optional<double> best;
    for (const double exposure : exposures)
        if (exposuresAgree(seconds, exposure) && (!best || std::abs(exposure - seconds) < std::abs(*best - seconds)))
            best = exposure;
    return best;
}

// The first names, and how many more.
struct HeldDark {
    fs::path url;
    std::string name;
    std::optional<double> seconds;
    bool master = false;
};

}  // namespace

FITSSelection expandFITSSelection(std::span<const fs::path> urls) {
    FITSSelection selection;
    for (const auto& url : urls) {
        std::error_code error;
        if (!fs::is_directory(url, error) || error) {
            if (FITS::isImageFile(url)) selection.files.push_back(url);
            continue;
        }
        const std::string name = displayName(url);
        std::vector<fs::path> unread;
        const auto found = imageFilesIn(url, unread);
        if (!found) {
            selection.notices.push_back(LocalizedText("No se pudo leer la carpeta %@.", name).localized());
            continue;
        }
        for (const auto& folder : unread)
            selection.notices.push_back(
                LocalizedText("No se pudo leer la carpeta %@.", folder.lexically_relative(url).string()).localized());
        if (found->empty()) selection.notices.push_back(LocalizedText("%@ no contiene FITS.", name).localized());
        selection.files.insert(selection.files.end(), found->begin(), found->end());
    }
    return selection;
}

int64_t CalibrationImport::frameCount() const {
    auto count = static_cast<int64_t>(biasFrames.size() + flatFrames.size() + darkFlatFrames.size());
    for (const auto* lists : {&darkFrames, &otherDarkFrames})
        for (const auto& [seconds, list] : *lists) count += static_cast<int64_t>(list.size());
    return count;
}

int64_t CalibrationImport::masterCount() const {
    return static_cast<int64_t>(biasMasters.size() + flatMasters.size() + darkFlatMasters.size() + darkMasters.size() +
                                otherDarkMasters.size());
}

CalibrationImport classifyCalibrationFiles(std::span<const fs::path> files, const std::set<double>& lightExposures,
                                           const std::set<double>& assignedFlatExposures) {
    CalibrationImport result;
    std::set<fs::path> seen;
    std::set<double> flatExposures = assignedFlatExposures;
    std::vector<HeldDark> darks;
    std::vector<std::string> lights;
    size_t lightsAt = 0;                  // where the notice of the lights goes
    std::vector<std::string> namedFiles;  // files without a type, taken by their names
    std::vector<std::string> untyped;     // files whose type neither header nor name tells
    size_t untypedAt = 0;                 // where their notice goes
    bool untypedAfterLights = false;      // when both notices go to the same place
    std::vector<FrameType> namedTypes;
    const auto notice = [&](const LocalizedText& text) { result.notices.push_back(text.localized()); };
    for (const auto& file : files) {
        checkCancellation();
        const fs::path location = fileLocation(file);
        if (!seen.insert(location).second) continue;
        const std::string name = displayName(location);
        FITS header;
        try {
            header = FITS::readHeader(location);
        } catch (const HDRError& error) {
            result.notices.push_back(error.errorDescription());
            continue;
        } catch (const std::exception& error) {
            result.notices.push_back(error.what());
            continue;
        }
        if (header.value("HDRGRID")) {
            notice(LocalizedText("%@ es un máster de lights de Tarvo y no se usa como calibración.", name));
            continue;
        }
        auto types = FrameHeader::declaredFrameTypes(header);
        std::ranges::sort(types);
        types.erase(std::unique(types.begin(), types.end()), types.end());
        bool master = FrameHeader::isDeclaredMaster(header);
        if (types.empty()) {
            // Other programs write masters without a type; a name that says
            // it beyond doubt is taken, and told.
            const auto named = frameTypeNamed(name);
            if (!named) {
                if (untyped.empty()) {
                    untypedAt = result.notices.size();
                    untypedAfterLights = !lights.empty();
                }
                untyped.push_back(name);
                continue;
            }
            types.push_back(*named);
            master = master || namedAsMaster(name);
            if (std::ranges::find(namedTypes, *named) == namedTypes.end()) namedTypes.push_back(*named);
            namedFiles.push_back(name);
        }
        if (types.size() > 1) {
            notice(LocalizedText("%@ declara tipos contradictorios en IMAGETYP y FRAME.", name));
            continue;
        }
        switch (types.front()) {
            case FrameType::light:
                if (lights.empty()) lightsAt = result.notices.size();
                lights.push_back(name);
                break;
            case FrameType::bias:
                (master ? result.biasMasters : result.biasFrames).push_back(location);
                break;
            case FrameType::flat:
                (master ? result.flatMasters : result.flatFrames).push_back(location);
                if (const auto seconds = FrameHeader::groupingExposure(header)) flatExposures.insert(*seconds);
                break;
            case FrameType::darkFlat:
                (master ? result.darkFlatMasters : result.darkFlatFrames).push_back(location);
                break;
            case FrameType::dark:
                darks.push_back({location, name, FrameHeader::groupingExposure(header), master});
                break;
        }
    }
    // Files of unknown type are told once, where the first was met: a folder
    // of another program's frames would otherwise fill the list.
    if (!untyped.empty()) {
        const auto text = untyped.size() == 1
                              ? LocalizedText(
                                    "%@ no declara IMAGETYP ni lo dice su nombre: asígnalo con «Máster…» o «Tomas…» en "
                                    "la fila de su tipo.",
                                    untyped.front())
                              : LocalizedText(
                                    "%@ archivos no declaran IMAGETYP ni lo dicen sus nombres (%@): asígnalos con "
                                    "«Máster…» o «Tomas…» en la fila de su tipo.",
                                    untyped.size(), listedNames(untyped));
        result.notices.insert(result.notices.begin() + static_cast<std::ptrdiff_t>(untypedAt), text.localized());
        if (lightsAt > untypedAt || (lightsAt == untypedAt && !untypedAfterLights)) lightsAt += 1;
    }
    // A folder that holds the lights beside their calibration is told once.
    if (!lights.empty()) {
        const auto text = lights.size() == 1
                              ? LocalizedText("%@ es un light. Añádelo en el paso Tomas.", lights.front())
                              : LocalizedText(
                                    "%@ lights de la selección no se usan como calibración (%@…). Añádelos "
                                    "en el paso Tomas si aún no están.",
                                    lights.size(), lights.front());
        result.notices.insert(result.notices.begin() + static_cast<std::ptrdiff_t>(lightsAt), text.localized());
    }
    if (!namedFiles.empty()) {
        std::vector<std::string> types;
        for (const auto type : namedTypes)
            types.emplace_back(type == FrameType::darkFlat ? "dark-flat" : rawValue(type));
        notice(LocalizedText("Sin IMAGETYP, tomados por su nombre como %@: %@.", joined(types, ", "),
                             listedNames(namedFiles)));
    }
    // After every other file, so that the flats of the whole selection are known.
    for (const auto& dark : darks) {
        if (!dark.seconds) {
            notice(LocalizedText("%@ no tiene EXPTIME ni EXPOSURE. Asígnalo manualmente en su grupo.", dark.name));
            continue;
        }
        const double seconds = *dark.seconds;
        if (const auto light = servedExposure(seconds, lightExposures)) {
            // Filed under the lights' exposure, which the groups are keyed by.
            if (dark.master)
                result.darkMasters.push_back({dark.url, *light});
            else
                result.darkFrames[*light].push_back(dark.url);
        } else if (servedExposure(seconds, flatExposures)) {
            (dark.master ? result.darkFlatMasters : result.darkFlatFrames).push_back(dark.url);
        } else if (dark.master) {
            result.otherDarkMasters.push_back({dark.url, seconds});
        } else {
            result.otherDarkFrames[seconds].push_back(dark.url);
        }
    }
    return result;
}

}  // namespace tarvo

namespace tarvo {

FlatOrigin FlatOrigin::of(const FITS& header) {
    return {StackAcquisitionSession::nightOf(header), FrameHeader::declaredFilter(header),
            FrameHeader::groupingExposure(header), sensorTemperature(header)};
}

std::optional<FlatOrigin> FlatOrigin::read(const fs::path& file) {
    try {
        return of(FITS::readHeader(file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string FlatOrigin::filterKey() const { return lowercased(filter); }

namespace {

using Files = std::vector<fs::path>;

// Darks left out at another temperature: their names, and each temperature
// once, as the notice lists them.
struct OffTemperature {
    std::vector<std::string> names;
    std::vector<std::string> temperatures;

    void add(const std::string& name, double degrees) {
        names.push_back(name);
        if (const auto t = temperatureText(degrees); std::ranges::find(temperatures, t) == temperatures.end())
            temperatures.push_back(t);
    }
};

// The flats and dark-flats of an import with what each declares; a file
// whose header cannot be read declares nothing and is left to the gate.
class FlatSorting {
public:
    FlatSorting(CalibrationImport& import, std::span<const StackAcquisitionSession> sessions,
                std::span<const fs::path> assignedFlats = {})
        : import_(import), sessions_(sessions) {
        for (const auto* files : lists())
            for (const auto& file : *files) origins_.emplace(file, FlatOrigin::read(file).value_or(FlatOrigin{}));
        for (const auto& file : assignedFlats)
            if (const auto origin = FlatOrigin::read(file)) assignedFlats_.push_back(*origin);
    }

    void dropOtherFilters() {
        std::set<std::string> declared;
        for (const auto& [file, origin] : origins_)
            if (!origin.filter.empty()) declared.insert(origin.filterKey());
        if (sessions_.empty()) {
            // No lights to judge by: one filter may be the run's, several cannot.
            if (declared.size() < 2) return;
            const auto dropped = drop([](const FlatOrigin& o) { return !o.filter.empty(); });
            notice(
                LocalizedText("%@ flats o dark-flats son de varios filtros y aún no hay lights. Añade los lights "
                              "y vuelve a importarlos.",
                              dropped));
            return;
        }
        std::set<std::string> lightFilters;
        for (const auto& session : sessions_) lightFilters.insert(session.filterKey());
        // Lights without a filter take flats of a single declared filter.
        const bool anyOne = lightFilters == std::set<std::string>{""} && declared.size() == 1;
        std::vector<std::string> names;
        std::set<std::string> named;
        const auto dropped = drop([&](const FlatOrigin& origin) {
            const auto key = origin.filterKey();
            if (key.empty() || anyOne || lightFilters.contains(key)) return false;
            if (named.insert(key).second) names.push_back(origin.filter);
            return true;
        });
        if (dropped > 0)
            notice(LocalizedText("%@ flats o dark-flats de %@ no se usan: ningún light tiene ese filtro.", dropped,
                                 joined(names, ", ")));
    }

    // A run of one session (or of lights yet to come) takes the flats of its
    // own night where the selection has some, and dark-flats of an exposure
    // its flats have.
    void keepTheSessionsOwn() {
        if (sessions_.size() > 1) return;
        const std::string night = sessions_.empty() ? std::string() : sessions_.front().night;
        const auto flatOfNight = std::ranges::any_of(
            flatFiles(), [&](const fs::path& file) { return !night.empty() && origins_.at(file).night == night; });
        int64_t dropped = 0;
        std::vector<std::string> names;
        if (flatOfNight)
            dropped += drop([&](const FlatOrigin& o) { return !o.night.empty() && o.night != night; }, &names);
        std::vector<double> flatSeconds;
        for (const auto& file : flatFiles())
            if (const auto seconds = origins_.at(file).seconds) flatSeconds.push_back(*seconds);
        if (!flatSeconds.empty()) {
            const auto unmatched = [&](const fs::path& file) {
                const auto& seconds = origins_.at(file).seconds;
                const bool off =
                    seconds && std::ranges::none_of(flatSeconds, [&](double s) { return exposuresAgree(*seconds, s); });
                if (off) names.push_back(displayName(file));
                return off;
            };
            for (auto* files : {&import_.darkFlatMasters, &import_.darkFlatFrames})
                dropped += static_cast<int64_t>(std::erase_if(*files, unmatched));
        }
        if (dropped > 0)
            notice(LocalizedText("%@ flats o dark-flats de otras noches o exposiciones no se usan: %@.", dropped,
                                 listedNames(names)));
    }

    // A dark-flat is subtracted from flats of its exposure, night and filter,
    // and must share their sensor's temperature: one off the temperature of
    // every flat it could serve is left out, named, rather than refused by
    // the run. The flats judged by are the import's own, else those assigned.
    void dropOffTemperatureDarkFlats() {
        std::vector<FlatOrigin> flats;
        for (const auto& file : flatFiles()) flats.push_back(origins_.at(file));
        if (flats.empty()) flats = assignedFlats_;
        const size_t total = import_.darkFlatMasters.size() + import_.darkFlatFrames.size();
        OffTemperature off;
        std::vector<double> theirs;
        for (auto* files : {&import_.darkFlatMasters, &import_.darkFlatFrames})
            std::erase_if(*files, [&](const fs::path& file) {
                const auto& darkFlat = origins_.at(file);
                if (!darkFlat.temperature) return false;
                std::vector<double> own;
                for (const auto& flat : flats)
                    if (flat.temperature && couldServe(darkFlat, flat)) own.push_back(*flat.temperature);
                if (own.empty() || std::ranges::any_of(own, [&](double t) {
                        return std::abs(t - *darkFlat.temperature) <= temperatureTolerance;
                    }))
                    return false;
                off.add(displayName(file), *darkFlat.temperature);
                theirs.insert(theirs.end(), own.begin(), own.end());
                return true;
            });
        if (off.names.empty()) return;
        notice(LocalizedText("Dark-flat: %@ de %@ a otra temperatura (%@) que sus flats (%@) no se usan: %@.",
                             off.names.size(), total, joined(off.temperatures, ", "),
                             temperatureText(*lowerMedian(std::move(theirs))), listedNames(off.names)));
    }

    void inspect() {
        // One set for each night and filter, so that one night's odd frame
        // cannot cost another night its flats.
        inspectWithin(import_.flatFrames, StackCalibrationRole::flat, "Flat",
                      [&](const FlatOrigin& o) { return part(o, std::nullopt); });
        inspectWithin(import_.darkFlatFrames, StackCalibrationRole::darkFlat, "Dark-flat",
                      [&](const FlatOrigin& o) { return part(o, o.seconds); });
    }

private:
    CalibrationImport& import_;
    std::span<const StackAcquisitionSession> sessions_;
    std::map<fs::path, FlatOrigin> origins_;
    std::vector<FlatOrigin> assignedFlats_;

    // Whether a dark-flat may be subtracted from this flat: what both declare
    // of exposure, night and filter agrees.
    static bool couldServe(const FlatOrigin& darkFlat, const FlatOrigin& flat) {
        if (darkFlat.seconds && flat.seconds && !exposuresAgree(*darkFlat.seconds, *flat.seconds)) return false;
        if (!darkFlat.night.empty() && !flat.night.empty() && darkFlat.night != flat.night) return false;
        return darkFlat.filter.empty() || flat.filter.empty() || darkFlat.filterKey() == flat.filterKey();
    }

    std::array<Files*, 4> lists() {
        return {&import_.flatMasters, &import_.flatFrames, &import_.darkFlatMasters, &import_.darkFlatFrames};
    }
    Files flatFiles() const {
        Files files = import_.flatMasters;
        files.insert(files.end(), import_.flatFrames.begin(), import_.flatFrames.end());
        return files;
    }
    void notice(const LocalizedText& text) { import_.notices.push_back(text.localized()); }

    // The key of a frame's set, and the label its notices carry: its filter,
    // its night and, for dark-flats, its exposure.
    static std::pair<std::string, std::string> part(const FlatOrigin& o, std::optional<double> seconds) {
        std::vector<std::string> label;
        if (!o.filter.empty()) label.push_back(o.filter);
        if (!o.night.empty()) label.push_back(StackAcquisitionSession::nightLabel(o.night));
        if (seconds) label.push_back(StackGroup::label(*seconds));
        const std::string exposure = seconds ? shortestText(*seconds) : std::string();
        return {o.filterKey() + "|" + o.night + "|" + exposure,
                label.empty() ? LocalizedText("sin filtro ni fecha").localized() : joined(label, " · ")};
    }

    template <typename Test>
    // The files the test drops, by name when `names` asks for them.
    int64_t drop(Test&& test, std::vector<std::string>* names = nullptr) {
        int64_t count = 0;
        for (auto* files : lists())
            count += static_cast<int64_t>(std::erase_if(*files, [&](const fs::path& f) {
                if (!test(origins_.at(f))) return false;
                if (names) names->push_back(displayName(f));
                return true;
            }));
        return count;
    }

    // The gate within each part of the list (by the key `part` gives, with the
    // label it shows); the accepted parts keep their order of appearance.
    template <typename Part>
    void inspectWithin(Files& files, StackCalibrationRole role, const std::string& word, Part&& part) {
        std::vector<std::pair<std::string, std::string>> parts;  // key, label
        std::map<std::string, Files> members;
        for (const auto& file : files) {
            auto [key, label] = part(origins_.at(file));
            if (!members.contains(key)) parts.emplace_back(key, label);
            members[key].push_back(file);
        }
        Files kept;
        for (const auto& [key, label] : parts) {
            auto& list = members[key];
            inspectList(list, role, parts.size() == 1 ? word : word + " · " + label, import_.notices);
            kept.insert(kept.end(), list.begin(), list.end());
        }
        files = std::move(kept);
    }

public:
    // Single frames of one role that fail their inspection are dropped with a notice.
    static void inspectList(Files& files, StackCalibrationRole role, const std::string& label,
                            std::vector<std::string>& notices) {
        if (files.empty()) return;
        try {
            Files kept;
            for (auto& frame : inspectCalibrationFrames(files, role)) kept.push_back(frame.url);
            files = std::move(kept);
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            files.clear();
            notices.push_back(label + ": " + failureDescription(std::current_exception()));
        }
    }
};

}  // namespace

namespace {

// The files of an import that can serve the lights, checked file by file
// against the light of their exposure (or the longest exposure's): the
// others are left out, each named in a notice of their list.
class LightFit {
public:
    LightFit(const ImportLights& lights, std::vector<std::string>& notices) : lights_(lights), notices_(notices) {}

    // Masters are read whole: one in other units than the lights' is told
    // now, converted or refused as the run will.
    template <class Item, class Path>
    void keep(std::vector<Item>& items, StackCalibrationRole role, const std::string& label,
              std::optional<double> seconds, Path&& pathOf, bool masters = false) {
        const StackLight* reference = lightFor(seconds);
        if (!reference || items.empty()) return;
        const FITS* light = &reference->header;
        const auto lightTemperature = sensorTemperature(*light);
        std::vector<std::string> misfits;
        OffTemperature offLights;                     // darks at another temperature than the lights
        std::map<fs::path, double> darkTemperatures;  // of the darks kept
        const size_t total = items.size();
        std::erase_if(items, [&](const Item& item) {
            checkCancellation();
            const fs::path& file = pathOf(item);
            const std::string name = displayName(file);
            FITS header;
            try {
                header = FITS::readHeader(file);
            } catch (const std::exception&) {
                return false;  // the gate or the run tells why
            }
            try {
                checkSensor(*light, header, name, {.compareFilter = false, .requireBayerMatch = false});
            } catch (const HDRError& error) {
                misfits.push_back(error.errorDescription());
                return true;
            }
            if (masters && !inUnits(file, role, name, misfits)) return true;
            if (role != StackCalibrationRole::dark) return false;
            const auto temperature = sensorTemperature(header);
            if (!temperature) return false;
            if (lightTemperature && std::abs(*temperature - *lightTemperature) > temperatureTolerance) {
                offLights.add(name, *temperature);
                return true;
            }
            darkTemperatures[file] = *temperature;
            return false;
        });
        if (!misfits.empty()) notice(label, misfits, total, misfitsText(misfits));
        if (!offLights.names.empty())
            notice(label, offLights.names, total,
                   LocalizedText("a otra temperatura (%@) que los lights (%@) no se usan: %@.",
                                 joined(offLights.temperatures, ", "), temperatureText(*lightTemperature),
                                 listedNames(offLights.names))
                       .localized());
        // The darks kept are combined into one master: those off the
        // temperature of most of them are left out, not the whole set.
        std::vector<double> known;
        for (const auto& [file, t] : darkTemperatures) known.push_back(t);
        const auto median = lowerMedian(std::move(known));
        if (!median) return;
        OffTemperature offDarks;
        std::erase_if(items, [&](const Item& item) {
            const auto found = darkTemperatures.find(pathOf(item));
            if (found == darkTemperatures.end() || std::abs(found->second - *median) <= temperatureTolerance)
                return false;
            offDarks.add(displayName(found->first), found->second);
            return true;
        });
        if (!offDarks.names.empty())
            notice(label, offDarks.names, total,
                   LocalizedText("a otra temperatura (%@) que el resto de los darks (%@) no se usan: %@.",
                                 joined(offDarks.temperatures, ", "), temperatureText(*median),
                                 listedNames(offDarks.names))
                       .localized());
    }

private:
    const ImportLights& lights_;
    std::vector<std::string>& notices_;
    std::optional<LightUnits> units_;
    std::optional<FITS> bias_;        // in the lights' units, to judge dark masters by
    std::set<fs::path> withoutBias_;  // dark masters whose level shows the bias taken out

    const StackLight* lightFor(std::optional<double> seconds) const {
        if (lights_.empty()) return nullptr;
        if (seconds)
            for (const auto& [exposure, light] : lights_)
                if (exposuresAgree(*seconds, exposure)) return &light;
        return &lights_.rbegin()->second;
    }

public:
    bool holdsBias(const fs::path& darkMaster) const { return !withoutBias_.contains(darkMaster); }

    // The bias the dark masters will be judged by, in the lights' units.
    void judgeDarksBy(const fs::path& file) {
        if (lights_.empty()) return;
        try {
            if (!units_) units_ = LightUnits::of(lights_.rbegin()->second);
            std::vector<std::string> unused;
            bias_ = inLightUnits(FITS::read(file, {.detectSaturation = false}), StackCalibrationRole::bias, *units_,
                                 displayName(file), unused);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            // Without a readable bias the darks are taken as they say.
        }
    }

    // Judges a dark master that a group already has by the bias, as the run will.
    void judgeAssigned(const fs::path& dark) {
        if (!bias_) return;
        const std::string name = displayName(dark);
        try {
            std::vector<std::string> unused;
            const FITS master = inLightUnits(FITS::read(dark, {.detectSaturation = false}), StackCalibrationRole::dark,
                                             *units_, name, unused);
            if (!darkHoldsBias(master, true, &*bias_, name, notices_)) withoutBias_.insert(dark);
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            // An unreadable master is the run's to tell.
        }
    }

private:
    // False, with the reason among the misfits, for a master the lights' units refuse.
    bool inUnits(const fs::path& file, StackCalibrationRole role, const std::string& name,
                 std::vector<std::string>& misfits) {
        try {
            if (!units_) units_ = LightUnits::of(lights_.rbegin()->second);
            const FITS master =
                inLightUnits(FITS::read(file, {.detectSaturation = false}), role, *units_, name, notices_);
            if (role == StackCalibrationRole::dark && bias_ && !darkHoldsBias(master, true, &*bias_, name, notices_))
                withoutBias_.insert(file);
        } catch (const HDRError& error) {
            misfits.push_back(error.errorDescription());
            return false;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            // An unreadable master is the run's to tell.
        }
        return true;
    }

    static std::string misfitsText(const std::vector<std::string>& messages) {
        constexpr size_t shown = 3;
        std::vector<std::string> first(
            messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(std::min(shown, messages.size())));
        std::string text = LocalizedText("no sirven para los lights y no se usan: %@", joined(first, " ")).localized();
        if (messages.size() > shown)
            text += " " + LocalizedText("Y %@ más por lo mismo.", messages.size() - shown).localized();
        return text;
    }

    void notice(const std::string& label, const std::vector<std::string>& left, size_t total, const std::string& why) {
        notices_.push_back(LocalizedText("%@: %@ de %@ %@", label, left.size(), total, why).localized());
    }
};

}  // namespace

void settleImportFrames(CalibrationImport& import, std::span<const StackAcquisitionSession> sessions,
                        const ImportLights& lights, const AssignedCalibration& assigned) {
    FlatSorting flats(import, sessions, assigned.flats);
    flats.dropOtherFilters();
    flats.keepTheSessionsOwn();
    flats.dropOffTemperatureDarkFlats();
    LightFit fit(lights, import.notices);
    const auto same = [](const fs::path& file) -> const fs::path& { return file; };
    const auto darkFile = [](const StackDark& dark) -> const fs::path& { return dark.url; };
    fit.keep(import.biasMasters, StackCalibrationRole::bias, "Bias", std::nullopt, same, true);
    fit.keep(import.biasFrames, StackCalibrationRole::bias, "Bias", std::nullopt, same);
    // The bias the run will use: the one assigned, which an imported one does
    // not replace, else the import's one master, else its first frame.
    const fs::path* bias = assigned.bias                    ? &*assigned.bias
                           : import.biasMasters.size() == 1 ? &import.biasMasters.front()
                           : !import.biasFrames.empty()     ? &import.biasFrames.front()
                                                            : nullptr;
    if (bias) fit.judgeDarksBy(*bias);
    fit.keep(import.flatMasters, StackCalibrationRole::flat, "Flat", std::nullopt, same, true);
    fit.keep(import.flatFrames, StackCalibrationRole::flat, "Flat", std::nullopt, same);
    fit.keep(import.darkFlatMasters, StackCalibrationRole::darkFlat, "Dark-flat", std::nullopt, same, true);
    fit.keep(import.darkFlatFrames, StackCalibrationRole::darkFlat, "Dark-flat", std::nullopt, same);
    for (auto* masters : {&import.darkMasters, &import.otherDarkMasters}) {
        // One list for each exposure, so that each is checked against its lights.
        std::map<double, std::vector<StackDark>> byExposure;
        for (const auto& dark : *masters) byExposure[dark.seconds].push_back(dark);
        for (auto& [seconds, list] : byExposure)
            fit.keep(list, StackCalibrationRole::dark, "Dark " + StackGroup::label(seconds), seconds, darkFile, true);
        std::erase_if(*masters, [&](const StackDark& dark) {
            const auto& list = byExposure[dark.seconds];
            return std::ranges::find(list, dark.url, &StackDark::url) == list.end();
        });
        for (auto& dark : *masters) dark.hasBias = fit.holdsBias(dark.url);
    }
    // Darks assigned before were judged by the bias of their time, if any.
    if (bias && !assigned.bias)
        for (const auto& dark : assigned.darkMasters) {
            fit.judgeAssigned(dark);
            if (!fit.holdsBias(dark)) import.assignedDarksWithoutBias.push_back(dark);
        }
    for (auto* lists : {&import.darkFrames, &import.otherDarkFrames})
        for (auto& [seconds, files] : *lists)
            fit.keep(files, StackCalibrationRole::dark, "Dark " + StackGroup::label(seconds), seconds, same);
    FlatSorting::inspectList(import.biasFrames, StackCalibrationRole::bias, "Bias", import.notices);
    flats.inspect();
    for (auto* lists : {&import.darkFrames, &import.otherDarkFrames})
        for (auto& [seconds, files] : *lists)
            FlatSorting::inspectList(files, StackCalibrationRole::dark, "Dark " + StackGroup::label(seconds),
                                     import.notices);
}

}  // namespace tarvo
