// Building a session: the file and header checks, the registration and
// resampling of every shorter master onto the long master's grid, and the
// measurements that relate the exposures.

#include "hdr/exposure_measurement.h"
#include "hdr/hdr_session.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/text.h"
#include "registration/order_statistics.h"
#include "registration/registration.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

// A comparable name for a FILTER value, or nothing when it names no filter.
std::optional<std::string> filterIdentity(const std::string* value) {
    // An absent value, an empty one and the listed placeholders all count as no filter, so they
    // cannot conflict with a real name. The hydrogen-alpha spellings share one identity; any other
    // name matches only itself after normalisation.
    if (!value) return std::nullopt;
    const std::string name = lettersAndDigits(lowercased(*value));
    if (name.empty() || name == "na" || name == "unknown" || name == "unspecified" || name == "desconocido")
        return std::nullopt;
    if (name == "ha" || name == "halpha" || name == "hα" || name == "hydrogenalpha") return "ha";
    return name;
}

// Two routes to one file, such as a symbolic link and its target, give the same path here. When
// the file system reports an error, the path is only tidied as text, so this does not fail on it.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

bool hasBayerPattern(const FITS& image) {
    const auto* pattern = image.value("BAYERPAT");
    return pattern && !pattern->empty();
}

// Both masters come from one stacking run and share its reference grid.
bool sharesFixedGrid(const FITS& longMaster, const FITS& shortMaster) {
    // Equal HDRGRID values count only when they are UUIDs, so two files that carry the same
    // placeholder are still registered in the ordinary way.
    const auto* longGrid = longMaster.value("HDRGRID");
    const auto* shortGrid = shortMaster.value("HDRGRID");
    return longMaster.width == shortMaster.width && longMaster.height == shortMaster.height && longGrid &&
           isUUID(*longGrid) && shortGrid && *shortGrid == *longGrid;
}

void appendUnique(std::vector<std::string>& into, std::string warning) {
    if (std::ranges::find(into, warning) == into.end()) into.push_back(std::move(warning));
}

// The measured masters of one session, before its intermediates.
class SessionBuilder {
public:
    // The order matters. putInOrder() comes first because everything after it takes longMaster_ to
    // be the longer one. The clip flags are set before align() copies or resamples the short
    // master. measure() reads the aligned samples, and checkBrightness() the gains that measure()
    // stores.
    SessionBuilder(FITS longMaster, FITS shortMaster, bool incompleteFilters)
        : longMaster_(std::move(longMaster)), shortMaster_(std::move(shortMaster)) {
        putInOrder();
        checkCompatible();
        exposure::flagClipBelowDeclaredLevel(longMaster_);
        exposure::flagClipBelowDeclaredLevel(shortMaster_);
        noteExposures(incompleteFilters);
        align();
        measure();
        checkBrightness();
    }

    // Measures each intermediate against the long master in a session of its own and keeps the
    // result as a layer. It has to run before finish(), which moves the long master away.
    void addIntermediates(const std::vector<std::filesystem::path>& paths) {
        if (paths.empty()) return;
        const auto longExposure = longMaster_.exposure(), shortExposure = shortMaster_.exposure();
        // Written as a negated comparison so that equal times are refused, and a NaN too.
        if (!longExposure || !shortExposure || !(*longExposure > *shortExposure))
            throw HDRError(
                "La corta y la larga deben tener EXPTIME distintos y ordenados para añadir exposiciones intermedias.");
        for (const auto& path : paths) {
            FITS image = FITS::readHDRMaster(path);
            const auto exposure = image.exposure();
            // Both bounds are exclusive: between 10 s and 300 s, 60 s is accepted, while 10 s and
            // 300 s are not.
            if (!exposure || !(*exposure > *shortExposure && *exposure < *longExposure))
                throw HDRError("%@ necesita un EXPTIME entre la corta y la larga.", displayName(path));
            const double e = *exposure;
            if (std::ranges::any_of(session_.intermediates, [&](const auto& i) { return i.exposure == e; }))
                throw HDRError("Hay dos másteres con %@ s. Apílalos juntos antes de fusionar.", localeNumber(e, 6));
            // The intermediate takes the short master's place here. Its time is below the long
            // one's, so the builder does not swap the two, and the empty path list ends the
            // recursion after one level. The long master is passed as a copy because the next
            // intermediate needs it again.
            const HDRSession sub = HDRSession::fromMasters(longMaster_, std::move(image), {}, false);
            // Without a range between floor and peak the layer would carry no usable signal; the
            // negated form also refuses NaN.
            if (!(sub.shortPeak > sub.shortFloor))
                throw HDRError("La intermedia de %@ s no tiene suficiente rango de señal.", localeNumber(e, 6));
            session_.registrationChecks.push_back(sub.alignment);
            // The exposure is put in front so the user can tell which file a warning is about.
            // They are kept apart until finish() places them after the warnings of the main pair.
            for (const auto& warning : sub.warnings)
                intermediateWarnings_.push_back(LocalizedText("%@ s · %@", localeNumber(e, 6), warning).localized());
            session_.intermediates.push_back({.exposure = e,
                                              .pixels = sub.alignedPixels,
                                              .quality = sub.alignedQuality,
                                              .gains = sub.gains,
                                              .offsets = sub.offsets,
                                              .floor = sub.shortFloor,
                                              .peak = sub.shortPeak});
            session_.referenceWhite = std::max(session_.referenceWhite, sub.referenceWhite);
        }
        // Longest first: finish() takes front() as the layer nearest to the long master when it
        // assesses the exposures.
        std::ranges::stable_sort(session_.intermediates, std::greater<>(), &IntermediateExposure::exposure);
    }

