/*
 * Checks the mapping from reference to input positions, first as plain arithmetic and then as
 * fitted by registerImage. Alignment::point applies a similarity and adds the offset of a
 * DistortionWarp if there is one; solve() is tested by itself on 2 × 2 systems. DistortedField
 * makes matching star lists with a known distortion, so that a fitted warp can be held against the
 * truth. The number of stars and the size of what the similarity leaves over decide whether a warp
 * appears and of which order.
 */
#include "registration/distortion.h"
#include "registration/registration.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo {
namespace {

FITS blank(int64_t width, int64_t height) { return test::planarImage(width, height, 1, {}); }

TEST(Alignment, MapsReferencePositionsThroughSimilarityAndWarp) {
    const Alignment identity;
    EXPECT_EQ(identity.point({123.5, -7}).x, 123.5);
    EXPECT_EQ(identity.point({123.5, -7}).y, -7);
    // 0.5 × 100 + 10 = 60 and 0.5 × 50 - 4 = 21: the scale comes first, the shift after it.
    const auto p = Alignment{.a = 0.5, .b = 0, .x = 10, .y = -4}.point({100, 50});
    EXPECT_EQ(p.x, 60);
    EXPECT_EQ(p.y, 21);

    // dx = 1 + 2u + 3v + 4u², dy = u v; order 2 ignores the cubic terms.
    const DistortionWarp warp(2, 100, 50, 100, {1, 2, 3, 4, 0, 0, 99, 99, 99, 99}, {0, 0, 0, 0, 1, 0},
                              {.lowU = -0.5, .highU = 0.5, .lowV = -0.5, .highV = 0.5});
    // The warp works in normalised coordinates: (150 - 100) / 100 = 0.5 and (70 - 50) / 100 = 0.2.
    const auto inside = warp.offset({150, 70});  // u = 0.5, v = 0.2
    EXPECT_DOUBLE_EQ(inside.x, 1 + 1 + 0.6 + 1);
    EXPECT_DOUBLE_EQ(inside.y, 0.1);
    // Unclamped this would be u = 3 and v = -2.5, where the quadratic term alone gives 36 pixels;
    // holding the position to the given bounds keeps the polynomial from running away.
    const auto outside = warp.offset({400, -200});  // clamped to u = 0.5, v = -0.5
    EXPECT_DOUBLE_EQ(outside.x, 1 + 1 - 1.5 + 1);
    EXPECT_DOUBLE_EQ(outside.y, -0.25);

    Alignment warped{.x = 1};
    warped.warp = warp;
    EXPECT_DOUBLE_EQ(warped.point({150, 70}).x, 151 + inside.x);

    EXPECT_EQ(DistortionWarp::termCount(2), 6);
    EXPECT_EQ(DistortionWarp::termCount(3), 10);
    // The stale 42 must be gone afterwards: monomials() replaces what the vector held. The terms
    // come in the order of the coefficients above: 1, u, v, u², uv, v², then the cubic ones.
    std::vector<double> m{42};
    DistortionWarp::monomials(2, 3, 3, m);
    EXPECT_EQ(m, (std::vector<double>{1, 2, 3, 4, 6, 9, 8, 12, 18, 27}));
}

TEST(Solve, EliminatesWithPartialPivoting) {
    // The first pivot is 0, so the rows must be exchanged before anything is divided by it.
    const auto swapped = solve({0, 1, 1, 0}, {2, 3}, 2);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(*swapped, (std::vector<double>{3, 2}));
    // The second row is twice the first, which leaves a pivot of 0 after elimination and no single
    // solution.
    EXPECT_FALSE(solve({1, 2, 2, 4}, {1, 2}, 2));
    // Comparisons with NaN are false, so a bare test for a pivot that is too small would let this
    // one pass.
    EXPECT_FALSE(solve({1, 0, 0, NAN}, {1, 2}, 2));
}

// Stars on a jittered grid over a wide field and a cubic field distortion
// of at most 2 pixels on top of a small turn.
struct DistortedField {
    std::vector<Star> reference, input;
    static constexpr int64_t width = 3000, height = 2000;

    static Point2D distortion(double x, double y) {
        // The origin is the middle of the 3000 × 2000 field and 1802.8 is half its diagonal, so
        // the corners lie at a radius of about 1.
        const double u = (x - 1499.5) / 1802.8, v = (y - 999.5) / 1802.8;  // about ±0.83, ±0.55
        return {2.15 * u * u * u - 0.7 * u * v + 0.55 * v * v, 1.35 * v * v * v + 1.0 * u * u * v - 0.45 * u * u};
    }

