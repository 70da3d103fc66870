#pragma once

// The observable state of one HDR fusion workflow: the chosen masters, the
// fusion and display settings, the loaded session, the shown preview and the
// background work that keeps them in step. Every member runs on the main
// thread; background work receives shared copies and posts its outcome back,
// where generation counters decide whether it is still current.

#include "hdr/display_mapping.h"
#include "hdr/fusion.h"
#include "hdr/hdr_project.h"
#include "hdr/hdr_session.h"
#include "hdr/preview.h"
#include "hdr/suggested_mapping.h"
#include "models/dialogs.h"
#include "models/observable.h"
#include "models/scheduler.h"
#include "stacking/stack_results.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The framing of the preview.
enum class PreviewZoom { field = 0, detail = 1, close = 2 };
std::optional<PreviewZoom> previewZoom(int64_t rawValue);
// The side of the square crop around the focus; absent for the whole field.
std::optional<int64_t> detailSide(PreviewZoom zoom);

enum class ExportFormat { fits, compressedFITS, tiff };

struct RenderedPreview {
    PreviewSet images;
    FusionOptions options;
    HDRDisplayTone tone;
    double stretch = 2.2;
    HDRPreviewLook look = HDRPreviewLook::compressedFITS;
    bool precise = false;  // drawn at the full preview size
    std::optional<std::string> issue;
    int64_t revision = 0;  // the render request that produced it
};

struct BlendVerification {
    FusionOptions options;
    bool hasCoverage = false;
    std::optional<BlendAlignment> alignment;
    friend bool operator==(const BlendVerification&, const BlendVerification&) = default;
};

// One master of a finished stacking run, as the HDR workflow takes it over.
struct StackedMaster {
    double seconds = 0;
    std::filesystem::path url;
};

class HDRModel : public Observable {
public:
    static constexpr int64_t dialRasterLimit = 560;
    static constexpr int64_t dialFieldLimit = 640;
    static constexpr std::chrono::milliseconds dialPause{160};
    static constexpr std::chrono::milliseconds exactPause{240};
    static constexpr const char* projectExtension = "noctilume";

    HDRModel(Scheduler& scheduler, Dialogs& dialogs);
    ~HDRModel() override;

    // Published state.
    const std::optional<std::filesystem::path>& longURL() const { return longURL_; }
    const std::optional<std::filesystem::path>& shortURL() const { return shortURL_; }
    const std::vector<std::filesystem::path>& intermediateURLs() const { return intermediateURLs_; }
    const FusionOptions& options() const { return options_; }
    PreviewZoom viewport() const { return viewport_; }
    double stretch() const { return stretch_; }
    const HDRDisplayTone& displayTone() const { return displayTone_; }
    PreviewMode previewMode() const { return previewMode_; }
    HDRPreviewLook previewLook() const { return previewLook_; }
    bool compareAdjustment() const { return compareAdjustment_; }
    const std::optional<FusionOptions>& referenceOptions() const { return referenceOptions_; }
    const std::optional<std::string>& busy() const { return busy_; }
    const std::optional<std::string>& message() const { return message_; }
    // Whether the message tells of a finished export rather than asking for attention.
    bool messageIsConfirmation() const { return message_ && message_ == savedMessage_; }
    const std::optional<RenderedPreview>& displayed() const { return displayed_; }
    bool refreshingHDR() const { return refreshingHDR_; }
    bool openingProject() const { return openingProject_; }
    const std::optional<BlendVerification>& blendVerification() const { return blendVerification_; }
    const std::shared_ptr<const HDRSession>& session() const { return session_; }
    const std::shared_ptr<const SuggestedHDRPreview>& suggestedPreview() const { return suggestedPreview_; }

    // The settings the screens adjust. Each store only notifies; the screens
    // follow a slider with render(false, true), a mode, look or comparison
    // change with render(), and a change of viewport with viewChanged().
    void setOptions(const FusionOptions& options);
    void setViewport(PreviewZoom viewport);
    void setStretch(double stretch);
    void setDisplayTone(const HDRDisplayTone& tone);
    void setPreviewMode(PreviewMode mode);
    void setPreviewLook(HDRPreviewLook look);
    void setCompareAdjustment(bool compare);
    // Forgets the last result or error message, as a new start does.
    void clearMessage();

    // Bookkeeping, read by the screens and by tests.
    int64_t loadID() const { return loadID_; }
    int64_t previewID() const { return previewID_; }
    int64_t viewID() const { return viewID_; }
    bool rendering() const { return rendering_; }
    bool adjustingDial() const { return adjustingDial_; }
    const std::optional<PixelPoint>& focus() const { return focus_; }
    const std::optional<PixelPoint>& inspected() const { return inspected_; }
    const std::optional<std::string>& previewIssue() const { return previewIssue_; }
    bool exactPreviewWanted() const { return preciseKey_.has_value(); }
    bool exactPreviewReady() const { return preparedPreview_ != nullptr; }
    // Lower-case extensions the master panels accept, sorted.
    const std::vector<std::string>& fitsTypes() const { return fitsTypes_; }

