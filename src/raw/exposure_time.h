#pragma once

#include "raw/tiff_file.h"

#include <optional>
#include <span>

namespace tarvo::CameraRaw {

// One directory that may record the exposure, with the container it lies in.
struct ExposurePlace {
    const TIFFFile* tiff;
    const TIFFFile::Directory* directory;
};

// An exposure in seconds that a camera could have made: finite, from
// 1/100,000 s (beyond the fastest electronic shutter) to 3 hours (beyond any
// single sub-exposure of the night sky).
bool plausibleExposure(double seconds);

// The exposure the places record, asked in the order given, or nothing when
// none records a plausible one. Read failures propagate as HDRError.
std::optional<double> recordedExposure(std::span<const ExposurePlace> places);

}  // namespace tarvo::CameraRaw
