#pragma once

#include "calibration/automatic_dark_map.h"
#include "calibration/cosmetic_map.h"
#include "calibration/stack_input.h"
#include "registration/normalization.h"
#include "registration/stack_star_profile.h"
#include "registration/star_detection.h"
#include "stacking/cache_writer.h"
#include "stacking/run_context.h"
#include "stacking/stack_integration.h"
#include "stacking/stack_results.h"

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// What a group's calibration needs beside the prepared masters.
struct GroupCalibration {
    std::optional<FITS> dark;
    bool darkHasBias = true;
    double darkScale = 1;
    std::optional<AutomaticDarkMap> automaticDark;
    std::vector<std::string> notes;  // dark scale, defect map, session flats, automatic dark
};

// What the lights of one group leave for its integration and its result.
struct StackedLights {
    std::vector<StackCacheFile> files;
    std::vector<double> weights;
    std::vector<std::string> rejected;  // "name · reason"
    std::vector<std::string> normalizationLog;
    int64_t normalizationMisses = 0;
    int64_t normalized = 0;  // corrected lights, the transparency reference not counted
    std::vector<std::string> weightingLog;
    std::optional<StackRejection> noiseModel;
    std::optional<StackRejection> rejection;  // the last accepted light's payload
    // The sky gradient of the transparency reference that its lights do
    // not share, to be taken off the stack where their sky is the flatter.
    std::optional<Correction> referenceGlow;
};

// The lights of one group, one after another: read, checked, calibrated,
// registered on the run's reference, resampled, normalised, weighed and
// written to their cache files.
class GroupStacker {
public:
    GroupStacker(RunContext& run, const StackGroup& group, GroupCalibration& calibration, StackTiming& timing,
                 StackTiming::Clock::time_point groupStart);
    ~GroupStacker();
    GroupStacker(const GroupStacker&) = delete;
    GroupStacker& operator=(const GroupStacker&) = delete;

    // The defect map of a light's calibration, built on first use.
    const CosmeticMap* cosmetic(const StackLight& light);

    // Reviews the suggested reference when the run has none, then every light.
    StackedLights run();

private:
    struct Light;
    struct Registered;
    // A light read, checked, calibrated and its stars found.
    struct Prepared {
        FITS original;  // as read, for the live view when it draws it
        FITS calibrated;
        StarField field;
        StackTiming timing;
    };

    void reviewSuggestedReference();
    void process(int64_t index);
    // Reads, checks, calibrates and finds the stars of a light: work that needs
    // nothing of the lights before it. Reports nothing, so that it may run
    // while the light before it is finished.
    Prepared prepare(const StackLight& light, const CosmeticMap* map) const;
    // The preparation of the lights from `index` on, as many as lightsAhead_,
    // begun beside this light's registration, resampling and writing once
    // their defect maps are known.
    void prepareAhead(int64_t index);
    int64_t lightsAhead() const;
    Prepared prepared(int64_t index);
    FITS calibrate(FITS image, const StackLight& light);
    FITS calibrate(FITS image, const StackLight& light, const CosmeticMap* map) const;
    bool establishReference(Light& light);
    std::optional<Alignment> align(Light& light);
    Registered resample(Light& light, const Alignment& alignment);
    std::optional<double> normalize(Light& light, Registered& registered);
    double weigh(Light& light, const Registered& registered, std::optional<double> gain, const Alignment& alignment);
    void describeProfileReference();
    void drop(const Light& light, const std::string& reason, const std::string& message);
    void distortionLine(const std::string& name, const Alignment& alignment);
    void report(const Light& light, const std::string& text, double sub);

    RunContext& run_;
    const StackGroup& group_;
    GroupCalibration& calibration_;
    StackTiming& timing_;
    StackTiming::Clock::time_point groupStart_;
    CacheWriter writer_;
    std::stop_token stop_;
    // Lights being prepared, in file order, the next one first.
    std::deque<std::pair<int64_t, std::future<Prepared>>> ahead_;
    std::map<std::string, std::optional<CosmeticMap>> cosmetics_;

    // Derived once for the group.
    int64_t count_;
    int64_t lightsAhead_;
    bool normalize_;
    StackWeighting weighting_;
    bool robust_;
    bool rejectionSample_;

    std::optional<RegistrationReference> suggested_;
    std::optional<FrameMeasurement> suggestion_;
    // The alignment a light got while it was tried against the suggested reference.
    std::map<std::filesystem::path, Alignment> reviewAlignments_;
    // The alignments of the last two lights aligned, in file order, the
    // latest last: the field drifts little and evenly from one light to the
    // next, so they tell the next one's likely alignment.
    std::vector<Alignment> recent_;
    std::vector<Alignment> likelyAlignments() const;
    void remember(const Alignment& alignment);
    std::optional<LightNormalization> transparency_;
    std::vector<Correction> skyCorrections_;  // of the lights matched to the transparency reference
    std::vector<int64_t> skyLocations_;
    std::vector<double> background_;
    std::vector<float> noises_;
    std::optional<double> referenceNoise_;
    // The star shapes of the light whose profile the group's weights compare with.
    std::optional<std::vector<std::optional<StarShape>>> referenceShapes_;
    // That light's weighting log line, written again once the other lights
    // have shown which of its stars they share.
    struct ProfileReferenceLine {
        size_t index = 0;
        std::string name;
        std::optional<double> correctedNoise;
        double weight = 1;
        std::vector<int64_t> seenBy;  // lights that show each of its stars
        int64_t otherLights = 0;
    };
    std::optional<ProfileReferenceLine> profileReferenceLine_;
    StackedLights out_;
};

}  // namespace tarvo
