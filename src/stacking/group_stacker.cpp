/*
 * Turns the lights of one group into aligned temporary files with a weight each. run() takes the
 * lights in order through process(): each is read, calibrated and searched for stars, aligned to
 * the run's reference, resampled onto its grid, brought to a common photometric scale, weighed and
 * handed to the disk writer. Preparation may run ahead on other threads. Registration to weighting
 * stay on the calling thread, because they share state that grows light by light: the reference,
 * recent alignments, transparency scale, noise samples and reference star shapes. Early lights set
 * much of that state, so the order affects the result.
 */
#include "stacking/group_stacker.h"
#include "platform/locale.h"

#include "calibration/frame_checks.h"
#include "calibration/group_measurement.h"
#include "calibration/stack_advice.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "registration/order_statistics.h"
#include "registration/registration.h"
#include "registration/weighting.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace tarvo {

namespace {

// A reference needs this many stars to register the others on.
constexpr size_t referenceStars = 6;
// The flag loop in resample() polls for cancellation at this stride, starting with sample 0: an
// image of 1,000,000 samples polls four times, the last at 786,432.
constexpr int64_t samplesPerCheck = 262'144;
// A light without a reliable transparency correction counts for little
// when the reference had stars enough to give one.
constexpr double uncorrectedStellarWeight = 0.1;

// The lights prepared ahead of the one being finished hold at most about
// this many bytes of calibrated samples and flags, and are at most this many.
constexpr double aheadBytes = 64e6;
constexpr int64_t mostLightsAhead = 3;
// Four bytes of float sample and one of quality flag.
constexpr double bytesPerSample = 5;

// Sub-fractions of one light's unit of progress.
constexpr double atCalibration = 0.18;
constexpr double atDetection = 0.42;
constexpr double atRegistration = 0.6;
constexpr double atResampling = 0.72;
// Resampling moves from 0.72 to 0.92 of the light's unit, so it must end below atNormalization or
// the progress would step back. Halfway through, it stands at 0.72 + 0.2 × 0.5 = 0.82.
constexpr double resamplingShare = 0.2;
constexpr double atNormalization = 0.93;
constexpr double atTemporary = 0.94;
// A dropped light shows its whole unit as done, to agree with the advance(1) that drop() makes
// right after.
constexpr double dropped = 1.0;

// The star profile as a weighting log line shows it.
std::string profileDescription(const std::optional<StackStarProfile>& profile) {
    return (profile
                ? LocalizedText(" · FWHM aprox. %@ px · ejes %@ · %@ estrellas", fixedLocaleNumber(profile->fwhm, 2),
                                fixedLocaleNumber(profile->axisRatio, 2), profile->count)
                : LocalizedText::verbatim(" · perfil estelar insuficiente"))
        .localized();
}

std::string weightingLine(const std::string& name, std::optional<double> correctedNoise, const std::string& profileText,
                          double weight) {
    // The corrected noise is the light's noise times its gain, so it is absent when either is; the
    // other wording then tells the user why the weight rests on less.
    if (correctedNoise)
        return LocalizedText("%@ · ruido corregido %@%@ · peso %@", name, fixedLocaleNumber(*correctedNoise, 4),
                             profileText, fixedLocaleNumber(weight, 4))
            .localized();
    return LocalizedText("%@%@ · peso %@ · falta una estimación comparable de ruido o escala.", name, profileText,
                         fixedLocaleNumber(weight, 4))
        .localized();
}

// Both the review of the suggested reference and the normal preparation read through here, so that
// a light gets the same saturation options whichever way it comes in.
FITS readLight(const std::filesystem::path& url, std::optional<float> level) {
    return FITS::read(url, {.detectSaturation = true, .requireSaturationHit = false, .saturationLevel = level});
}

}  // namespace

// What is known of one light while process() carries it from step to step. It lives for that one
// call; source points into the group's list, which must outlast it.
struct GroupStacker::Light {
    int64_t index = 0;
    const StackLight* source = nullptr;
    std::string name;
    std::string label;
    // On the light's own grid. Noise and star shapes are measured here rather than on the
    // resampled copy, since interpolation mixes neighbouring samples and so changes both.
    // process() empties it early when weigh() will not read it.
    FITS calibrated;
    StarField field;
    bool skyOnly = false;  // its sky was matched, but its stars gave no gain
};

// The light after resampling: width and height are those of the reference, the channels those of
// the light. normalize() corrects pixels and quality in place, so what is weighed, stored and
// shown later is already on the common scale.
struct GroupStacker::Registered {
    SharedBuffer<float> pixels;
    SharedBuffer<uint8_t> quality;
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 1;

