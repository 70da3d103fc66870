/*
 * Maps reference positions into a registered image and converts interpolation modes to and from
 * their texts. `Alignment::point` applies the similarity and then adds the warp's displacement,
 * when there is one. For that, `DistortionWarp::offset` normalises and clamps the position, builds
 * the monomials and weighs them with the coefficients.
 */
#include "registration/alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tarvo {

DistortionWarp::DistortionWarp(int order, double centerX, double centerY, double scale, std::vector<double> xTerms,
                               std::vector<double> yTerms, Bounds box)
    : bounds(box),
      order_(order),
      centerX_(centerX),
      centerY_(centerY),
      scale_(scale),
      xTerms_(std::move(xTerms)),
      yTerms_(std::move(yTerms)) {
    // That is 6 coefficients for order 2 and 10 for order 3. The sizes are read from the members
    // because the parameters have already been moved from.
    const auto needed = static_cast<size_t>(termCount(order));
    if ((order != 2 && order != 3) || xTerms_.size() < needed || yTerms_.size() < needed)
        throw std::invalid_argument("A distortion warp has order 2 or 3 and a coefficient for every monomial");
}

void DistortionWarp::monomials(double u, double v, int order, std::vector<double>& into) {
    into.clear();
    for (int degree = 0; degree <= order; ++degree) {
        // Coefficients are matched to monomials by index alone, so this sequence must stay the
        // same as the one in `offset`.
        for (int power = degree; power >= 0; --power) into.push_back(std::pow(u, power) * std::pow(v, degree - power));
    }
}

double DistortionWarp::normalisedU(double px) const {
    // With centre 100, scale 50 and bounds −2 to 2, px 300 gives 4 and is held at 2. `std::clamp`
    // requires the low bound not to exceed the high one.
    return std::clamp((px - centerX_) / scale_, bounds.lowU, bounds.highU);
}

double DistortionWarp::normalisedV(double py) const {
    return std::clamp((py - centerY_) / scale_, bounds.lowV, bounds.highV);
}

Point2D DistortionWarp::offsetFromMonomials(const double* m) const {
    const int terms = termCount(order_);
    Point2D d;
    for (int i = 0; i < terms; ++i) {
        d.x += xTerms_[static_cast<size_t>(i)] * m[i];
        d.y += yTerms_[static_cast<size_t>(i)] * m[i];
    }
    return d;
}

Point2D DistortionWarp::offset(Point2D position) const {
    std::array<double, 10> m{};
    const double u = normalisedU(position.x), v = normalisedV(position.y);
    size_t k = 0;
    // Fills all ten monomials whatever the order. A second-order warp reads the first six, which
    // works because lower degrees come first.
    for (int degree = 0; degree <= 3; ++degree) {
        for (int power = degree; power >= 0; --power) m[k++] = std::pow(u, power) * std::pow(v, degree - power);
    }
    return offsetFromMonomials(m.data());
}

Point2D Alignment::point(Point2D reference) const {
    Point2D p{x + a * reference.x - b * reference.y, y + b * reference.x + a * reference.y};
    if (warp) {
        // The warp is a function of the reference position, not of the point the similarity has
        // just produced.
        const auto d = warp->offset(reference);
        p.x += d.x;
        p.y += d.y;
    }
    return p;
}

std::string_view rawValue(RegistrationInterpolation interpolation) {
    switch (interpolation) {
        case RegistrationInterpolation::bilinear:
            return "Bilineal";
        case RegistrationInterpolation::bicubic:
            return "Bicúbica (prueba)";
    }
    return {};
}

std::optional<RegistrationInterpolation> registrationInterpolation(std::string_view text) {
    for (const auto interpolation : allRegistrationInterpolations) {
        if (rawValue(interpolation) == text) return interpolation;
    }
    return std::nullopt;
}

}  // namespace tarvo
