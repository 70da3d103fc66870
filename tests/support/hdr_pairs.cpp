/*
 * Simulates exposures of one star field and writes them as FITS files. simulatedPair builds a
 * single SimulatedSky and passes it to render once per master, so the masters share their stars
 * and nebula and differ in scale, clipping, noise, pose and seeing. Only the long master's call
 * asks render for the true light, which therefore lies on the long grid. writePair then stores the
 * finished images.
 */
#include "support/hdr_pairs.h"

#include "platform/numbers.h"

#include <algorithm>

namespace tarvo::test {

namespace {

// How one master is derived from the sky. The divisor is the number of long units per unit of this
// master; pedestal, clip and declared are in the master's own units, and noise multiplies the
// noise the sky frame came with.
struct Rendering {
    double exposure;
    double divisor;
    float pedestal;
    float clip;
    std::optional<float> declared;
    double noise;
    FramePose pose;
    uint64_t noiseSeed;
    double seeing = 1;
};

// When truth is given, it is resized to match the pixels and receives the light in long units, sky
// level included, before noise and clipping.
FITS render(const SimulatedSky& sky, int64_t channels, const Rendering& r, std::vector<float>* truth) {
    const auto frame = sky.frame({.pose = r.pose, .fwhmScale = r.seeing, .noiseSeed = r.noiseSeed});
    const double level = sky.options().sky;
    const int64_t plane = frame.image.plane();
    std::vector<float> pixels(static_cast<size_t>(plane * channels));
    if (truth) truth->resize(pixels.size());
    for (int64_t c = 0; c < channels; ++c) {
        const double factor = channelFactor(channels, c);
        for (int64_t i = 0; i < plane; ++i) {
            const double clean = frame.noiseless.pixels[static_cast<size_t>(i)];
            // The frame comes with and without noise; their difference isolates the noise, so it
            // can be scaled apart from the light.
            const double noise = frame.image.pixels[static_cast<size_t>(i)] - clean;
            // Only the light above the sky level takes the channel's factor; the level itself
            // stays equal in all channels.
            const double light = factor * (clean - level);
            // A divisor of exactly 1 keeps the sky level and ignores the pedestal. Otherwise the
            // pedestal replaces the level: light of 5000 with divisor 10 and pedestal 200 gives
            // 700 before noise.
            const double value =
                r.divisor == 1 ? level + light + noise * r.noise : light / r.divisor + r.pedestal + noise * r.noise;
            const auto k = static_cast<size_t>(c * plane + i);
            // Clipping comes last, after noise and pedestal, so saturated samples all hold exactly
            // the clip value.
            pixels[k] = static_cast<float>(std::min(value, static_cast<double>(r.clip)));
            if (truth) (*truth)[k] = static_cast<float>(level + light);
        }
    }
    std::vector<std::pair<std::string, std::string>> cards{{"EXPTIME", shortestText(r.exposure)}};
    if (r.declared) cards.emplace_back("SATURATE", shortestText(static_cast<double>(*r.declared)));
    return planarImage(frame.image.width, frame.image.height, channels, std::move(pixels), cards);
}

}  // namespace

// The fwhm is given as a Gaussian sigma of 1.7 times 2.3548, about 4.0.
SkyOptions pairSky(uint64_t seed, double coreRadius, double corePeak) {
    return {.width = 640,
            .height = 480,
            .seed = seed,
            .starCount = 90,
            .separation = 26,
            .fwhm = 1.7 * 2.3548,
            .faintestPeak = 300,
            .brightestPeak = 300'000,
            .nebula = SkyNebula{
                .x = 330, .y = 250, .radius = 80, .peak = 2500, .coreRadius = coreRadius, .corePeak = corePeak}};
}

// With three channels c must be 0, 1 or 2, as it indexes the table; any other channel count gives
// 1 throughout.
double channelFactor(int64_t channels, int64_t c) {
    constexpr double factors[3] = {1.0, 0.85, 0.7};
    return channels == 3 ? factors[c] : 1.0;
}

SimulatedPair simulatedPair(const PairOptions& o) {
    const SimulatedSky sky(o.sky);
    SimulatedPair pair;
    // Chooses the SATURATE value: none when the master declares nothing, else the explicit level,
    // else the level where it really clips.
    const auto declared = [](bool declares, std::optional<float> level, float clip) {
        return declares ? std::optional(level.value_or(clip)) : std::nullopt;
    };
    pair.longMaster = render(sky, o.channels,
                             {.exposure = o.longExposure,
                              .divisor = 1,
                              .pedestal = 0,
                              .clip = o.longClip,
                              .declared = declared(o.longDeclares, o.longDeclared, o.longClip),
                              .noise = 1,
                              .pose = {},
                              .noiseSeed = o.noiseSeed},
                             &pair.truth);
    // The short master and the intermediates differ only in ratio and seed. The exposure shrinks
    // with the ratio: 300 at ratio 10 becomes 30.
    const auto shorter = [&](double ratio, uint64_t seed) {
        return render(sky, o.channels,
                      {.exposure = o.longExposure / ratio,
                       .divisor = ratio,
                       .pedestal = o.shortPedestal,
                       .clip = o.shortClip,
                       .declared = declared(o.shortDeclares, o.shortDeclared, o.shortClip),
                       .noise = o.shortNoise,
                       .pose = o.pose,
                       .noiseSeed = seed,
                       .seeing = o.shortSeeing},
                      nullptr);
    };
    // Each master gets its own seed, so their noise is not a copy of another's: from noiseSeed 1
    // the long one uses 1, the short one 2 and the intermediates 3, 4 and on.
    pair.shortMaster = shorter(o.ratio, o.noiseSeed + 1);
    for (size_t k = 0; k < o.intermediateRatios.size(); ++k)
        pair.intermediates.push_back(shorter(o.intermediateRatios[k], o.noiseSeed + 2 + k));
    pair.stars = sky.stars();
    return pair;
}

PairFiles writePair(const SimulatedPair& pair, const std::filesystem::path& folder) {
    PairFiles files{folder / "long.fits", folder / "short.fits", {}};
    writeFloatFITS(files.longPath, pair.longMaster);
    writeFloatFITS(files.shortPath, pair.shortMaster);
    // The index in the name ties a file to its ratio: intermediate0.fits holds the first of
    // intermediateRatios.
    for (size_t k = 0; k < pair.intermediates.size(); ++k) {
        files.intermediatePaths.push_back(folder / ("intermediate" + std::to_string(k) + ".fits"));
        writeFloatFITS(files.intermediatePaths.back(), pair.intermediates[k]);
    }
    return files;
}

}  // namespace tarvo::test