    // The result carries size, channels, samples and flags; the other header fields keep their
    // defaults, so it serves measurement and preview but not decisions that rest on exposure or
    // filter.
    FITS image() const {
        FITS image;
        image.width = width;
        image.height = height;
        image.channels = channels;
        image.pixels = pixels;
        image.quality = quality;
        return image;
    }
};

// Later initialisers read earlier members: lightsAhead() needs group_, and the switches at the end
// build on count_ and on one another, so the class must declare them in that order. Two lights can
// be normalised but give no rejection sample; three or four give one whatever the setting; five or
// more give one when robust rejection is on.
GroupStacker::GroupStacker(RunContext& run, const StackGroup& group, GroupCalibration& calibration, StackTiming& timing,
                           StackTiming::Clock::time_point groupStart)
    : run_(run),
      group_(group),
      calibration_(calibration),
      timing_(timing),
      groupStart_(groupStart),
      writer_(currentStopToken()),
      stop_(currentStopToken()),
      count_(static_cast<int64_t>(group.lights.size())),
      lightsAhead_(lightsAhead()),
      normalize_(run.settings.normalizeLights && count_ >= 2),
      weighting_(normalize_ ? run.settings.weighting : StackWeighting::uniform),
      robust_(run.settings.robustRejection && count_ >= 5),
      rejectionSample_(robust_ || count_ == 3 || count_ == 4) {}

// The tasks reach members through this, so the wait has to happen here, before any member is
// destroyed. wait() leaves a failed task's exception in its future, where get() would throw it out
// of the destructor.
GroupStacker::~GroupStacker() {
    // A preparation still running is let finish before what it reads goes.
    for (auto& [index, future] : ahead_)
        if (future.valid()) future.wait();
}

// Finds the light's defect map by key, building and reporting it the first time. The pointer
// returned is handed to preparing threads, so an entry must stay in place and unchanged while
// others are added. The lookup itself belongs to the calling thread, as nothing guards the table.
const CosmeticMap* GroupStacker::cosmetic(const StackLight& light) {
    if (!run_.settings.cosmeticCorrection) return nullptr;
    const std::string key = run_.cosmeticKey(light);
    auto found = cosmetics_.find(key);
    if (found == cosmetics_.end()) {
        auto map = run_.calibrationFor(light).cosmeticMap(calibration_.dark ? &*calibration_.dark : nullptr,
                                                          calibration_.darkHasBias);
        if (map) run_.progress.report(LocalizedText("%@ · %@", group_.label(), map->note).localized());
        // An empty result is stored too, so a key without a map is not tried again for each light.
        found = cosmetics_.emplace(key, std::move(map)).first;
    }
    return found->second ? &*found->second : nullptr;
}

StackedLights GroupStacker::run() {
    // A reference already set for the run stands, and then no suggestion is reviewed.
    if (!run_.reference && run_.settings.automaticReference) reviewSuggestedReference();
    timing_.record(StackPhase::setup, groupStart_);
    for (int64_t n = 0; n < count_; ++n) process(n);
    // These two need all lights behind them: the count of lights that show each star is complete
    // only now, and so is the list of sky corrections.
    describeProfileReference();
    if (transparency_) out_.referenceGlow = transparency_->ownGlow(skyCorrections_);
    // The last file may still be on its way to disk. Waiting here lets its error end the run
    // instead of being swallowed by the writer's destructor, and the caller gets records of files
    // fully written. The result is then moved out, so run() serves once per object.
    writer_.wait();
    return std::move(out_);
}

// The light whose star shapes the others are compared with shows its profile
// on the stars that at least half of them show too, as they show theirs on
// the stars they share with it: on it every one of its own detections finds
// itself, doubtful ones included.
void GroupStacker::describeProfileReference() {
    // With no other light measured after it there is nothing to compare with, and the line stays
    // as weigh() wrote it.
    if (!profileReferenceLine_ || profileReferenceLine_->otherLights == 0) return;
    const auto& line = *profileReferenceLine_;
    std::vector<std::optional<StarShape>> shared(referenceShapes_->size());
    // Doubling the count avoids rounding the half: of five other lights, a star seen by three
    // stays (6 ≥ 5) and one seen by two goes (4 < 5). Stars left out stay empty in the list, which
    // keeps its indices matched to referenceShapes_.
    for (size_t k = 0; k < shared.size(); ++k)
        if (2 * line.seenBy[k] >= line.otherLights) shared[k] = (*referenceShapes_)[k];
    const auto profile = profileOfShapes(*referenceShapes_, shared);
    // Replaces the text of the line already logged; the weight shown is the one the light was
    // given, and is not computed again.
    out_.weightingLog[line.index] =
        weightingLine(line.name, line.correctedNoise, profileDescription(profile), line.weight);
}

