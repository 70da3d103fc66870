#pragma once

#include "image/fits.h"
#include "registration/alignment.h"
#include "registration/stack_star_profile.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo {

// How the lights of a group are weighted in integration.
enum class StackWeighting { uniform, nebula, stars };
inline constexpr StackWeighting allStackWeightings[] = {StackWeighting::uniform, StackWeighting::nebula,
                                                        StackWeighting::stars};
std::string_view rawValue(StackWeighting weighting);
std::optional<StackWeighting> stackWeighting(std::string_view rawValue);
// The sentence shown under the choice, in the user's language.
std::string explanation(StackWeighting weighting);

namespace LightWeighting {

// The background noise of a calibrated light on its own grid, from sample
// differences `reach` pixels either side of the reference's sky locations,
// those with no star beside them; nothing when too few of them are usable or
// the sky is flat. An even reach keeps each difference within one colour of
// a mosaic.
std::optional<double> backgroundNoise(const FITS& light, std::span<const int64_t> skyLocations, int64_t referenceWidth,
                                      const Alignment& transform, int64_t reach = 3);

// The inverse-variance weight of a normalised light relative to the
// reference, 0.25 to 4; 1 when a figure is missing.
double relativeWeight(std::optional<double> referenceNoise, std::optional<double> noise, std::optional<double> gain);

// A noise weight scaled by how much smaller the light's stars are than the
// reference's, 0.1 to 4; unchanged without both profiles.
double stellarWeight(double noiseWeight, const std::optional<StackStarProfile>& reference,
                     const std::optional<StackStarProfile>& current);

}  // namespace LightWeighting

}  // namespace tarvo
