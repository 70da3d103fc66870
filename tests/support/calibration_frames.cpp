/*
 * Builds synthetic sensor frames whose noiseless signal follows from a few formulas, so a test can
 * compute the expected result itself. The three SensorModel methods turn a flat, row-by-row sample
 * index into bias, thermal rate and vignetting. Each frame function combines them in a lambda and
 * passes it to render, which adds the optional read noise and the header cards. Finished frames
 * can then go through withCards for other headers and through writeFrames to disk.
 */
#include "support/calibration_frames.h"

#include "support/simulated_sky.h"

#include "platform/numbers.h"
#include "support/noise.h"

#include <cmath>
#include <numbers>

namespace tarvo::test {

namespace {

// Values are in FITS card syntax: text carries its own single quotes, numbers do not. The sensor's
// cards come last.
std::vector<std::pair<std::string, std::string>> frameCards(const SensorModel& sensor, const std::string& type,
                                                            double seconds) {
    std::vector<std::pair<std::string, std::string>> cards = {{"IMAGETYP", "'" + type + "'"},
                                                              {"EXPTIME", shortestText(seconds)}};
    if (!sensor.bayer.empty()) cards.emplace_back("BAYERPAT", "'" + sensor.bayer + "'");
    cards.insert(cards.end(), sensor.cards.begin(), sensor.cards.end());
    return cards;
}

template <class Signal>
FITS render(const SensorModel& sensor, const std::string& type, double seconds, uint64_t seed, Noise noise,
            Signal signal) {
    const int64_t n = sensor.width * sensor.height;
    std::vector<float> pixels(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // The noise depends only on seed and index, so a bias and a dark of the same seed carry
        // identical noise.
        const double read = noise == Noise::gaussian ? sensor.noise * gaussianNoise(seed * 7919 + 17, i) : 0;
        pixels[static_cast<size_t>(i)] = static_cast<float>(signal(i) + read);
    }
    return planarImage(sensor.width, sensor.height, 1, std::move(pixels), frameCards(sensor, type, seconds));
}

}  // namespace

double SensorModel::biasAt(int64_t index) const {
    const int64_t column = index % width;
    // Every row repeats the same wave, about nine columns long. By default column 0 gives 500 and
    // column 2 about 511.8.
    return bias + biasPattern * std::sin(0.7 * static_cast<double>(column));
}

double SensorModel::thermalRateAt(int64_t index) const {
    // A smooth glow from one corner on a pixel-to-pixel pattern.
    const double x = static_cast<double>(index % width) / static_cast<double>(width);
    const double y = static_cast<double>(index / width) / static_cast<double>(height);
    // The pattern hashes the index alone, so it is identical in darks and lights and scales with
    // exposure. The glow is zero along the first row and column.
    return darkCurrent * (0.6 + 0.8 * unitOf(mixBits(static_cast<uint64_t>(index) + 11)) + 0.5 * x * y);
}

double SensorModel::vignetteAt(int64_t index) const {
    // The centre lies between samples when the width is even: 96 columns give 47.5. Both
    // dimensions must exceed 1, or the divisions below are by zero.
    const double cx = (static_cast<double>(width) - 1) / 2;
    const double cy = (static_cast<double>(height) - 1) / 2;
    const double dx = (static_cast<double>(index % width) - cx) / cx;
    const double dy = (static_cast<double>(index / width) - cy) / cy;
    // In a corner dx and dy are both ±1, so the default 0.3 leaves 1 - 0.3 * 2 / 2 = 0.7.
    return 1 - vignetting * (dx * dx + dy * dy) / 2;
}

FITS biasFrame(const SensorModel& sensor, uint64_t seed, Noise noise) {
    return render(sensor, "Bias Frame", 0.001, seed, noise, [&](int64_t i) { return sensor.biasAt(i); });
}

FITS darkFrame(const SensorModel& sensor, double seconds, uint64_t seed, Noise noise) {
    return render(sensor, "Dark Frame", seconds, seed, noise,
                  [&](int64_t i) { return sensor.biasAt(i) + sensor.thermalRateAt(i) * seconds; });
}

FITS flatFrame(const SensorModel& sensor, uint64_t seed, Noise noise, double brightness) {
    // Brightness scales the light but not the bias. No thermal signal is added, so subtracting the
    // bias leaves pure vignetted light.
    return render(sensor, "Flat Field", 2, seed, noise,
                  [&](int64_t i) { return sensor.biasAt(i) + sensor.flatLevel * brightness * sensor.vignetteAt(i); });
}

// Lights carry no noise, so the seed of 0 has no effect. The sky needs at least width * height
// values.
FITS lightFrame(const SensorModel& sensor, double seconds, const std::vector<float>& sky) {
    return render(sensor, "Light Frame", seconds, 0, Noise::none, [&](int64_t i) {
        return sensor.biasAt(i) + sensor.thermalRateAt(i) * seconds +
               static_cast<double>(sky[static_cast<size_t>(i)]) * sensor.vignetteAt(i);
    });
}

FITS withCards(FITS image, const std::vector<std::pair<std::string, std::string>>& cards) {
    // An image without pixels serves only to have planarImage format the cards.
    FITS extra = planarImage(image.width, image.height, image.channels, {}, cards);
    for (const auto& card : extra.cards) {
        const auto keyword = std::string(FITS::cardKeyword(card));
        // Old cards of the keyword go first, so a new one replaces them, and the last of several
        // equal keywords wins.
        std::erase_if(image.cards, [&](const std::string& c) { return FITS::cardKeyword(c) == keyword; });
        image.cards.push_back(card);
    }
    // The header is also held as a keyword map, which must agree with the cards.
    for (const auto& [keyword, value] : extra.keywords) image.keywords[keyword] = value;
    return image;
}

std::vector<std::filesystem::path> writeFrames(const std::filesystem::path& folder, const std::string& stem,
                                               const std::vector<FITS>& frames) {
    std::vector<std::filesystem::path> paths;
    for (size_t k = 0; k < frames.size(); ++k) {
        // Numbers start at 0 without padding, so sorted by name, 10 comes before 2.
        paths.push_back(folder / (stem + "-" + std::to_string(k) + ".fits"));
        writeFloatFITS(paths.back(), frames[k]);
    }
    return paths;
}

}  // namespace tarvo::test