// This overload may build a map and report it, so it is for the calling thread; the const one
// below takes the map ready made, which lets preparing threads use it.
FITS GroupStacker::calibrate(FITS image, const StackLight& light) {
    return calibrate(std::move(image), light, cosmetic(light));
}

FITS GroupStacker::calibrate(FITS image, const StackLight& light, const CosmeticMap* map) const {
    return run_.calibrationFor(light).calibrate(
        std::move(image), {.dark = calibration_.dark ? &*calibration_.dark : nullptr,
                           .darkHasBias = calibration_.darkHasBias,
                           .darkScale = calibration_.darkScale,
                           .automaticDark = calibration_.automaticDark ? &*calibration_.automaticDark : nullptr,
                           .cosmetic = map});
}

// Leaves the outcome in two members: suggestion_ is the proposal from the measurements, suggested_
// the same light read, calibrated and found fit to register on. Each early return leaves
// suggested_ empty, and the first valid light then becomes the reference. When the suggestion is
// already the group's first light, that happens by itself and reading it here would be wasted.
void GroupStacker::reviewSuggestedReference() {
    suggestion_ = preferredRegistrationReference(group_, run_.measurements);
    const auto& suggestion = suggestion_;
    if (!suggestion) return;
    if (group_.lights.empty() || suggestion->path == group_.lights.front().url) return;

    run_.progress.report(LocalizedText("%@ · comprobando la referencia sugerida…", group_.label()).localized());
    const std::string name = suggestion->path.filename().string();
    FITS image = readLight(suggestion->path, run_.saturationLevel);
    checkSensor(run_.runHeader, image, name, {.compareFilter = false, .requireBayerMatch = true});
    const auto light = std::ranges::find(group_.lights, suggestion->path, &StackLight::url);
    // A suggestion not listed in this group is calibrated as the group's first light would be. The
    // list is known not to be empty here, as checked above.
    const StackLight& source = light != group_.lights.end() ? *light : group_.lights.front();
    FITS calibrated = calibrate(std::move(image), source);
    auto stars = findStars(calibrated);
    if (stars.size() < referenceStars) return;
    // The exposure is taken from the image just read and must equal the group's exactly; a missing
    // one rules the suggestion out as well.
    const auto seconds = FrameHeader::groupingExposure(calibrated);
    if (!seconds || *seconds != group_.seconds) return;
    suggested_ = RegistrationReference{registrationHeader(calibrated), std::move(stars), suggestion->path};
}

void GroupStacker::report(const Light& light, const std::string& text, double sub) {
    run_.progress.report({.step = light.label + text, .light = light.label}, sub);
}

// The light gets no file and no weight, which keeps those two lists paired. It also advances the
// progress, so a caller must leave process() right after, or the light would be counted twice.
void GroupStacker::drop(const Light& light, const std::string& reason, const std::string& message) {
    out_.rejected.push_back(LocalizedText("%@ · %@", light.name, reason).localized());
    report(light, message, dropped);
    run_.progress.advance(1);
}

// Runs on the calling thread or on several preparing threads at once, so it is const, reports no
// progress and keeps its times in the result for process() to add up. The liveDrawsProcessing
// callback is called from here and must bear that too. Errors thrown on another thread surface
// when prepared() collects the result.
GroupStacker::Prepared GroupStacker::prepare(const StackLight& source, const CosmeticMap* map) const {
    Prepared prepared;
    const std::string name = source.name();
    FITS image = prepared.timing.measure(StackPhase::read, [&] { return readLight(source.url, run_.saturationLevel); });
    checkSensor(run_.runHeader, image, name, {.compareFilter = false, .requireBayerMatch = true});
    // The stored header was read earlier, and the file may have been replaced since. The error is
    // not caught in process(), so it ends the run rather than dropping the light.
    if (image.exposure() != source.header.exposure())
        throw HDRError("Cambió la exposición de %@. Vuelve a cargar los lights.", name);
    // Kept, the light as read would be copied by its calibration.
    if (run_.live && (!run_.liveDrawsProcessing || run_.liveDrawsProcessing())) prepared.original = image;
    prepared.calibrated =
        prepared.timing.measure(StackPhase::calibration, [&] { return calibrate(std::move(image), source, map); });
    prepared.field = prepared.timing.measure(StackPhase::detection, [&] { return findStarField(prepared.calibrated); });
    return prepared;
}

