// Registration by star patterns: every pair of bright reference stars is
// tried against every input pair of similar length, and the similarity that
// matches most stars wins.

#include "registration/registration.h"

#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "registration/distortion.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarvo {

namespace {

constexpr size_t minimumStars = 6;
constexpr size_t hitStars = 14;  // reference stars a candidate is first tried on
constexpr int requiredHits = 4;  // of them, mapped within hitTolerance of an input star
constexpr double hitTolerance = 5;
constexpr double searchTolerance = 4;  // the match that ranks candidates
constexpr double finalTolerance = 2;
constexpr double residualTolerance = 3;
constexpr size_t patternStars = 22;           // reference stars whose pairs seed the search
constexpr double smallestLengthRatio = 0.81;  // squared: lengths within 0.9 to 1.1
constexpr double largestLengthRatio = 1.21;
constexpr double minimumSeparationShare = 0.075;
constexpr double minimumSeparation = 18;
constexpr double minimumSpreadShare = 0.08;
constexpr size_t fewestWidths = 8;
// Two rich fields that agree pair far more of their stars than this share
// of the poorer one; a chance match of a few stars, of a sensor's fixed
// pattern or of a line, pairs hardly any.
constexpr size_t fewestPairedShare = 10;  // one in ten
// Stars that really coincide lie much closer than their own width.
constexpr double largestRMSPerWidth = 0.5;
// A likely alignment that pairs this share of the poorer list is the field:
// a chance one pairs a handful. Two lists of one field share far fewer than
// all their stars when one frame is smeared or trailed and the cap keeps
// different stars of a rich field, so the share is well below one half.
constexpr size_t confirmingShare = 4;  // one in four
// The fit and the pairs it makes are refined together until the pairs hold
// still: the same alignment, whichever start found them.
constexpr int refinements = 4;
// A pair far beyond the others' residuals is a star whose centre is not
// where its light is, such as one of a smeared light led along the smear by
// its brightest pixel, or a blend: it leaves the fit. Residuals of stars that
// coincide fall off fast, so a few times their median is never reached by
// chance; below a tenth of a pixel nothing is taken for a stray.
constexpr double strayResidualFactor = 4;
constexpr double smallestStrayResidual = 0.1;
constexpr int strayRounds = 3;
// The shift a likely alignment is moved by: voted on by the brightest
// reference stars and every input star, in cells of this side, within this
// reach. Cell keys take rows of this many columns.
constexpr double shiftBin = 2;
constexpr size_t shiftStars = 40;
constexpr double largestShift = 4096;
constexpr auto shiftColumns = static_cast<int64_t>(2 * largestShift / shiftBin) + 2;
// A vote's index, below its cell's key in one sortable number.
constexpr int voteBits = 32;
constexpr uint64_t voteMask = (uint64_t{1} << voteBits) - 1;

HDRError tooFewStars(size_t reference, size_t input) {
    return HDRError(
        "Se detectaron pocas estrellas (larga: %@, corta: %@). Comprueba que los dos másteres sean lineales y estén "
        "enfocados.",
        static_cast<int64_t>(reference), static_cast<int64_t>(input));
}

HDRError noReliableAlignment() {
    return HDRError::verbatim(
        "No pude verificar una alineación fiable. Comprueba que ambas imágenes muestran el mismo campo a una escala "
        "similar.");
}

HDRError clusteredStars() {
    return HDRError::verbatim("Las estrellas coincidentes están demasiado agrupadas para verificar todo el campo.");
}

double squaredDistance(Point2D p, const Star& s) {
    const double dx = p.x - s.x, dy = p.y - s.y;
    return dx * dx + dy * dy;
}

Point2D positionOf(const Star& s) { return {s.x, s.y}; }

}  // namespace

// ---- Star grid ----------------------------------------------------------------

