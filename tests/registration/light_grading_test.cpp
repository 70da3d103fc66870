/*
 * Checks how gradeLights turns the measurements of a night's lights into reasons against using
 * them. Lights are compared with the medians of their group, those of the same exposure and
 * filter, under limits set by a QualityPreset, and grades come back in the order of the lights. An
 * empty list of reasons means that a light is recommended. Since a verdict depends on the rest of
 * the group, the tests build whole lists of made-up measurements around the one light they look
 * at.
 */
#include "registration/light_grading.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

// The reasons are compared as whole texts, accents and middle dots included, so a change of
// wording in the grading must be made here too.
constexpr auto wide = "Estrellas anchas · posible desenfoque";
constexpr auto elongated = "Estrellas alargadas · posible arrastre o golpe";

// The defaults describe an unremarkable light, so a test names just the figures that it varies.
// The arguments are positional: to set the exposure, the four before it must be given as well.
FrameMeasurement light(const std::string& name, double fwhm, double ratio = 1.1, int64_t stars = 100,
                       double flux = 5000, double seconds = 300) {
    return {.path = "/noche/" + name,
            .seconds = seconds,
            .stars = stars,
            .fwhm = fwhm,
            .axisRatio = ratio,
            .sky = 1000,
            .noise = 10,
            .brightFlux = flux,
            .fieldTiles = 16};
}

using Reasons = std::vector<std::string>;

// Grades the whole list and then picks one light, because a light graded alone would have no group
// to be compared with.
Reasons reasonsOf(const std::vector<FrameMeasurement>& lights, QualityPreset preset, size_t which) {
    return gradeLights(lights, preset)[which].reasons;
}

TEST(LightGrading, WideStarsAgainstTheGroupMedian) {
    const std::vector<FrameMeasurement> lights{light("a", 2), light("b", 2), light("c", 2), light("d", 4),
                                               light("e", 2.8)};
    const auto grades = gradeLights(lights, QualityPreset::standard);
    // The widths 2, 2, 2, 2.8 and 4 have the median 2, so the limit is 2.8 and the light at 4
    // exceeds it.
    EXPECT_EQ(grades[3].reasons, Reasons{wide});
    EXPECT_TRUE(grades[4].recommended());  // exactly on max(1.4 × 2, 2 + 0.65)
    EXPECT_TRUE(grades[0].recommended());
    EXPECT_EQ(grades[0].verdict(), "Apta");

    // A median of 5 px under "Estricto": the limit is 6.35; a median of 1 px: 1.4.
    const std::vector<FrameMeasurement> large{light("a", 5), light("b", 5), light("c", 5), light("d", 6.35),
                                              light("e", 6.36)};
    // For wide stars the factor decides: 5 × 1.27 = 6.35, more than 5 + 0.4. A light on the limit
    // still passes.
    EXPECT_TRUE(reasonsOf(large, QualityPreset::strict, 3).empty());
    EXPECT_EQ(reasonsOf(large, QualityPreset::strict, 4), Reasons{wide});
    const std::vector<FrameMeasurement> small{light("a", 1), light("b", 1), light("c", 1), light("d", 1.4),
                                              light("e", 1.41)};
    // For narrow stars the margin decides: 1 + 0.4 = 1.4, where the factor would allow no more
    // than 1.27.
    EXPECT_TRUE(reasonsOf(small, QualityPreset::strict, 3).empty());
    EXPECT_EQ(reasonsOf(small, QualityPreset::strict, 4), Reasons{wide});
}

TEST(LightGrading, ElongationHasAHardLimitAndARelativeOne) {
    // Four of the five lights share one ratio, so the median is that ratio whatever the fifth has.
    const auto group = [](double median, double ratio) {
        return std::vector<FrameMeasurement>{light("a", 2, median), light("b", 2, median), light("c", 2, median),
                                             light("d", 2, median), light("x", 2, ratio)};
    };
    EXPECT_EQ(reasonsOf(group(1.1, 1.8), QualityPreset::standard, 4), Reasons{elongated});
    EXPECT_EQ(reasonsOf(group(1.5, 1.8), QualityPreset::strict, 4), Reasons{elongated});
    EXPECT_TRUE(reasonsOf(group(1.5, 1.8), QualityPreset::lenient, 4).empty());
    // The same 1.8 passed just above in a group with a median of 1.5, so here it is the limit
    // relative to the median of 1.2 that catches it.
    EXPECT_EQ(reasonsOf(group(1.2, 1.8), QualityPreset::lenient, 4), Reasons{elongated});
    EXPECT_EQ(reasonsOf(group(1.5, 1.9), QualityPreset::lenient, 4), Reasons{elongated});
    // Without a group median only the hard limit applies.
    const std::vector<FrameMeasurement> three{light("a", 2), light("b", 9, 1.69), light("c", 2, 1.7)};
    // With three lights even a width of 9 beside two of 2 gives no reason, as there is no median
    // to hold it against.
    EXPECT_TRUE(reasonsOf(three, QualityPreset::standard, 1).empty());
    // Exactly 1.7 is already refused: the hard limit is inclusive, unlike the width limit, which a
    // light may touch.
    EXPECT_EQ(reasonsOf(three, QualityPreset::standard, 2), Reasons{elongated});
}

