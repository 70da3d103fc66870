// A second- or third-order displacement field fitted to the residuals of the
// similarity, refined over four rounds of rematching.

#include "registration/distortion.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

// With six coefficients per axis, 30 pairs give a quadratic five equations for each; 60 pairs give
// the ten of a cubic six each.
constexpr size_t fewestPairs = 30;
constexpr size_t pairsForCubic = 60;
constexpr int iterations = 4;
constexpr double startTolerance = 4;
// Equal to the tolerance of the last two rounds of rematching, so the similarity is not judged on
// pairs from the wider starting match.
constexpr double baselineTolerance = 2;
constexpr double largestShareOfHalfDiagonal = 0.04;
constexpr double requiredImprovement = 0.9;
constexpr double pivotLimit = 1e-12;
constexpr int checkPoints = 9;  // per side of the grid the warp's size is checked on

double distance(const Alignment& alignment, const StarPair& pair) {
    const auto p = alignment.point({pair.reference.x, pair.reference.y});
    const double dx = p.x - pair.input.x, dy = p.y - pair.input.y;
    return std::sqrt(dx * dx + dy * dy);
}

double rms(const Alignment& alignment, const std::vector<StarPair>& pairs) {
    // An empty match gives 0, and as a baseline that makes `run` reject the warp, since no RMS
    // lies below 0.
    if (pairs.empty()) return 0;
    double sum = 0;
    for (const auto& pair : pairs) {
        const double d = distance(alignment, pair);
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(pairs.size()));
}

// Holds references to the similarity and the matching function, so it must not outlive the call
// that passed them.
class DistortionFitter {
public:
    DistortionFitter(const Alignment& similarity, int64_t width, int64_t height, const StarMatching& matched)
        : similarity_(similarity), width_(width), height_(height), matched_(matched) {
        const auto w = static_cast<double>(width), h = static_cast<double>(height);
        // Half the diagonal keeps normalised coordinates within about ±1, which keeps the powers
        // in the fit of comparable size. For 6000 × 4000 the scale is about 3605.6 and the centre
        // (2999.5, 1999.5). The floor of 1 prevents a division by zero.
        scale_ = std::max(std::sqrt(w * w + h * h) * 0.5, 1.0);
        centerX_ = (w - 1) / 2;
        centerY_ = (h - 1) / 2;
    }

    std::optional<DistortionFit> run() {
        auto pairs = matched_(similarity_, startTolerance);
        const double similarityRMS = rms(similarity_, matched_(similarity_, baselineTolerance));
        std::optional<Alignment> candidate;
        for (int k = 0; k < iterations; ++k) {
            if (pairs.size() < fewestPairs) return std::nullopt;
            // Each round fits afresh against the original similarity, so warps do not pile up;
            // only the choice of pairs carries over.
            candidate = fitted(pairs);
            if (!candidate) return std::nullopt;
            pairs = refined(*candidate, pairs, k < 2 ? 3.0 : 2.0);
        }
        if (!smallOverFrame(*candidate->warp)) return std::nullopt;
        // The pairs have been refined once more since the last fit, so their number is checked
        // again. Writing the comparison negated also rejects a NaN. With a similarity RMS of 0.5
        // the warp has to get below 0.45.
        if (pairs.size() < fewestPairs || !(rms(*candidate, pairs) < requiredImprovement * similarityRMS))
            return std::nullopt;
        candidate->similarityRMS = similarityRMS;
        return DistortionFit{std::move(*candidate), std::move(pairs)};
    }

private:
    // The least-squares warp of the similarity's residuals over the pairs.
    std::optional<Alignment> fitted(const std::vector<StarPair>& pairs) const {
        const int order = pairs.size() < pairsForCubic ? 2 : 3;
        const int n = DistortionWarp::termCount(order);
        const auto size = static_cast<size_t>(n);
        std::vector<double> matrix(size * size, 0), bx(size, 0), by(size, 0), m;
        // Starts inverted so that the first pair sets both ends. The box then grows to enclose the
        // fitted reference stars, and the warp is clamped to it.
        DistortionWarp::Bounds bounds{.lowU = HUGE_VAL, .highU = -HUGE_VAL, .lowV = HUGE_VAL, .highV = -HUGE_VAL};
        const auto& S = similarity_;
        for (const auto& [r, s] : pairs) {
            const double u = (r.x - centerX_) / scale_, v = (r.y - centerY_) / scale_;
            DistortionWarp::monomials(u, v, order, m);
            // What the similarity leaves unexplained: the partner's position minus the predicted
            // one. This sign lets `Alignment::point` add the warp.
            const double ex = s.x - (S.x + S.a * r.x - S.b * r.y);
            const double ey = s.y - (S.y + S.b * r.x + S.a * r.y);
            // Accumulates the normal equations. Both axes use the same monomials, so they share
            // one matrix and differ in the right-hand side.
            for (size_t i = 0; i < size; ++i) {
                for (size_t j = 0; j < size; ++j) matrix[i * size + j] += m[i] * m[j];
                bx[i] += ex * m[i];
                by[i] += ey * m[i];
            }
            bounds.lowU = std::min(bounds.lowU, u);
            bounds.highU = std::max(bounds.highU, u);
            bounds.lowV = std::min(bounds.lowV, v);
            bounds.highV = std::max(bounds.highV, v);
        }
        // `solve` overwrites the matrix it receives, so the first call must get a copy; the second
        // may take the original.
        auto xTerms = solve(matrix, std::move(bx), n);
        auto yTerms = solve(std::move(matrix), std::move(by), n);
        if (!xTerms || !yTerms) return std::nullopt;
        Alignment candidate = S;
        candidate.warp =
            DistortionWarp(order, centerX_, centerY_, scale_, std::move(*xTerms), std::move(*yTerms), bounds);
        return candidate;
    }

