#pragma once

// A project file: what reopens a fusion as the user left it, never pixels.

#include "hdr/display_mapping.h"
#include "hdr/fusion.h"
#include "hdr/preview.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct HDRProject {
    using Point = PixelPoint;

    // What a project notes of a master, to tell when the file changed.
    struct MasterRecord {
        int64_t bytes = 0;
        int64_t modified = 0;  // nanoseconds since the epoch

        // The record of the file as it is now, none when it cannot be read.
        static std::optional<MasterRecord> of(const std::filesystem::path& path);
        friend bool operator==(const MasterRecord&, const MasterRecord&) = default;
    };

    // The largest project file that is read.
    static constexpr int64_t maximumBytes = 512'000;

    int64_t formatVersion = 1;
    std::string longPath;
    std::string shortPath;
    std::vector<std::string> intermediates;
    FusionOptions options;
    std::optional<FusionOptions> reference;
    HDRDisplayTone tone;
    double stretch = 2.2;
    int64_t viewport = 0;  // 0 whole field, 1 detail, 2 close-up
    std::string mode = "HDR";
    bool compare = false;
    std::optional<Point> focus;
    std::optional<Point> inspected;
    std::optional<HDRPreviewLook> look;
    // One per source in the order of sourceURLs(); empty in projects saved
    // before masters were noted.
    std::vector<MasterRecord> masters;

    // Pretty-printed JSON with sorted keys, written atomically.
    void save(const std::filesystem::path& path) const;
    // Throws HDRError for a file too large, of another version, with settings
    // out of range or invalid paths, or that is no project; std::system_error
    // when it cannot be read.
    static HDRProject read(const std::filesystem::path& path);

    std::string json() const;
    // `file` names the project in the messages of a damaged one.
    static HDRProject decoded(std::string_view json, const std::string& file);

    std::vector<std::filesystem::path> sourceURLs() const;
    static bool isFITS(const std::filesystem::path& path);
    static bool isReadableFITS(const std::filesystem::path& path);
    // The sources with missing masters replaced by same-named readable files in the folder.
    // The files among `sources` (in the order of sourceURLs()) whose size or
    // date is not what the project noted.
    std::vector<std::filesystem::path> changedSources(const std::vector<std::filesystem::path>& sources) const;
    std::vector<std::filesystem::path> relocatingMissingSources(
        const std::optional<std::filesystem::path>& folder) const;

    friend bool operator==(const HDRProject&, const HDRProject&) = default;
};

}  // namespace tarvo
