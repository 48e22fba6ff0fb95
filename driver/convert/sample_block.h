// Blocks of samples in registers, and the full-scale arithmetic on whole blocks.
//
// A block is 16 samples because that is the smallest count that fills whole 16-byte registers in
// every format: 32 bytes of 16-bit, 48 bytes of packed 24-bit, 64 bytes of 32-bit or float.
#pragma once

#include <emmintrin.h>
#include <smmintrin.h>

#include "convert/full_scale_math.h"
#include "kernel_platform.h"

namespace sample_conversion {

constexpr SIZE_T kBlockSamples = 16;

struct FullScaleBlock {  // 16 full-scale integers, 4 per register
    __m128i lane[4];
};
struct FloatBlock {  // 16 floats, full scale = 1.0
    __m128 lane[4];
};

// Lane by lane, written out: the compiler keeps unrolled blocks in registers, but leaves loops
// over lane arrays in memory.
SAMPLE_INLINE FullScaleBlock FullScaleFromFloat(const FloatBlock& b) {
    return {{FullScaleFromFloat(b.lane[0]), FullScaleFromFloat(b.lane[1]),
             FullScaleFromFloat(b.lane[2]), FullScaleFromFloat(b.lane[3])}};
}
SAMPLE_INLINE FullScaleBlock FullScaleFromScaledFloat(const FloatBlock& b) {
    return {{FullScaleFromScaledFloat(b.lane[0]), FullScaleFromScaledFloat(b.lane[1]),
             FullScaleFromScaledFloat(b.lane[2]), FullScaleFromScaledFloat(b.lane[3])}};
}
SAMPLE_INLINE FullScaleBlock UpperBitsFromScaledFloat(const FloatBlock& b) {
    return {{UpperBitsFromScaledFloat(b.lane[0]), UpperBitsFromScaledFloat(b.lane[1]),
             UpperBitsFromScaledFloat(b.lane[2]), UpperBitsFromScaledFloat(b.lane[3])}};
}
SAMPLE_INLINE FullScaleBlock FullScaleFromIntegralFloat(const FloatBlock& b) {
    return {{FullScaleFromIntegralFloat(b.lane[0]), FullScaleFromIntegralFloat(b.lane[1]),
             FullScaleFromIntegralFloat(b.lane[2]), FullScaleFromIntegralFloat(b.lane[3])}};
}
SAMPLE_INLINE FullScaleBlock UpperBitsFromIntegralFloat(const FloatBlock& b) {
    return {{UpperBitsFromIntegralFloat(b.lane[0]), UpperBitsFromIntegralFloat(b.lane[1]),
             UpperBitsFromIntegralFloat(b.lane[2]), UpperBitsFromIntegralFloat(b.lane[3])}};
}
// Floats in full-scale units: integers converted without the scaling by 2^-31, floats scaled by
// 2^31.
SAMPLE_INLINE FloatBlock UnscaledFloat(const FullScaleBlock& b) {
    return {{_mm_cvtepi32_ps(b.lane[0]), _mm_cvtepi32_ps(b.lane[1]), _mm_cvtepi32_ps(b.lane[2]),
             _mm_cvtepi32_ps(b.lane[3])}};
}
SAMPLE_INLINE FloatBlock InFullScaleUnits(const FloatBlock& b) {
    const __m128 scale = _mm_set1_ps(kFullScale);
    return {{_mm_mul_ps(b.lane[0], scale), _mm_mul_ps(b.lane[1], scale),
             _mm_mul_ps(b.lane[2], scale), _mm_mul_ps(b.lane[3], scale)}};
}
SAMPLE_INLINE FloatBlock FloatFromFullScale(const FullScaleBlock& b) {
    return {{FloatFromFullScale(b.lane[0]), FloatFromFullScale(b.lane[1]),
             FloatFromFullScale(b.lane[2]), FloatFromFullScale(b.lane[3])}};
}
SAMPLE_INLINE FullScaleBlock SaturatingAdd(const FullScaleBlock& a, const FullScaleBlock& b) {
    return {{SaturatingAdd(a.lane[0], b.lane[0]), SaturatingAdd(a.lane[1], b.lane[1]),
             SaturatingAdd(a.lane[2], b.lane[2]), SaturatingAdd(a.lane[3], b.lane[3])}};
}
inline __attribute__((target("sse4.1"))) FullScaleBlock SaturatingAddByBlend(
    const FullScaleBlock& a, const FullScaleBlock& b) {
    return {{SaturatingAddByBlend(a.lane[0], b.lane[0]),
             SaturatingAddByBlend(a.lane[1], b.lane[1]),
             SaturatingAddByBlend(a.lane[2], b.lane[2]),
             SaturatingAddByBlend(a.lane[3], b.lane[3])}};
}
SAMPLE_INLINE FloatBlock AddFloats(const FloatBlock& a, const FloatBlock& b) {
    return {{_mm_add_ps(a.lane[0], b.lane[0]), _mm_add_ps(a.lane[1], b.lane[1]),
             _mm_add_ps(a.lane[2], b.lane[2]), _mm_add_ps(a.lane[3], b.lane[3])}};
}

}  // namespace sample_conversion