    explicit DistortedField(int count) {
        const Alignment similarity{.a = std::cos(0.01), .b = std::sin(0.01), .x = 12, .y = -30};
        // Columns and rows follow the 3:2 shape of the field: 140 stars give 15 columns and 10
        // rows, cells of 200 × 200 pixels, with the last row partly empty.
        const int columns = static_cast<int>(std::ceil(std::sqrt(count * 1.5)));
        const int rows = (count + columns - 1) / columns;
        for (int k = 0; k < count; ++k) {
            const double jitter = std::fmod(k * 0.618034, 1.0);
            // The jitter keeps a star between 0.25 and 0.75 of its cell, so stars of neighbouring
            // cells stay at least half a cell apart. It depends on k alone, which makes each run
            // the same.
            const double x = (k % columns + 0.25 + 0.5 * jitter) * width / columns;
            const double y = (k / columns + 0.25 + 0.5 * (1 - jitter)) * height / rows;
            reference.push_back({.x = x, .y = y, .score = static_cast<float>(1000 - k)});
            const auto p = similarity.point({x, y});
            // The distortion is taken at the reference position and added after the similarity,
            // the same form in which Alignment::point adds its warp.
            const auto d = distortion(x, y);
            input.push_back({.x = p.x + d.x, .y = p.y + d.y, .score = static_cast<float>(1000 - k)});
        }
    }

    Alignment registered(bool distortion) const {
        return registerImage(blank(width, height), blank(width, height),
                             {.referenceStars = reference, .inputStars = input, .distortion = distortion});
    }
};

TEST(Distortion, CubicFieldIsFittedOnExactStars) {
    const DistortedField field(140);
    double largest = 0;
    for (double x = 0; x < DistortedField::width; x += 10)
        for (double y = 0; y < DistortedField::height; y += 10)
            largest =
                std::max(largest, std::hypot(DistortedField::distortion(x, y).x, DistortedField::distortion(x, y).y));
    // These two bounds check the simulated field itself, so that changed coefficients show up here
    // and not as a puzzling fit.
    EXPECT_GT(largest, 1.8);
    EXPECT_LT(largest, 2.0);

    const auto plain = field.registered(false);
    const auto corrected = field.registered(true);
    EXPECT_FALSE(plain.warp);
    ASSERT_TRUE(corrected.warp);
    EXPECT_EQ(corrected.warp->order(), 3);
    ASSERT_TRUE(corrected.similarityRMS);
    EXPECT_GT(*corrected.similarityRMS, 0.2);
    EXPECT_LT(corrected.rms, 0.05);
    EXPECT_GE(corrected.matches, 130);
    // The warp follows the distortion wherever there are stars.
    for (const auto& r : field.reference) {
        const auto p = corrected.point({r.x, r.y});
        const auto truth = Alignment{.a = std::cos(0.01), .b = std::sin(0.01), .x = 12, .y = -30}.point({r.x, r.y});
        const auto d = DistortedField::distortion(r.x, r.y);
        EXPECT_NEAR(p.x, truth.x + d.x, 0.1);
        EXPECT_NEAR(p.y, truth.y + d.y, 0.1);
    }
}

TEST(Distortion, FewPairsOrAnExactSimilarityGiveNoWarp) {
    const DistortedField between(45);
    const auto quadratic = between.registered(true);
    ASSERT_TRUE(quadratic.warp);
    EXPECT_EQ(quadratic.warp->order(), 2);

    const DistortedField few(29);
    EXPECT_FALSE(few.registered(true).warp);

    // Stars that follow the similarity exactly leave nothing to improve.
    DistortedField exact(80);
    const Alignment similarity{.a = 1, .b = 0, .x = 5, .y = 4};
    for (size_t k = 0; k < exact.reference.size(); ++k) {
        const auto p = similarity.point({exact.reference[k].x, exact.reference[k].y});
        exact.input[k].x = p.x;
        exact.input[k].y = p.y;
    }
    const auto alignment = exact.registered(true);
    // 80 stars are more than the 45 that got a warp above, so it is not their number that prevents
    // one here.
    EXPECT_FALSE(alignment.warp);
    EXPECT_FALSE(alignment.similarityRMS);
}

}  // namespace
}  // namespace tarvo
