// Arithmetic on full-scale samples: a full-scale sample is a signed 32-bit integer whose range
// -2^31 .. 2^31-1 is the format's -1.0 .. +1.0. Every conversion widens to full scale, works
// there (or in single precision float, scaled so that 1.0 is full scale), and narrows again.
//
// Each operation exists as a scalar form for single samples and a vector form for four lanes, some
// also in a form for a later instruction level or for destinations that keep only the upper bits.
// All forms give identical bits for every input (the upper-bit forms in the bits they keep), with
// one exception: when both operands of a float addition are NaN, which operand's payload the
// result carries depends on the order the compiler gives the operands, and that may differ between
// the forms (IEEE 754 leaves the payload open). The routines use a vector form for whole blocks
// and the scalar form for the rest. Float arithmetic assumes the default MXCSR: round to nearest
// even, denormals neither flushed nor treated as zero.
//
// Only legacy-encoded XMM instructions are used: the kernel build may not touch AVX state. The
// plain vector forms are SSE2, the x86-64 baseline; the others carry their level's target.
#pragma once

#include <emmintrin.h>
#include <smmintrin.h>

#include "kernel_platform.h"

// The kernels are built from many small helpers; the block loops are only fast once every helper
// is inlined and the blocks live in registers, so inlining is not left to the compiler's
// heuristics.
#define SAMPLE_INLINE inline __attribute__((always_inline))

namespace sample_conversion {

constexpr float kFullScale = 2147483648.0f;  // 2^31: float 1.0 in full-scale units
constexpr float kFullScaleStep = 0x1p-31f;   // 2^-31: one full-scale unit as a float
constexpr float kLargestBelowFullScale = 0x1.fffffep30f;  // 2^31 - 128
constexpr LONG kFullScaleMax = 0x7FFFFFFF;
constexpr LONG kFullScaleMin = -kFullScaleMax - 1;

// Float to full scale: scale by 2^31 (exact: a power of two), clip to the integer range,
// truncate toward zero; not-a-number becomes 0.
SAMPLE_INLINE LONG FullScaleFromFloat(float value) {
    const float scaled = value * kFullScale;
    if (scaled >= kFullScale) return kFullScaleMax;
    if (scaled < -kFullScale) return kFullScaleMin;
    if (scaled != scaled) return 0;  // not a number
    return static_cast<LONG>(scaled);
}

// Full scale to float: round to the nearest float (24 significant bits), then scale by 2^-31,
// which is exact.
SAMPLE_INLINE float FloatFromFullScale(LONG value) {
    return static_cast<float>(value) * kFullScaleStep;
}

// Sum of two full-scale samples, clamped to the full-scale range instead of wrapping.
SAMPLE_INLINE LONG SaturatingAdd(LONG a, LONG b) {
    const LONGLONG sum = static_cast<LONGLONG>(a) + b;
    if (sum > kFullScaleMax) return kFullScaleMax;
    if (sum < kFullScaleMin) return kFullScaleMin;
    return static_cast<LONG>(sum);
}

// A NaN operand gives a NaN result; with two NaN operands either payload may come out.
SAMPLE_INLINE float AddFloats(float destination, float source) { return destination + source; }

// Four lanes at a time.

// FullScaleFromFloat of a value already multiplied by 2^31: clip, truncate, NaN to 0.
SAMPLE_INLINE __m128i FullScaleFromScaledFloat(__m128 scaled) {
    // The conversion gives 0x80000000 for anything out of range or not a number; that is already
    // right for scaled < -2^31. Flip it to 0x7FFFFFFF at or above +2^31 and clear it for NaN.
    const __m128i truncated = _mm_cvttps_epi32(scaled);
    const __m128i tooLarge = _mm_castps_si128(_mm_cmpge_ps(scaled, _mm_set1_ps(kFullScale)));
    const __m128i ordered = _mm_castps_si128(_mm_cmpord_ps(scaled, scaled));
    return _mm_and_si128(_mm_xor_si128(truncated, tooLarge), ordered);
}

// FullScaleFromScaledFloat for destinations that drop the low byte: at or above +2^31 it gives
// 0x7FFFFF80, the largest float below 2^31, which has the same upper 24 bits as 0x7FFFFFFF.
// Clipping before the conversion takes one operation less than correcting after it.
SAMPLE_INLINE __m128i UpperBitsFromScaledFloat(__m128 scaled) {
    const __m128 clipped = _mm_min_ps(scaled, _mm_set1_ps(kLargestBelowFullScale));
    return _mm_cvttps_epi32(_mm_and_ps(clipped, _mm_cmpord_ps(scaled, scaled)));
}

SAMPLE_INLINE __m128i FullScaleFromFloat(__m128 value) {
    return FullScaleFromScaledFloat(_mm_mul_ps(value, _mm_set1_ps(kFullScale)));
}

// FullScaleFromScaledFloat of a float in full-scale units that holds an integer and is not NaN,
// such as a rounded full-scale value or a sum of two: only +2^31 and above are out of range.
SAMPLE_INLINE __m128i FullScaleFromIntegralFloat(__m128 integral) {
    const __m128i tooLarge = _mm_castps_si128(_mm_cmpge_ps(integral, _mm_set1_ps(kFullScale)));
    return _mm_xor_si128(_mm_cvttps_epi32(integral), tooLarge);
}

// The same for destinations that drop the low byte, as UpperBitsFromScaledFloat.
SAMPLE_INLINE __m128i UpperBitsFromIntegralFloat(__m128 integral) {
    return _mm_cvttps_epi32(_mm_min_ps(integral, _mm_set1_ps(kLargestBelowFullScale)));
}

SAMPLE_INLINE __m128 FloatFromFullScale(__m128i value) {
    return _mm_mul_ps(_mm_cvtepi32_ps(value), _mm_set1_ps(kFullScaleStep));
}

SAMPLE_INLINE __m128i SaturatingAdd(__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi32(a, b);
    // Overflow happened where both operands' signs differ from the sum's sign.
    const __m128i overflow =
        _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    // On overflow both operands share a sign: clamp toward it.
    const __m128i clamped = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(kFullScaleMax));
    return _mm_or_si128(_mm_and_si128(overflow, clamped), _mm_andnot_si128(overflow, sum));
}

// SSE4.1: SaturatingAdd with the overflow test's sign bit choosing by blend, which needs neither
// the test spread over the lane nor the masking.
inline __attribute__((target("sse4.1"))) __m128i SaturatingAddByBlend(__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i overflow = _mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum));
    const __m128i clamped = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(kFullScaleMax));
    return _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(sum), _mm_castsi128_ps(clamped),
                                          _mm_castsi128_ps(overflow)));
}

}  // namespace sample_conversion