    // Derived values.
    HDRPreviewLook effectivePreviewLook() const;
    bool zoom() const { return viewport_ != PreviewZoom::field; }
    std::optional<FusionOptions> shownOptions() const;
    const PreviewSet* previews() const { return displayed_ ? &displayed_->images : nullptr; }
    bool canExport() const;

    // Choice of masters.
    void setFile(const std::filesystem::path& url, bool isShort);
    void choose(bool isShort);
    void chooseIntermediates();
    void removeIntermediate(const std::filesystem::path& url);
    void viewChanged();

    // Loading.
    void process();
    // Masters of a stacking run, longest exposure first.
    void fuseStackedMasters(const std::vector<StackedMaster>& masters);
    // A stacking run's masters, longest exposure first, as the run wrote them.
    void fuseStackedMasters(const StackBatch& batch);

    // Preview rendering.
    void render(bool exactField = false, bool dial = false);
    void selectFocus(double x, double y);
    void pinReference();
    void refreshHDR();

    // Suggested view and verification.
    void prepareSuggestedPreview();
    void closeSuggestedPreview();
    void verifyBlend();

    // Projects.
    void saveProject();
    void openProject();
    void cancelProjectOpen();

    // Export.
    void exportImage(ExportFormat format, const std::shared_ptr<const SuggestedHDRPreview>& suggested = nullptr);

private:
    struct CompositionKey {
        int64_t view = 0;
        FusionOptions options;
        std::optional<FusionOptions> reference;
        bool compressed = false;
        friend bool operator==(const CompositionKey&, const CompositionKey&) = default;
    };
    struct PreparedPreview {
        HDRPreviewSource source;
        FieldComposition composition;
    };
    struct PassRequest;
    struct PassResult;
    struct LoadRequest;
    struct LoadResult;

    // Runs `work` in the background and hands its value to `done` on the main
    // thread, unless the model is gone by then.
    template <class Result, class Work, class Done>
    TaskHandle inBackground(Work work, Done done);

    void invalidateSession();
    void startLoad(LoadRequest request);
    void applyLoad(const LoadRequest& request, const LoadResult& result);
    void renderPass();
    void finishPass(const PassRequest& request, PassResult result, bool cancelled);
    void prepareExactPreview(bool immediately);
    void startExactPreparation(const CompositionKey& key);
    std::optional<std::vector<std::filesystem::path>> locateProjectSources(const HDRProject& project);
    // Asks whether to open a project whose masters changed since it was saved.
    bool acceptChangedSources(const HDRProject& project, const std::vector<std::filesystem::path>& sources);
    bool confirmExport(const HDRSession& session, const std::optional<BlendAlignment>& alignment, ExportFormat format);
    void writeExport(const std::filesystem::path& destination, const std::function<void()>& write, bool announce);

    Dialogs& dialogs_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    std::optional<std::filesystem::path> besideTheMasters() const;
    std::optional<std::filesystem::path> longURL_;
    std::optional<std::filesystem::path> shortURL_;
    std::vector<std::filesystem::path> intermediateURLs_;
    FusionOptions options_;
    PreviewZoom viewport_ = PreviewZoom::detail;
    double stretch_ = 2.2;
    HDRDisplayTone displayTone_{
        .coreBrightness = 65, .transitionSoftness = 50, .midtones = 0, .protectHighlights = true};
    PreviewMode previewMode_ = PreviewMode::hdr;
    HDRPreviewLook previewLook_ = HDRPreviewLook::compressedFITS;
    bool compareAdjustment_ = false;
    std::optional<FusionOptions> referenceOptions_;
    std::optional<std::string> busy_;
    std::optional<std::string> message_;
    std::optional<std::string> savedMessage_;  // the last message of a finished export
    std::optional<RenderedPreview> displayed_;
    bool refreshingHDR_ = false;
    bool openingProject_ = false;
    std::optional<BlendVerification> blendVerification_;
    std::shared_ptr<const HDRSession> session_;
    std::shared_ptr<const SuggestedHDRPreview> suggestedPreview_;

    int64_t loadID_ = 0;
    int64_t previewID_ = 0;
    int64_t viewID_ = 0;
    bool rendering_ = false;
    TimerHandle interactionTask_;
    std::optional<TaskHandle> rasterTask_;
    bool rasterIsHD_ = false;
    bool adjustingDial_ = false;
    std::shared_ptr<const HDRPreviewSource> cachedSource_;
    std::optional<CompositionKey> preciseKey_;
    std::shared_ptr<const PreparedPreview> preparedPreview_;
    TimerHandle preciseTimer_;
    std::optional<TaskHandle> preciseTask_;
    std::optional<std::string> previewIssue_;
    std::optional<PixelPoint> focus_;
    std::optional<PixelPoint> inspected_;
    std::vector<std::string> fitsTypes_;
};

}  // namespace tarvo
