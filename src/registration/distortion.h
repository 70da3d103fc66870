#pragma once

#include "registration/alignment.h"
#include "registration/registration.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarvo {

struct DistortionFit {
    Alignment alignment;  // the similarity with its warp and similarityRMS
    std::vector<StarPair> pairs;
};

// The star pairs an alignment matches within a tolerance in pixels.
using StarMatching = std::function<std::vector<StarPair>(const Alignment&, double tolerance)>;

// A polynomial displacement fitted on top of a similarity, kept only when it
// lowers the RMS by more than 10 % and stays small over the whole frame.
std::optional<DistortionFit> fitDistortion(const Alignment& similarity, int64_t width, int64_t height,
                                           const StarMatching& matched);

// The solution of an n × n system (row-major), by Gaussian elimination with
// partial pivoting; nothing when it is singular or the solution not finite.
std::optional<std::vector<double>> solve(std::vector<double> matrix, std::vector<double> rhs, int n);

}  // namespace tarvo
