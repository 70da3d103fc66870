#pragma once

// Masters of one simulated field at several exposures, and a writer of
// float FITS masters with their quality extension.

#include "image/fits.h"
#include "image/fits_cards.h"
#include "platform/byte_reader.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "support/noise.h"
#include "support/simulated_sky.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarvo::test {

// The sky's level in every channel and the clipping level of the long master.
inline constexpr float skyLevel = 1000;
inline constexpr float longClip = 60000;
inline constexpr double colourFactors[3] = {1.0, 0.85, 0.7};

// A 32-bit float master with EXPTIME and the given cards, and a QZQUALITY
// extension when the image carries flags.
inline void writeMaster(const std::filesystem::path& path, const FITS& image,
                        const std::vector<std::pair<std::string, std::string>>& cards = {}) {
    std::vector<std::string> header = FITS::keepingCards(
        image.cards, [](std::string_view keyword) { return !FITS::structuralKeywords().contains(keyword); });
    for (const auto& [keyword, value] : cards) header.push_back(headerCard(keyword, value));
    std::vector<std::pair<std::string, std::string>> extra;
    if (image.quality) extra.emplace_back("EXTEND", "T");
    const auto count = static_cast<int64_t>(image.pixels.size());
    const Bytes primary = FITS::plainFITS(
        -32, image.width, image.height, image.channels, header, extra, count * 4, [&](std::span<uint8_t> payload) {
            for (int64_t i = 0; i < count; ++i)
                storeBE32(payload.data() + 4 * i, std::bit_cast<uint32_t>(image.pixels[static_cast<size_t>(i)]));
        });
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(primary.data()), static_cast<std::streamsize>(primary.size()));
    if (image.quality) {
        FITSCards extension;
        extension.fixed("XTENSION= 'IMAGE   '");
        extension.integer("BITPIX", 8);
        extension.integer("NAXIS", image.channels == 3 ? 3 : 2);
        extension.integer("NAXIS1", image.width);
        extension.integer("NAXIS2", image.height);
        if (image.channels == 3) extension.integer("NAXIS3", 3);
        extension.integer("PCOUNT", 0);
        extension.integer("GCOUNT", 1);
        extension.fixed("EXTNAME = 'QZQUALITY'");
        extension.integer("QZQVER", 1);
        const auto bytes = extension.bytes();
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.write(reinterpret_cast<const char*>(image.quality->data()), static_cast<std::streamsize>(count));
        const std::vector<char> padding(static_cast<size_t>((2880 - count % 2880) % 2880), 0);
        out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline SkyOptions hdrSky(int64_t width = 1024, int64_t height = 768, uint64_t seed = 1) {
    // A nebula whose core peaks at 300,000 above the sky, far past the long master's clipping.
    return SkyOptions{.width = width,
                      .height = height,
                      .seed = seed,
                      .starCount = 150,
                      .sky = skyLevel,
                      .noise = 10,
                      .nebula = SkyNebula{.x = static_cast<double>(width) * 0.55,
                                          .y = static_cast<double>(height) * 0.45,
                                          .radius = static_cast<double>(std::min(width, height)) / 8,
                                          .peak = 4000,
                                          .coreRadius = static_cast<double>(std::min(width, height)) / 40,
                                          .corePeak = 300000}};
}

// One exposure of the simulated field: the truth of every channel, the
// truth turned into this exposure's units and clipped, with noise and flags.
struct Exposure {
    FITS image;
    std::vector<float> truth;  // long-master units, on this exposure's grid
};

struct ExposureOptions {
    double exposure = 300;
    double divisor = 1;  // long units per unit of this exposure
    float pedestal = 0;  // added after the division, with the sky taken off first
    std::optional<float> clip;
    // The relative pixel-to-pixel spread of clipped samples: calibration
    // (a dark's noise, a flat's division) leaves a clipped top uneven.
    double clippedSpread = 0;
    double noiseScale = 1;
    uint64_t noiseSeed = 1;
    FramePose pose;
    int64_t channels = 3;
    bool flags = true;
};

// value = (truth − sky) / divisor + pedestal + noise; a divisor of 1 and no
// pedestal keep the truth's own units.
inline Exposure simulatedExposure(const SimulatedSky& sky, const ExposureOptions& o) {
    const auto frame = sky.frame({.pose = o.pose, .noiseSeed = o.noiseSeed});
    const int64_t plane = frame.image.plane();
    Exposure result;
    result.truth.resize(static_cast<size_t>(plane * o.channels));
    std::vector<float> pixels(result.truth.size());
    std::vector<uint8_t> flags(result.truth.size(), 0);
    for (int64_t c = 0; c < o.channels; ++c) {
        const double factor = o.channels == 3 ? colourFactors[c] : 1.0;
        for (int64_t i = 0; i < plane; ++i) {
            const double clean = frame.noiseless.pixels[static_cast<size_t>(i)];
            const double noise = frame.image.pixels[static_cast<size_t>(i)] - clean;
            const double truth = skyLevel + factor * (clean - skyLevel);
            double value = o.divisor == 1 && o.pedestal == 0
                               ? truth + noise * o.noiseScale
                               : (truth - skyLevel) / o.divisor + o.pedestal + noise * o.noiseScale;
            const auto k = static_cast<size_t>(c * plane + i);
            if (o.clip && value >= *o.clip) {
                value = *o.clip * (1 + o.clippedSpread * gaussianNoise(~o.noiseSeed, static_cast<int64_t>(k)));
                flags[k] = PixelQuality::saturated;
            }
            result.truth[k] = static_cast<float>(truth);
            pixels[k] = static_cast<float>(value);
        }
    }
    result.image =
        planarImage(frame.image.width, frame.image.height, o.channels, pixels, {{"EXPTIME", shortestText(o.exposure)}});
    if (o.flags) result.image.quality = SharedBuffer<uint8_t>::copyOf(flags);
    return result;
}

// The long master clipped at 60,000 and flagged.
inline Exposure longExposure(const SimulatedSky& sky, int64_t channels = 3) {
    return simulatedExposure(sky, {.exposure = 300, .clip = longClip, .channels = channels});
}

// short = (truth − 1000) / 10 + 200, with its own noise and flags.
inline Exposure shortExposure(const SimulatedSky& sky, FramePose pose = {}, int64_t channels = 3) {
    return simulatedExposure(sky, {.exposure = 30,
                                   .divisor = 10,
                                   .pedestal = 200,
                                   .clip = 65000,
                                   .noiseScale = 0.3,
                                   .noiseSeed = 2,
                                   .pose = pose,
                                   .channels = channels});
}

inline std::string errorMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const HDRError& error) {
        return error.message();
    }
    return "<no error>";
}

}  // namespace tarvo::test
