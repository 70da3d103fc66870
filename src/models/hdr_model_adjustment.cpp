// The HDR workflow model: the adjustment page's previews, exact and
// suggested, the pointer and the check of the blend.

#include "models/hdr_model_parts.h"
#include "platform/cancellation.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

using namespace hdr_model_parts;

std::optional<PreviewZoom> previewZoom(int64_t rawValue) {
    // Checked before the cast, so that a number outside the enumeration never becomes a zoom: 1
    // gives detail, 3 gives nothing.
    if (rawValue < 0 || rawValue > 2) return std::nullopt;
    return static_cast<PreviewZoom>(rawValue);
}

std::optional<int64_t> detailSide(PreviewZoom zoom) {
    switch (zoom) {
        case PreviewZoom::field:
            return std::nullopt;
        case PreviewZoom::detail:
            return 1040;
        case PreviewZoom::close:
            return 260;
    }
    return std::nullopt;
}

// Preview rendering.

void HDRModel::render(bool exactField, bool dial) {
    // Advances even without a session, so that a pass already in flight no longer counts as the
    // newest.
    ++previewID_;
    if (!session_ || !focus_) return;
    if (dial) {
        adjustingDial_ = true;
        // A full-size pass would hold up the dial, so it is cancelled; a small one may finish,
        // since its picture still helps to follow the movement.
        if (rasterIsHD_ && rasterTask_) rasterTask_->cancel();
        // Each movement restarts the pause. Only when 160 ms pass without another does the timer
        // leave dial mode and ask for a full-size picture.
        interactionTask_.cancel();
        // The timer holds a weak pointer to the model's lifetime, so it does nothing once the
        // model is destroyed.
        const std::weak_ptr<int> alive = lifetime_;
        interactionTask_ = scheduler().after(dialPause, [this, alive] {
            if (alive.expired()) return;
            adjustingDial_ = false;
            render();
        });
    }
    // Comes before the check below, because the exact preview must follow the settings even while
    // a pass is running.
    prepareExactPreview(exactField);
    // Only one pass runs at a time. If requests 8, 9 and 10 arrive during pass 7, finishPass()
    // sees that 7 is old and starts a single pass numbered 10.
    if (rendering_) return;
    rendering_ = true;
    const std::weak_ptr<int> alive = lifetime_;
    // Posting lets several calls in one turn share a pass, which reads the settings when it
    // starts.
    scheduler().postToMain([this, alive] {
        if (!alive.expired()) renderPass();
    });
}

void HDRModel::renderPass() {
    if (!session_ || !focus_) {
        // The session may have gone since the request. Without this reset, later calls to render()
        // would return early and nothing would be drawn again.
        rendering_ = false;
        return;
    }
    // The worker sees only this copy, never the live members. The raster is full size when the
    // dial is at rest and the exact preview is either ready or not wanted; while one is being
    // prepared, the pass draws within dialRasterLimit.
    PassRequest request{
        .number = previewID_,
        .view = viewID_,
        .options = options_,
        .stretch = stretch_,
        .tone = displayTone_,
        .look = effectivePreviewLook(),
        .mode = previewMode_,
        .viewport = viewport_,
        .focus = *focus_,
        .inspected = inspected_,
        .reference = compareAdjustment_ ? referenceOptions_ : std::nullopt,
        .cachedSource = cachedSource_,
        .prepared = preparedPreview_,
        .issue = previewIssue_,
        .fullSize = !adjustingDial_ && (preparedPreview_ || !preciseKey_),
    };
    rasterIsHD_ = request.fullSize;
    const auto session = session_;
    // The completion needs the handle of its own task, which exists only once inBackground()
    // returns, hence the shared box. Asking it again catches a cancellation that came after the
    // work ended.
    auto box = std::make_shared<TaskHandle>();
    *box = inBackground<PassResult>(
        [request, session] {
            // The source depends on the view alone, so it is reused across setting changes and
            // returned with the result for finishPass() to cache.
            auto source = request.cachedSource;
            if (!source) {
                source = std::make_shared<const HDRPreviewSource>(
                    session->previewSource(request.viewport != PreviewZoom::field, request.focus,
                                           detailSide(request.viewport).value_or(1040), dialFieldLimit));
            }
            // A prepared composition belongs to the source it was made from, so the two are used
            // together.
            const HDRPreviewSource& drawn = request.prepared ? request.prepared->source : *source;
            const PreviewRequest how{
                .stretch = request.stretch,
                .referenceOptions = request.reference,
                .tone = request.tone,
                .inspect = request.inspected,
                .composed = request.prepared ? std::optional(request.prepared->composition) : std::nullopt,
                .look = request.look,
                .mode = request.mode,
                .rasterLimit = request.fullSize ? HDRSession::fieldPreviewLimit : dialRasterLimit,
            };
            return PassResult{.source = source, .images = drawn.compose(request.options, how)};
        },
        [this, request, box](const Outcome<PassResult>& outcome) {
            finishPass(request, outcome.value.value_or(PassResult{}), outcome.cancelled || box->cancelled());
        });
    rasterTask_ = *box;
}

