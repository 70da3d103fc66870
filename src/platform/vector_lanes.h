#pragma once

// A few samples side by side, for the loops that take several pixels at once.
// The compiler maps these types onto the machine's vector registers, or onto
// plain scalar code where it has none; lane for lane they take the IEEE steps
// the scalar code takes, so no result depends on the lane a sample falls in.
// Masks hold -1 or 0 in each lane.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tarvo {

using FloatLanes = float __attribute__((vector_size(16)));
using DoubleLanes = double __attribute__((vector_size(16)));
using IntLanes = int32_t __attribute__((vector_size(16)));
using LongLanes = int64_t __attribute__((vector_size(16)));
using ByteLanes = uint8_t __attribute__((vector_size(16)));

inline FloatLanes loadLanes(const float* p) {
    FloatLanes v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline ByteLanes loadLanes(const uint8_t* p) {
    ByteLanes v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void storeLanes(float* p, FloatLanes v) { std::memcpy(p, &v, sizeof(v)); }
inline void storeLanes(uint8_t* p, ByteLanes v) { std::memcpy(p, &v, sizeof(v)); }

// a in the lanes of the mask, b elsewhere.
inline IntLanes select(IntLanes mask, IntLanes a, IntLanes b) { return (a & mask) | (b & ~mask); }

inline FloatLanes select(IntLanes mask, FloatLanes a, FloatLanes b) {
    return reinterpret_cast<FloatLanes>(select(mask, reinterpret_cast<IntLanes>(a), reinterpret_cast<IntLanes>(b)));
}

// Chosen as 32-bit halves, whose masks are the same: the compiler turns a
// choice on 64-bit masks into a test of each lane, which machines without
// a 64-bit comparison make one lane at a time.
inline DoubleLanes select(LongLanes mask, DoubleLanes a, DoubleLanes b) {
    return reinterpret_cast<DoubleLanes>(
        select(reinterpret_cast<IntLanes>(mask), reinterpret_cast<IntLanes>(a), reinterpret_cast<IntLanes>(b)));
}

inline ByteLanes select(ByteLanes mask, ByteLanes a, ByteLanes b) { return (a & mask) | (b & ~mask); }

// a < b ? a : b and a > b ? a : b, lane by lane: b where either is NaN.
// The machine has one step for each, which the compiler does not see in
// the comparison and choice written out.
inline FloatLanes lesserLanes(FloatLanes a, FloatLanes b) {
#if defined(__SSE__)
    return reinterpret_cast<FloatLanes>(_mm_min_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
#else
    return a < b ? a : b;
#endif
}

inline FloatLanes greaterLanes(FloatLanes a, FloatLanes b) {
#if defined(__SSE__)
    return reinterpret_cast<FloatLanes>(_mm_max_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
#else
    return a > b ? a : b;
#endif
}

// The square root of each lane, correctly rounded as std::sqrt gives it.
inline DoubleLanes squareRoots(DoubleLanes v) {
#if defined(__SSE2__)
    return reinterpret_cast<DoubleLanes>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
#else
    return DoubleLanes{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

inline bool noLane(IntLanes mask) {
    using Halves = int64_t __attribute__((vector_size(16)));
    const auto halves = reinterpret_cast<Halves>(mask);
    return (halves[0] | halves[1]) == 0;
}

inline bool noLane(ByteLanes mask) {
    uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof(halves));
    return (halves[0] | halves[1]) == 0;
}

inline bool anyLane(IntLanes mask) { return !noLane(mask); }
inline bool anyLane(ByteLanes mask) { return !noLane(mask); }
inline bool everyLane(IntLanes mask) { return noLane(~mask); }

// The exponent bits of a float: all set in an infinity or a NaN.
inline constexpr uint32_t floatExponentBits = 0x7f80'0000;

// -1 in the lanes that hold an infinity or a NaN.
inline IntLanes notFinite(FloatLanes v) {
    constexpr auto exponent = static_cast<int32_t>(floatExponentBits);
    return (reinterpret_cast<IntLanes>(v) & exponent) == exponent;
}

// Whether the bits of a float are those of a number. Unlike std::isfinite,
// the test lets a plain loop around it vectorise.
inline bool finiteBits(uint32_t bits) { return (bits & floatExponentBits) != floatExponentBits; }

// The bits of `chosen` where `keep`, otherwise those of `otherwise`. As
// arithmetic rather than a branch, the work behind `chosen` stays in the loop
// for every sample, which lets a plain loop vectorise.
[[gnu::always_inline]] inline float pick(bool keep, float chosen, float otherwise) {
    const uint32_t mask = 0U - static_cast<uint32_t>(keep);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(chosen) & mask) |
                                (std::bit_cast<uint32_t>(otherwise) & ~mask));
}

}  // namespace tarvo
