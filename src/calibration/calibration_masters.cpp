/*
 * Turns the single calibration frames of a run into master files and returns the settings and
 * light groups with the paths of those masters filled in, along with a report for each master
 * built. One builder serves one call: it works on its own copy of the settings, and every step
 * reads what the earlier ones wrote there. Bias and dark-flat therefore come before the flat,
 * which may have one of them subtracted; the darks of the groups come last. A master that is
 * already assigned is kept, and its single frames are not combined. Errors are not caught here, so
 * a failing step ends the whole call.
 */
#include "calibration/calibration_masters.h"

#include "calibration/master_combination.h"
#include "calibration/master_units.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <map>

namespace tarvo {

namespace fs = std::filesystem;

std::string exposureFileText(double seconds) {
    std::string text = shortestText(seconds);
    // Drops the trailing zeros of "300.0" with the point they leave behind.
    const size_t zeros = text.size() - (text.find_last_not_of('0') + 1);
    // For "300.0" the last character other than a zero is the point at index 3, so one zero is
    // cut, then the point, leaving "300". "0.5" ends in no zero and stays as it is.
    if (zeros > 0) {
        text.erase(text.size() - zeros);
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

namespace {

// The masters of one call, built one after the other into one folder.
class MasterBuilder {
public:
    // The settings and the progress callback are held by reference, so both must outlive the
    // builder. The groups are taken over and changed in place.
    MasterBuilder(const StackCalibration& settings, std::vector<StackGroup> groups, fs::path directory,
                  const std::function<void(const std::string&)>& progress)
        : result_{settings, std::move(groups), {}},
          settings_(settings),
          directory_(std::move(directory)),
          progress_(progress) {}

    // Can run only once per builder, because the result is moved out at the end.
    PreparedCalibrationMasters run() {
        auto& config = result_.config;
        if (!config.bias && !config.biasFrames.empty())
            config.bias =
                build(config.biasFrames, StackCalibrationRole::bias, localizedKey("Bias"), "master_bias.fits");
        // Dark-flat frames are combined only when the flat correction asks for them; under any
        // other correction they stay uncombined.
        if (config.flatCorrection == FlatCorrection::darkFlat && !config.darkFlat && !config.darkFlatFrames.empty())
            config.darkFlat = build(config.darkFlatFrames, StackCalibrationRole::darkFlat, localizedKey("Dark-flat"),
                                    "master_darkflat.fits");
        if (!config.flat && !config.flatFrames.empty()) buildFlat();
        buildDarks();
        return std::move(result_);
    }

private:
    // Needs at least one flat frame, which run() checks, since the units of the offset are read
    // from the first one.
    void buildFlat() {
        auto& config = result_.config;
        std::optional<FITS> offset;
        // The offset master in the units of the flat frames it is taken from.
        std::vector<std::string> unitNotes;
        // Only the header of the first flat is read, so its units stand for the whole set. Remarks
        // on the units collect in unitNotes until the flat has a report to hold them.
        const auto readOffset = [&](const fs::path& url, StackCalibrationRole role) {
            const fs::path& first = config.flatFrames.front();
            return readCalibrationMaster(url, role, LightUnits::of(FITS::readHeader(first), first), unitNotes);
        };
        switch (config.flatCorrection) {
            case FlatCorrection::calibrated:
                break;
            case FlatCorrection::bias:
                // run() has already combined any bias frames, so an empty path here means that
                // neither a master nor frames were given.
                if (!config.bias)
                    throw HDRError::verbatim(
                        "Para restar el bias a las tomas de flat, asigna un máster bias o sus tomas.");
                offset = readOffset(*config.bias, StackCalibrationRole::bias);
                break;
            case FlatCorrection::darkFlat:
                if (!config.darkFlat)
                    throw HDRError::verbatim(
                        "Para restar un dark-flat a las tomas de flat, asigna su máster o sus tomas.");
                offset = readOffset(*config.darkFlat, StackCalibrationRole::darkFlat);
                break;
        }
        // Taken before the offset is moved into build(), after which the optional no longer tells
        // whether there was one to subtract.
        const bool subtracted = offset.has_value();
        const bool darkFlat = config.flatCorrection == FlatCorrection::darkFlat;
        const std::string offsetName = !subtracted ? std::string()
                                       : darkFlat
                                           ? sourceName(settings_.darkFlat, *config.darkFlat, settings_.darkFlatFrames)
                                           : sourceName(settings_.bias, *config.bias, settings_.biasFrames);
        config.flat = build(config.flatFrames, StackCalibrationRole::flat, localizedKey("Flat"), "master_flat.fits",
                            std::move(offset), darkFlat, offsetName);
        // build() appends its report, so the last one is the flat's. The unit notes go in front
        // because reading the offset came before the stacking.
        auto& notes = result_.reports.back().notes;
        notes.insert(notes.begin(), unitNotes.begin(), unitNotes.end());
        // Keeps the correction that was asked for before the next line overwrites it: a request
        // for bias ends with bias here and calibrated in flatCorrection, as the new master no
        // longer holds its offset.
        config.combinedFlatCorrection = config.flatCorrection;
        if (subtracted) config.flatCorrection = FlatCorrection::calibrated;
    }

    // Groups with identical dark frames share one master; groups of one
    // exposure with different frames each get their own file.
    void buildDarks() {
        // The key is the list of paths in its order, so the same frames listed in another order
        // count as a different set.
        std::map<std::vector<fs::path>, fs::path> built;
        for (auto& group : result_.groups) {
            if (group.dark || group.darkFrames.empty()) continue;
            if (const auto found = built.find(group.darkFrames); found != built.end()) {
                group.dark = found->second;
                group.darkHasBias = true;
                continue;
            }
            const FITS header = FITS::readHeader(group.darkFrames.front());
            // The exposure in the first frame's header wins over the group's own, which serves
            // only when the header gives none. It sets both the label and the file name, such as
            // "master_dark_300s.fits".
            const double seconds = FrameHeader::groupingExposure(header).value_or(group.seconds);
            const fs::path url = build(group.darkFrames, StackCalibrationRole::dark,
                                       LocalizedText("Dark %@", StackGroup::label(seconds)).localized(),
                                       "master_dark_" + exposureFileText(seconds) + "s.fits");
            built.emplace(group.darkFrames, url);
            group.dark = url;
            group.darkHasBias = true;  // a master of raw darks still holds the bias
        }
    }

    // A master by the user's file, or, when this call built it, by the user's frames.
    static std::string sourceName(const std::optional<fs::path>& given, const fs::path& used,
                                  const std::vector<fs::path>& frames) {
        // The first branch names the file itself. Otherwise the name comes from the frames: twenty
        // of them give the first one's name and "19 tomas más".
        if (given || frames.empty()) return displayName(used);
        return LocalizedText("El máster de %@ y %@ tomas más", displayName(frames.front()), frames.size() - 1)
            .localized();
    }

    fs::path build(const std::vector<fs::path>& frames, StackCalibrationRole role, const std::string& label,
                   const std::string& fileName, std::optional<FITS> offset = {}, bool offsetIsDarkFlat = false,
                   const std::string& offsetName = {}) {
        const fs::path to = target(fileName);
        const CalibrationStackOptions options{.role = role,
                                              .label = label,
                                              .subtracting = std::move(offset),
                                              .subtractingName = offsetName,
                                              .offsetIsDarkFlat = offsetIsDarkFlat,
                                              .saturationLevel = result_.config.saturationLevel};
        // The stacker's second argument is ignored and only its message is passed on. The callback
        // may be empty, hence the test.
        auto report = stackCalibrationFrames(frames, options, to, [this](const std::string& message, double) {
            if (progress_) progress_(LocalizedText("Calibración · %@", message).localized());
        });
        result_.reports.push_back(std::move(report));
        // The path comes from the report and is returned as a copy, so it stays valid when later
        // masters make the list of reports grow.
        return result_.reports.back().url;
    }

    // The folder made on first use, and a name no earlier master of this call
    // took, letter case aside, since a volume may not tell case apart.
    fs::path target(const std::string& fileName) {
        if (!fs::exists(directory_)) fs::create_directories(directory_);
        const fs::path wanted(fileName);
        std::string name = fileName;
        // Numbering starts at 2: a second dark set of 300 s becomes "master_dark_300s_2.fits", a
        // third "_3". Only names given out in this call are compared, not files already in the
        // folder.
        for (int copy = 2; taken(name); ++copy)
            name = wanted.stem().string() + "_" + std::to_string(copy) + wanted.extension().string();
        names_.push_back(name);
        return directory_ / name;
    }

    bool taken(const std::string& name) const {
        return std::ranges::any_of(names_, [&](const std::string& other) { return sameNameIgnoringCase(name, other); });
    }

    // Both the working state and the return value; its config starts as a copy of settings_ and
    // gains the built masters.
    PreparedCalibrationMasters result_;
    const StackCalibration& settings_;  // as given: which masters come from the user's files
    fs::path directory_;
    const std::function<void(const std::string&)>& progress_;
    std::vector<std::string> names_;
};

}  // namespace

PreparedCalibrationMasters prepareCalibrationMasters(const StackCalibration& settings, std::vector<StackGroup> groups,
                                                     const fs::path& directory,
                                                     const std::function<void(const std::string&)>& progress) {
    return MasterBuilder(settings, std::move(groups), directory, progress).run();
}

}  // namespace tarvo