StarMatcher::StarMatcher(std::vector<Star> reference, std::vector<Star> input, int64_t inputWidth, int64_t inputHeight)
    : reference_(std::move(reference)),
      input_(std::move(input)),
      width_(std::max<int64_t>(inputWidth, 0)),
      height_(std::max<int64_t>(inputHeight, 0)),
      columns_((width_ + cellSide - 1) / cellSide),
      rows_((height_ + cellSide - 1) / cellSide) {
    // A star outside the image (which the detector never reports) has no cell.
    const auto cellOf = [&](const Star& s) -> std::optional<int64_t> {
        if (!(s.x >= 0 && s.x < static_cast<double>(width_) && s.y >= 0 && s.y < static_cast<double>(height_)))
            return std::nullopt;
        return static_cast<int64_t>(s.y) / cellSide * columns_ + static_cast<int64_t>(s.x) / cellSide;
    };
    cellStart_.assign(static_cast<size_t>(columns_ * rows_ + 1), 0);
    for (const auto& s : input_) {
        if (const auto cell = cellOf(s)) ++cellStart_[static_cast<size_t>(*cell + 1)];
    }
    std::partial_sum(cellStart_.begin(), cellStart_.end(), cellStart_.begin());
    cellStars_.resize(static_cast<size_t>(cellStart_.back()));
    nearStars_.assign(static_cast<size_t>((columns_ * rows_ + 63) / 64), 0);
    for (int64_t row = 0; row < rows_; ++row) {
        for (int64_t column = 0; column < columns_; ++column) {
            const auto cell = static_cast<size_t>(row * columns_ + column);
            if (cellStart_[cell] == cellStart_[cell + 1]) continue;
            for (int64_t r = std::max<int64_t>(row - 1, 0); r <= std::min(row + 1, rows_ - 1); ++r) {
                for (int64_t c = std::max<int64_t>(column - 1, 0); c <= std::min(column + 1, columns_ - 1); ++c) {
                    const auto near = static_cast<size_t>(r * columns_ + c);
                    nearStars_[near / 64] |= uint64_t{1} << (near % 64);
                }
            }
        }
    }
    std::vector<int32_t> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (size_t i = 0; i < input_.size(); ++i) {
        if (const auto cell = cellOf(input_[i]))
            cellStars_[static_cast<size_t>(fill[static_cast<size_t>(*cell)]++)] = static_cast<int32_t>(i);
    }
}

std::optional<StarMatcher::CellRange> StarMatcher::cellsAround(Point2D p, double t) const {
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(t))) return std::nullopt;
    if (!(p.x >= -t && p.x <= static_cast<double>(width_) + t && p.y >= -t && p.y <= static_cast<double>(height_) + t))
        return std::nullopt;
    const CellRange r{
        .firstColumn = std::max<int64_t>(0, static_cast<int64_t>(p.x - t) / cellSide),
        .lastColumn = std::min(static_cast<int64_t>(p.x + t) / cellSide, columns_ - 1),
        .firstRow = std::max<int64_t>(0, static_cast<int64_t>(p.y - t) / cellSide),
        .lastRow = std::min(static_cast<int64_t>(p.y + t) / cellSide, rows_ - 1),
    };
    if (r.firstColumn > r.lastColumn || r.firstRow > r.lastRow) return std::nullopt;
    return r;
}

std::optional<size_t> StarMatcher::nearest(Point2D p, double tolerance) const {
    const auto cells = cellsAround(p, tolerance);
    if (!cells) return std::nullopt;
    const double limit = tolerance * tolerance;
    std::optional<size_t> best;
    double bestDistance = 0;
    for (int64_t row = cells->firstRow; row <= cells->lastRow; ++row) {
        for (int64_t column = cells->firstColumn; column <= cells->lastColumn; ++column) {
            const auto cell = static_cast<size_t>(row * columns_ + column);
            for (int32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
                const auto i = static_cast<size_t>(cellStars_[static_cast<size_t>(k)]);
                const double d = squaredDistance(p, input_[i]);
                if (d < limit && (!best || d < bestDistance)) {
                    best = i;
                    bestDistance = d;
                }
            }
        }
    }
    return best;
}

bool StarMatcher::anyWithinCells(Point2D p, double tolerance) const {
    const auto cells = cellsAround(p, tolerance);
    if (!cells) return false;
    const double limit = tolerance * tolerance;
    for (int64_t row = cells->firstRow; row <= cells->lastRow; ++row) {
        for (int64_t column = cells->firstColumn; column <= cells->lastColumn; ++column) {
            const auto cell = static_cast<size_t>(row * columns_ + column);
            for (int32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
                if (squaredDistance(p, input_[static_cast<size_t>(cellStars_[static_cast<size_t>(k)])]) < limit)
                    return true;
            }
        }
    }
    return false;
}