    // Moves the builder's members into the session, so it can be called only once, on a builder
    // that is given up. The long master goes first because the measurements below read it from the
    // session.
    HDRSession finish() && {
        auto& s = session_;
        s.longMaster = std::move(longMaster_);
        std::tie(s.shortFloor, s.shortPeak) = exposure::levels(measurement_.shortMaxima);
        s.sharedPlateauChannels =
            exposure::sharedPlateaus(s.longMaster, s.alignedPixels.span(), s.alignedQuality, s.longPeaks, s.shortPeaks);
        const float span = s.signalPeak - s.signalFloor;
        s.exposureAssessment = exposure::assessExposure(
            s.longMaster, s.intermediates.empty() ? s.shortLayer() : s.intermediates.front(), s.signalFloor, span);
        std::vector<IntermediateExposure> layers{s.shortLayer()};
        layers.insert(layers.end(), s.intermediates.begin(), s.intermediates.end());
        // Saturation that some layer can restore outweighs an assessment that found nothing to
        // recover, and then the threshold is 98. An assessment that is already recoverable keeps
        // its own threshold. Without such a layer, plateaus shared by both masters turn a
        // consistent result into an uncertain one.
        if (exposure::saturationRecoverable(s.longMaster, layers)) {
            if (!s.exposureAssessment.isRecoverable()) s.exposureAssessment = ExposureAssessment::recoverable(98);
        } else if (s.exposureAssessment == ExposureAssessment::consistent() && !s.sharedPlateauChannels.empty()) {
            s.exposureAssessment = ExposureAssessment::uncertain();
        }
        s.suggestedFeather = exposure::suggestedFeather(s.registrationChecks);

        // Looks at the short master's quality as it was before resampling, which is why it is kept
        // until the end of this method although its pixels are dropped in align().
        bool unknown = exposure::hasUnknownSaturation(s.longMaster.quality) ||
                       exposure::hasUnknownSaturation(shortMaster_.quality);
        for (const auto& layer : s.intermediates) unknown = unknown || exposure::hasUnknownSaturation(layer.quality);
        std::vector<std::string> all = std::move(s.warnings);
        all.insert(all.end(), intermediateWarnings_.begin(), intermediateWarnings_.end());
        if (unknown)
            all.push_back(
                LocalizedText("Saturación desconocida en parte de los datos. Allí, la fusión se guía por el brillo.")
                    .localized());
        // A vector that has been moved from may hold anything, so it is cleared before it is
        // refilled without repeats. The first occurrence of each warning keeps its place.
        s.warnings.clear();
        for (auto& warning : all) appendUnique(s.warnings, std::move(warning));

        auto& means = measurement_.longMeans;
        // selectQuantile() reorders the means, which does no harm here, as the second call does
        // not depend on their order and nothing reads them afterwards. With three means, 0.5 picks
        // index 1, the middle one, and 0.2 picks index 0, the smallest.
        s.displaySky = selectQuantile(means, 0.5);
        s.displayBlack = selectQuantile(means, 0.2);
        s.channelBalance = RGBScreenStretch::of(measurement_.skyNoise);

        s.shortMaster = std::move(shortMaster_);
        // Leaves the short master as little more than its header, which shortLayer() still needs
        // for the exposure time; its samples live on in the aligned buffers.
        s.shortMaster.pixels = {};
        s.shortMaster.quality.reset();
        return std::move(s);
    }

private:
    void checkCompatible() const {
        if (longMaster_.channels != shortMaster_.channels)
            throw HDRError("Ambos másteres deben ser RGB o ambos monocromos.");
        // Only single-channel masters can still be an undeveloped mosaic; an RGB master may keep a
        // leftover BAYERPAT card.
        if (longMaster_.channels == 1 && (hasBayerPattern(longMaster_) || hasBayerPattern(shortMaster_)))
            throw HDRError("Hay un máster Bayer sin revelar. Exporta los másteres RGB de Brenvale.");
    }

