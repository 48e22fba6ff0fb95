// How each sample format is stored, as seen by the conversion kernels: every format loads to
// full-scale integers and stores from them (widen and narrow), one sample or a block of
// kBlockSamples at a time. Buffers are little-endian, interleaved and may have any alignment.
#pragma once

#include <emmintrin.h>
#include <string.h>

#include "convert/full_scale_math.h"
#include "convert/sample_block.h"
#include "convert/sample_format.h"
#include "kernel_platform.h"

namespace sample_conversion {

// Signed 16-bit. Widening puts the sample in the top half; narrowing keeps the top half, which is
// an arithmetic shift and so truncates toward minus infinity.
struct Pcm16 {
    static constexpr SampleFormatCode kCode = kFormatPcm16;
    static constexpr SIZE_T kBytes = 2;
    static constexpr bool kIsFloat = false;
    static constexpr bool kExactInFloat = true;  // 16 significant bits fit a float's 24
    static constexpr bool kBlockNeedsNextSample = false;
    static constexpr bool kDropsLowByte = true;  // narrowing keeps the upper 16 bits

    static SAMPLE_INLINE LONG LoadOne(const UCHAR* p) {
        SHORT v;
        memcpy(&v, p, sizeof v);
        return static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(v)) << 16);
    }
    static SAMPLE_INLINE void StoreOne(UCHAR* p, LONG fullScale) {
        const SHORT v = static_cast<SHORT>(fullScale >> 16);
        memcpy(p, &v, sizeof v);
    }
    static SAMPLE_INLINE FullScaleBlock Load(const UCHAR* p) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        // Interleaving with zeros below each sample is the shift by 16.
        return {{_mm_unpacklo_epi16(zero, a), _mm_unpackhi_epi16(zero, a),
                 _mm_unpacklo_epi16(zero, b), _mm_unpackhi_epi16(zero, b)}};
    }
    static SAMPLE_INLINE void Store(UCHAR* p, const FullScaleBlock& block) {
        StorePacked(p, Narrow(block));
    }

    // The block as stored: 16 samples in two registers of eight.
    struct PackedBlock {
        __m128i half[2];
    };
    static SAMPLE_INLINE PackedBlock LoadPacked(const UCHAR* p) {
        return {{_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))}};
    }
    static SAMPLE_INLINE void StorePacked(UCHAR* p, const PackedBlock& block) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), block.half[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), block.half[1]);
    }
    static SAMPLE_INLINE PackedBlock Narrow(const FullScaleBlock& block) {
        // After the shift every lane fits 16 bits, so the saturating pack only packs.
        return {
            {_mm_packs_epi32(_mm_srai_epi32(block.lane[0], 16), _mm_srai_epi32(block.lane[1], 16)),
             _mm_packs_epi32(_mm_srai_epi32(block.lane[2], 16),
                             _mm_srai_epi32(block.lane[3], 16))}};
    }
};

// Signed 24-bit packed in 3 bytes, low byte first. Full scale holds the three bytes in its top
// 24 bits with a zero low byte; narrowing keeps the top 24 bits (truncation toward minus infinity).
//
// SSE2 has no byte shuffle, so samples move between 3-byte and 4-byte positions two at a time:
// a 64-bit half holds the six bytes of two samples, and 64-bit shifts with masks spread them into
// two 32-bit lanes or gather them back. Each pair is read with an 8-byte load, so a block reads
// the 2 bytes after its 48; Block access therefore needs at least one more sample in the run
// (kBlockNeedsNextSample).
struct Pcm24 {
    static constexpr SampleFormatCode kCode = kFormatPcm24;
    static constexpr SIZE_T kBytes = 3;
    static constexpr bool kIsFloat = false;
    static constexpr bool kExactInFloat = true;  // 24 significant bits fit a float exactly
    static constexpr bool kBlockNeedsNextSample = true;
    static constexpr bool kDropsLowByte = true;  // narrowing keeps the upper 24 bits