std::vector<StarPair> StarMatcher::matched(const Alignment& alignment, double tolerance) const {
    std::vector<StarPair> pairs;
    std::vector<char> taken(input_.size(), 0);
    for (const auto& r : reference_) {
        const auto i = nearest(alignment.point(positionOf(r)), tolerance);
        if (!i || taken[*i]) continue;  // no second choice
        taken[*i] = 1;
        pairs.push_back({r, input_[*i]});
    }
    return pairs;
}

Alignment fitSimilarity(std::span<const StarPair> pairs) {
    const auto n = static_cast<double>(pairs.size());
    double mu = 0, mv = 0, mx = 0, my = 0;
    for (const auto& [r, s] : pairs) {
        mu += r.x;
        mv += r.y;
        mx += s.x;
        my += s.y;
    }
    mu /= n;
    mv /= n;
    mx /= n;
    my /= n;
    double d = 0, along = 0, across = 0;
    for (const auto& [r, s] : pairs) {
        const double du = r.x - mu, dv = r.y - mv, ex = s.x - mx, ey = s.y - my;
        d += du * du + dv * dv;
        along += du * ex + dv * ey;
        across += du * ey - dv * ex;
    }
    // Fewer than two distinct reference positions leave d at 0: the result is
    // not finite and matches nothing.
    Alignment alignment;
    alignment.a = along / d;
    alignment.b = across / d;
    alignment.x = mx - alignment.a * mu + alignment.b * mv;
    alignment.y = my - alignment.b * mu - alignment.a * mv;
    return alignment;
}

namespace {

// The candidate transforms of the pattern search: each pair of bright
// reference stars laid onto every input pair of similar length.
class PatternSearch {
public:
    PatternSearch(const StarMatcher& matcher, int64_t referenceWidth, int64_t referenceHeight)
        : matcher_(matcher), reference_(matcher.reference()), input_(matcher.input()) {
        const double side = static_cast<double>(std::min(referenceWidth, referenceHeight));
        const double separation = std::max(minimumSeparationShare * side, minimumSeparation);
        minimumLength2_ = separation * separation;
        hitCount_ = std::min(hitStars, reference_.size());
        sortInputPairs();
    }

    struct Best {
        int64_t count = 0;
        Alignment candidate;
    };

    // The earliest candidate, in the order of an exhaustive search over
    // (i0, i1, s0, s1), with the most matches, when it beats `toBeat`. The
    // reference pairs are tried on the worker pool; the winner is the same
    // for any number of workers.
    std::optional<Best> run(int64_t toBeat) const {
        const size_t m = std::min(patternStars, reference_.size());
        std::vector<std::pair<size_t, size_t>> referencePairs;
        for (size_t i0 = 0; i0 + 1 < m; ++i0) {
            for (size_t i1 = i0 + 1; i1 < m; ++i1) referencePairs.emplace_back(i0, i1);
        }
        std::vector<Found> found(referencePairs.size());
        parallelFor(static_cast<int64_t>(referencePairs.size()),
                    [&](Range range) {
                        for (const auto k : range) {
                            checkCancellation();
                            const auto [i0, i1] = referencePairs[static_cast<size_t>(k)];
                            found[static_cast<size_t>(k)] = bestFor(reference_[i0], reference_[i1]);
                        }
                    },
                    {.grain = 1});
        std::optional<Best> best;
        int64_t bestCount = toBeat;
        for (const auto& f : found) {
            if (f.count > bestCount) {
                bestCount = f.count;
                best = Best{f.count, f.candidate};
            }
        }
        return best;
    }

private:
    struct InputPair {
        double length2;
        int32_t s0, s1;
    };
    struct Found {
        int64_t count = 0;
        int32_t s0 = 0, s1 = 0;
        Alignment candidate;
    };