    // Masters given the wrong way round, as their exposure times tell, are
    // put the right way round.
    void putInOrder() {
        const auto longExposure = longMaster_.exposure(), shortExposure = shortMaster_.exposure();
        // Swaps only when both times are known and differ. With a missing or equal time the order
        // given by the user stands, and checkBrightness() judges it later.
        if (!(longExposure && shortExposure && *longExposure < *shortExposure)) return;
        std::swap(longMaster_, shortMaster_);
        swapped_ = true;
    }

    // A long master clearly fainter than the short one was given in its
    // place, or its exposure time is wrong: nothing tells which is which.
    void checkBrightness() const {
        // Works on a copy, because selectQuantile() would otherwise shuffle the session's gains
        // out of their channel order.
        std::vector<float> gains = session_.gains;
        // Gains of 0.7, 0.75 and 0.9 have the median 0.75, which is below 0.8 and ends the
        // loading. The median keeps one odd channel from deciding.
        if (!(selectQuantile(gains, 0.5) < fainterGain)) return;
        // The times tell the two cases apart. If they name this master as the long one, header and
        // brightness contradict each other; if they are missing or equal, the user can simply
        // exchange the files.
        const auto longExposure = longMaster_.exposure(), shortExposure = shortMaster_.exposure();
        if (longExposure && shortExposure && *longExposure > *shortExposure)
            throw HDRError(
                "EXPTIME y el brillo de los másteres no coinciden en cuál es la larga. Comprueba los "
                "archivos.");
        throw HDRError("La larga es más tenue que la corta y EXPTIME no dice cuál es cuál. Intercambia los másteres.");
    }

    // These findings do not stop the loading. They are stored before measure() appends its own, so
    // warnings about the headers come first.
    void noteExposures(bool incompleteFilters) {
        const auto longExposure = longMaster_.exposure(), shortExposure = shortMaster_.exposure();
        auto& warnings = session_.warnings;
        if (swapped_)
            warnings.push_back(LocalizedText("EXPTIME indica que las exposiciones estaban al revés: se usa como "
                                             "larga la de mayor EXPTIME.")
                                   .localized());
        if (longExposure && shortExposure && *longExposure == *shortExposure)
            warnings.push_back(
                LocalizedText("Los dos FITS declaran el mismo EXPTIME. Comprueba las etiquetas de los archivos.")
                    .localized());
        if (incompleteFilters)
            warnings.push_back(
                LocalizedText(
                    "Falta el filtro en alguna cabecera. Comprueba que todos los másteres usen el mismo filtro.")
                    .localized());
    }

    void align() {
        const bool fixedGrid = sharesFixedGrid(longMaster_, shortMaster_);
        // Registration also runs for a shared grid, because the alignment is needed as a
        // registration check even when no sample is moved by it.
        session_.alignment = registerImage(longMaster_, shortMaster_, {.fixedGrid = fixedGrid, .distortion = false});
        if (fixedGrid) {
            // On a shared grid the samples already match pixel for pixel, and copying them avoids
            // the smoothing that any interpolation brings.
            session_.alignedPixels = shortMaster_.pixels;
            session_.alignedQuality = shortMaster_.quality;
        } else {
            // Bilinear weights spread a sample over its neighbours by the
            // fraction at which it falls between them: a star keeps its
            // light but loses its peak to its wings, and a restored star
            // comes out flattened. Catmull-Rom keeps the second moment, so
            // the profile stays the star's.
            resampled_ = true;
            auto resampled = session_.alignment.resample(shortMaster_, longMaster_.width, longMaster_.height,
                                                         {.interpolation = RegistrationInterpolation::bicubic});
            session_.alignedPixels = std::move(resampled.pixels);
            session_.alignedQuality = std::move(resampled.quality);
        }
        // The short master's own samples are not needed past this point.
        shortMaster_.pixels = {};
    }

    void measure() {
        // The alignment is passed only when samples were really interpolated; a null pointer
        // stands for untouched ones. The presence of quality data is asked of the short master
        // itself, not of the aligned result.
        measurement_ =
            exposure::measurePair(longMaster_, session_.alignedPixels.span(), session_.alignedQuality,
                                  shortMaster_.quality.has_value(), resampled_ ? &session_.alignment : nullptr);
        auto& s = session_;
        const auto& m = measurement_;
        s.signalFloor = m.signalFloor;
        s.signalPeak = m.signalPeak;
        s.gains = m.gains;
        s.offsets = m.offsets;
        s.longPeaks = m.longPeaks;
        s.shortPeaks = m.shortPeaks;
        s.referenceWhite = m.referenceWhite;
        s.warnings.insert(s.warnings.end(), m.warnings.begin(), m.warnings.end());
        // Starts the list with the main pair; addIntermediates() appends one check per layer, and
        // finish() derives the feather from all of them.
        s.registrationChecks = {s.alignment};
    }

