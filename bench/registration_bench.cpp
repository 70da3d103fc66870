// Per-light registration figures for a 24-megapixel colour light:
// demosaicing, star detection, the pattern search and resampling.

#include "bench.h"

#include "image/bayer.h"
#include "registration/registration.h"
#include "registration/star_detection.h"
#include "support/simulated_sky.h"

namespace tarvo::bench {

// The rows form a chain: the demosaiced light feeds the star detection, its stars feed the pattern
// search, and the alignment found there feeds both resamplings. Reordering them would hand a step
// empty input.
void registrationRows(Table& table) {
    const test::SimulatedSky sky({.width = 6000,
                                  .height = 4000,
                                  .seed = 24,
                                  .starCount = 3000,
                                  .separation = 30,
                                  .faintestPeak = 300,
                                  .brightestPeak = 30000,
                                  .vignetting = 0.2,
                                  .saturation = 65535.0f,
                                  .bayer = "RGGB"});
    const auto reference = sky.frame();
    // The same sky with a shift, a turn and other noise, so the search has a real displacement to
    // find.
    const auto moved = sky.frame({.pose = {.dx = 31.4, .dy = -12.7, .rotation = 0.8}, .noiseSeed = 2});
    // Used below without a test, so the sky above has to keep a Bayer pattern.
    const auto pattern = BayerPattern::of(reference.image);

    FITS colour;
    table.add("Interpolación Bayer bilineal, 24 Mpx",
              bestOf(5, [&] { colour = pattern->reveal(reference.image, BayerDemosaicing::bilinear); }), "≈ 60 ms");
    // The result is dropped, so colour stays the bilinear version for the rows that follow.
    table.add("Interpolación Bayer Malvar–He–Cutler, 24 Mpx",
              bestOf(5, [&] { (void)pattern->reveal(reference.image, BayerDemosaicing::malvar); }), "sin objetivo");
    // The second light and its stars are prepared outside the timed work.
    const FITS movedColour = pattern->reveal(moved.image, BayerDemosaicing::bilinear);

    StarField field;
    table.add("Detección de estrellas, luz en color", bestOf(5, [&] { field = findStarField(colour); }), "≈ 30 ms");
    const auto movedStars = findStars(movedColour);

    Alignment alignment;
    // Both star lists are handed in ready-made, so their detection is in the row above and not in
    // this one.
    table.add("Búsqueda del patrón de estrellas",
              bestOf(5,
                     [&] {
                         alignment = registerImage(colour, movedColour,
                                                   {.referenceStars = field.stars, .inputStars = movedStars});
                     }),
              "≈ 40 ms");
    // Uses the alignment left by the last timed search and the size of the reference. The bicubic
    // row does the same, so the two differ by interpolation alone.
    table.add("Remuestreo bilineal",
              bestOf(3,
                     [&] {
                         (void)alignment.resample(movedColour, colour.width, colour.height,
                                                  {.interpolation = RegistrationInterpolation::bilinear});
                     }),
              "≈ 120 ms");
    table.add("Remuestreo bicúbico",
              bestOf(3,
                     [&] {
                         (void)alignment.resample(movedColour, colour.width, colour.height,
                                                  {.interpolation = RegistrationInterpolation::bicubic});
                     }),
              "sin objetivo");
}

}  // namespace tarvo::bench
