/*
 * Builds a quick calibration for analysing lights and applies it to each of them. prepare() loads
 * bias, flat and dark-flat, then a dark per group of lights, each from its master or from a median
 * of a few frames, and checks them against the lights. What loads is listed as a part and what
 * fails as a problem, and both end up in the note, so that one bad role does not stop the others.
 * calibrate() then picks the dark by the light's seconds and leaves the arithmetic to the prepared
 * calibration.
 */
#include "calibration/analysis_calibration.h"

#include "calibration/frame_checks.h"
#include "calibration/master_units.h"
#include "calibration/sample_merging.h"
#include "platform/buffer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Samples in one parallel block, and so the most that is worked through between two checks for
// cancellation.
constexpr int64_t samplesPerCheck = 262'144;

// The per-sample median of at most five frames, read whole.
FITS quickMedian(std::span<const fs::path> urls) {
    const auto n = static_cast<int64_t>(urls.size());
    std::vector<fs::path> chosen;
    if (n > AnalysisCalibration::quickFrames) {
        // Picks are spread evenly from the first frame to the last. With five picks out of 20
        // frames, 19 * i / 4 gives the indices 0, 4, 9, 14 and 19.
        for (int64_t i = 0; i < AnalysisCalibration::quickFrames; ++i)
            chosen.push_back(urls[static_cast<size_t>((n - 1) * i / (AnalysisCalibration::quickFrames - 1))]);
    } else {
        chosen.assign(urls.begin(), urls.end());
    }
    std::vector<FITS> frames;
    for (const auto& url : chosen) {
        checkCancellation();
        frames.push_back(FITS::read(url, {.detectSaturation = false}));
        // The median below reads all frames at the same index, up to the first one's size, so a
        // shorter frame would be read past its end.
        if (frames.back().pixels.size() != frames.front().pixels.size())
            throw HDRError::verbatim("las tomas no tienen el mismo tamaño.");
    }
    if (frames.size() == 1) return frames.front();

    const FITS& first = frames.front();
    const auto count = static_cast<int64_t>(first.pixels.size());
    // Starts without values, which holds because the blocks below cover each sample from 0 to
    // count once.
    auto pixels = SharedBuffer<float>::uninitialized(static_cast<size_t>(count));
    const auto out = pixels.mutableSpan();
    const auto k = static_cast<int64_t>(frames.size());
    std::array<const float*, AnalysisCalibration::quickFrames> sources{};
    for (int64_t f = 0; f < k; ++f) sources[static_cast<size_t>(f)] = frames[static_cast<size_t>(f)].pixels.data();
    // Rounds up so that the remainder gets a block: 1,000,000 samples make 4 blocks, the last
    // running from 786,432 to the end. Blocks write separate stretches of the output and need no
    // lock.
    parallelFor((count + samplesPerCheck - 1) / samplesPerCheck,
                [&](Range blocks) {
                    for (const auto block : blocks) {
                        checkCancellation();
                        std::array<float, AnalysisCalibration::quickFrames> values{};
                        const int64_t stop = std::min(count, (block + 1) * samplesPerCheck);
                        for (int64_t i = block * samplesPerCheck; i < stop; ++i) {
                            int64_t finite = 0;
                            for (int64_t f = 0; f < k; ++f) {
                                const float v = sources[static_cast<size_t>(f)][i];
                                // Non-finite samples are left out, so the number of values varies
                                // by pixel: 3, NaN, 1, 2, 8 leaves four, sorted to 1, 2, 3, 8.
                                // Entries past `finite` are leftovers of earlier samples and must
                                // not be read.
                                if (std::isfinite(v)) values[static_cast<size_t>(finite++)] = v;
                            }
                            insertionSort(values.data(), finite);
                            out[static_cast<size_t>(i)] = middleMean(values.data(), finite);
                        }
                    }
                },
                {.grain = 1});
    // The median takes the first frame's header, which the later sensor and exposure checks rely
    // on.
    FITS median = FITS::headerOf(first);
    median.pixels = std::move(pixels);
    return median;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One preparation: what was used goes to the parts, what failed to the problems.
class QuickPreparation {
public:
    QuickPreparation(const StackCalibration& settings, const StackLight& reference,
                     const std::function<void(const std::string&)>& progress)
        : settings_(settings), reference_(reference.header), progress_(progress) {
        // Without the lights' units the masters are taken as they stand.
        try {
            units_ = LightUnits::of(reference);
        } catch (const Cancelled&) {
            // Cancellation has to be told apart from a failure to read the units, which is
            // swallowed below.
            throw;
        } catch (...) {
        }
    }

    // What load() needs to know of one role. `frames` is a reference, so the list must outlive the
    // call; `name` labels the part and is the key dropPart() removes it by.
    struct Role {
        std::optional<fs::path> master;
        const std::vector<fs::path>& frames;
        StackCalibrationRole role;
        std::string name;  // "Bias", "Flat", "Dark-flat", "Dark 300 s"
        bool compareFilter = false;
    };

    // The master or the median of the frames, checked against the reference;
    // nothing when the role has neither or cannot be used.
    std::optional<FITS> load(const Role& role) {
        try {
            // A master takes precedence over frames, and one that fails is not replaced by them:
            // the role is reported and left out.
            if (role.master) {
                FITS master = readCalibrationMaster(*role.master, role.role, units_, notes);
                const std::string file = displayName(*role.master);
                checkSensor(reference_, master, file,
                            {.compareFilter = role.compareFilter, .requireBayerMatch = false});
                // Listed after the checks, so that a rejected master never shows up as used.
                parts.push_back({role.name, LocalizedText("%@ máster", role.name).localized()});
                return master;
            }
            if (role.frames.empty()) return std::nullopt;
            // A frame that does not fit the lights is named by its file.
            for (const auto& frame : role.frames) {
                // Headers of all the frames are checked, also of those the median will not pick,
                // before any pixels are read.
                checkCancellation();
                checkSensor(reference_, FITS::readHeader(frame), displayName(frame),
                            {.compareFilter = role.compareFilter, .requireBayerMatch = false});
            }
            // The count told to the user is that of the frames used: 5 for a role with 20 frames,
            // 3 for one with 3.
            const auto n =
                std::min<int64_t>(static_cast<int64_t>(role.frames.size()), AnalysisCalibration::quickFrames);
            if (progress_)
                progress_(LocalizedText("Calibración rápida · %@ a partir de %@ tomas…", lowercased(role.name), n)
                              .localized());
            FITS median = quickMedian(role.frames);
            checkSensor(reference_, median, role.name,
                        {.compareFilter = role.compareFilter, .requireBayerMatch = false});
            parts.push_back({role.name, LocalizedText("%@ (%@ tomas)", role.name, n).localized()});
            return median;
        } catch (const HDRError& error) {
            // Failures end here as a problem and an empty result. Cancelled is left to the caller,
            // which treats it differently from role to role.
            problem(role.name, error.errorDescription());
        } catch (const std::exception&) {
            problem(role.name, failureDescription(std::current_exception()));
        }
        return std::nullopt;
    }

    void dropPart(const std::string& name) {
        std::erase_if(parts, [&](const Part& part) { return part.role == name; });
    }

    const StackCalibration& settings_;
    const FITS& reference_;
    const std::function<void(const std::string&)>& progress_;
    // A problem of the named role; a message that names the role already is not prefixed twice.
    void problem(const std::string& name, const std::string& message) {
        // "Dark 300 s" with a message starting "Dark 300 s" is kept as it is; any other message
        // gets the name and a colon in front.
        problems.push_back(startsWith(message, name) ? message : LocalizedText("%@: %@", name, message).localized());
    }

    std::optional<LightUnits> units_;
    // What the analysis calibrates with: the role's name and its text.
    struct Part {
        std::string role;
        std::string text;
    };
    std::vector<Part> parts;
    std::vector<std::string> problems;
    std::vector<std::string> notes;  // masters brought to the lights' units, darks found without bias
};

}  // namespace