    // Every ordered pair of distinct input stars by squared length, so that
    // each reference pair looks only at the lengths that can fit it.
    void sortInputPairs() {
        const auto n = static_cast<int32_t>(input_.size());
        pairs_.reserve(static_cast<size_t>(n) * static_cast<size_t>(std::max(n - 1, 0)));
        for (int32_t s0 = 0; s0 < n; ++s0) {
            for (int32_t s1 = 0; s1 < n; ++s1) {
                if (s1 == s0) continue;  // a zero length never fits
                const auto& a = input_[static_cast<size_t>(s0)];
                const auto& b = input_[static_cast<size_t>(s1)];
                const double ex = b.x - a.x, ey = b.y - a.y;
                const double length2 = ex * ex + ey * ey;
                if (std::isnan(length2)) continue;  // cannot pass the length test
                pairs_.push_back({length2, s0, s1});
            }
        }
        std::ranges::sort(pairs_, [](const InputPair& p, const InputPair& q) { return p.length2 < q.length2; });
    }

    Found bestFor(const Star& r0, const Star& r1) const {
        Found best;
        const double dx = r1.x - r0.x, dy = r1.y - r0.y;
        const double l2 = dx * dx + dy * dy;
        if (!(l2 >= minimumLength2_)) return best;
        // The ratio is monotonic in the length, so the pairs that pass the
        // ratio test form one run of the sorted list.
        const auto first = std::ranges::partition_point(
            pairs_, [&](const InputPair& p) { return p.length2 / l2 < smallestLengthRatio; });
        const auto last = std::ranges::partition_point(
            first, pairs_.end(), [&](const InputPair& p) { return p.length2 / l2 <= largestLengthRatio; });
        for (auto p = first; p != last; ++p) {
            const auto& s0 = input_[static_cast<size_t>(p->s0)];
            const auto& s1 = input_[static_cast<size_t>(p->s1)];
            const double ex = s1.x - s0.x, ey = s1.y - s0.y;
            // Most candidates fail the hit count: the full record is made
            // only for those that pass it.
            const double a = (dx * ex + dy * ey) / l2, b = (dx * ey - dy * ex) / l2;
            const Similarity similarity{a, b, s0.x - a * r0.x + b * r0.y, s0.y - b * r0.x - a * r0.y};
            if (!passesHitCount(similarity)) continue;
            Alignment candidate;
            candidate.a = similarity.a;
            candidate.b = similarity.b;
            candidate.x = similarity.x;
            candidate.y = similarity.y;
            const auto count = static_cast<int64_t>(matcher_.matched(candidate, searchTolerance).size());
            const bool earlier = p->s0 < best.s0 || (p->s0 == best.s0 && p->s1 < best.s1);
            if (count > best.count || (count == best.count && count > 0 && earlier)) {
                best = {count, p->s0, p->s1, candidate};
            }
        }
        return best;
    }

    // At least four of the first reference stars land near some input star.
    // The test gives up as soon as the stars left cannot bring it to four.
    struct Similarity {
        double a, b, x, y;
    };

    bool passesHitCount(const Similarity& candidate) const {
        int hits = 0;
        for (size_t k = 0; k < hitCount_; ++k) {
            if (hits + static_cast<int>(hitCount_ - k) < requiredHits) return false;
            const auto& r = reference_[k];
            const Point2D p{candidate.x + candidate.a * r.x - candidate.b * r.y,
                            candidate.y + candidate.b * r.x + candidate.a * r.y};
            if (matcher_.anyWithin(p, hitTolerance) && ++hits >= requiredHits) return true;
        }
        return false;
    }

    const StarMatcher& matcher_;
    const std::vector<Star>& reference_;
    const std::vector<Star>& input_;
    double minimumLength2_ = 0;
    size_t hitCount_ = 0;
    std::vector<InputPair> pairs_;
};

bool passesHitCount(const StarMatcher& matcher, const Alignment& alignment) {
    const auto& reference = matcher.reference();
    const size_t n = std::min(hitStars, reference.size());
    int hits = 0;
    for (size_t k = 0; k < n && hits < requiredHits; ++k) {
        if (matcher.anyWithin(alignment.point(positionOf(reference[k])), hitTolerance)) ++hits;
    }
    return hits >= requiredHits;
}

class Registration {
public:
    Registration(const FITS& reference, const FITS& image, const RegistrationOptions& options)
        : options_(options),
          referenceWidth_(reference.width),
          referenceHeight_(reference.height),
          matcher_(options.referenceStars ? *options.referenceStars : findStars(reference),
                   options.inputStars ? *options.inputStars : findStars(image), image.width, image.height) {}