    static SAMPLE_INLINE LONG LoadOne(const UCHAR* p) {
        const ULONG v = (ULONG(p[0]) << 8) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 24);
        return static_cast<LONG>(v);
    }
    static SAMPLE_INLINE void StoreOne(UCHAR* p, LONG fullScale) {
        const ULONG v = static_cast<ULONG>(fullScale);
        p[0] = static_cast<UCHAR>(v >> 8);
        p[1] = static_cast<UCHAR>(v >> 16);
        p[2] = static_cast<UCHAR>(v >> 24);
    }

    static SAMPLE_INLINE FullScaleBlock Load(const UCHAR* p) {
        return {{Spread4(p), Spread4(p + 12), Spread4(p + 24), Spread4(p + 36)}};
    }
    // Writes exactly the block's 48 bytes.
    static SAMPLE_INLINE void Store(UCHAR* p, const FullScaleBlock& block) {
        const __m128i g0 = Gather4(block.lane[0]);
        const __m128i g1 = Gather4(block.lane[1]);
        const __m128i g2 = Gather4(block.lane[2]);
        const __m128i g3 = Gather4(block.lane[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(g0, _mm_slli_si128(g1, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16),
                         _mm_or_si128(_mm_srli_si128(g1, 4), _mm_slli_si128(g2, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32),
                         _mm_or_si128(_mm_srli_si128(g2, 8), _mm_slli_si128(g3, 4)));
    }
    // Cheaper store for copies: each pair goes out as 8 bytes whose last 2 the next pair
    // overwrites, so the block also clobbers the 2 bytes after it. Only for destinations that are
    // not read afterwards and whose next sample the run writes later.
    static SAMPLE_INLINE void StoreCopy(UCHAR* p, const FullScaleBlock& block) {
        StorePairs(p, block.lane[0]);
        StorePairs(p + 12, block.lane[1]);
        StorePairs(p + 24, block.lane[2]);
        StorePairs(p + 36, block.lane[3]);
    }

private:
    // Four samples at p (reading p[0..13]) to four full-scale lanes. The low sample of each pair
    // moves up one byte, the high one two.
    static SAMPLE_INLINE __m128i Spread4(const UCHAR* p) {
        const __m128i pairs =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 6)));
        const __m128i low =
            _mm_and_si128(_mm_slli_epi64(pairs, 8), _mm_set1_epi64x(0x00000000FFFFFF00LL));
        const __m128i high =
            _mm_and_si128(_mm_slli_epi64(pairs, 16),
                          _mm_set1_epi64x(static_cast<LONGLONG>(0xFFFFFF0000000000ULL)));
        return _mm_or_si128(low, high);
    }
    // Four full-scale lanes to the top three bytes of each, two samples (six bytes, then two zero
    // bytes) in each 64-bit half.
    static SAMPLE_INLINE __m128i PackPairs(__m128i fullScale) {
        const __m128i low =
            _mm_and_si128(_mm_srli_epi64(fullScale, 8), _mm_set1_epi64x(0x0000000000FFFFFFLL));
        const __m128i high =
            _mm_and_si128(_mm_srli_epi64(fullScale, 16), _mm_set1_epi64x(0x0000FFFFFF000000LL));
        return _mm_or_si128(low, high);
    }
    // The twelve packed bytes in bytes 0..11; bytes 12..15 are zero.
    static SAMPLE_INLINE __m128i Gather4(__m128i fullScale) {
        const __m128i pairs = PackPairs(fullScale);
        const __m128i upperPair = _mm_srli_si128(_mm_unpackhi_epi64(_mm_setzero_si128(), pairs), 2);
        return _mm_or_si128(_mm_move_epi64(pairs), upperPair);
    }
    // Writes p[0..13]: the twelve bytes, then two zero bytes.
    static SAMPLE_INLINE void StorePairs(UCHAR* p, __m128i fullScale) {
        const __m128i pairs = PackPairs(fullScale);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), pairs);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 6), _mm_unpackhi_epi64(pairs, pairs));
    }
};

