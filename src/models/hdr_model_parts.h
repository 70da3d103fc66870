#pragma once

// What the parts of the HDR workflow model share: the requests and results
// of its background tasks, the wrapper that runs them, and a few helpers.
// Each activity of the model (loading, adjustment and previews, export,
// projects) lives in a file of its own; this header is for them alone.

#include "models/hdr_model.h"
#include "models/task_outcome.h"
#include "platform/errors.h"
#include "platform/localized_text.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvo {

namespace hdr_model_parts {

namespace fs = std::filesystem;

template <class Result>
using Outcome = TaskOutcome<Result>;

inline std::string localized(std::string_view text) { return localizedKey(text); }

// The same file under any spelling: links resolved, paths normalised, and
// the file's identity where both exist (a case-insensitive volume takes
// another spelling for the same file).
inline fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(path, error);
    if (error) canonical = fs::absolute(path, error);
    return canonical.lexically_normal();
}

inline bool sameFile(const fs::path& a, const fs::path& b) {
    if (resolved(a) == resolved(b)) return true;
    std::error_code identity;
    return fs::equivalent(a, b, identity) && !identity;
}

}  // namespace hdr_model_parts

struct HDRModel::LoadRequest {
    std::filesystem::path longURL;
    std::filesystem::path shortURL;
    std::vector<std::filesystem::path> intermediates;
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
        auto outcome = std::make_shared<TaskOutcome<Result>>(attempt<Result>(work));
        main->postToMain([alive, done, outcome] {
            if (alive.expired()) return;
            done(std::move(*outcome));
        });
    });
}

}  // namespace tarvo