    // A long master whose light is below this share of the short one's is
    // the short master.
    static constexpr float fainterGain = 0.8f;

    FITS longMaster_;
    FITS shortMaster_;
    bool swapped_ = false;
    bool resampled_ = false;
    HDRSession session_;
    exposure::PairMeasurement measurement_;
    std::vector<std::string> intermediateWarnings_;
};

}  // namespace

// Goes from cheap to costly: first the paths, then the headers alone, and the full masters last. A
// repeated file or a filter conflict is therefore reported before any master is read in full.
HDRSession HDRSession::load(const std::filesystem::path& longPath, const std::filesystem::path& shortPath,
                            const std::vector<std::filesystem::path>& intermediatePaths) {
    std::vector<std::filesystem::path> paths{longPath, shortPath};
    paths.insert(paths.end(), intermediatePaths.begin(), intermediatePaths.end());
    std::vector<std::filesystem::path> seen;
    for (const auto& path : paths) {
        auto file = resolved(path);
        // Compares resolved paths, so the same file chosen twice under different spellings is
        // caught, intermediates included.
        if (std::ranges::find(seen, file) != seen.end())
            throw HDRError("Selecciona un archivo distinto por exposición.");
        seen.push_back(std::move(file));
    }

    std::vector<std::string> declared;
    std::optional<std::string> firstIdentity;
    bool conflicting = false;
    size_t identities = 0;
    for (const auto& path : paths) {
        const FITS header = FITS::readHeader(path);
        const std::string* filter = header.value("FILTER");
        const auto identity = filterIdentity(filter);
        // Files without a usable filter are left out of the comparison and lower the count, which
        // later leads to a warning instead of an error.
        if (!identity) continue;
        ++identities;
        declared.push_back(LocalizedText("%@ (%@)", displayName(path), *filter).localized());
        if (!firstIdentity) firstIdentity = identity;
        // Comparing with the first identity is enough: if all equal it, they equal each other. The
        // loop goes on after a conflict so that the message can list every declared filter.
        conflicting |= *identity != *firstIdentity;
    }
    if (conflicting) {
        throw HDRError(
            "Los másteres declaran filtros incompatibles. Usa el mismo filtro en todas las exposiciones. %@.",
            joined(declared, ", "));
    }

    FITS longMaster = FITS::readHDRMaster(longPath);
    FITS shortMaster = FITS::readHDRMaster(shortPath);
    // With three files of which two name a filter, 2 < 3 marks the filters as incomplete.
    return fromMasters(std::move(longMaster), std::move(shortMaster), intermediatePaths, identities < paths.size());
}

// Also the entry for masters already in memory, which is how addIntermediates() measures each
// layer. The intermediates have to be added before finish(), whose assessment and warnings take
// them into account.
HDRSession HDRSession::fromMasters(FITS longMaster, FITS shortMaster,
                                   const std::vector<std::filesystem::path>& intermediatePaths,
                                   bool incompleteFilters) {
    SessionBuilder builder(std::move(longMaster), std::move(shortMaster), incompleteFilters);
    builder.addIntermediates(intermediatePaths);
    return std::move(builder).finish();
}

// Gives the short master the form of an intermediate, so the measurements can treat all shorter
// exposures alike. The exposure is 0 when the header has none.
IntermediateExposure HDRSession::shortLayer() const {
    return {.exposure = shortMaster.exposure().value_or(0),
            .pixels = alignedPixels,
            .quality = alignedQuality,
            .gains = gains,
            .offsets = offsets,
            .floor = shortFloor,
            .peak = shortPeak};
}

// Changes only the options the assessment speaks about and keeps the user's other choices. An
// uncertain assessment yields no suggestion.
std::optional<FusionOptions> HDRSession::suggestedOptions(const FusionOptions& current) const {
    switch (exposureAssessment.kind()) {
        case ExposureAssessment::Kind::recoverable: {
            FusionOptions suggested = current;
            suggested.threshold = exposureAssessment.threshold();
            // Without a suggested feather the current one stays.
            if (suggestedFeather) suggested.feather = *suggestedFeather;
            // Clears a choice made for consistent exposures, which would otherwise remain
            // alongside the new threshold.
            suggested.preserveLong.reset();
            return suggested;
        }
        case ExposureAssessment::Kind::consistent: {
            FusionOptions suggested = current;
            suggested.preserveLong = true;
            return suggested;
        }
        case ExposureAssessment::Kind::uncertain:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tarvo