// Signed 32-bit: already full scale.
struct Pcm32 {
    static constexpr SampleFormatCode kCode = kFormatPcm32;
    static constexpr SIZE_T kBytes = 4;
    static constexpr bool kIsFloat = false;
    static constexpr bool kExactInFloat = false;  // up to 31 significant bits: rounds to 24
    static constexpr bool kBlockNeedsNextSample = false;
    static constexpr bool kDropsLowByte = false;

    static SAMPLE_INLINE LONG LoadOne(const UCHAR* p) {
        LONG v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    static SAMPLE_INLINE void StoreOne(UCHAR* p, LONG fullScale) {
        memcpy(p, &fullScale, sizeof fullScale);
    }
    static SAMPLE_INLINE FullScaleBlock Load(const UCHAR* p) {
        return {{LoadLane(p), LoadLane(p + 16), LoadLane(p + 32), LoadLane(p + 48)}};
    }
    static SAMPLE_INLINE void Store(UCHAR* p, const FullScaleBlock& block) {
        StoreLane(p, block.lane[0]);
        StoreLane(p + 16, block.lane[1]);
        StoreLane(p + 32, block.lane[2]);
        StoreLane(p + 48, block.lane[3]);
    }

private:
    static SAMPLE_INLINE __m128i LoadLane(const UCHAR* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static SAMPLE_INLINE void StoreLane(UCHAR* p, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
};

// IEEE single precision, full scale = 1.0. As a full-scale integer it clips to -1.0 .. +1.0 and
// quantises to 2^-31 steps; the float mixing domain also reads and writes it unchanged.
struct Float32 {
    static constexpr SampleFormatCode kCode = kFormatFloat32;
    static constexpr SIZE_T kBytes = 4;
    static constexpr bool kIsFloat = true;
    static constexpr bool kBlockNeedsNextSample = false;
    static constexpr bool kDropsLowByte = false;

    static SAMPLE_INLINE float LoadFloatOne(const UCHAR* p) {
        float v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    static SAMPLE_INLINE void StoreFloatOne(UCHAR* p, float v) { memcpy(p, &v, sizeof v); }
    static SAMPLE_INLINE LONG LoadOne(const UCHAR* p) {
        return FullScaleFromFloat(LoadFloatOne(p));
    }
    static SAMPLE_INLINE void StoreOne(UCHAR* p, LONG fullScale) {
        StoreFloatOne(p, FloatFromFullScale(fullScale));
    }

    static SAMPLE_INLINE FloatBlock LoadFloat(const UCHAR* p) {
        return {{LoadLane(p), LoadLane(p + 16), LoadLane(p + 32), LoadLane(p + 48)}};
    }
    static SAMPLE_INLINE void StoreFloat(UCHAR* p, const FloatBlock& block) {
        StoreLane(p, block.lane[0]);
        StoreLane(p + 16, block.lane[1]);
        StoreLane(p + 32, block.lane[2]);
        StoreLane(p + 48, block.lane[3]);
    }
    static SAMPLE_INLINE FullScaleBlock Load(const UCHAR* p) {
        return FullScaleFromFloat(LoadFloat(p));
    }
    static SAMPLE_INLINE void Store(UCHAR* p, const FullScaleBlock& block) {
        StoreFloat(p, FloatFromFullScale(block));
    }

private:
    static SAMPLE_INLINE __m128 LoadLane(const UCHAR* p) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    }
    static SAMPLE_INLINE void StoreLane(UCHAR* p, __m128 v) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), v);
    }
};

// The float view of any format for the float mixing domain: integers through FloatFromFullScale,
// floats as stored.
template <class Format>
SAMPLE_INLINE float LoadScaledOne(const UCHAR* p) {
    if constexpr (Format::kIsFloat)
        return Format::LoadFloatOne(p);
    else
        return FloatFromFullScale(Format::LoadOne(p));
}

template <class Format>
SAMPLE_INLINE FloatBlock LoadScaled(const UCHAR* p) {
    if constexpr (Format::kIsFloat) {
        return Format::LoadFloat(p);
    } else {
        return FloatFromFullScale(Format::Load(p));
    }
}

}  // namespace sample_conversion