// Returns nothing when the first group has no lights or when no bias, flat or dark could be used.
// In the second case the reasons go to `unused`, if given and if there were problems; otherwise it
// is left untouched.
std::optional<AnalysisCalibration> AnalysisCalibration::prepare(const StackCalibration& settings,
                                                                std::span<const StackGroup> groups,
                                                                const std::function<void(const std::string&)>& progress,
                                                                std::string* unused) {
    if (groups.empty() || groups.front().lights.empty()) return std::nullopt;
    const FITS& reference = groups.front().lights.front().header;
    // Each role reads its frames into blocks of one size, which the next
    // role's frames and median take over rather than fault in anew.
    const size_t frameBytes = StorageRecycling::blockBytes(
        sizeof(float) * static_cast<size_t>(std::max<int64_t>(reference.plane() * reference.channels, 0)));
    // Room for the frames of one median and its result. It lasts until prepare() returns, so it
    // serves all the roles.
    const StorageRecycling recycling((quickFrames + 1) * frameBytes);
    QuickPreparation quick(settings, groups.front().lights.front(), progress);

    // A cancelled load of the bias or the flat passes out of the preparation.
    std::optional<FITS> bias =
        quick.load({settings.bias, settings.biasFrames, StackCalibrationRole::bias, localizedKey("Bias")});
    // The flat alone has its filter compared with the lights'.
    std::optional<FITS> flat =
        quick.load({settings.flat, settings.flatFrames, StackCalibrationRole::flat, localizedKey("Flat"), true});
    checkCancellation();

    if (flat) {
        std::optional<FITS> offset;
        // Chooses what to take off the flat: nothing when it is already calibrated, else the bias
        // or the dark-flat, with the bias standing in when no dark-flat could be loaded.
        switch (settings.flatCorrection) {
            case FlatCorrection::calibrated:
                break;
            case FlatCorrection::bias:
                offset = bias;
                break;
            case FlatCorrection::darkFlat:
                try {
                    offset = quick.load({settings.darkFlat, settings.darkFlatFrames, StackCalibrationRole::darkFlat,
                                         localizedKey("Dark-flat")});
                } catch (const Cancelled&) {
                }
                if (!offset) offset = bias;
                break;
        }
        // This has to happen before the levels are worked out further down, which would otherwise
        // include the offset. A flat sample of 20,000 with an offset of 500 becomes 19,500; with
        // differing sizes nothing is subtracted.
        if (offset && offset->pixels.size() == flat->pixels.size()) {
            const auto out = flat->pixels.mutableSpan();
            for (size_t i = 0; i < out.size(); ++i) out[i] -= offset->pixels[i];
        }
    }

    AnalysisCalibration calibration;
    for (const auto& group : groups) {
        if (group.lights.empty()) continue;
        const std::string name = LocalizedText("Dark %@", group.label()).localized();
        const FITS& light = temperatureReference(group).header;
        std::optional<FITS> dark;
        try {
            dark = quick.load({group.dark, group.darkFrames, StackCalibrationRole::dark, name});
        } catch (const Cancelled&) {
            // A cancelled dark leaves its group without one, and calibrate() then uses bias and
            // flat alone for those lights.
            continue;
        }
        if (!dark) continue;
        // A median of frames still holds the bias, as nothing was subtracted from them. A master
        // may have had it removed, so that is worked out from its data and the group's setting.
        const bool hasBias = group.dark ? darkHoldsBias(*dark, group.darkHasBias, bias ? &*bias : nullptr,
                                                        displayName(*group.dark), quick.notes)
                                        : true;
        double scale = 1;
        const auto l = light.exposure();
        const auto k = dark->exposure();
        // Exposures within 0.1 % of the light's, or 0.0001 s if that is more, count as equal. For
        // a 300 s light, a dark of 300.2 s keeps scale 1 and one of 600 s gets 0.5. If either
        // exposure is unknown the scale stays 1.
        if (l && k && std::abs(*k - *l) > std::max(0.001 * *l, 0.0001)) scale = *l / *k;
        try {
            // Bias does not grow with exposure, so it must come off before a dark is scaled;
            // without a bias that cannot be done.
            if (scale != 1 && !bias) throw HDRError::verbatim("es de otra exposición y no hay bias para escalarlo.");
            // Such a dark would leave the lights' own bias in place, with nothing to remove it.
            if (!hasBias && !bias) throw HDRError::verbatim("no incluye el bias y no hay bias.");
            checkDark(*dark, light, name, {.scalable = scale != 1});
            // Stored under the group's seconds, the value calibrate() looks up; a later group with
            // the same seconds replaces the earlier dark.
            calibration.darks[group.seconds] = {std::move(*dark), hasBias, scale};
        } catch (const HDRError& error) {
            // load() had already listed this dark as used, so the part is withdrawn before the
            // problem is added.
            quick.dropPart(name);
            quick.problem(name, error.errorDescription());
        }
    }
    if (!bias && !flat && calibration.darks.empty()) {
        if (unused && !quick.problems.empty())
            *unused = LocalizedText(
                          "Análisis sobre lights sin calibrar: no sirve nada de la calibración asignada. "
                          "Sin usar: %@",
                          joined(quick.problems, "; "))
                          .localized();
        return std::nullopt;
    }

    calibration.prepared.pattern = BayerPattern::of(reference);
    calibration.prepared.bayerDemosaicing = BayerDemosaicing::bilinear;
    if (flat) {
        try {
            // Works on the flat with its offset already removed. If the levels cannot be had, the
            // flat is dropped from both the result and the parts, while bias and darks stay.
            auto [levels, note] =
                PreparedCalibration::levels(*flat, calibration.prepared.pattern, settings.equalizeFlatChannels);
            calibration.prepared.flatLevels = std::move(levels);
            calibration.prepared.flatNote = std::move(note);
        } catch (const HDRError& error) {
            const std::string name = localizedKey("Flat");
            quick.problems.push_back(LocalizedText("%@: %@", name, error.errorDescription()).localized());
            flat.reset();
            quick.dropPart(name);
        }
    }
    // Moved no earlier than here, because the flat's correction and the checks on each dark still
    // needed the bias.
    calibration.prepared.bias = std::move(bias);
    calibration.prepared.flat = std::move(flat);

    std::vector<std::string> parts;
    for (const auto& part : quick.parts) parts.push_back(part.text);
    std::vector<std::string> sentences{
        quick.problems.empty()
            ? LocalizedText("Análisis sobre lights calibrados · %@.", joined(parts, ", ")).localized()
            : LocalizedText("Análisis sobre lights calibrados · %@. Sin usar: %@", joined(parts, ", "),
                            joined(quick.problems, "; "))
                  .localized()};
    // Notes come after the sentence on what was used, so the text reads as parts, then problems,
    // then remarks on units and darks.
    sentences.insert(sentences.end(), quick.notes.begin(), quick.notes.end());
    calibration.note = joined(sentences, " ");
    return calibration;
}

// A light whose seconds have no dark is still calibrated with what was prepared. The dark is
// passed by pointer into `darks`, so that collection must not change during the call.
FITS AnalysisCalibration::calibrate(const FITS& light, double seconds) const {
    const auto found = darks.find(seconds);
    if (found == darks.end()) return prepared.calibrate(light, {.reveal = false});
    const Dark& dark = found->second;
    return prepared.calibrate(
        light, {.dark = &dark.image, .darkHasBias = dark.hasBias, .darkScale = dark.scale, .reveal = false});
}

}  // namespace tarvo