    Alignment run() {
        const auto& R = matcher_.reference();
        const auto& I = matcher_.input();
        if (R.size() < minimumStars || I.size() < minimumStars) throw tooFewStars(R.size(), I.size());

        search();
        auto pairs = matcher_.matched(best_, finalTolerance);
        if (bestCount_ < static_cast<int64_t>(minimumStars) || pairs.size() < minimumStars) throw noReliableAlignment();

        Alignment alignment = best_;
        if (!options_.fixedGrid) {
            alignment = refined(pairs);
            if (options_.distortion) {
                const auto matched = [this](const Alignment& a, double tolerance) {
                    return matcher_.matched(a, tolerance);
                };
                if (auto fit = fitDistortion(alignment, referenceWidth_, referenceHeight_, matched)) {
                    alignment = std::move(fit->alignment);
                    pairs = std::move(fit->pairs);
                }
            }
        }
        checkSpread(pairs);
        describe(alignment, pairs);
        if (!options_.fixedGrid) checkAgreement(alignment);
        return alignment;
    }

private:
    // The similarity of the pairs, fitted again on the pairs it makes until
    // they stay the same; pairs holds the last of them.
    Alignment refined(std::vector<StarPair>& pairs) const {
        Alignment alignment = fitSimilarity(pairs);
        for (int k = 0; k < refinements; ++k) {
            auto next = matcher_.matched(alignment, finalTolerance);
            if (next.size() < minimumStars || samePairs(next, pairs)) break;
            pairs = std::move(next);
            alignment = fitSimilarity(pairs);
        }
        for (int k = 0; k < strayRounds; ++k) {
            auto kept = withoutStrays(alignment, pairs);
            if (kept.size() == pairs.size() || kept.size() < minimumStars) break;
            pairs = std::move(kept);
            alignment = fitSimilarity(pairs);
        }
        return alignment;
    }

    // The pairs whose residual stays within a few times the median of all.
    static std::vector<StarPair> withoutStrays(const Alignment& alignment, const std::vector<StarPair>& pairs) {
        std::vector<double> residuals;
        residuals.reserve(pairs.size());
        for (const auto& [r, s] : pairs)
            residuals.push_back(std::sqrt(squaredDistance(alignment.point(positionOf(r)), s)));
        const double limit = std::max(strayResidualFactor * meanMedian(residuals).value_or(0), smallestStrayResidual);
        std::vector<StarPair> kept;
        for (size_t k = 0; k < pairs.size(); ++k)
            if (residuals[k] <= limit) kept.push_back(pairs[k]);
        return kept;
    }

    static bool samePairs(const std::vector<StarPair>& a, const std::vector<StarPair>& b) {
        const auto same = [](const Star& s, const Star& t) { return s.x == t.x && s.y == t.y; };
        return std::ranges::equal(a, b, [&](const StarPair& p, const StarPair& q) {
            return same(p.reference, q.reference) && same(p.input, q.input);
        });
    }

    // Whether one of the likely alignments, as a plain similarity moved by
    // the shift most of the star pairs agree on, pairs a quarter of the stars of the
    // poorer list. A guide that dithers or jumps between lights keeps its
    // turn and scale: the shift takes up the rest.
    bool confirmsLikely() {
        const size_t poorer = std::min(matcher_.reference().size(), matcher_.input().size());
        const auto confirming = static_cast<int64_t>(std::max(minimumStars, poorer / confirmingShare));
        for (const auto& likely : options_.likely) {
            Alignment similarity;
            similarity.a = likely.a;
            similarity.b = likely.b;
            similarity.x = likely.x;
            similarity.y = likely.y;
            const auto [dx, dy] = agreedShift(similarity);
            similarity.x += dx;
            similarity.y += dy;
            if (!passesHitCount(matcher_, similarity)) continue;
            const auto pairs = matcher_.matched(similarity, searchTolerance);
            if (static_cast<int64_t>(pairs.size()) > bestCount_) {
                bestCount_ = static_cast<int64_t>(pairs.size());
                best_ = fitSimilarity(pairs);
            }
            if (bestCount_ >= confirming) return true;
        }
        return false;
    }

