#pragma once

#include "image/fits.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

// A sensor whose every signal is known: a bias with a column pattern, a
// thermal signal that grows with the exposure, vignetting and Gaussian read
// noise. Frames of one seed are the same whatever the number of threads.
struct SensorModel {
    int64_t width = 96;
    int64_t height = 64;
    std::string bayer;                                       // "RGGB" and so on, or empty for mono
    double bias = 500;                                       // mean offset, ADU
    double biasPattern = 12;                                 // amplitude of the fixed column pattern
    double darkCurrent = 0.4;                                // mean thermal signal, ADU per second
    double vignetting = 0.3;                                 // share of the light lost in the corners
    double flatLevel = 20000;                                // light of a flat at the centre
    double noise = 5;                                        // read noise sigma
    std::vector<std::pair<std::string, std::string>> cards;  // added to every frame

    double biasAt(int64_t index) const;
    double thermalRateAt(int64_t index) const;  // ADU per second
    double vignetteAt(int64_t index) const;     // 1 at the centre
};

enum class Noise { none, gaussian };

// Frames as the camera would write them, with IMAGETYP and EXPTIME.
FITS biasFrame(const SensorModel& sensor, uint64_t seed, Noise noise = Noise::gaussian);
FITS darkFrame(const SensorModel& sensor, double seconds, uint64_t seed, Noise noise = Noise::gaussian);
FITS flatFrame(const SensorModel& sensor, uint64_t seed, Noise noise = Noise::gaussian, double brightness = 1);
// A light of the given sky signal (before vignetting), one value per sample.
FITS lightFrame(const SensorModel& sensor, double seconds, const std::vector<float>& sky);

// The same image with further cards: ("CCD-TEMP", "-10"), ("IMAGETYP", "'Dark'").
FITS withCards(FITS image, const std::vector<std::pair<std::string, std::string>>& cards);

// Writes each frame as a float FITS file named <stem>-<n>.fits; returns the paths.
std::vector<std::filesystem::path> writeFrames(const std::filesystem::path& folder, const std::string& stem,
                                               const std::vector<FITS>& frames);

}  // namespace tarvo::test