void HDRModel::finishPass(const PassRequest& request, PassResult result, bool cancelled) {
    rasterTask_.reset();
    rasterIsHD_ = false;
    const bool newest = request.number == previewID_;
    // After a change of view neither the source nor the picture may be kept.
    if (viewID_ == request.view) {
        if (result.source) cachedSource_ = result.source;
        const bool stale = request.look != effectivePreviewLook() || request.mode != previewMode_ || cancelled;
        // An older result is still worth showing when it is a small raster, matches the current
        // options or fills an empty page. An older full-size picture with other options is
        // dropped, so it does not replace a more recent one.
        const bool shown = newest || !request.fullSize || request.options == options_ || !displayed_;
        if (!stale && shown) {
            if (!result.images) {
                // An older pass that fails stays silent, since another follows it.
                if (newest) message_ = localized("No se ha podido dibujar la vista previa.");
            } else {
                displayed_ = RenderedPreview{.images = std::move(*result.images),
                                             .options = request.options,
                                             .tone = request.tone,
                                             .stretch = request.stretch,
                                             .look = request.look,
                                             .precise = request.fullSize,
                                             .issue = request.issue,
                                             .revision = request.number};
            }
            if (newest) refreshingHDR_ = false;
            changed();
        }
    }
    if (newest) {
        // Cleared only by the newest pass. Otherwise rendering_ stays true and the next pass
        // starts directly with the current settings.
        rendering_ = false;
        return;
    }
    renderPass();
}

void HDRModel::selectFocus(double x, double y) {
    if (!session_ || !focus_ || !displayed_) return;
    // A click that is no number points nowhere.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    const FITS& master = session_->longMaster;
    // The fractions refer to the visible window, so its origin is added below to reach master
    // coordinates.
    const auto window = ImageRegion::centred(master.width, master.height, *focus_, detailSide(viewport_));
    // Clamped before the cast, so that a click far outside the picture takes its edge.
    const auto along = [](double fraction, int64_t size) {
        const double last = static_cast<double>(std::max<int64_t>(size - 1, 0));
        // With a size of 1040, 0.5 gives 520, 1.2 gives 1248 and is held to 1039, and a negative
        // fraction gives 0.
        return static_cast<int64_t>(std::clamp(std::trunc(fraction * static_cast<double>(size)), 0.0, last));
    };
    // The vertical fraction grows upwards while rows grow downwards, so y = 1 is the window's
    // first row.
    const PixelPoint point{along(x, window.width) + window.x, along(1 - y, window.height) + window.y};
    inspected_ = point;
    // Inside a crop the click only moves the inspected point; the crop stays where it is.
    if (viewport_ != PreviewZoom::field) {
        render();
        return;
    }
    focus_ = point;
    // From the whole field, the click also becomes the centre of the detail crop. Nothing is drawn
    // here, since a change of viewport is followed by viewChanged().
    viewport_ = PreviewZoom::detail;
    changed();
}

void HDRModel::pinReference() {
    const auto shown = shownOptions();
    // Only what is on screen can be pinned: while the picture lags behind the settings, the call
    // does nothing.
    if (!shown || *shown != options_) return;
    referenceOptions_ = *shown;
    changed();
    render();
}

void HDRModel::refreshHDR() {
    if (!session_ || busy_) return;
    previewMode_ = PreviewMode::hdr;
    // Holds export back until the newest pass has ended.
    refreshingHDR_ = true;
    message_.reset();
    changed();
    render(true, false);
}

// Exact and suggested previews.

void HDRModel::prepareExactPreview(bool immediately) {
    const auto look = effectivePreviewLook();
    const FITS& master = session_->longMaster;
    std::optional<CompositionKey> wanted;
    // The quick source of the whole field is limited to 640, so a larger master, say 6000 by 4000,
    // needs an exact one; one of 600 by 400 does not.
    const bool needsField = viewport_ == PreviewZoom::field && std::max(master.width, master.height) > dialFieldLimit;
    if (look == HDRPreviewLook::compressedFITS || needsField) {
        // The key holds all that the composition depends on. Stretch and tone are left out, so
        // moving them keeps the prepared preview.
        wanted = CompositionKey{.view = viewID_,
                                .options = options_,
                                .reference = compareAdjustment_ ? referenceOptions_ : std::nullopt,
                                .compressed = look == HDRPreviewLook::compressedFITS};
    }
    // An unchanged key leaves a waiting, running or finished preparation alone. An immediate
    // request with nothing prepared yet goes on, replacing the timer or task with one that starts
    // now.
    if (wanted == preciseKey_ && !(immediately && !preparedPreview_)) return;
    preciseTimer_.cancel();
    if (preciseTask_) preciseTask_->cancel();
    preciseTask_.reset();
    preciseKey_ = wanted;
    preparedPreview_.reset();
    previewIssue_.reset();
    if (!wanted) return;
    if (immediately) {
        startExactPreparation(*wanted);
        return;
    }
    const std::weak_ptr<int> alive = lifetime_;
    // Each change of key restarts the 240 ms wait, so a moving slider composes only the options it
    // comes to rest on.
    preciseTimer_ = scheduler().after(exactPause, [this, alive, key = *wanted] {
        if (!alive.expired()) startExactPreparation(key);
    });
}

