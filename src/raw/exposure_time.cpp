// Where a camera file keeps the exposure time, and which record is believed
// when it keeps it in several places.

#include "raw/exposure_time.h"

#include <cmath>

namespace tarvo::CameraRaw {

namespace {

constexpr int64_t exposureTimeTag = 33434;
constexpr int64_t shutterSpeedTag = 37377;  // APEX Tv: 2^-Tv seconds
constexpr double shortestExposure = 1e-5;
constexpr double longestExposure = 3 * 3600;

// The first value of a tag, nothing when the directory lacks it.
std::optional<double> firstNumber(const ExposurePlace& place, int64_t tag) {
    const auto found = place.directory->find(tag);
    if (found == place.directory->end()) return std::nullopt;
    const auto values = place.tiff->numbers(found->second);
    if (values.empty()) return std::nullopt;
    return values[0];
}

}  // namespace

bool plausibleExposure(double seconds) {
    return std::isfinite(seconds) && seconds >= shortestExposure && seconds <= longestExposure;
}

// The time wins over the shutter speed wherever either lies, since Tv is
// only its logarithm, rounded. Among the places the earlier wins: callers
// list the Exif directory, where the camera writes the time, before the
// copies that TIFF/EP layouts and converters keep beside the image.
//
// A directory that records a time of 0 or one no camera makes holds
// placeholders, not an exposure, and its shutter speed is not believed
// either: some writers fill both with zeros, and a Tv of 0 would read as 1 s.
//
// Maker notes are not asked. Canon's keeps the exposure as a code in 1/32 of
// a stop that only approaches the time (a code of 276, 1/395 s, beside an
// Exif time of 1/400 s), and Nikon's holds no exposure field of a known
// encoding that a file's Exif time could confirm. The cameras that write
// these notes write the Exif time beside them.
std::optional<double> recordedExposure(std::span<const ExposurePlace> places) {
    for (const auto& place : places)
        if (const auto time = firstNumber(place, exposureTimeTag); time && plausibleExposure(*time)) return time;
    for (const auto& place : places) {
        if (place.directory->contains(exposureTimeTag)) continue;
        const auto tv = firstNumber(place, shutterSpeedTag);
        if (!tv || !std::isfinite(*tv)) continue;
        if (const double seconds = std::exp2(-*tv); plausibleExposure(seconds)) return seconds;
    }
    return std::nullopt;
}

}  // namespace tarvo::CameraRaw