// Small lights are prepared a few at a time, each on its own thread, so
// that their star searches overlap; a large one holds hundreds of megabytes
// and goes alone.
int64_t GroupStacker::lightsAhead() const {
    if (group_.lights.empty()) return 1;
    const FITS& header = group_.lights.front().header;
    const auto pixels = static_cast<double>(std::max<int64_t>(header.width, 0)) *
                        static_cast<double>(std::max<int64_t>(header.height, 0));
    const double bytes = pixels * static_cast<double>(StackMemoryEstimate::outputChannels(header)) * bytesPerSample;
    // The first light's size stands for the whole group. At 2,000,000 pixels and three channels a
    // light takes 30 MB, and 64 / 30 gives two ahead; at 24,000,000 pixels it takes 360 MB, the
    // quotient truncates to 0 and the clamp makes it 1. The floor of one byte prevents a division
    // by zero for a header without size.
    return std::clamp<int64_t>(static_cast<int64_t>(aheadBytes / std::max(bytes, 1.0)), 1, mostLightsAhead);
}

void GroupStacker::prepareAhead(int64_t index) {
    // The queue holds consecutive indices, so it goes on after its last entry. With three ahead,
    // light 0 starts 1, 2 and 3; light 1 takes its own from the front and adds just 4.
    for (int64_t next = ahead_.empty() ? index : ahead_.back().first + 1; next < std::min(count_, index + lightsAhead_);
         ++next) {
        const StackLight& source = group_.lights[static_cast<size_t>(next)];
        const CosmeticMap* map = nullptr;
        if (run_.settings.cosmeticCorrection) {
            // A defect map not built yet is built in the light's turn, where it reports.
            const auto found = cosmetics_.find(run_.cosmeticKey(source));
            // Returning, instead of skipping to the next light, keeps the queue free of gaps,
            // which prepared() relies on when it looks at the front alone.
            if (found == cosmetics_.end()) return;
            if (found->second) map = &*found->second;
        }
        try {
            // The async policy demands a real thread, which is what makes a shortage show as
            // system_error; otherwise the work could be put off until get(). The captured source
            // refers to the element of the group's list, not to the loop's local name, so it
            // outlives this pass.
            ahead_.emplace_back(next, std::async(std::launch::async, [this, &source, map] {
                                    const CancellationScope scope(stop_);
                                    return prepare(source, map);
                                }));
        } catch (const std::system_error&) {
            // No thread to be had: the light is prepared in its own turn.
            return;
        }
    }
}

GroupStacker::Prepared GroupStacker::prepared(int64_t index) {
    if (!ahead_.empty() && ahead_.front().first == index) {
        // The entry leaves the queue before get(), which may throw: the destructor then finds only
        // the preparations still waiting to be collected.
        auto future = std::move(ahead_.front().second);
        ahead_.pop_front();
        return future.get();
    }
    const StackLight& source = group_.lights[static_cast<size_t>(index)];
    return prepare(source, cosmetic(source));
}

