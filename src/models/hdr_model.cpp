#include "models/hdr_model.h"

#include "hdr/display_tiff.h"
#include "hdr/highlight_compression.h"
#include "models/task_outcome.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/localized_text.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace tarvo {

namespace {

namespace fs = std::filesystem;

template <class Result>
using Outcome = TaskOutcome<Result>;

std::string localized(std::string_view text) { return localizedKey(text); }

std::string describe(const std::exception& error) {
    // Every caller is inside the handler of the error it passes.
    if (const auto* hdr = dynamic_cast<const HDRError*>(&error)) return hdr->errorDescription();
    if (const auto current = std::current_exception()) return failureDescription(current);
    return error.what();
}

PixelPoint clamped(PixelPoint point, const FITS& image) {
    return {std::clamp<int64_t>(point.x, 0, std::max<int64_t>(image.width - 1, 0)),
            std::clamp<int64_t>(point.y, 0, std::max<int64_t>(image.height - 1, 0))};
}

// The same file under any spelling: links resolved, paths normalised, and
// the file's identity where both exist (a case-insensitive volume takes
// another spelling for the same file).
fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(path, error);
    if (error) canonical = fs::absolute(path, error);
    return canonical.lexically_normal();
}

bool sameFile(const fs::path& a, const fs::path& b) {
    if (resolved(a) == resolved(b)) return true;
    std::error_code identity;
    return fs::equivalent(a, b, identity) && !identity;
}

// fmt's printf ignores the C locale, which follows the user's: a FITS card keeps its decimal point.
std::string exposureText(std::optional<double> seconds) {
    if (!seconds) return "?";
    return fmt::sprintf("%.4g", *seconds);
}

std::string blendHistory(const HDRSession& session, const FusionOptions& options) {
    std::string list = exposureText(session.longMaster.exposure());
    // The intermediates as the user's locale writes numbers, with their digits and separator.
    for (const auto& layer : session.intermediates) list += "/" + localeNumber(layer.exposure, 3);
    list += "/" + exposureText(session.shortMaster.exposure());
    const auto whole = [](double value) { return std::to_string(static_cast<int64_t>(std::trunc(value))); };
    return "Inputs " + list + "s; threshold " + whole(options.threshold) + "%; blend " + whole(options.feather) +
           "px; short preference " + whole(options.shortPreference.value_or(50)) + "%.";
}

}  // namespace

std::optional<PreviewZoom> previewZoom(int64_t rawValue) {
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

struct HDRModel::LoadRequest {
    fs::path longURL;
    fs::path shortURL;
    std::vector<fs::path> intermediates;
    FusionOptions options;
    std::optional<HDRProject> project;
    int64_t generation = 0;
};

struct HDRModel::LoadResult {
    std::shared_ptr<const HDRSession> session;
    PixelPoint point;
    FusionOptions options;
    BlendVerification verification;
};

struct HDRModel::PassRequest {
    int64_t number = 0;
    int64_t view = 0;
    FusionOptions options;
    double stretch = 2.2;
    HDRDisplayTone tone;
    HDRPreviewLook look = HDRPreviewLook::compressedFITS;
    PreviewMode mode = PreviewMode::hdr;
    PreviewZoom viewport = PreviewZoom::detail;
    PixelPoint focus;
    std::optional<PixelPoint> inspected;
    std::optional<FusionOptions> reference;
    std::shared_ptr<const HDRPreviewSource> cachedSource;
    std::shared_ptr<const PreparedPreview> prepared;
    std::optional<std::string> issue;
    bool fullSize = false;
};

struct HDRModel::PassResult {
    std::shared_ptr<const HDRPreviewSource> source;
    std::optional<PreviewSet> images;
};

template <class Result, class Work, class Done>
TaskHandle HDRModel::inBackground(Work work, Done done) {
    Scheduler* main = &scheduler();
    const std::weak_ptr<int> alive = lifetime_;
    return scheduler().runInBackground([main, alive, work, done] {
        auto outcome = std::make_shared<Outcome<Result>>(attempt<Result>(work));
        main->postToMain([alive, done, outcome] {
            if (alive.expired()) return;
            done(std::move(*outcome));
        });
    });
}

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
    if (!message_) return;
    message_.reset();
    changed();
}