    // The shift from where the alignment puts the reference stars to the
    // input stars that most pairs of them agree on: every pair votes in a
    // grid of shiftBin-pixel cells, and the mean of the votes in the 3 × 3
    // cells around the richest wins. The first richest cell in the order of
    // the pairs wins a tie.
    std::array<double, 2> agreedShift(const Alignment& alignment) const {
        const auto& R = matcher_.reference();
        const auto& I = matcher_.input();
        // Cells counted from the most negative shift, so that keys of cells
        // that hold votes are never negative; the columns past the last cell
        // of a row hold none.
        const auto cellOf = [](double d) { return static_cast<int64_t>(std::floor((d + largestShift) / shiftBin)); };
        const auto key = [](int64_t column, int64_t row) { return row * shiftColumns + column; };
        std::vector<std::array<double, 2>> votes;
        // Each vote as its cell's key above its own index: sorted, the votes
        // of a cell lie together in the order they came, the cells row by row.
        std::vector<uint64_t> byCell;
        const auto rows = std::min(R.size(), shiftStars);
        votes.reserve(rows * I.size());
        byCell.reserve(rows * I.size());
        for (size_t k = 0; k < rows; ++k) {
            const auto p = alignment.point(positionOf(R[k]));
            for (const auto& s : I) {
                const double dx = s.x - p.x, dy = s.y - p.y;
                if (!(std::abs(dx) < largestShift && std::abs(dy) < largestShift)) continue;
                byCell.push_back(static_cast<uint64_t>(key(cellOf(dx), cellOf(dy))) << voteBits | votes.size());
                votes.push_back({dx, dy});
            }
        }
        if (votes.empty()) return {0, 0};
        std::ranges::sort(byCell);
        struct Cell {
            int64_t key;
            uint64_t first;     // the index of its first vote
            size_t begin, end;  // its votes in byCell
            size_t around = 0;  // votes in the 3 × 3 cells around it
        };
        std::vector<Cell> cells;
        for (size_t k = 0; k < byCell.size(); ++k) {
            const auto cell = static_cast<int64_t>(byCell[k] >> voteBits);
            if (cells.empty() || cells.back().key != cell)
                cells.push_back({.key = cell, .first = byCell[k] & voteMask, .begin = k, .end = k});
            ++cells.back().end;
        }
        // The three cells of a row around a column are one run of keys; the
        // runs of the rows above and below move forward with the cell.
        const auto votesIn = [&](size_t& from, int64_t lowest, int64_t highest) {
            while (from < cells.size() && cells[from].key < lowest) ++from;
            size_t count = 0;
            for (size_t k = from; k < cells.size() && cells[k].key <= highest; ++k)
                count += cells[k].end - cells[k].begin;
            return count;
        };
        std::array<size_t, 3> from{};
        const Cell* best = nullptr;
        for (auto& cell : cells) {
            for (int64_t r = -1; r <= 1; ++r)
                cell.around += votesIn(from[static_cast<size_t>(r + 1)], cell.key + r * shiftColumns - 1,
                                       cell.key + r * shiftColumns + 1);
            if (!best || cell.around > best->around || (cell.around == best->around && cell.first < best->first))
                best = &cell;
        }
        double sx = 0, sy = 0;
        const int64_t row = best->key / shiftColumns, column = best->key % shiftColumns;
        for (int64_t r = row - 1; r <= row + 1; ++r) {
            for (int64_t c = column - 1; c <= column + 1; ++c) {
                const auto found = std::ranges::lower_bound(cells, key(c, r), {}, &Cell::key);
                if (found == cells.end() || found->key != key(c, r)) continue;
                for (size_t k = found->begin; k < found->end; ++k) {
                    const auto& [dx, dy] = votes[static_cast<size_t>(byCell[k] & voteMask)];
                    sx += dx;
                    sy += dy;
                }
            }
        }
        return {sx / static_cast<double>(best->around), sy / static_cast<double>(best->around)};
    }