void HDRModel::startExactPreparation(const CompositionKey& key) {
    const auto session = session_;
    // A session and a focus must be present. invalidateSession() drops both, and its viewChanged()
    // cancels the timer that could still lead here.
    const PixelPoint focus = *focus_;
    const PreviewZoom viewport = viewport_;
    auto box = std::make_shared<TaskHandle>();
    *box = inBackground<std::shared_ptr<const PreparedPreview>>(
        [session, focus, viewport, key] {
            // A task cancelled while it waited stops here, before the costly work.
            checkCancellation();
            // Built afresh without the dialFieldLimit that renderPass() passes, so the cached
            // quick source cannot serve here.
            auto source =
                session->previewSource(viewport != PreviewZoom::field, focus, detailSide(viewport).value_or(1040));
            auto composition = key.compressed ? source.exactCompressed(*session, key.options, key.reference)
                                              : source.exactField(*session, key.options, key.reference);
            return std::make_shared<const PreparedPreview>(
                PreparedPreview{.source = std::move(source), .composition = std::move(composition)});
        },
        [this, key, box](Outcome<std::shared_ptr<const PreparedPreview>> outcome) {
            // The key is compared as well, so a result for earlier options or an earlier view is
            // never taken for the current one.
            if (outcome.cancelled || box->cancelled() || preciseKey_ != key) return;
            if (outcome.value) {
                preparedPreview_ = *outcome.value;
            } else {
                // The key stays set after a failure, so the render() below does not start the same
                // preparation again; the picture stays small and carries the issue.
                previewIssue_ = outcome.failure;
            }
            render();
        });
    preciseTask_ = *box;
}

void HDRModel::prepareSuggestedPreview() {
    if (!session_ || busy_ || !options_.mixesExposures()) return;
    // Where the verdict would keep the long master alone, the sheet would
    // show nothing the user's own blend brings in: it shows that blend.
    const auto suggested = session_->suggestedOptions(options_);
    // Without a suggestion, or with one that does not mix exposures, the user's own options are
    // used.
    const FusionOptions options = suggested && suggested->mixesExposures() ? *suggested : options_;
    const bool unlinked = displayTone_.unlinkedChannels == true;
    suggestedPreview_.reset();
    message_.reset();
    // Set before the work starts, so that a second request or a change of masters is refused until
    // the completion clears it.
    busy_ = localized("Preparando la vista HDR sugerida…");
    changed();
    const auto session = session_;
    inBackground<std::shared_ptr<const SuggestedHDRPreview>>(
        [session, options, unlinked] {
            return std::make_shared<const SuggestedHDRPreview>(SuggestedHDRPreview::of(*session, options, unlinked));
        },
        [this](Outcome<std::shared_ptr<const SuggestedHDRPreview>> outcome) {
            if (outcome.value)
                suggestedPreview_ = *outcome.value;
            else if (outcome.failure)
                message_ = outcome.failure;
            // Cleared whatever the outcome, or the model would go on refusing work.
            busy_.reset();
            changed();
        });
}

void HDRModel::closeSuggestedPreview() {
    suggestedPreview_.reset();
    changed();
}

// Blend verification.

void HDRModel::verifyBlend() {
    if (busy_ || !session_ || !options_.mixesExposures()) return;
    const FusionOptions options = options_;
    busy_ = localized("Comprobando la zona de mezcla…");
    changed();
    // The worker's shared copy keeps the session alive until the check ends.
    const auto session = session_;
    inBackground<BlendVerification>(
        [session, options] {
            const auto output = session->compose(options, {.previewStep = 1});
            // The options travel with the verdict, so that it can be told which blend was checked
            // after the settings move on.
            return BlendVerification{.options = options,
                                     .hasCoverage = output.covered > 0,
                                     .alignment = session->checkBlendAlignment(output)};
        },
        [this](Outcome<BlendVerification> outcome) {
            if (outcome.value) blendVerification_ = *outcome.value;
            busy_.reset();
            changed();
        });
}

}  // namespace tarvo