void GroupStacker::process(int64_t index) {
    checkCancellation();
    const StackLight& source = group_.lights[static_cast<size_t>(index)];
    Light light{.index = index,
                .source = &source,
                .name = source.name(),
                .label = LocalizedText("%@ · light %@/%@", group_.label(), index + 1, count_).localized()};

    // The steps' messages and events come in their order, also for a light
    // prepared while the one before it was finished.
    report(light, LocalizedText(" · leyendo %@…", light.name).localized(), 0);
    Prepared prepared = this->prepared(index);
    timing_.add(prepared.timing);
    if (run_.live)
        timing_.measure(StackPhase::preview, [&] {
            // A light not kept as read is one the view would not draw.
            const bool kept = prepared.original.hasPixels();
            StackFrameEvent event{StackFrameEvent::Processing{
                .original = std::move(prepared.original), .filename = light.name, .index = index + 1}};
            event.superseded = !kept;
            run_.live(event);
        });
    report(light, LocalizedText::verbatim(" · calibrando y preparando canales…").localized(), atCalibration);
    light.calibrated = std::move(prepared.calibrated);
    report(light, LocalizedText::verbatim(" · detectando estrellas…").localized(), atDetection);
    light.field = std::move(prepared.field);
    checkCancellation();
    // Placed after this light's own preparation, which has built its defect map if it needed one,
    // so that the next lights with the same key can start. Placed before the first possible
    // return, so that a dropped light does not stall the queue.
    prepareAhead(index + 1);

    if (!run_.reference && !establishReference(light)) return;
    const auto alignment = align(light);
    if (!alignment) return;
    // The previous light's file goes to disk while this one is resampled.
    Registered registered = resample(light, *alignment);
    // The condition is the one on which weigh() returns at once, and the two must change together:
    // in any other case weigh() still measures the calibrated samples. Here their memory can go
    // before the file is written.
    if (!rejectionSample_ && weighting_ == StackWeighting::uniform) light.calibrated = FITS();

    // normalize() comes first because weigh() needs the gain and the transparency reference, with
    // its sky locations and star count.
    const auto gain = normalize(light, registered);
    const double weight = weigh(light, registered, gain, *alignment);

    checkCancellation();
    report(light, LocalizedText::verbatim(" · guardando la toma alineada en disco…").localized(), atTemporary);
    // Named after the light's place in the group, so dropped lights leave gaps: if light 2 is
    // dropped, frame-3 is the third entry of files.
    const auto to = run_.workingFolder / fmt::format("frame-{}.float", index);
    // The record comes back while its bytes may still be going to disk, and an error of the
    // previous write is thrown here. The weight is added only once this succeeds, so files[k] and
    // weights[k] belong to the same light.
    out_.files.push_back(timing_.measure(
        StackPhase::temporary, [&] { return writer_.write(registered.pixels, registered.quality, to, run_.reserve); }));
    out_.weights.push_back(weight);
    if (run_.live)
        timing_.measure(StackPhase::preview, [&] {
            run_.live({StackFrameEvent::Accepted{.registered = registered.image(),
                                                 .filename = light.name,
                                                 .alignment = *alignment,
                                                 .weight = weight,
                                                 .rejection = robust_ ? out_.noiseModel : std::nullopt}});
        });
    // weigh() refines the noise model with the lights that come, so the last one accepted leaves
    // the final value. With three or four lights the model is filled in while rejection stays
    // empty.
    out_.rejection = robust_ ? out_.noiseModel : std::nullopt;
    run_.progress.advance(1);
}

// The first light of the run with stars enough becomes the reference, unless
// the reviewed suggestion registers onto it.
bool GroupStacker::establishReference(Light& light) {
    if (light.field.stars.size() < referenceStars) {
        drop(light, LocalizedText::verbatim("No se detectaron seis estrellas para usarla como referencia.").localized(),
             LocalizedText::verbatim(" · descartado por falta de estrellas").localized());
        return false;
    }
    // The light is made the reference first, so that a failed registration below needs nothing
    // undone.
    run_.reference = RegistrationReference{registrationHeader(light.calibrated), light.field.stars, light.source->url};
    if (suggested_ && suggested_->url != light.source->url) {
        const auto start = StackTiming::Clock::now();
        try {
            // The suggestion is the target and this light the input, so the alignment found is the
            // one this light needs once the suggestion takes over. It is kept under the light's
            // path, where align() picks it up instead of solving it again.
            const auto alignment = registerImage(suggested_->header, light.calibrated,
                                                 {.referenceStars = suggested_->stars,
                                                  .inputStars = light.field.stars,
                                                  .fixedGrid = false,
                                                  .distortion = run_.settings.correctDistortion});
            timing_.record(StackPhase::registration, start);
            run_.reference = std::move(*suggested_);
            reviewAlignments_.emplace(light.source->url, alignment);
        } catch (const HDRError&) {
            timing_.record(StackPhase::registration, start);
        }
    }
    if (run_.settings.automaticReference) {
        // Credit for quality needs both that the suggestion is in use and that its width was
        // measured; otherwise the note speaks of the first valid light.
        const auto& suggestion = suggestion_;
        if (suggestion && suggestion->path == run_.reference->url && suggestion->fwhm)
            run_.referenceNote = LocalizedText("Referencia por calidad · FWHM %@ px · %@/16 sectores estelares.",
                                               fixedLocaleNumber(*suggestion->fwhm, 2), suggestion->fieldTiles)
                                     .localized();
        else
            run_.referenceNote = LocalizedText::verbatim(
                                     "Se usó la primera toma válida. La revisión no aportó una alternativa comparable "
                                     "y registrable.")
                                     .localized();
    }
    return true;
}

