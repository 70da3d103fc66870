#pragma once

#include <cstdint>
#include <span>

namespace tarvo {

// The elements a full ascending sort would put at the given indices, found
// by the bits of the values rather than by comparing them: a value's bits,
// its sign turned over, order like the value itself, so that counting the
// leading bits narrows each index down to the values it can be in a few
// passes, where a selection by comparison moves them all several times.
// `indices` are ascending and within the values; the values stay as they
// are and must all be numbers. Of two zeros of either sign a full sort may
// place either first; here the negative one comes first.
void selectRanks(std::span<const float> values, std::span<const int64_t> indices, std::span<float> out);

// The element quantile() would pick from the values once sorted, as
// selectQuantile() finds it, without reordering them; 0 when there are none.
float rankQuantile(std::span<const float> values, double q);

}  // namespace tarvo
