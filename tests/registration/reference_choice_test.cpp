/*
 * Checks two steps that judge lights by their stars: the choice of a reference light from
 * measurements, and the star profile of one light taken at the reference's stars. The choice tests
 * pass handmade measurements through chosen(), so each case turns on a few known figures. The
 * profile tests measure simulated frames whose true alignment is known, or pass star shapes in
 * directly, where the result can be worked out by hand.
 */
#include "registration/reference_choice.h"
#include "registration/stack_star_profile.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

FrameMeasurement light(const std::string& path, double fwhm, double ratio = 1, int64_t stars = 100, int64_t tiles = 16,
                       double seconds = 60) {
    return {.path = path, .seconds = seconds, .stars = stars, .fwhm = fwhm, .axisRatio = ratio, .fieldTiles = tiles};
}

// With no list of lights, every measured light belongs to the group, in the order measured; a
// given list leaves other measurements outside it. The exposure asked for is 60 seconds, the
// default of light(), and an empty result means that no light qualified.
std::optional<std::string> chosen(const std::vector<FrameMeasurement>& measurements,
                                  std::vector<std::filesystem::path> lights = {}) {
    if (lights.empty())
        for (const auto& m : measurements) lights.push_back(m.path);
    const auto best = preferredRegistrationReference(lights, 60, measurements);
    return best ? std::optional(best->path.string()) : std::nullopt;
}

TEST(ReferenceChoice, PrefersSharpRoundStarsOverTheWholeField) {
    EXPECT_EQ(chosen({light("/a", 2.0, 1.21), light("/b", 2.0, 1.0)}), "/b");
    // 16, 12 and 11 tiles: twelve are required.
    EXPECT_EQ(chosen({light("/a", 3, 1, 100, 16), light("/b", 2.9, 1, 100, 12), light("/c", 1, 1, 100, 11)}), "/b");
    // 100, 100 and 50 stars: 55 are required.
    EXPECT_EQ(chosen({light("/a", 3), light("/b", 3.1), light("/c", 1, 1, 50)}), "/a");
    // Equal scores: more tiles, then the path.
    EXPECT_EQ(chosen({light("/a", 2, 1, 100, 13), light("/b", 2, 1, 100, 14)}), "/b");
    // The same three equal lights in both orders: the smallest path wins, so the order of the list
    // does not matter.
    EXPECT_EQ(chosen({light("/z", 2), light("/m", 2), light("/t", 2)}), "/m");
    EXPECT_EQ(chosen({light("/t", 2), light("/m", 2), light("/z", 2)}), "/m");
}

TEST(ReferenceChoice, OnlyUsableLightsOfTheGroupQualify) {
    // Each falls short on a different figure, 7 stars beside 100 and 2 tiles beside 16, so nothing
    // is left to choose.
    EXPECT_FALSE(chosen({light("/a", 2, 1, 7), light("/b", 2, 1, 100, 2)}));
    auto broken = light("/a", 2);
    broken.problem = "dañado";
    // One reason each: a recorded problem, a width of zero, a width that is no number, an axis
    // ratio below 1.
    EXPECT_FALSE(chosen({broken, light("/b", 0), light("/c", NAN), light("/d", 2, 0.9)}));
    // A sharper light of another group, or of another exposure, is never chosen.
    EXPECT_EQ(chosen({light("/otro", 1), light("/a", 3)}, {"/a"}), "/a");
    // The light of 120 seconds is three times sharper but misses the 60 seconds asked for.
    EXPECT_EQ(chosen({light("/b", 1, 1, 100, 16, 120), light("/a", 3)}), "/a");
}

TEST(StackStarProfile, MeasuresTheLightsStarsInReferencePixels) {
    const test::SimulatedSky sky(test::SkyOptions{.width = 600, .height = 400, .starCount = 60});
    const auto reference = sky.frame();
    const auto frame = sky.frame({.pose = {.dx = 4.3, .dy = -2.6, .scale = 2}});
    auto image = frame.image;
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 0);
    const auto field = findStarField(image);
    const auto referenceStars = findStars(reference.image);

    const auto profile = measureStackStarProfile(image, field, referenceStars, frame.truth);
    ASSERT_TRUE(profile);
    // Stars twice as wide on the light's own grid: the same in reference pixels.
    EXPECT_NEAR(profile->fwhm, 2.72, 0.1);
    EXPECT_NEAR(profile->axisRatio, 1, 0.1);
    EXPECT_GE(profile->count, 8);
    EXPECT_LE(profile->count, 48);
    const StackStarProfile known{.fwhm = 3, .axisRatio = 1.44};
    // 3² × √1.44 = 9 × 1.2.
    EXPECT_NEAR(known.effectiveArea(), 10.8, 1e-12);

    // Seven stars are not enough; a wrong alignment matches none.
    const std::vector<Star> seven(referenceStars.begin(), referenceStars.begin() + 7);
    EXPECT_FALSE(measureStackStarProfile(image, field, seven, frame.truth));
    Alignment off = frame.truth;
    off.x += 1.6;
    // Image, field and stars are those of the call that succeeded, so the shift of 1.6 pixels
    // alone empties the result.
    EXPECT_FALSE(measureStackStarProfile(image, field, referenceStars, off));
}

TEST(StackStarProfile, UsesEachLightStarOnceAndStopsAtFortyEight) {
    const test::SimulatedSky sky(test::SkyOptions{.width = 1200, .height = 900, .starCount = 100});
    auto image = sky.frame().image;
    image.quality = SharedBuffer<uint8_t>::filled(image.pixels.size(), 0);
    const auto field = findStarField(image);
    std::vector<Star> doubled;
    for (const auto& s : field.stars) {
        doubled.push_back(s);
        doubled.push_back(s);
    }
    const auto twice = measureStackStarProfile(image, field, doubled, Alignment{});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->count, 48);
    const std::vector<Star> ten(doubled.begin(), doubled.begin() + 20);
    // Twenty entries are ten stars, each listed twice in a row.
    EXPECT_EQ(measureStackStarProfile(image, field, ten, Alignment{})->count, 10);
}

// Two lights' profiles taken on the stars both show.
TEST(StackStarProfile, ShapesAreComparedOnTheStarsBothShow) {
    std::vector<std::optional<StarShape>> reference(60), light(60);
    for (size_t k = 0; k < 60; ++k) {
        // The reference's first twenty are wide blurs no other light shows.
        reference[k] = k < 20 ? StarShape{.fwhm = 9, .axisRatio = 2.6} : StarShape{.fwhm = 3, .axisRatio = 1};
        // The even places from 20 to 58: twenty shapes, all at stars the reference shows narrow.
        if (k >= 20 && k % 2 == 0) light[k] = StarShape{.fwhm = 4, .axisRatio = 1.1};
    }
    const auto alone = profileOfShapes(reference);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->count, 48);
    EXPECT_EQ(alone->fwhm, 3);  // 28 of the first 48 are stars
    const auto shared = profileOfShapes(reference, light);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->count, 20);
    EXPECT_EQ(shared->fwhm, 3);
    EXPECT_EQ(shared->axisRatio, 1);
    // The profile describes the first list; the second only decides which stars count.
    EXPECT_EQ(profileOfShapes(light, reference)->fwhm, 4);
    // Fewer than eight in common: nothing to compare.
    const std::vector<std::optional<StarShape>> few(light.begin(), light.begin() + 34);
    // The first 34 places hold shapes at 20, 22 ... 32, which makes seven.
    EXPECT_FALSE(profileOfShapes(reference, few));
}

}  // namespace
}  // namespace tarvo