std::optional<Alignment> GroupStacker::align(Light& light) {
    const auto& reference = *run_.reference;
    // The reference gets the identity without a search. It is remembered all the same, as a point
    // of the drift used to guess the next alignment.
    if (light.source->url == reference.url) {
        remember(Alignment());
        return Alignment();
    }
    report(light, LocalizedText::verbatim(" · registrando contra la referencia…").localized(), atRegistration);
    const auto start = StackTiming::Clock::now();
    std::optional<Alignment> alignment;
    if (const auto found = reviewAlignments_.find(light.source->url); found != reviewAlignments_.end()) {
        alignment = found->second;
    } else if (light.field.stars.size() < referenceStars) {
        // The reference has stars enough; this light, of the same night, has not.
        timing_.record(StackPhase::registration, start);
        drop(light,
             LocalizedText("Se detectaron %@ estrellas en el light, y hacen falta seis para alinearlo con la "
                           "referencia. Comprueba que esté enfocado y que no lo cubran las nubes.",
                           static_cast<int64_t>(light.field.stars.size()))
                 .localized(),
             LocalizedText::verbatim(" · descartado durante el registro").localized());
        return std::nullopt;
    } else {
        // A registration that fails with HDRError costs this light alone; any other exception
        // passes on and ends the run. Both paths record the time spent first.
        try {
            alignment = registerImage(reference.header, light.calibrated,
                                      {.referenceStars = reference.stars,
                                       .inputStars = light.field.stars,
                                       .fixedGrid = false,
                                       .distortion = run_.settings.correctDistortion,
                                       .likely = likelyAlignments()});
        } catch (const HDRError& error) {
            timing_.record(StackPhase::registration, start);
            drop(light, error.errorDescription(),
                 LocalizedText::verbatim(" · descartado durante el registro").localized());
            return std::nullopt;
        } catch (...) {
            timing_.record(StackPhase::registration, start);
            throw;
        }
    }
    timing_.record(StackPhase::registration, start);
    if (run_.settings.correctDistortion) distortionLine(light.name, *alignment);
    // Dropped lights do not get here, so the guesses for the next light rest on alignments that
    // worked.
    remember(*alignment);
    return alignment;
}

// The drift of the last two lights carried on one more light, then the last
// light's own alignment.
std::vector<Alignment> GroupStacker::likelyAlignments() const {
    std::vector<Alignment> likely;
    if (recent_.size() == 2) {
        const auto& [before, last] = std::tie(recent_[0], recent_[1]);
        // Each of the four fields goes on by its last step: an x of 10 and then 14 gives 18.
        // Nothing else is extrapolated, so this guess carries no warp, while the second one is the
        // last alignment whole. With one light remembered there is just that second guess, and
        // with none the list is empty.
        Alignment next;
        next.a = 2 * last.a - before.a;
        next.b = 2 * last.b - before.b;
        next.x = 2 * last.x - before.x;
        next.y = 2 * last.y - before.y;
        likely.push_back(next);
    }
    if (!recent_.empty()) likely.push_back(recent_.back());
    return likely;
}

// Holds two at most, the older in front, the order in which likelyAlignments() reads them.
void GroupStacker::remember(const Alignment& alignment) {
    if (recent_.size() == 2) recent_.erase(recent_.begin());
    recent_.push_back(alignment);
}

void GroupStacker::distortionLine(const std::string& name, const Alignment& alignment) {
    // A correction counts only when the alignment has a warp and also the error of the plain
    // similarity, which the line shows as the figure before it.
    if (alignment.warp && alignment.similarityRMS) {
        run_.distortionCorrected += 1;
        run_.distortionLines.push_back(LocalizedText("%@ · distorsión de orden %@ · RMS %@ → %@ px · %@ estrellas",
                                                     name, alignment.warp->order(),
                                                     fixedLocaleNumber(*alignment.similarityRMS, 2),
                                                     fixedLocaleNumber(alignment.rms, 2), alignment.matches)
                                           .localized());
    } else {
        run_.distortionLines.push_back(
            LocalizedText("%@ · sin corrección: la similitud basta o hay pocas estrellas (RMS %@ px)", name,
                          fixedLocaleNumber(alignment.rms, 2))
                .localized());
    }
}