    // The pairs for the next round: the ones the candidate fits within three
    // times its RMS, or a fresh match under the same cut when that keeps at
    // least as many.
    std::vector<StarPair> refined(const Alignment& candidate, const std::vector<StarPair>& pairs,
                                  double tolerance) const {
        std::vector<double> d;
        d.reserve(pairs.size());
        double sum = 0;
        for (const auto& pair : pairs) {
            d.push_back(distance(candidate, pair));
            sum += d.back() * d.back();
        }
        // The floor of 0.15 keeps the cut at 0.45 pixels or more, so a very close fit does not
        // throw out good stars over tiny errors. An RMS of 0.3 gives a cut of 0.9. The caller
        // guarantees that `pairs` is not empty.
        const double limit = 3 * std::max(std::sqrt(sum / static_cast<double>(pairs.size())), 0.15);
        std::vector<StarPair> kept;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (d[i] <= limit) kept.push_back(pairs[i]);
        }
        std::vector<StarPair> rematched;
        for (auto& pair : matched_(candidate, tolerance)) {
            if (distance(candidate, pair) <= limit) rematched.push_back(pair);
        }
        return rematched.size() < kept.size() ? kept : rematched;
    }

    // No displacement on a 9 × 9 grid over the frame exceeds 4 % of half the diagonal.
    bool smallOverFrame(const DistortionWarp& warp) const {
        const double largest = largestShareOfHalfDiagonal * scale_;
        for (int j = 0; j < checkPoints; ++j) {
            for (int l = 0; l < checkPoints; ++l) {
                // Dividing by one less than the number of points puts the first and last on the
                // frame's edges. The cast to double comes first, so the division is not an integer
                // one.
                const double px = static_cast<double>(width_ - 1) * l / (checkPoints - 1);
                const double py = static_cast<double>(height_ - 1) * j / (checkPoints - 1);
                const auto d = warp.offset({px, py});
                const double length = std::sqrt(d.x * d.x + d.y * d.y);
                // For a half diagonal of 3605.6 the limit is about 144 pixels. The test for
                // finiteness also turns away overflowed or NaN displacements.
                if (!(std::isfinite(length) && length <= largest)) return false;
            }
        }
        return true;
    }

    const Alignment& similarity_;
    int64_t width_;
    int64_t height_;
    const StarMatching& matched_;
    double scale_ = 1;
    double centerX_ = 0;
    double centerY_ = 0;
};

}  // namespace

std::optional<DistortionFit> fitDistortion(const Alignment& similarity, int64_t width, int64_t height,
                                           const StarMatching& matched) {
    return DistortionFitter(similarity, width, height, matched).run();
}

// Both arguments are taken by value because the elimination works in place on them.
std::optional<std::vector<double>> solve(std::vector<double> matrix, std::vector<double> rhs, int n) {
    const auto size = static_cast<size_t>(n);
    if (n <= 0 || matrix.size() < size * size || rhs.size() < size) return std::nullopt;
    const auto M = [&](size_t row, size_t column) -> double& { return matrix[row * size + column]; };
    for (size_t i = 0; i < size; ++i) {
        // Takes the row with the largest entry in this column, which keeps the factors below at a
        // magnitude of at most 1 and limits rounding error.
        size_t pivot = i;
        for (size_t p = i + 1; p < size; ++p) {
            if (std::abs(M(p, i)) > std::abs(M(pivot, i))) pivot = p;
        }
        // The limit is absolute, not relative to the size of the matrix. The negated form also
        // stops on a NaN pivot.
        if (!(std::abs(M(pivot, i)) > pivotLimit)) return std::nullopt;
        if (pivot != i) {
            for (size_t k = 0; k < size; ++k) std::swap(M(pivot, k), M(i, k));
            std::swap(rhs[pivot], rhs[i]);
        }
        for (size_t j = i + 1; j < size; ++j) {
            // Clears column i below the pivot. Columns left of i are already zero in these rows,
            // so the subtraction starts at i.
            const double f = M(j, i) / M(i, i);
            if (f == 0) continue;
            for (size_t k = i; k < size; ++k) M(j, k) -= f * M(i, k);
            rhs[j] -= f * rhs[i];
        }
    }
    std::vector<double> x(size, 0);
    // Back substitution, from the last unknown up. The index is unsigned, so it is tested before
    // being decremented and the loop ends after 0. With 2x + y = 5 and y = 1 already known, x = (5
    // − 1) / 2 = 2.
    for (size_t i = size; i-- > 0;) {
        double known = 0;
        for (size_t k = i + 1; k < size; ++k) known += M(i, k) * x[k];
        x[i] = (rhs[i] - known) / M(i, i);
        if (!std::isfinite(x[i])) return std::nullopt;
    }
    return x;
}

}  // namespace tarvo
