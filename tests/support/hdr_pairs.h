#pragma once

// Pairs of masters of one simulated field taken with different exposures,
// with the true light known on the long master's grid: the clipping levels,
// the SATURATE cards each master declares, the short master's noise and
// pose, and intermediate exposures are chosen per pair.

#include "image/fits.h"
#include "support/simulated_sky.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

struct PairOptions {
    SkyOptions sky;
    int64_t channels = 1;
    double longExposure = 300;
    double ratio = 10;          // long units per short unit
    float longClip = 60000;     // where the long master clips, in its units
    float shortClip = 65000;    // where the short master and intermediates clip, in their own units
    bool longDeclares = true;   // SATURATE written in the long master
    bool shortDeclares = true;  // and in the short master and intermediates
    // What the cards declare, when not the clipping level: a level below
    // the real one flags samples that did not clip.
    std::optional<float> longDeclared;
    std::optional<float> shortDeclared;
    float shortPedestal = 200;
    double shortNoise = 0.3;                 // the short master's noise over the long one's
    FramePose pose;                          // of the short master and the intermediates
    double shortSeeing = 1;                  // its stars' width over the long master's
    std::vector<double> intermediateRatios;  // long units per unit of each, between 1 and `ratio`
    uint64_t noiseSeed = 1;
};

struct SimulatedPair {
    FITS longMaster;
    FITS shortMaster;
    std::vector<FITS> intermediates;
    std::vector<float> truth;    // the light in long units on the long grid, every channel
    std::vector<SkyStar> stars;  // on the long grid
};

// A field of 640 × 480 with sharp stars, peaks spread evenly in log from
// 300 to 300,000, and a nebula whose core has the given width and peak, in
// long units.
SkyOptions pairSky(uint64_t seed, double coreRadius, double corePeak);

// Channel c's share of the light: the colours differ, so the gains do.
double channelFactor(int64_t channels, int64_t c);

SimulatedPair simulatedPair(const PairOptions& options);

// Writes the masters as plain float FITS, without flags, into `folder`:
// long.fits, short.fits and intermediate<k>.fits.
struct PairFiles {
    std::filesystem::path longPath;
    std::filesystem::path shortPath;
    std::vector<std::filesystem::path> intermediatePaths;
};
PairFiles writePair(const SimulatedPair& pair, const std::filesystem::path& folder);

}  // namespace tarvo::test
