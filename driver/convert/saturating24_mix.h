// The integer mix into packed 24-bit samples as a clamped sum of 24-bit values (SSE4.1). With d
// the destination's full-scale value (its low byte zero) and w the source's, the top 24 bits of
// the saturated full-scale sum equal (d >> 8) + (w >> 8) clamped to the 24-bit range: the low
// byte of w never carries into the top 24 bits because that of d is zero, and the sum leaves the
// 32-bit range exactly when the 24-bit sum leaves the 24-bit one. The 24-bit sum cannot overflow,
// so it clamps with a minimum and a maximum instead of testing for overflow.
#pragma once

#include <smmintrin.h>

#include "convert/convert_kernels.h"
#include "convert/full_scale_math.h"
#include "convert/packed24_shuffles.h"
#include "convert/sample_block.h"
#include "kernel_platform.h"

namespace sample_conversion {

inline __attribute__((target("sse4.1"))) __m128i ClampedSum24(__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi32(_mm_srai_epi32(a, 8), _mm_srai_epi32(b, 8));
    return _mm_min_epi32(_mm_max_epi32(sum, _mm_set1_epi32(-0x800000)), _mm_set1_epi32(0x7FFFFF));
}

template <class Src>
struct Saturating24Mix : BlockwiseRun<Saturating24Mix<Src>> {
    using Source = Src;
    using Destination = Pcm24Shuffled;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        const FullScaleBlock a = Pcm24Shuffled::Load(d);
        const FullScaleBlock b = LoadFor<Src, Pcm24Shuffled>(s);
        Pcm24Shuffled::StoreValues(
            d, {{ClampedSum24(a.lane[0], b.lane[0]), ClampedSum24(a.lane[1], b.lane[1]),
                 ClampedSum24(a.lane[2], b.lane[2]), ClampedSum24(a.lane[3], b.lane[3])}});
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) {
        Pcm24Shuffled::StoreOne(d, SaturatingAdd(Pcm24Shuffled::LoadOne(d), Src::LoadOne(s)));
    }
};

}  // namespace sample_conversion