TEST(LightGrading, CloudShowsAsFewerOrFainterStars) {
    // The odd lights leave the medians at 100 stars and a flux of 5000, as five of the eight have
    // each of these values.
    std::vector<FrameMeasurement> lights{light("a", 2, 1.1, 100, 5000),    light("b", 2, 1.1, 100, 5000),
                                         light("c", 2, 1.1, 100, 5000),    light("d", 2, 1.1, 100, 5000),
                                         light("fewer", 2, 1.1, 50, 5000), light("fainter", 2, 1.1, 100, 2000),
                                         light("both", 2, 1.1, 50, 2000),  light("five", 9, 3, 5, 10)};
    const auto grades = gradeLights(lights, QualityPreset::standard);
    EXPECT_EQ(grades[4].reasons, Reasons{"Menos estrellas · posible nube"});
    EXPECT_EQ(grades[5].reasons, Reasons{"Estrellas débiles · posible nube"});
    // Losing both stars and flux gives one combined reason in place of the two single ones.
    EXPECT_EQ(grades[6].reasons, Reasons{"Pérdida de estrellas y señal · posible nube"});
    // This light is also wide, elongated and faint, but with so few stars its other figures are
    // not judged and one reason stands alone.
    EXPECT_EQ(grades[7].reasons, Reasons{"Pocas estrellas"});

    // A group whose median flux is 0 never gives a flux reason.
    for (auto& l : lights) l.brightFlux = 0;
    EXPECT_TRUE(gradeLights(lights, QualityPreset::standard)[5].recommended());
}

TEST(LightGrading, ExposuresAreGradedApartAndProblemsStayProblems) {
    // Pooled, the eight widths would have a median of 3 and a strict limit of 3 × 1.27 = 3.81,
    // which the lights at 4 would exceed. Grouped by exposure, all of them pass.
    std::vector<FrameMeasurement> lights{light("a", 2),
                                         light("b", 2),
                                         light("c", 2),
                                         light("d", 2),
                                         light("e", 4, 1.1, 100, 5000, 120),
                                         light("f", 4, 1.1, 100, 5000, 120),
                                         light("g", 4, 1.1, 100, 5000, 120),
                                         light("h", 4, 1.1, 100, 5000, 120)};
    lights.push_back({.path = "/noche/roto.fits", .seconds = 300, .problem = "roto.fits está dañado."});
    const auto grades = gradeLights(lights, QualityPreset::strict);
    for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(grades[k].recommended()) << k;
    EXPECT_EQ(grades[8].reasons, Reasons{"roto.fits está dañado."});
    EXPECT_FALSE(grades[8].canSelect());
    EXPECT_FALSE(grades[8].recommended());
    // Without a width or flux the light gets the worst value of each, so it ranks behind measured
    // ones whether sorted by smallest stars or by highest flux.
    EXPECT_EQ(grades[8].size(), INFINITY);
    EXPECT_EQ(grades[8].flux(), -INFINITY);
    EXPECT_EQ(grades[8].name(), "roto.fits");
}

// Lights of one exposure through several filters, the g filter much
// fainter: each is graded against the lights of its own filter, whatever
// the case of its name, and a faint light among its own is still caught.
TEST(LightGrading, FiltersAreGradedApart) {
    std::vector<FrameMeasurement> lights;
    const auto through = [&](const std::string& filter, double flux, int64_t stars) {
        auto m = light(filter + std::to_string(lights.size()), 2, 1.1, stars, flux, 120);
        m.filter = filter;
        lights.push_back(m);
    };
    for (int k = 0; k < 4; ++k) through("r", 9000, 300);
    for (int k = 0; k < 4; ++k) through("i", 12000, 320);
    // Pooled with the other filters these would be refused: the median flux would be 9000, and
    // 2500 is 28 % of it, less than the 40 % already flagged in the cloud test.
    for (int k = 0; k < 3; ++k) through("g", 2500, 120);
    through("G", 2500, 120);
    through("g", 1000, 120);
    const auto grades = gradeLights(lights, QualityPreset::standard);
    // The last light is left out of the loop: its flux is 1000 / 2500 = 40 % of its own filter's
    // median, and it must be caught.
    for (size_t k = 0; k + 1 < grades.size(); ++k) EXPECT_TRUE(grades[k].recommended()) << k << grades[k].verdict();
    EXPECT_EQ(grades.back().reasons, Reasons{"Estrellas débiles · posible nube"});
}

TEST(LightGrading, VerdictJoinsTheReasons) {
    const LightGrade grade{light("a", 2), {wide, "Estrellas débiles · posible nube"}};
    // The separator between reasons also occurs inside them, so a verdict cannot be split back
    // into its reasons; code that needs them must read the list.
    EXPECT_EQ(grade.verdict(), "Estrellas anchas · posible desenfoque · Estrellas débiles · posible nube");
    EXPECT_EQ(grade.localizedVerdict(), grade.verdict());
}

TEST(QualityPreset, NamesAndLimits) {
    EXPECT_EQ(rawValue(QualityPreset::lenient), "Tolerante");
    EXPECT_EQ(rawValue(QualityPreset::standard), "Estándar");
    EXPECT_EQ(rawValue(QualityPreset::strict), "Estricto");
    EXPECT_EQ(qualityPreset("Estándar"), QualityPreset::standard);
    // Names are matched exactly: without the capital and the accent there is no preset, and the
    // result is empty rather than a default.
    EXPECT_FALSE(qualityPreset("estandar"));
    EXPECT_EQ(limits(QualityPreset::lenient).widthDelta, 0.95);
    EXPECT_EQ(limits(QualityPreset::strict).flux, 0.66);
    EXPECT_EQ(hardAxisLimit(QualityPreset::standard), 1.7);
}

}  // namespace
}  // namespace tarvo
