// Verdicts, plateaus and restored light over a table of simulated pairs
// whose true sky is known: levels declared on both masters, on the long one
// only, on neither, below the real clip or above it; exposure ratios from 2
// to 64; clean and noisy short masters; shifts and small turns; mono and
// colour; intermediate exposures.

#include "hdr/hdr_session.h"
#include "support/files.h"
#include "support/hdr_pairs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

namespace tarvo {
namespace {

using test::PairOptions;
using test::pairSky;

struct Survey {
    ExposureAssessment verdict;
    std::vector<std::string> plateaus;
    double coreError =
        0;  // the light of the long master's clipped samples the short one knows, as the window exports it
    double darkShare = 0;   // of those samples, the share left below half the light that can be known
    double starMedian = 0;  // |flux error| of the clipped stars, blended whatever the verdict
    double star90 = 0;
    size_t clippedStars = 0;
    float gain = 0;            // of the first channel, over its true value
    bool gainDoubted = false;  // a warning tells the user the gain is uncertain
};

double quantileOf(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[static_cast<size_t>(std::round(p * static_cast<double>(values.size() - 1)))];
}

// How far from the edges the short master may not cover the long one's
// grid: its shift and the reach of its turn over half the diagonal.
int64_t uncoveredMargin(const PairOptions& o) {
    const double turn = std::abs(o.pose.rotation) * std::numbers::pi / 180 *
                        std::hypot(static_cast<double>(o.sky.width), static_cast<double>(o.sky.height)) / 2;
    return 8 + static_cast<int64_t>(std::ceil(std::hypot(o.pose.dx, o.pose.dy) + turn));
}

// `swapped` gives the masters to the session the wrong way round.
Survey survey(const PairOptions& options, bool swapped = false) {
    const auto pair = test::simulatedPair(options);
    const test::TemporaryFolder folder;
    const auto files = test::writePair(pair, folder.path());
    const auto session = swapped ? HDRSession::load(files.shortPath, files.longPath, files.intermediatePaths)
                                 : HDRSession::load(files.longPath, files.shortPath, files.intermediatePaths);
    Survey s{.verdict = session.exposureAssessment, .plateaus = session.sharedPlateauChannels};
    s.gain = session.gains[0] / static_cast<float>(options.ratio);
    s.gainDoubted = std::ranges::any_of(
        session.warnings, [](const std::string& text) { return text.find("escala") != std::string::npos; });
    const int64_t w = pair.longMaster.width, h = pair.longMaster.height, plane = w * h;
    const int64_t margin = uncoveredMargin(options);
    const auto covered = [&](int64_t x, int64_t y) {
        return x >= margin && y >= margin && x < w - margin && y < h - margin;
    };

    const auto& nebula = *options.sky.nebula;
    const auto nearCore = [&](double x, double y) {
        return std::hypot(x - nebula.x, y - nebula.y) < 4 * nebula.coreRadius + 10;
    };

    auto blend = session.suggestedOptions(FusionOptions{}).value_or(FusionOptions{});
    blend.preserveLong.reset();
    const auto blended = session.compose(blend);
    const auto& window = session.exposureAssessment.isRecoverable() ? blended.image : session.longMaster;

    const double sky = options.sky.sky;
    double fused = 0, truth = 0;
    int64_t clipped = 0, dark = 0;
    for (size_t k = 0; k < pair.truth.size(); ++k) {
        if (!(pair.longMaster.pixels[k] >= options.longClip)) continue;
        const auto i = static_cast<int64_t>(k) % plane;
        if (!covered(i % w, i / w)) continue;
        const double light = pair.truth[k] - sky;
        ++clipped;
        // Where the short master clipped too, its clipped level is all that can be known.
        const double known = std::min(light, (options.shortClip - options.shortPedestal) * options.ratio);
        dark += window.pixels[k] - sky < 0.5 * known;
        // The core alone: a clipped star's samples move between neighbours
        // when the short master is resampled, and its light is measured in
        // apertures below.
        if (light > known || !nearCore(static_cast<double>(i % w), static_cast<double>(i / w))) continue;
        fused += window.pixels[k] - sky;
        truth += light;
    }
    s.coreError = truth > 0 ? fused / truth - 1 : 0;
    s.darkShare = clipped ? static_cast<double>(dark) / static_cast<double>(clipped) : 0;

    // The worst over apertures of 2, 3 and 4 star widths.
    const double sigma = options.sky.fwhm / 2.3548;
    for (const double widths : {2.0, 3.0, 4.0}) {
        const double radius = widths * sigma;
        std::vector<double> errors;
        for (const auto& star : pair.stars) {
            if (!(star.peak * test::channelFactor(options.channels, 0) > options.longClip)) continue;
            if (star.peak / options.ratio + options.shortPedestal >= options.shortClip) continue;
            if (nearCore(star.x, star.y)) continue;
            const auto r = static_cast<int64_t>(std::ceil(radius));
            const auto x0 = static_cast<int64_t>(std::round(star.x)), y0 = static_cast<int64_t>(std::round(star.y));
            if (!covered(x0 - r, y0 - r) || !covered(x0 + r, y0 + r)) continue;
            double f = 0, t = 0;
            for (int64_t c = 0; c < options.channels; ++c)
                for (int64_t y = y0 - r; y <= y0 + r; ++y)
                    for (int64_t x = x0 - r; x <= x0 + r; ++x) {
                        const double d = std::hypot(static_cast<double>(x) - star.x, static_cast<double>(y) - star.y);
                        if (d > radius) continue;
                        const auto k = static_cast<size_t>(c * plane + y * w + x);
                        f += blended.image.pixels[k] - sky;
                        t += pair.truth[k] - sky;
                    }
            errors.push_back(std::abs(f / t - 1));
        }
        s.clippedStars = errors.size();
        s.starMedian = std::max(s.starMedian, quantileOf(errors, 0.5));
        s.star90 = std::max(s.star90, quantileOf(errors, 0.9));
    }
    return s;
}

std::string plateauText(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text.empty() ? "-" : text;
}

void print(const std::string& name, const Survey& s) {
    if (!std::getenv("TARVO_SURVEY")) return;
    fmt::print("| {:<44} | {:<16} | {:<5} | {:6.4f} | {:+7.3f} | {:5.3f} | {:3} | {:6.4f} | {:6.4f} | {:<7} |\n", name,
               s.verdict.name(), plateauText(s.plateaus), s.gain, s.coreError, s.darkShare, s.clippedStars,
               s.starMedian, s.star90, s.gainDoubted ? "doubted" : "-");
}

PairOptions base(uint64_t seed = 1) { return {.sky = pairSky(seed, 12, 200'000)}; }

struct Case {
    std::string name;
    PairOptions options;
    bool recoverable;  // else consistent
    bool sharedClipping = false;
    bool trueGain = false;  // the gain must hold its true value
    bool swapped = false;   // given to the session short first
};

// A pair drawn from a seed: its size, ratio, noise, core, stars, declared
// levels, pose, colour and intermediates all vary together. An unclipped
// pair's core and stars stay below the long master's clip; a low short one
// clips below the level it declares, over a core both clip.
enum class Drawn { any, unclipped, lowShort };
Case drawnCase(uint64_t seed, Drawn kind = Drawn::any) {
    const bool unclipped = kind == Drawn::unclipped;
    std::mt19937_64 draw(seed);
    const auto pick = [&](const auto& values) { return values[draw() % std::size(values)]; };
    constexpr std::pair<int64_t, int64_t> sizes[] = {{300, 200}, {640, 480}, {1000, 700}, {1600, 1200}};
    constexpr double ratios[] = {2, 3, 6, 12, 24, 48, 64};
    constexpr double noises[] = {0.3, 0.7, 1.5, 2.5, 4};
    constexpr double corePeaks[] = {55'000, 150'000, 400'000, 1'000'000, 2'000'000};
    constexpr double coreRadii[] = {5, 15, 45};
    const auto [width, height] = pick(sizes);
    const double side = static_cast<double>(std::min(width, height));
    PairOptions o;
    o.noiseSeed = seed;
    o.ratio = pick(ratios);
    o.shortNoise = pick(noises);
    o.channels = draw() % 2 ? 3 : 1;
    const bool dense = draw() % 2;
    const double drawnPeak = pick(corePeaks);
    const double corePeak = unclipped                 ? 45'000
                            : kind == Drawn::lowShort ? 2'000'000
                                                      : drawnPeak,
                 coreRadius = std::min(pick(coreRadii), side / 8);
    o.sky = {.width = width,
             .height = height,
             .seed = seed,
             .starCount = std::max(30, static_cast<int>(static_cast<double>(width * height) / (dense ? 2500 : 12000))),
             .separation = dense ? 20.0 : 30.0,
             .fwhm = pick(std::array{1.2, 1.7, 2.6}) * 2.3548,
             .faintestPeak = 300,
             .brightestPeak = draw() % 5 && !unclipped ? 300'000.0 : 40'000.0,
             .nebula = test::SkyNebula{.x = static_cast<double>(width) / 2 + 7,
                                       .y = static_cast<double>(height) / 2 - 5,
                                       .radius = side / 6,
                                       .peak = 2500,
                                       .coreRadius = coreRadius,
                                       .corePeak = corePeak}};
    const int saturation = static_cast<int>(draw() % 5);
    o.longDeclares = saturation != 2;
    o.shortDeclares = saturation == 0 || saturation == 4;
    if (saturation == 3) o.longDeclared = 50'000;  // below the real clip
    if (saturation == 4) o.longClip = 55'000, o.longDeclared = 60'000;
    if (kind == Drawn::lowShort) o.shortDeclares = true, o.shortClip = 60'000, o.shortDeclared = 65'000;
    const double shift = pick(std::array{0.0, 3.7, 12.5, 40.0});
    o.pose = {.dx = shift * 0.8, .dy = -shift * 0.6, .rotation = pick(std::array{0.0, 0.3, -1.0})};
    if (o.ratio >= 6 && draw() % 3 == 0) o.intermediateRatios = {std::sqrt(o.ratio)};
    const bool swapped = draw() % 6 == 0;
    constexpr const char* declared[] = {"both", "long", "neither", "long below", "clip below"};
    return {fmt::format("{}{} {}x{} r{} n{} {}{} core {}k/{} {} {} ({:.0f},{:.1f}){}{}", seed,
                        kind == Drawn::lowShort ? " low short" : "", width, height, o.ratio, o.shortNoise,
                        o.channels == 3 ? "RGB" : "mono", dense ? " dense" : "", corePeak / 1000, coreRadius,
                        declared[saturation], o.sky.brightestPeak > 60'000 ? "" : "dim", shift, o.pose.rotation,
                        o.intermediateRatios.empty() ? "" : " +i", swapped ? " swap" : ""),
            o,
            !unclipped,
            corePeak / o.ratio + o.shortPedestal >= o.shortClip,
            false,
            swapped};
}

std::vector<Case> clippedCases() {
    std::vector<Case> cases;
    // One ratio per seed: every seed's field and every ratio once.
    for (const auto& [seed, ratio] : {std::pair<uint64_t, double>{1, 4}, {2, 10}, {3, 32}}) {
        auto o = base(seed);
        o.ratio = ratio;
        o.shortDeclares = false;
        cases.push_back({fmt::format("seed {}, ratio {}, long declares", seed, ratio), o, true});
    }
    {
        auto o = base(4);
        cases.push_back({"both declare", o, true});
        o.longDeclares = o.shortDeclares = false;
        cases.push_back({"neither declares", o, true});
        o.longDeclares = true;
        o.longDeclared = 50000;
        cases.push_back({"long declares below its clip", o, true});
    }
    for (const auto& [ratio, core] : {std::pair{32.0, 45.0}, {64.0, 25.0}}) {
        auto o = base(5);
        o.sky = pairSky(5, core, ratio * 20000);
        o.ratio = ratio;
        o.shortDeclares = false;
        cases.push_back({fmt::format("broad core {} px, ratio {}", core, ratio), o, true});
    }
    {
        // Both clip over the inner core: the short master at its declared
        // level, a tenth of the long one's light.
        auto o = base(13);
        o.sky = pairSky(13, 14, 1'200'000);
        o.shortClip = 100'000;
        cases.push_back({"both clip, both declare", o, true, true});
    }
    {
        // Both clip over the core; only the short master declares its level.
        auto o = base(15);
        o.sky = pairSky(15, 14, 1'200'000);
        o.longDeclares = false;
        cases.push_back({"both clip, short declares", o, true, true});
    }
    {
        auto o = base(12);
        o.sky = pairSky(12, 60, 64 * 3900);
        o.ratio = 64;
        o.shortDeclares = false;
        cases.push_back({"broad core 60 px, ratio 64, short core 3900", o, true});
    }
    // Smooth cores at long ratios whose short master clips nothing, over
    // seeds, core peaks in the short's units, noise, colour and intermediates.
    // Each seed takes every core peak once, the ratios alternating between
    // the seeds.
    for (const uint64_t seed : {21, 23}) {
        for (const double shortPeak : {3900.0, 12000.0, 25000.0}) {
            const double ratio = (seed == 21) == (shortPeak == 12000.0) ? 64.0 : 32.0;
            auto o = base(seed);
            o.ratio = ratio;
            o.sky = pairSky(seed, 40, ratio * shortPeak);
            o.shortDeclares = false;
            o.shortNoise = seed == 23 ? 1 : 0.3;
            o.channels = shortPeak == 12000.0 ? 3 : 1;
            if (shortPeak == 25000.0) o.intermediateRatios = {ratio / 8};
            cases.push_back(
                {fmt::format("smooth core, seed {}, ratio {}, short core {:.0f}{}{}{}", seed, ratio, shortPeak,
                             o.shortNoise >= 1 ? ", noisy" : "", o.channels == 3 ? ", colour" : "",
                             o.intermediateRatios.empty() ? "" : ", intermediate"),
                 o, true});
        }
    }
    // Noisier still: the short master's noise blurs its stars' widths, which
    // must not be taken for a change of seeing.
    for (const double shortPeak : {3900.0, 12000.0}) {
        auto o = base(23);
        o.ratio = 64;
        o.sky = pairSky(23, 40, 64 * shortPeak);
        o.shortDeclares = false;
        o.shortNoise = 2;
        o.channels = shortPeak == 12000.0 ? 3 : 1;
        cases.push_back({fmt::format("smooth core, ratio 64, short core {:.0f}, noise 2{}", shortPeak,
                                     o.channels == 3 ? ", colour" : ""),
                         o, true, false, true});
    }
    // Noise 3 at ratio 64: the short master's noise, in the long master's
    // units, is nearly two hundred times the long one's. Its stars' light
    // and widths, and the slope of its levels, must not follow the noise.
    for (const auto& [seed, shortPeak, channels] :
         {std::tuple<uint64_t, double, int64_t>{21, 12000, 3}, {33, 12000, 3}, {35, 3900, 1}}) {
        auto o = base(seed);
        o.ratio = 64;
        o.sky = pairSky(seed, 40, 64 * shortPeak);
        o.shortDeclares = false;
        o.shortNoise = 3;
        o.channels = channels;
        cases.push_back({fmt::format("smooth core, seed {}, ratio 64, short core {:.0f}, noise 3{}", seed, shortPeak,
                                     channels == 3 ? ", colour" : ""),
                         o, true, false, true});
    }
    {
        auto o = base(6);
        o.shortNoise = 3;
        o.shortDeclares = false;
        cases.push_back({"noisy short", o, true});
        o = base(7);
        o.ratio = 64;
        o.sky = pairSky(7, 30, 64 * 8000);
        o.intermediateRatios = {8};
        o.shortDeclares = false;
        cases.push_back({"ratio 64 with an intermediate of 8", o, true});
        o = base(8);
        o.channels = 3;
        o.pose = {.dx = 3.4, .dy = -2.1, .rotation = 0.6};
        o.shortDeclares = false;
        cases.push_back({"colour, shifted and turned", o, true});
        o.shortDeclares = true;
        cases.push_back({"colour, both declare", o, true});
        o = base(11);
        o.pose = {.dx = 3.4, .dy = -2.1};
        cases.push_back({"shifted by (3.4, -2.1)", o, true});
        o.pose = {.dx = -0.5, .dy = 0.5};
        o.sky.fwhm = 1.2 * 2.3548;
        cases.push_back({"shifted by half a pixel, sharper stars", o, true});
        o.pose = {.dx = 1.25, .dy = 0.75, .rotation = -0.4};
        o.sky.fwhm = 2.6 * 2.3548;
        cases.push_back({"shifted and turned, wider stars", o, true});
        for (const double seeing : {0.8, 1.1, 1.3}) {
            o = base(14);
            o.pose = {.dx = 2.3, .dy = -1.6};
            o.shortSeeing = seeing;
            cases.push_back({fmt::format("short seeing {} of the long", seeing), o, true});
        }
        o = base(9);
        o.ratio = 2;
        o.sky = pairSky(9, 12, 100'000);
        o.shortDeclares = false;
        cases.push_back({"ratio 2", o, true});
    }
    // Drawn pairs: masters that clip below the level they declare, the
    // largest and smallest fields, the widest shifts and turns, masters given
    // the wrong way round, and fields where nothing clips.
    for (const uint64_t seed : {101, 106, 117, 123, 134, 140}) cases.push_back(drawnCase(seed));
    for (const uint64_t seed : {142, 149}) cases.push_back(drawnCase(seed, Drawn::unclipped));
    cases.push_back(drawnCase(153, Drawn::lowShort));
    {
        // Nothing reaches the long master's clip.
        auto o = base(10);
        o.sky = pairSky(10, 30, 30'000);
        o.sky.brightestPeak = 8'000;
        cases.push_back({"nothing clips, both declare", o, false});
        o.shortDeclares = false;
        o.ratio = 32;
        cases.push_back({"nothing clips, ratio 32", o, false});
        o.longDeclares = false;
        o.channels = 3;
        cases.push_back({"nothing clips, colour, nothing declared", o, false});
    }
    return cases;
}

// The surveys of all cases, a few at a time: each pair is measured on its
// own, and the results come back in the order of the cases, none for a
// pair that could not be loaded.
std::vector<std::optional<Survey>> surveys(const std::vector<Case>& cases) {
    std::vector<std::optional<Survey>> results(cases.size());
    std::atomic<size_t> next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (size_t k; (k = next++) < cases.size();) {
                try {
                    results[k] = survey(cases[k].options, cases[k].swapped);
                } catch (...) {
                }
            }
        });
    for (auto& thread : threads) thread.join();
    return results;
}

TEST(PairSurvey, EveryClippedPairIsRecoverableAndNoUnclippedShortShowsAPlateau) {
    const auto cases = clippedCases();
    const auto results = surveys(cases);
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(results[k]) << "the pair could not be loaded";
        const auto& s = *results[k];
        print(c.name, s);
        if (c.recoverable)
            EXPECT_TRUE(s.verdict.isRecoverable()) << s.verdict.name();
        else
            EXPECT_EQ(s.verdict, ExposureAssessment::consistent());
        EXPECT_EQ(!s.plateaus.empty(), c.sharedClipping) << plateauText(s.plateaus);
        // The clipped core comes back with its light, where the short
        // master knows it.
        EXPECT_LT(std::abs(s.coreError), 0.01);
        // Where both clipped, the shorter exposure's clipped level holds.
        EXPECT_LT(s.darkShare, 0.001);
        // Restored stars keep their light whatever the shift and width; where
        // the seeing differed, they have the short master's profile, and the
        // gain its true value.
        if (c.options.shortSeeing != 1 || c.trueGain) {
            EXPECT_NEAR(s.gain, 1, 0.01);
        }
        if (c.options.shortSeeing == 1 && !c.sharedClipping) {
            EXPECT_LT(s.starMedian, 0.01);
            EXPECT_LT(s.star90, 0.02);
        }
    }
}

// The variants over seeds, sizes and levels the table above was not drawn
// from, measured and printed when asked: TARVO_SURVEY=1.
TEST(PairSurvey, DrawnVariants) {
    if (!std::getenv("TARVO_SURVEY")) GTEST_SKIP() << "set TARVO_SURVEY to measure the drawn variants";
    std::vector<Case> cases;
    for (uint64_t seed = 101; seed <= 140; ++seed) cases.push_back(drawnCase(seed));
    for (uint64_t seed = 141; seed <= 150; ++seed) cases.push_back(drawnCase(seed, Drawn::unclipped));
    for (uint64_t seed = 151; seed <= 160; ++seed) cases.push_back(drawnCase(seed, Drawn::lowShort));
    const auto results = surveys(cases);
    for (size_t k = 0; k < cases.size(); ++k) {
        if (!results[k]) {
            try {
                survey(cases[k].options, cases[k].swapped);
            } catch (const std::exception& e) {
                fmt::print("| {:<44} | not loaded: {}\n", cases[k].name, e.what());
            }
            continue;
        }
        print(cases[k].name, *results[k]);
    }
}

}  // namespace
}  // namespace tarvo
