/*
 * Covers what is worked out from the lights before they are stacked. StackSaturation::resolve
 * takes the level typed by the user, else the lowest one declared in the headers, else one found
 * from clipped pixels, and words a note on its source. StackMemoryEstimate computes bytes from the
 * image size and output channels and compares them with the machine's memory, and
 * recycledLightBytes limits the blocks kept for reuse. StackInputAdvice reads the headers of the
 * groups and writes its recommendations into the settings.
 */
#include "calibration/stack_saturation.h"
#include "calibration/stack_advice.h"

#include "support/files.h"
#include "support/simulated_sky.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Cards = std::vector<std::pair<std::string, std::string>>;

// The path is built from the number of cards, so lights with equally many cards share one. These
// tests work from the header given here and need no file behind it.
StackLight light(const Cards& cards, int64_t width = 64, int64_t channels = 1) {
    return {"/nowhere/" + std::to_string(cards.size()) + ".fits", test::planarImage(width, 48, channels, {}, cards)};
}

TEST(StackSaturation, TypedThenDeclaredThenUnknown) {
    StackCalibration settings;
    // Zero is a typed value and is refused; it does not mean unset. Only an empty optional lets
    // the headers speak.
    settings.saturationLevel = 0;
    std::vector<StackGroup> groups = {
        {.seconds = 60, .lights = {light({{"SATURATE", "65535"}}), light({{"SATURATE", "16383"}})}}};
    try {
        StackSaturation::resolve(settings, groups);
        FAIL();
    } catch (const HDRError& error) {
        EXPECT_EQ(error.message(), "El nivel de saturación debe ser positivo.");
    }
    settings.saturationLevel = 60000;
    EXPECT_EQ(StackSaturation::resolve(settings, groups).note(), "Saturación: 60000 ADU indicado manualmente.");
    settings.saturationLevel.reset();
    const auto declared = StackSaturation::resolve(settings, groups);
    // The lights declare 65535 and 16383, and the lower one is used for all of them.
    EXPECT_EQ(*declared.level, 16383);
    EXPECT_EQ(declared.note(), "Saturación: 16383 ADU declarado en las cabeceras.");
    // A declared 0 is passed over and the search goes on to the next keyword.
    EXPECT_EQ(*declaredSaturation(test::planarImage(32, 32, 1, {}, {{"SATURATE", "0"}, {"SATLEVEL", "4095"}})), 4095);

    EXPECT_EQ(
        StackSaturation::resolve(settings, {}).note(),
        "Saturación desconocida: sin SATURATE en las cabeceras ni meseta de recorte en 0 lights largos. Indica el "
        "nivel de tu cámara si hay estrellas saturadas.");
}

TEST(StackSaturation, PlateausOfTheLongestLights) {
    test::TemporaryFolder folder;
    const auto write = [&](const std::string& name, float clip, double seconds) {
        // The brightest peak, 400000, lies far above either clip level, so bright stars are cut
        // flat and leave a plateau there.
        const test::SimulatedSky sky({.width = 128,
                                      .height = 96,
                                      .seed = 2,
                                      .starCount = 30,
                                      .brightestPeak = 400000,
                                      .saturation = clip,
                                      .exposure = seconds});
        FITS image = sky.frame().image;
        // The level is removed from both the keyword map and the raw cards. If it stayed declared,
        // it would win and no plateau would be looked for.
        image.keywords.erase("SATURATE");
        std::erase_if(image.cards, [](const std::string& c) { return c.starts_with("SATURATE"); });
        test::writeFloatFITS(folder / name, image);
        return StackLight::read(folder / name);
    };
    // The groups go in with the shortest exposure first, while the progress messages must name the
    // longest first.
    std::vector<StackGroup> groups = {{.seconds = 60, .lights = {write("short.fits", 65535, 60)}},
                                      {.seconds = 300, .lights = {write("long.fits", 16383, 300)}}};
    std::vector<std::string> progress;
    const auto resolved =
        StackSaturation::resolve({}, groups, [&](const std::string& message) { progress.push_back(message); });
    EXPECT_EQ(progress, (std::vector<std::string>{"Buscando el nivel de saturación en long.fits…",
                                                  "Buscando el nivel de saturación en short.fits…"}));
    EXPECT_EQ(*resolved.level, 16383);
    // The pixel count between the two halves of the note depends on the simulation, so only the
    // text around it is compared.
    EXPECT_TRUE(resolved.note().starts_with("Saturación: 16383 ADU deducido de la meseta de recorte ("));
    EXPECT_TRUE(resolved.note().ends_with(
        "píxeles en long.fits). Otras tomas recortan hasta 65535 ADU: se usa el nivel más bajo."))
        << resolved.note();
}

