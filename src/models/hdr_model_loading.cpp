// The HDR workflow model: loading the masters and measuring the pair.

#include "models/hdr_model_parts.h"

#include <algorithm>

namespace tarvo {

using namespace hdr_model_parts;

namespace {

// Moves a point to the nearest pixel of the image: with a width of 100, x = 150 becomes 99 and x =
// -3 becomes 0. The inner max keeps the upper bound at 0 for an empty image, because std::clamp
// needs its bounds in order.
PixelPoint clamped(PixelPoint point, const FITS& image) {
    return {std::clamp<int64_t>(point.x, 0, std::max<int64_t>(image.width - 1, 0)),
            std::clamp<int64_t>(point.y, 0, std::max<int64_t>(image.height - 1, 0))};
}

}  // namespace

// Loading.

void HDRModel::process() {
    if (busy_ || !longURL_ || !shortURL_) return;
    startLoad({.longURL = *longURL_, .shortURL = *shortURL_, .intermediates = intermediateURLs_, .options = options_});
}

void HDRModel::fuseStackedMasters(const std::vector<StackedMaster>& masters) {
    if (busy_ || masters.empty()) return;
    const auto& first = masters.front();
    const auto& last = masters.back();
    // Masters must come longest first, as the ends of the list become the long and short inputs.
    // The negated test also refuses equal exposures, a single master (first and last are the same)
    // and NaN.
    if (!(first.seconds > last.seconds)) return;
    invalidateSession();
    longURL_ = first.url;
    shortURL_ = last.url;
    intermediateURLs_.clear();
    // Takes what lies between the two ends: four masters give indices 1 and 2, two give none.
    // Writing i + 1 avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < masters.size(); ++i) intermediateURLs_.push_back(masters[i].url);
    changed();
    startLoad({.longURL = *longURL_, .shortURL = *shortURL_, .intermediates = intermediateURLs_, .options = options_});
}

void HDRModel::fuseStackedMasters(const StackBatch& batch) {
    std::vector<StackedMaster> masters;
    masters.reserve(batch.masters.size());
    for (const auto& master : batch.masters) masters.push_back({.seconds = master.seconds, .url = master.url});
    fuseStackedMasters(masters);
}

void HDRModel::startLoad(LoadRequest request) {
    // Each load takes a new number, which its outcome must still match when it comes back.
    request.generation = ++loadID_;
    openingProject_ = request.project.has_value();
    busy_ = localized("Leyendo y alineando los másteres…");
    message_.reset();
    changed();
    inBackground<LoadResult>(
        [request] {
            auto session = std::make_shared<const HDRSession>(
                HDRSession::load(request.longURL, request.shortURL, request.intermediates));
            FusionOptions options = request.options;
            // A fresh load derives this option from the exposure assessment: cleared when the pair
            // is recoverable, true when it is not. A project keeps the choice it stored.
            if (!request.project) {
                options.preserveLong =
                    session->exposureAssessment.isRecoverable() ? std::nullopt : std::optional<bool>(true);
            }
            // The core is searched for only when no project supplies a focus point, since the
            // result would otherwise go unused.
            const bool locate = !request.project || !request.project->focus;
            const auto output = session->compose(options, {.previewStep = 1, .locateCore = locate});
            const PixelPoint point =
                request.project && request.project->focus ? *request.project->focus : output.center;
            return LoadResult{.session = session,
                              .point = point,
                              .options = options,
                              .verification = {.options = options,
                                               .hasCoverage = output.covered > 0,
                                               .alignment = session->checkBlendAlignment(output)}};
        },
        [this, request](Outcome<LoadResult> outcome) {
            // A newer load or cancelProjectOpen has moved the number on. The late outcome leaves
            // without touching message_ or busy_, which may by now belong to other work.
            if (loadID_ != request.generation) return;
            if (outcome.value) {
                applyLoad(request, *outcome.value);
                return;
            }
            message_ = outcome.failure.value_or(std::string());
            openingProject_ = false;
            busy_.reset();
            changed();
        });
}

// Installs a finished load on the main thread. Paths, session, options and verification are
// replaced together, so they describe the same masters; view settings change only when a project
// brings them.
void HDRModel::applyLoad(const LoadRequest& request, const LoadResult& result) {
    const auto& project = request.project;
    longURL_ = request.longURL;
    shortURL_ = request.shortURL;
    intermediateURLs_ = request.intermediates;
    session_ = result.session;
    // A suggested view of the masters before this load would export old pixels.
    suggestedPreview_.reset();
    const FITS& master = session_->longMaster;
    // A focus saved in a project may lie outside the master now loaded, so it is brought back into
    // range before use.
    focus_ = clamped(result.point, master);
    inspected_ = project && project->inspected ? clamped(*project->inspected, master) : *focus_;
    options_ = result.options;
    blendVerification_ = result.verification;
    referenceOptions_ = project && project->reference ? *project->reference : result.options;
    if (project) {
        displayTone_ = project->tone;
        stretch_ = project->stretch;
        // Stored zoom and mode values that are not recognised fall back to detail and HDR instead
        // of failing the load.
        viewport_ = previewZoom(project->viewport).value_or(PreviewZoom::detail);
        previewMode_ = tarvo::previewMode(project->mode).value_or(PreviewMode::hdr);
        compareAdjustment_ = project->compare;
        previewLook_ = project->look.value_or(HDRPreviewLook::tiff);
    }
    // The contributions view needs intermediate exposures, and the mode may come from a project or
    // from the previous session.
    if (previewMode_ == PreviewMode::contributions && session_->intermediates.empty()) previewMode_ = PreviewMode::hdr;
    // Notices are queued for the main thread, where this method is already running, so listeners
    // see the model only after busy_ is cleared below.
    changed();
    viewChanged();
    openingProject_ = false;
    busy_.reset();
    changed();
}

}  // namespace tarvo