// Derived values.

HDRPreviewLook HDRModel::effectivePreviewLook() const {
    if (previewLook_ != HDRPreviewLook::compressedFITS || options_.mixesExposures()) return previewLook_;
    const bool comparesBlend = compareAdjustment_ && referenceOptions_ && referenceOptions_->mixesExposures();
    return comparesBlend ? previewLook_ : HDRPreviewLook::linearFITS;
}

std::optional<FusionOptions> HDRModel::shownOptions() const {
    if (!displayed_) return std::nullopt;
    return displayed_->options;
}

bool HDRModel::canExport() const { return session_ && !busy_ && !refreshingHDR_ && shownOptions() == options_; }

// Choice of masters.

void HDRModel::setFile(const fs::path& url, bool isShort) {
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
    if (previewMode_ == PreviewMode::contributions) previewMode_ = PreviewMode::hdr;
    displayed_.reset();
    refreshingHDR_ = false;
    blendVerification_.reset();
    referenceOptions_.reset();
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
    ++viewID_;
    cachedSource_.reset();
    interactionTask_.cancel();
    adjustingDial_ = false;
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

// Loading.

void HDRModel::process() {
    if (busy_ || !longURL_ || !shortURL_) return;
    startLoad({.longURL = *longURL_, .shortURL = *shortURL_, .intermediates = intermediateURLs_, .options = options_});
}

void HDRModel::fuseStackedMasters(const std::vector<StackedMaster>& masters) {
    if (busy_ || masters.empty()) return;
    const auto& first = masters.front();
    const auto& last = masters.back();
    if (!(first.seconds > last.seconds)) return;
    invalidateSession();
    longURL_ = first.url;
    shortURL_ = last.url;
    intermediateURLs_.clear();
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
            if (!request.project) {
                options.preserveLong =
                    session->exposureAssessment.isRecoverable() ? std::nullopt : std::optional<bool>(true);
            }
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

void HDRModel::applyLoad(const LoadRequest& request, const LoadResult& result) {
    const auto& project = request.project;
    longURL_ = request.longURL;
    shortURL_ = request.shortURL;
    intermediateURLs_ = request.intermediates;
    session_ = result.session;
    // A suggested view of the masters before this load would export old pixels.
    suggestedPreview_.reset();
    const FITS& master = session_->longMaster;
    focus_ = clamped(result.point, master);
    inspected_ = project && project->inspected ? clamped(*project->inspected, master) : *focus_;
    options_ = result.options;
    blendVerification_ = result.verification;
    referenceOptions_ = project && project->reference ? *project->reference : result.options;
    if (project) {
        displayTone_ = project->tone;
        stretch_ = project->stretch;
        viewport_ = previewZoom(project->viewport).value_or(PreviewZoom::detail);
        previewMode_ = tarvo::previewMode(project->mode).value_or(PreviewMode::hdr);
        compareAdjustment_ = project->compare;
        previewLook_ = project->look.value_or(HDRPreviewLook::tiff);
    }
    if (previewMode_ == PreviewMode::contributions && session_->intermediates.empty()) previewMode_ = PreviewMode::hdr;
    changed();
    viewChanged();
    openingProject_ = false;
    busy_.reset();
    changed();
}

// Preview rendering.

void HDRModel::render(bool exactField, bool dial) {
    ++previewID_;
    if (!session_ || !focus_) return;
    if (dial) {
        adjustingDial_ = true;
        if (rasterIsHD_ && rasterTask_) rasterTask_->cancel();
        interactionTask_.cancel();
        const std::weak_ptr<int> alive = lifetime_;
        interactionTask_ = scheduler().after(dialPause, [this, alive] {
            if (alive.expired()) return;
            adjustingDial_ = false;
            render();
        });
    }
    prepareExactPreview(exactField);
    if (rendering_) return;
    rendering_ = true;
    const std::weak_ptr<int> alive = lifetime_;
    scheduler().postToMain([this, alive] {
        if (!alive.expired()) renderPass();
    });
}

void HDRModel::renderPass() {
    if (!session_ || !focus_) {
        rendering_ = false;
        return;
    }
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
    auto box = std::make_shared<TaskHandle>();
    *box = inBackground<PassResult>(
        [request, session] {
            auto source = request.cachedSource;
            if (!source) {
                source = std::make_shared<const HDRPreviewSource>(
                    session->previewSource(request.viewport != PreviewZoom::field, request.focus,
                                           detailSide(request.viewport).value_or(1040), dialFieldLimit));
            }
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
    if (viewID_ == request.view) {
        if (result.source) cachedSource_ = result.source;
        const bool stale = request.look != effectivePreviewLook() || request.mode != previewMode_ || cancelled;
        const bool shown = newest || !request.fullSize || request.options == options_ || !displayed_;
        if (!stale && shown) {
            if (!result.images) {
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
    const auto window = ImageRegion::centred(master.width, master.height, *focus_, detailSide(viewport_));
    // Clamped before the cast, so that a click far outside the picture takes its edge.
    const auto along = [](double fraction, int64_t size) {
        const double last = static_cast<double>(std::max<int64_t>(size - 1, 0));
        return static_cast<int64_t>(std::clamp(std::trunc(fraction * static_cast<double>(size)), 0.0, last));
    };
    const PixelPoint point{along(x, window.width) + window.x, along(1 - y, window.height) + window.y};
    inspected_ = point;
    if (viewport_ != PreviewZoom::field) {
        render();
        return;
    }
    focus_ = point;
    viewport_ = PreviewZoom::detail;
    changed();
}

void HDRModel::pinReference() {
    const auto shown = shownOptions();
    if (!shown || *shown != options_) return;
    referenceOptions_ = *shown;
    changed();
    render();
}

void HDRModel::refreshHDR() {
    if (!session_ || busy_) return;
    previewMode_ = PreviewMode::hdr;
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
    const bool needsField = viewport_ == PreviewZoom::field && std::max(master.width, master.height) > dialFieldLimit;
    if (look == HDRPreviewLook::compressedFITS || needsField) {
        wanted = CompositionKey{.view = viewID_,
                                .options = options_,
                                .reference = compareAdjustment_ ? referenceOptions_ : std::nullopt,
                                .compressed = look == HDRPreviewLook::compressedFITS};
    }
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
    preciseTimer_ = scheduler().after(exactPause, [this, alive, key = *wanted] {
        if (!alive.expired()) startExactPreparation(key);
    });
}

void HDRModel::startExactPreparation(const CompositionKey& key) {
    const auto session = session_;
    const PixelPoint focus = *focus_;
    const PreviewZoom viewport = viewport_;
    auto box = std::make_shared<TaskHandle>();
    *box = inBackground<std::shared_ptr<const PreparedPreview>>(
        [session, focus, viewport, key] {
            checkCancellation();
            auto source =
                session->previewSource(viewport != PreviewZoom::field, focus, detailSide(viewport).value_or(1040));
            auto composition = key.compressed ? source.exactCompressed(*session, key.options, key.reference)
                                              : source.exactField(*session, key.options, key.reference);
            return std::make_shared<const PreparedPreview>(
                PreparedPreview{.source = std::move(source), .composition = std::move(composition)});
        },
        [this, key, box](Outcome<std::shared_ptr<const PreparedPreview>> outcome) {
            if (outcome.cancelled || box->cancelled() || preciseKey_ != key) return;
            if (outcome.value) {
                preparedPreview_ = *outcome.value;
            } else {
                previewIssue_ = outcome.failure;
            }
            render();
        });
    preciseTask_ = *box;
}

void HDRModel::prepareSuggestedPreview() {
    if (!session_ || busy_ || !options_.mixesExposures()) return;
    const FusionOptions options = session_->suggestedOptions(options_).value_or(options_);
    const bool unlinked = displayTone_.unlinkedChannels == true;
    suggestedPreview_.reset();
    message_.reset();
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
    const auto session = session_;
    inBackground<BlendVerification>(
        [session, options] {
            const auto output = session->compose(options, {.previewStep = 1});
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

// Projects.

void HDRModel::saveProject() {
    if (busy_ || !longURL_ || !shortURL_) return;
    HDRProject project{.formatVersion = 1,
                       .longPath = fs::absolute(*longURL_).string(),
                       .shortPath = fs::absolute(*shortURL_).string(),
                       .options = options_,
                       .reference = referenceOptions_,
                       .tone = displayTone_,
                       .stretch = stretch_,
                       .viewport = static_cast<int64_t>(viewport_),
                       .mode = std::string(rawValue(previewMode_)),
                       .compare = compareAdjustment_,
                       .focus = focus_,
                       .inspected = inspected_,
                       .look = previewLook_};
    for (const auto& url : intermediateURLs_) project.intermediates.push_back(fs::absolute(url).string());
    for (const auto& source : project.sourceURLs())
        project.masters.push_back(HDRProject::MasterRecord::of(source).value_or(HDRProject::MasterRecord{}));
    // A project the reader would refuse is not written at all.
    std::vector<std::string> paths{project.longPath, project.shortPath};
    paths.insert(paths.end(), project.intermediates.begin(), project.intermediates.end());
    if (!std::ranges::all_of(paths, [](const std::string& path) { return HDRProject::isFITS(path); })) {
        message_ = localized("El proyecto contiene rutas de másteres inválidas.");
        changed();
        return;
    }
    auto destination = dialogs_.save({.title = localized("Guardar proyecto HDR"),
                                      .suggestedName = std::string("Proyecto_HDR.") + projectExtension,
                                      .extensions = {projectExtension},
                                      .folder = besideTheMasters()});
    if (!destination) return;
    if (destination->extension().empty()) destination->replace_extension(projectExtension);
    try {
        project.save(*destination);
        message_.reset();
    } catch (const std::exception& error) {
        message_ = describe(error);
    }
    changed();
}

void HDRModel::openProject() {
    if (busy_) return;
    const auto chosen = dialogs_.open({.title = localized("Abrir proyecto HDR"), .extensions = {projectExtension}});
    if (chosen.empty()) return;
    HDRProject project;
    try {
        project = HDRProject::read(chosen.front());
    } catch (const std::exception& error) {
        message_ = describe(error);
        changed();
        return;
    }
    const auto sources = locateProjectSources(project);
    if (!sources || sources->size() < 2) return;
    if (!acceptChangedSources(project, *sources)) return;
    startLoad({.longURL = (*sources)[0],
               .shortURL = (*sources)[1],
               .intermediates = std::vector<fs::path>(sources->begin() + 2, sources->end()),
               .options = project.options,
               .project = project});
}

std::optional<std::vector<fs::path>> HDRModel::locateProjectSources(const HDRProject& project) {
    auto sources = project.relocatingMissingSources(std::nullopt);
    const auto missing =
        std::ranges::count_if(sources, [](const fs::path& url) { return !HDRProject::isReadableFITS(url); });
    if (missing == 0) return sources;
    if (missing >= 2) {
        const auto answer = dialogs_.alert(
            {.title = LocalizedText("Hay %@ másteres que han cambiado de ubicación", static_cast<int64_t>(missing))
                          .localized(),
             .message = localized("Elige la carpeta que los contiene o selecciona los archivos uno a uno."),
             .buttons = {{.id = "folder", .label = localized("Elegir carpeta"), .isDefault = true},
                         {.id = "oneByOne", .label = localized("Localizar uno a uno")},
                         {.id = "cancel", .label = localized("Cancelar"), .isCancel = true}}});
        if (answer == "folder") {
            const auto folder = dialogs_.open(
                {.title = localized("Elige la nueva carpeta de los másteres"), .files = false, .folders = true});
            if (folder.empty()) return std::nullopt;
            sources = project.relocatingMissingSources(folder.front());
        } else if (answer != "oneByOne") {
            return std::nullopt;
        }
    }
    for (auto& url : sources) {
        if (HDRProject::isReadableFITS(url)) continue;
        const auto chosen = dialogs_.open({.title = LocalizedText("Localiza %@", url.filename().string()).localized(),
                                           .prompt = localized("Usar máster"),
                                           .extensions = fitsTypes_});
        if (chosen.empty()) return std::nullopt;
        url = chosen.front();
    }
    return sources;
}

bool HDRModel::acceptChangedSources(const HDRProject& project, const std::vector<fs::path>& sources) {
    const auto changed = project.changedSources(sources);
    if (changed.empty()) return true;
    std::string names;
    for (const auto& url : changed) names += (names.empty() ? "" : ", ") + url.filename().string();
    const auto answer = dialogs_.alert(
        {.title = localized("Hay másteres que cambiaron desde que se guardó el proyecto"),
         .message = LocalizedText("El tamaño o la fecha de %@ no son los que anotó el proyecto: puede ser otro "
                                  "archivo, y la fusión ya no sería la misma.",
                                  names)
                        .localized(),
         .buttons = {{.id = "open", .label = localized("Abrir igualmente")},
                     {.id = "cancel", .label = localized("Cancelar"), .isDefault = true, .isCancel = true}}});
    return answer == "open";
}

void HDRModel::cancelProjectOpen() {
    if (!openingProject_) return;
    ++loadID_;
    openingProject_ = false;
    busy_.reset();
    changed();
}

// Export.

bool HDRModel::confirmExport(const HDRSession& session, const std::optional<BlendAlignment>& alignment,
                             ExportFormat format) {
    std::vector<std::string> warnings;
    if (alignment && alignment->concerning) {
        warnings.push_back(LocalizedText("La alineación en la zona de mezcla es irregular (%@ px RMS, %@ "
                                         "coincidencias). Revisa la transición con la lupa.",
                                         fixedLocaleNumber(alignment->rms, 2), std::to_string(alignment->samples))
                               .localized());
    }
    if (!session.sharedPlateauChannels.empty()) {
        std::string channels;
        for (const auto& name : session.sharedPlateauChannels) channels += (channels.empty() ? "" : "/") + name;
        warnings.push_back(localized("Hay indicios de recorte compartido en ") + channels +
                           localized(". Esas zonas pueden seguir perdiendo detalle incluso en la toma más corta."));
    }
    if (warnings.empty()) return true;
    std::string informative;
    for (const auto& warning : warnings) informative += (informative.empty() ? "" : "\n\n") + warning;
    const auto answer = dialogs_.alert(
        {.title = localized("Revisa el resultado antes de exportar"),
         .message = informative,
         .buttons = {
             {.id = "back", .label = localized("Volver a la vista"), .isDefault = true, .isCancel = true},
             {.id = "export", .label = localized(format == ExportFormat::tiff ? "Exportar TIFF" : "Exportar FITS")}}});
    return answer == "export";
}

void HDRModel::exportImage(ExportFormat format, const std::shared_ptr<const SuggestedHDRPreview>& suggested) {
    if (busy_ || (!suggested && !canExport()) || !session_ || !longURL_ || !shortURL_) return;
    const FusionOptions options = suggested ? suggested->options : options_;
    const double stretch = stretch_;
    const HDRDisplayTone tone = displayTone_;

    const std::string stem = fs::path(*longURL_).replace_extension().filename().string();
    const bool tiff = format == ExportFormat::tiff;
    std::string title = "Exportar FITS lineal";
    std::string suffix = "_HDR.fits";
    if (format == ExportFormat::compressedFITS) {
        title = "Exportar FITS con compresión local";
        suffix = "_HDR_compresion_local.fits";
    } else if (tiff) {
        title = "Exportar TIFF de 16 bits";
        suffix = suggested ? "_HDR_vista_sugerida.tiff" : "_HDR_vista.tiff";
    }
    // Every usual extension of the format is kept as typed: "name.tif" is a TIFF name.
    const std::vector<std::string> extensions =
        tiff ? std::vector<std::string>{"tiff", "tif"} : std::vector<std::string>{"fits", "fit", "fts"};
    auto destination = dialogs_.save({.title = localized(title),
                                      .suggestedName = stem + suffix,
                                      .extensions = extensions,
                                      .folder = besideTheMasters()});
    if (!destination) return;
    // The writers are told the format by the name: a bare name gets its extension before it is checked.
    if (destination->extension().empty()) destination->replace_extension(tiff ? "tiff" : "fits");

    std::vector<fs::path> sources{*longURL_, *shortURL_};
    sources.insert(sources.end(), intermediateURLs_.begin(), intermediateURLs_.end());
    if (std::ranges::any_of(sources, [&](const fs::path& source) { return sameFile(source, *destination); })) {
        message_ = localized("Elige un nombre nuevo para proteger los másteres originales.");
        changed();
        return;
    }

    const auto session = session_;
    if (suggested && format != ExportFormat::fits) {
        if (!confirmExport(*session, suggested->alignment, format)) return;
        busy_ = localized(tiff ? "Guardando el TIFF sugerido…" : "Guardando el FITS con compresión local…");
        message_.reset();
        changed();
        writeExport(
            *destination,
            [suggested, session, tiff, path = *destination] {
                if (tiff)
                    suggested->mapping.saveTIFF(path, suggested->image);
                else
                    savePreparedCompressedFITS(path, suggested->image, session->referenceWhite,
                                               suggested->options.compressionAmount());
            },
            true);
        return;
    }

    busy_ = localized("Comprobando la zona de fusión…");
    message_.reset();
    changed();
    inBackground<std::shared_ptr<const std::pair<FusionOutput, std::optional<BlendAlignment>>>>(
        [session, options] {
            auto output = session->compose(options, {.previewStep = 1});
            auto alignment = session->checkBlendAlignment(output);
            return std::make_shared<const std::pair<FusionOutput, std::optional<BlendAlignment>>>(std::move(output),
                                                                                                  alignment);
        },
        [this, session, options, stretch, tone, format, path = *destination](auto outcome) {
            if (!outcome.value) {
                message_ = outcome.failure;
                busy_.reset();
                changed();
                return;
            }
            const auto measured = *outcome.value;
            blendVerification_ = BlendVerification{
                .options = options, .hasCoverage = measured->first.covered > 0, .alignment = measured->second};
            changed();
            if (!confirmExport(*session, measured->second, format)) {
                busy_.reset();
                changed();
                return;
            }
            switch (format) {
                case ExportFormat::fits:
                    busy_ = localized("Guardando FITS lineal a resolución completa…");
                    break;
                case ExportFormat::compressedFITS:
                    busy_ = localized("Comprimiendo las altas luces a resolución completa…");
                    break;
                case ExportFormat::tiff:
                    busy_ = localized("Renderizando el estirado a resolución completa…");
                    break;
            }
            changed();
            writeExport(
                path,
                [session, options, stretch, tone, format, path, measured] {
                    const FITS& image = measured->first.image;
                    switch (format) {
                        case ExportFormat::fits:
                            if (options.mixesExposures())
                                image.save(path, {.history = blendHistory(*session, options),
                                                  .referenceWhite = session->referenceWhite});
                            else
                                image.save(path, {.history = "Preserved original linear values.",
                                                  .referenceWhite = 1,
                                                  .preserveLong = true});
                            break;
                        case ExportFormat::compressedFITS:
                            saveCompressedFITS(path, *session, image, options.compressionAmount());
                            break;
                        case ExportFormat::tiff:
                            saveDisplayTIFF(path, *session, image, stretch, tone);
                            break;
                    }
                },
                false);
        });
}

void HDRModel::writeExport(const fs::path& destination, const std::function<void()>& write, bool announce) {
    inBackground<bool>(
        [write] {
            write();
            return true;
        },
        [this, destination, announce](const Outcome<bool>& outcome) {
            busy_.reset();
            if (!outcome.value) {
                message_ = outcome.failure;
            } else {
                // The status line says where the file went, whether or not
                // the desktop can show it.
                dialogs_.reveal(destination, RevealAsk::afterSaving);
                message_ =
                    LocalizedText("Guardado en %@.", announce ? destination.filename().string() : destination.string())
                        .localized();
                savedMessage_ = message_;
            }
            changed();
        });
}

}  // namespace tarvo