GroupStacker::Registered GroupStacker::resample(Light& light, const Alignment& alignment) {
    const auto& header = run_.reference->header;
    Registered registered{.width = header.width, .height = header.height, .channels = light.calibrated.channels};
    if (light.source->url == run_.reference->url) {
        // The reference is its own grid: its samples stay as they are.
        const FITS& image = light.calibrated;
        registered.pixels = image.pixels;
        registered.quality = SharedBuffer<uint8_t>::uninitialized(image.pixels.size());
        const auto flags = registered.quality.mutableSpan();
        for (size_t i = 0; i < flags.size(); ++i) {
            if (i % samplesPerCheck == 0) checkCancellation();
            // Each flag is worked out from the sample and from the light's own flag where it has
            // flags, so the reference leaves with a flag per sample even if it came without any.
            flags[i] = PixelQuality::sample(image.pixels[i],
                                            image.quality ? std::optional<uint8_t>((*image.quality)[i]) : std::nullopt);
        }
        return registered;
    }
    const std::string step = LocalizedText("%@ · remuestreo %@", light.label,
                                           lowercased(localizedKey(rawValue(run_.settings.interpolation))))
                                 .localized();
    auto samples = timing_.measure(StackPhase::resampling, [&] {
        return alignment.resample(
            light.calibrated, header.width, header.height,
            {.interpolation = run_.settings.interpolation, .progress = [&](double p) {
                 // A value that is not a number passes through std::clamp unchanged, and turning
                 // it into an int is undefined, hence the test first. The percentage is cut, not
                 // rounded: 0.456 shows as 45.
                 const int percent = std::isfinite(p) ? static_cast<int>(std::clamp(p, 0.0, 1.0) * 100) : 0;
                 run_.progress.report({.step = step, .light = light.label, .resamplingPercent = percent},
                                      atResampling + resamplingShare * p);
             }});
    });
    registered.pixels = std::move(samples.pixels);
    registered.quality = std::move(samples.quality);
    return registered;
}

// The light's gain when it was brought onto the group's photometric scale.
std::optional<double> GroupStacker::normalize(Light& light, Registered& registered) {
    if (!normalize_) return std::nullopt;
    const auto start = StackTiming::Clock::now();
    report(light, LocalizedText::verbatim(" · midiendo transparencia y fondo…").localized(), atNormalization);
    std::optional<double> gain;
    // The first light to get here sets the scale with a gain of 1, even if it is not the run's
    // reference. The reference's star positions hold for it because it is already on the
    // reference's grid.
    if (!transparency_) {
        transparency_.emplace(registered.image(), run_.reference->stars);
        out_.normalizationLog.push_back(LocalizedText("%@ · referencia de transparencia · %@ aperturas estelares",
                                                      light.name, transparency_->referenceStarCount())
                                            .localized());
        gain = 1.0;
    } else if (const auto correction = transparency_->correction(registered.image())) {
        correction->apply(registered.pixels.mutableSpan(), registered.quality.mutableSpan(),
                          registered.width * registered.height);
        // Kept for run(), which works out the reference's own glow from all of them at the end.
        skyCorrections_.push_back(*correction);
        std::vector<std::string> offsets;
        for (const double offset : correction->offsets) offsets.push_back(fixedLocaleNumber(offset, 4));
        if (correction->skyOnly) {
            // No gain, but the sky of the reference: its weight follows its noise.
            out_.normalizationMisses += 1;
            light.skyOnly = true;
            out_.normalizationLog.push_back(
                LocalizedText(
                    "%@ · revisar: sin ganancia fiable de transparencia; fondo igualado (%@) e incluida a su escala.",
                    light.name, joined(offsets, " / "))
                    .localized());
            gain = 1.0;
        } else {
            out_.normalized += 1;
            out_.normalizationLog.push_back(LocalizedText("%@ · ganancia %@ · fondo %@ · %@ estrellas", light.name,
                                                          fixedLocaleNumber(correction->gain, 4),
                                                          joined(offsets, " / "), correction->stars)
                                                .localized());
            gain = correction->gain;
        }
    } else {
        // The gain stays empty and the samples as they are. weigh() then has no comparable noise,
        // so the noise weight is 1, and under star weighting it may fall to
        // uncorrectedStellarWeight.
        out_.normalizationMisses += 1;
        out_.normalizationLog.push_back(
            LocalizedText("%@ · revisar: sin corrección fiable de transparencia; incluida sin corregir.", light.name)
                .localized());
    }
    timing_.record(StackPhase::normalization, start);
    return gain;
}

