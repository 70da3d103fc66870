#pragma once

#include "image/fits.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// A file's location with links resolved and the path standardised, so that
// two spellings of one file give one location.
std::filesystem::path fileLocation(const std::filesystem::path& path);

// The kind of frame a header declares in IMAGETYP or FRAME.
enum class FrameType { light, dark, flat, bias, darkFlat };

std::string_view rawValue(FrameType type);
std::optional<FrameType> frameTypeFromRawValue(std::string_view text);
// "Light Frame", "LIGHTS", "Master Dark", "Flat Dark", "Offset"... or nothing.
std::optional<FrameType> frameTypeDeclared(std::string_view text);
// The calibration type a file's name tells beyond doubt ("master_bias",
// "Flats_Ha_003", "darkflat-2s"): exactly one of bias, dark, flat and
// dark-flat among its words, and no word of a light. Nothing otherwise.
std::optional<FrameType> frameTypeNamed(std::string_view fileName);
// Whether a file's name calls it a stacked product ("master", "stacked").
bool namedAsMaster(std::string_view fileName);

// The role a calibration file plays in a run.
enum class StackCalibrationRole { dark, bias, flat, darkFlat };

std::string_view rawValue(StackCalibrationRole role);
namespace StackCalibrationRoles {
// Throws when the header is a stacked master of ours or declares a type the role does not take.
void validate(StackCalibrationRole role, const FITS& header, std::string_view name);
}  // namespace StackCalibrationRoles

// Header values the stacking input groups by.
namespace FrameHeader {
// EXPTIME, else EXPOSURE, rounded to the microsecond.
std::optional<double> groupingExposure(const FITS& header);
// The types IMAGETYP and FRAME declare, IMAGETYP's first.
std::vector<FrameType> declaredFrameTypes(const FITS& header);
// FILTER with blanks and tabs trimmed; empty without one.
std::string declaredFilter(const FITS& header);
// A stacked product rather than a single frame: NCOMBINE above 1, HDRGRID,
// or the word "master" in IMAGETYP or FRAME.
bool isDeclaredMaster(const FITS& header);
// The frames a master says it was stacked from: NCOMBINE, else STACKCNT.
std::optional<int64_t> stackedFrames(const FITS& header);
}  // namespace FrameHeader

// One light, read header-only.
struct StackLight {
    std::filesystem::path url;  // links resolved, path standardised
    FITS header;

    // Refuses masters, calibration frames and lights without an exposure.
    static StackLight read(const std::filesystem::path& path);

    std::optional<double> seconds() const { return FrameHeader::groupingExposure(header); }
    std::string night() const;
    std::string declaredFilter() const { return FrameHeader::declaredFilter(header); }
    std::string session() const;
    std::string name() const { return url.filename().string(); }
};

// A dark master waiting for its group.
struct StackDark {
    std::filesystem::path url;
    double seconds = 0;
    bool hasBias = true;  // false once its level showed the bias taken out

    static StackDark read(const std::filesystem::path& path);
    const std::filesystem::path& id() const { return url; }
    friend bool operator==(const StackDark&, const StackDark&) = default;
};

// The identity of an exposure group: its seconds and its filter in lower case.
struct StackGroupKey {
    double seconds = 0;
    std::string filter;
    friend bool operator==(const StackGroupKey& a, const StackGroupKey& b) {
        return a.seconds == b.seconds && a.filter == b.filter;
    }
};

struct StackGroupKeyHash {
    size_t operator()(const StackGroupKey& key) const;
};

// The lights of one exposure time and filter with their dark.
struct StackGroup {
    double seconds = 0;
    std::vector<StackLight> lights;
    std::string filter;                             // as declared or typed
    std::optional<std::filesystem::path> dark;      // the dark master
    bool darkHasBias = true;                        // the dark still holds the bias
    std::optional<double> darkSeconds;              // a dark taken at another exposure, to be scaled
    std::vector<std::string> excludedByReview;      // names left out by the review
    std::vector<std::filesystem::path> darkFrames;  // single darks to combine

    StackGroupKey id() const;
    // "300 s", "0,5 s" in the user's locale.
    static std::string label(double seconds);
    std::string label() const;
};

// Which of a flat's calibrations is subtracted before it divides the lights.
enum class FlatCorrection { calibrated, bias, darkFlat };
std::string_view rawValue(FlatCorrection correction);
std::optional<FlatCorrection> flatCorrectionFromRawValue(std::string_view text);

struct StackCalibration;

// One observing night and filter, with its own flat.
struct StackAcquisitionSession {
    std::string id;      // night "|" filter in lower case
    std::string night;   // yyyy-MM-dd, or empty
    std::string filter;  // as declared
    std::optional<std::filesystem::path> flat;
    std::vector<std::filesystem::path> flatFrames;
    FlatCorrection flatCorrection = FlatCorrection::calibrated;
    std::optional<std::filesystem::path> darkFlat;
    std::vector<std::filesystem::path> darkFlatFrames;

    StackAcquisitionSession(std::string sessionId, std::string sessionNight, std::string sessionFilter)
        : id(std::move(sessionId)), night(std::move(sessionNight)), filter(std::move(sessionFilter)) {}

    bool hasFlat() const { return flat.has_value() || !flatFrames.empty(); }
    // The shared settings with this session's flat fields and no sessions.
    StackCalibration calibration(const StackCalibration& shared) const;

    // The night of DATE-OBS, else DATE-LOC, less twelve hours, in UTC.
    static std::string nightOf(const FITS& header);
    static std::string key(std::string_view night, std::string_view filter);
    // The filter as sessions are keyed by it: blanks trimmed, in lower case.
    std::string filterKey() const;
    // "Noche del 05/03/2024", or "Sin fecha".
    static std::string nightLabel(std::string_view night);
    std::string label() const;

    friend bool operator==(const StackAcquisitionSession&, const StackAcquisitionSession&) = default;
};

}  // namespace tarvo