    void search() {
        const auto& R = matcher_.reference();
        const auto& I = matcher_.input();
        if (passesHitCount(matcher_, Alignment{})) {
            const auto pairs = matcher_.matched(Alignment{}, searchTolerance);
            if (static_cast<int64_t>(pairs.size()) > bestCount_) {
                bestCount_ = static_cast<int64_t>(pairs.size());
                best_ = fitSimilarity(pairs);
            }
        }
        if (options_.fixedGrid) {
            best_ = Alignment{};
            return;
        }
        // When the identity already pairs four fifths of the stars, the
        // frames were not moved enough to need a search.
        const auto enough = static_cast<int64_t>(4 * std::min(R.size(), I.size()) / 5);
        if (bestCount_ >= enough || confirmsLikely()) return;
        const PatternSearch search(matcher_, referenceWidth_, referenceHeight_);
        if (const auto found = search.run(bestCount_)) {
            const auto pairs = matcher_.matched(found->candidate, searchTolerance);
            bestCount_ = static_cast<int64_t>(pairs.size());
            best_ = fitSimilarity(pairs);
        }
    }

    // An alignment of two rich fields that pairs only a handful of their
    // stars, or pairs them farther apart than their widths allow, is a
    // coincidence rather than the field.
    void checkAgreement(const Alignment& alignment) const {
        const size_t poorer = std::min(matcher_.reference().size(), matcher_.input().size());
        if (static_cast<size_t>(alignment.matches) < poorer / fewestPairedShare) throw noReliableAlignment();
        if (alignment.typicalStarWidth && !(alignment.rms <= largestRMSPerWidth * *alignment.typicalStarWidth))
            throw noReliableAlignment();
    }

    void checkSpread(const std::vector<StarPair>& pairs) const {
        const auto n = static_cast<double>(pairs.size());
        double mx = 0, my = 0;
        for (const auto& p : pairs) {
            mx += p.reference.x;
            my += p.reference.y;
        }
        mx /= n;
        my /= n;
        double sum = 0;
        for (const auto& p : pairs) {
            const double dx = p.reference.x - mx, dy = p.reference.y - my;
            sum += dx * dx + dy * dy;
        }
        const double spread = std::sqrt(sum / n);
        const double side = static_cast<double>(std::min(referenceWidth_, referenceHeight_));
        if (!(spread > minimumSpreadShare * side)) throw clusteredStars();
    }

    void describe(Alignment& alignment, const std::vector<StarPair>& pairs) const {
        const double scale = std::sqrt(alignment.a * alignment.a + alignment.b * alignment.b);
        std::vector<double> widths;
        for (const auto& [r, s] : pairs) {
            if (r.estimatedWidth && std::isfinite(*r.estimatedWidth)) widths.push_back(*r.estimatedWidth);
            if (s.estimatedWidth && std::isfinite(*s.estimatedWidth / scale))
                widths.push_back(*s.estimatedWidth / scale);
        }
        std::ranges::sort(widths);
        if (widths.size() >= fewestWidths) alignment.typicalStarWidth = upperMedian(std::span<const double>(widths));

        alignment.matches = static_cast<int64_t>(pairs.size());
        alignment.residuals.clear();
        for (const auto& [r, s] : matcher_.matched(alignment, residualTolerance)) {
            const double distance = std::sqrt(squaredDistance(alignment.point(positionOf(r)), s));
            alignment.residuals.push_back({.x = r.x, .y = r.y, .distance = distance / scale});
        }
        double sum = 0;
        for (const auto& [r, s] : pairs) sum += squaredDistance(alignment.point(positionOf(r)), s);
        alignment.rms = std::sqrt(sum / static_cast<double>(pairs.size()));
    }

    const RegistrationOptions& options_;
    int64_t referenceWidth_;
    int64_t referenceHeight_;
    StarMatcher matcher_;
    Alignment best_;
    int64_t bestCount_ = 0;
};

}  // namespace

Alignment registerImage(const FITS& reference, const FITS& image, const RegistrationOptions& options) {
    return Registration(reference, image, options).run();
}

}  // namespace tarvo