double GroupStacker::weigh(Light& light, const Registered& registered, std::optional<double> gain,
                           const Alignment& alignment) {
    if (!rejectionSample_ && weighting_ == StackWeighting::uniform) return 1.0;
    const auto start = StackTiming::Clock::now();
    const int64_t referenceWidth = run_.reference->header.width;

    std::optional<double> rejectionNoise;
    if (rejectionSample_) {
        // The locations and the background come from the first light and then stay, so that the
        // noise of later lights is measured at the same places of the sky.
        if (skyLocations_.empty()) {
            skyLocations_ = transparency_ ? transparency_->skyLocations()
                                          : StackRejection::locations(registered.width, registered.height);
            background_ = StackRejection::measureBackground(registered.image(), skyLocations_);
        }
        rejectionNoise = LightWeighting::backgroundNoise(light.calibrated, skyLocations_, referenceWidth, alignment);
        // The gain scales the noise along with the signal: a noise of 8 under a gain of 1.25
        // counts as 10. A light without a gain enters as it is.
        if (rejectionNoise) noises_.push_back(static_cast<float>(gain.value_or(1.0) * *rejectionNoise));
        if (!noises_.empty()) {
            // The median is taken on a sorted copy after each light, because the live event of
            // every accepted light carries the model so far.
            auto sorted = noises_;
            std::ranges::sort(sorted);
            out_.noiseModel = StackRejection{background_, quantile(sorted, 0.5)};
        }
    }

    double weight = 1.0;
    if (weighting_ != StackWeighting::uniform && transparency_) {
        std::optional<double> noise;
        if (gain)
            noise = robust_ ? rejectionNoise
                            : LightWeighting::backgroundNoise(light.calibrated, transparency_->skyLocations(),
                                                              referenceWidth, alignment);
        // The first light with both gain and noise becomes the measure and so gets a noise weight
        // of 1. Against its 10, a light with noise 8 and gain 1.5 has 12, and (10 / 12)² gives
        // 0.69.
        if (!referenceNoise_ && noise) referenceNoise_ = *gain * *noise;
        const double noiseWeight = LightWeighting::relativeWeight(referenceNoise_, noise, gain);
        std::string profileText;
        weight = noiseWeight;
        bool isProfileReference = false;
        if (weighting_ == StackWeighting::stars) {
            const auto shapes = measureStarShapes(light.calibrated, light.field, run_.reference->stars, alignment);
            const auto profile = profileOfShapes(shapes);
            // Needs a gain and a usable profile, so it may be a later light than the one that set
            // the scale. profileReferenceLine_ is still empty during this call, which keeps the
            // light from being counted among the others.
            if (!referenceShapes_ && gain && profile) {
                referenceShapes_ = shapes;
                isProfileReference = true;
            } else if (profileReferenceLine_) {
                profileReferenceLine_->otherLights += 1;
                // Index k must mean the same reference star in every list of shapes, since seenBy
                // was sized by the first one.
                for (size_t k = 0; k < shapes.size(); ++k)
                    if (shapes[k]) profileReferenceLine_->seenBy[k] += 1;
            }
            // Two lights are compared on the stars both show: on the reference
            // light every detection finds itself, doubtful ones included,
            // where another light finds only the stars the two frames share.
            const auto reference =
                referenceShapes_ ? profileOfShapes(*referenceShapes_, shapes) : std::optional<StackStarProfile>();
            const auto current = referenceShapes_ ? profileOfShapes(shapes, *referenceShapes_) : profile;
            // The smaller the star area, the greater the weight: areas of 12 for the reference and
            // 18 for this light turn a noise weight of 0.9 into 0.6. If either shared profile is
            // missing, the noise weight stands.
            weight = LightWeighting::stellarWeight(noiseWeight, reference, current);
            if ((!gain || light.skyOnly) && transparency_->referenceStarCount() >= LightNormalization::minimumStars)
                weight = uncorrectedStellarWeight;
            // The log shows the profile over all stars measured in this light, not the shared one
            // that the weight was worked out from.
            profileText = profileDescription(profile);
        }
        const std::optional<double> correctedNoise =
            gain && noise && referenceNoise_ ? std::optional<double>(*gain * *noise) : std::nullopt;
        // The index is the size of the log before the line is added, so the push_back below must
        // stay the next one made; describeProfileReference() later rewrites that entry.
        if (isProfileReference)
            profileReferenceLine_ = ProfileReferenceLine{.index = out_.weightingLog.size(),
                                                         .name = light.name,
                                                         .correctedNoise = correctedNoise,
                                                         .weight = weight,
                                                         .seenBy = std::vector<int64_t>(referenceShapes_->size(), 0)};
        out_.weightingLog.push_back(weightingLine(light.name, correctedNoise, profileText, weight));
    }
    timing_.record(StackPhase::weighting, start);
    return weight;
}

}  // namespace tarvo
