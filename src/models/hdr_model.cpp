// The HDR workflow model: its settings, the choice of masters and what
// the page derives from them. Loading, adjustment, export and projects each
// have a file of their own beside this one.

#include "models/hdr_model.h"

#include "models/hdr_model_parts.h"

#include <algorithm>

namespace tarvo {

using namespace hdr_model_parts;

HDRModel::HDRModel(Scheduler& scheduler, Dialogs& dialogs) : Observable(scheduler), dialogs_(dialogs) {
    // The panel lists what can be read.
    for (const auto& extension : FITS::readableExtensions()) fitsTypes_.push_back(extension);
    std::ranges::sort(fitsTypes_);
}

HDRModel::~HDRModel() = default;

// Save panels open beside the long master until the user saves elsewhere.
std::optional<fs::path> HDRModel::besideTheMasters() const {
    if (!longURL_) return std::nullopt;
    return longURL_->parent_path();
}

// Settings.

void HDRModel::setOptions(const FusionOptions& options) {
    // Storing draws nothing: until a picture made with equal options is shown, canExport() answers
    // false.
    options_ = options;
    changed();
}
void HDRModel::setViewport(PreviewZoom viewport) {
    viewport_ = viewport;
    changed();
}
void HDRModel::setStretch(double stretch) {
    stretch_ = stretch;
    changed();
}
void HDRModel::setDisplayTone(const HDRDisplayTone& tone) {
    displayTone_ = tone;
    changed();
}
void HDRModel::setPreviewMode(PreviewMode mode) {
    previewMode_ = mode;
    changed();
}
void HDRModel::setPreviewLook(HDRPreviewLook look) {
    previewLook_ = look;
    changed();
}
void HDRModel::setCompareAdjustment(bool compare) {
    compareAdjustment_ = compare;
    changed();
}
void HDRModel::clearMessage() {
    // With nothing to forget, observers are not notified.
    if (!message_) return;
    message_.reset();
    changed();
}

// Derived values.

HDRPreviewLook HDRModel::effectivePreviewLook() const {
    // The compressed look needs a blend to show. When the options do not mix exposures it falls
    // back to the linear look, unless a comparison is on and its pinned reference does mix them;
    // both sides then keep the compressed look.
    if (previewLook_ != HDRPreviewLook::compressedFITS || options_.mixesExposures()) return previewLook_;
    const bool comparesBlend = compareAdjustment_ && referenceOptions_ && referenceOptions_->mixesExposures();
    return comparesBlend ? previewLook_ : HDRPreviewLook::linearFITS;
}

std::optional<FusionOptions> HDRModel::shownOptions() const {
    if (!displayed_) return std::nullopt;
    return displayed_->options;
}

// The last test compares an optional with the options, so no picture on show also means no export.
// After a slider moves, export stays off until a picture with the new options arrives.
bool HDRModel::canExport() const { return session_ && !busy_ && !refreshingHDR_ && shownOptions() == options_; }

// Choice of masters.

void HDRModel::setFile(const fs::path& url, bool isShort) {
    // Masters stay fixed while busy_ is set, so background work never finishes against a different
    // choice.
    if (busy_ || url.empty()) return;
    (isShort ? shortURL_ : longURL_) = url;
    changed();
    invalidateSession();
}

void HDRModel::choose(bool isShort) {
    const auto chosen =
        dialogs_.open({.title = localized(isShort ? "Selecciona el máster corto" : "Selecciona el máster largo"),
                       .extensions = fitsTypes_});
    if (!chosen.empty()) setFile(chosen.front(), isShort);
}

void HDRModel::chooseIntermediates() {
    if (busy_) return;
    const auto chosen = dialogs_.open(
        {.title = localized("Selecciona másteres intermedios"), .extensions = fitsTypes_, .multiple = true});
    std::vector<fs::path> known;
    if (longURL_) known.push_back(*longURL_);
    if (shortURL_) known.push_back(*shortURL_);
    known.insert(known.end(), intermediateURLs_.begin(), intermediateURLs_.end());
    std::vector<fs::path> kept;
    for (const auto& url : chosen) {
        // A chosen file joins the known ones at once, so repeats within one selection are dropped
        // too. With B as the long master, choosing A, A and B adds a single A.
        if (std::ranges::any_of(known, [&](const fs::path& other) { return sameFile(url, other); })) continue;
        kept.push_back(url);
        known.push_back(url);
    }
    if (kept.empty()) return;
    intermediateURLs_.insert(intermediateURLs_.end(), kept.begin(), kept.end());
    changed();
    invalidateSession();
}

void HDRModel::removeIntermediate(const fs::path& url) {
    if (busy_) return;
    std::erase(intermediateURLs_, url);
    changed();
    invalidateSession();
}

void HDRModel::invalidateSession() {
    // The contributions mode describes a loaded blend, so it gives way to the plain HDR mode when
    // the session goes.
    if (previewMode_ == PreviewMode::contributions) previewMode_ = PreviewMode::hdr;
    displayed_.reset();
    refreshingHDR_ = false;
    blendVerification_.reset();
    referenceOptions_.reset();
    // The session must be gone before viewChanged() runs: its render() then only advances
    // previewID_ and returns, and a pass still in flight ends in renderPass(), which finds no
    // session and clears rendering_.
    session_.reset();
    // The suggested view was made from the masters being dropped.
    suggestedPreview_.reset();
    message_.reset();
    focus_.reset();
    inspected_.reset();
    changed();
    viewChanged();
}

void HDRModel::viewChanged() {
    // finishPass() compares this number with the one its pass started from, so a picture or source
    // of the previous crop is refused even if it arrives after the cancellation.
    ++viewID_;
    cachedSource_.reset();
    interactionTask_.cancel();
    // The timer that would clear this flag has just been cancelled; left set, it would hold later
    // passes to the small raster.
    adjustingDial_ = false;
    // The handle and rendering_ stay as they are, because finishPass() still runs for the
    // cancelled pass and settles both.
    if (rasterTask_) rasterTask_->cancel();
    preciseTimer_.cancel();
    if (preciseTask_) preciseTask_->cancel();
    preciseTask_.reset();
    preciseKey_.reset();
    preparedPreview_.reset();
    previewIssue_.reset();
    displayed_.reset();
    changed();
    render();
}

}  // namespace tarvo