TEST(StackMemoryEstimate, OfALight) {
    const StackMemoryEstimate bayer(test::planarImage(6000, 4000, 1, {}, {{"BAYERPAT", "'RGGB'"}}), 17179869184ull);
    // The figures fit 850 MB plus 21 bytes per pixel and channel plus 14 per pixel: 24 M × (21 × 3
    // + 14) = 1848 MB, and 2698 MB in all. With one channel it is 24 M × 35 + 850 MB = 1690 MB.
    EXPECT_EQ(bayer.bytes, 2'698'000'000u);
    EXPECT_FALSE(bayer.isTight());
    EXPECT_EQ(StackMemoryEstimate(test::planarImage(6000, 4000, 1, {}, {{"BAYERPAT", "''"}})).bytes, 1'690'000'000u);
    // A colour night of 16384² needs about 20 GB: on 16 GiB it cannot fit.
    EXPECT_TRUE(StackMemoryEstimate(16384, 16384, 3, 17179869184ull).exceedsMemory());
    // 140 M pixels × 77 bytes + 850 MB is about 11.6 GB: tight within 16 GiB (17.2 GB), and too
    // much for the 10 GiB (10.7 GB) tried below.
    const StackMemoryEstimate large(14000, 10000, 3, 17179869184ull);
    EXPECT_TRUE(large.isTight());
    EXPECT_FALSE(large.exceedsMemory());
    EXPECT_TRUE(StackMemoryEstimate(14000, 10000, 3, 10ull << 30).exceedsMemory());
    EXPECT_TRUE(bayer.description().starts_with("Memoria estimada del apilado: ")) << bayer.description();
}

// The peak anonymous memory of whole runs with calibration (six lights and
// ten frames of each kind, the bench's simulated nights), as measured: the
// estimate is above every one, mono and colour.
TEST(StackMemoryEstimate, BoundsTheMeasuredPeaksAtEverySize) {
    const struct {
        int64_t width, height, channels;
        double measuredGB;
    } peaks[] = {
        {3000, 2000, 3, 0.47}, {6000, 4000, 3, 1.80}, {9000, 6000, 3, 4.02}, {12000, 8000, 3, 7.15},
        {3000, 2000, 1, 0.30}, {6000, 4000, 1, 0.76}, {9000, 6000, 1, 1.69}, {12000, 8000, 1, 3.01},
    };
    for (const auto& p : peaks) {
        // The memory size is given as 0 because only the byte count is looked at.
        const StackMemoryEstimate estimate(p.width, p.height, p.channels, 0);
        EXPECT_GT(static_cast<double>(estimate.bytes) / 1e9, p.measuredGB)
            << p.width << " × " << p.height << " × " << p.channels;
    }
}

// Blocks kept for the next lights: so many lights' images, never more than
// the part of the estimate that grows with the lights' size.
TEST(StackMemoryEstimate, RecycledLightBlocks) {
    struct Case {
        int64_t width, height;
        const char* pattern;
        int64_t planes, inFlight;
        int64_t channels;
        uint64_t bytes;
    };
    // The third case shows the limit at work: 10,000 pixels × 77 bytes = 770,000, where two
    // roundings of 16 MiB alone would take over 33 MB. With no lights in flight nothing is kept.
    const Case cases[] = {
        // 2 × (5 × 24 M × 4 × 1.02 + 16 MiB): below 21 × 24 M × 3 + 14 × 24 M.
        {6000, 4000, "RGGB", 4, 2, 3, 1'012'754'432},
        {6000, 4000, "", 2, 2, 1, 523'154'432},
        // Small lights: the rounding room alone would pass the estimate.
        {100, 100, "RGGB", 4, 2, 3, 770'000},
        {6000, 4000, "RGGB", 4, 0, 3, 0},
    };
    for (const auto& c : cases) {
        FITS header;
        header.width = c.width;
        header.height = c.height;
        // A Bayer light has one channel in its file; the three expected from outputChannels come
        // from the pattern.
        header.channels = 1;
        header.keywords["BAYERPAT"] = c.pattern;
        EXPECT_EQ(StackMemoryEstimate::outputChannels(header), c.channels) << c.width << " " << c.pattern;
        EXPECT_EQ(recycledLightBytes(header, c.planes, c.inFlight), c.bytes) << c.width << " " << c.pattern;
    }
}

TEST(StackInputAdvice, FromTheGroups) {
    EXPECT_FALSE(StackInputAdvice::of({}));
    // The filters differ only in case, so they count as one, reported in the spelling of the first
    // light.
    std::vector<StackGroup> groups = {
        {.seconds = 300, .lights = {light({{"FILTER", "'Ha'"}, {"BAYERPAT", "'RGGB'"}, {"SATURATE", "65535"}})}},
        {.seconds = 60, .lights = {light({{"FILTER", "'HA'"}, {"SATURATE", "4095"}}), light({{"FILTER", "'ha'"}})}},
    };
    auto advice = StackInputAdvice::of(groups);
    ASSERT_TRUE(advice);
    EXPECT_EQ(advice->format, "Bayer RGGB · 64 × 48");
    EXPECT_EQ(*advice->declaredFilter, "Ha");
    EXPECT_TRUE(advice->normalizeLights);
    EXPECT_FALSE(advice->automaticReference);
    EXPECT_FALSE(advice->declaredSaturation);  // one light declares none

    StackCalibration settings;
    // These start away from the recommended values, so the checks after apply show which settings
    // it changes and that robustRejection survives.
    settings.interpolation = RegistrationInterpolation::bicubic;
    settings.bayerDemosaicing = BayerDemosaicing::malvar;
    settings.robustRejection = true;
    advice->apply(settings);
    EXPECT_EQ(settings.interpolation, RegistrationInterpolation::bilinear);
    EXPECT_EQ(settings.bayerDemosaicing, BayerDemosaicing::bilinear);
    EXPECT_TRUE(settings.normalizeLights);
    EXPECT_TRUE(settings.robustRejection);

    // One light with another filter is enough for no common filter to be reported.
    groups[1].lights[1] = light({{"FILTER", "'Hb'"}});
    EXPECT_FALSE(StackInputAdvice::of(groups)->declaredFilter);
    EXPECT_EQ(StackInputAdvice::of({{StackGroup{.seconds = 1, .lights = {light({}, 64, 3)}}}})->format,
              "RGB de tres canales · 64 × 48");
}

}  // namespace
}  // namespace tarvo
