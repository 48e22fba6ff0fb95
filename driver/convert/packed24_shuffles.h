// Packed 24-bit samples moved with SSSE3 byte shuffles: one shuffle per four samples spreads their
// twelve bytes to full-scale lanes or gathers the lanes' top three bytes back. Loads and stores
// overlap instead of joining registers; block access still reads and writes only the block's
// 48 bytes.
//
// The block functions are compiled for SSSE3 and only run in routines built for that level or a
// later one (instruction_levels.h).
#pragma once

#include <emmintrin.h>
#include <tmmintrin.h>

#include "convert/sample_packing.h"
#include "kernel_platform.h"

#define SSSE3_SAMPLE_FUNCTION inline __attribute__((target("ssse3")))

namespace sample_conversion {

struct Pcm24Shuffled : Pcm24 {
    static constexpr bool kBlockNeedsNextSample = false;

    static SSSE3_SAMPLE_FUNCTION FullScaleBlock Load(const UCHAR* p) {
        // Samples 0..3, 4..7 and 8..11 start at bytes 0, 12 and 24; samples 12..15 are the last
        // twelve of the sixteen bytes from byte 32.
        return {{_mm_shuffle_epi8(LoadBytes(p), SpreadFrom(0)),
                 _mm_shuffle_epi8(LoadBytes(p + 12), SpreadFrom(0)),
                 _mm_shuffle_epi8(LoadBytes(p + 24), SpreadFrom(0)),
                 _mm_shuffle_epi8(LoadBytes(p + 32), SpreadFrom(4))}};
    }
    static SSSE3_SAMPLE_FUNCTION void Store(UCHAR* p, const FullScaleBlock& block) {
        StoreBytesOfLanes(p, block, 1);
    }
    // Store already writes only the block, so copies need no cheaper variant.
    static SSSE3_SAMPLE_FUNCTION void StoreCopy(UCHAR* p, const FullScaleBlock& block) {
        Store(p, block);
    }
    // Stores 24-bit values held sign-extended in 32-bit lanes (the full-scale value >> 8).
    static SSSE3_SAMPLE_FUNCTION void StoreValues(UCHAR* p, const FullScaleBlock& values) {
        StoreBytesOfLanes(p, values, 0);
    }

private:
    // Four samples from bytes first..first+11 to the top three bytes of four lanes (shuffle
    // indexes with the top bit set give zero bytes).
    static SAMPLE_INLINE __m128i SpreadFrom(char first) {
        return _mm_setr_epi8(-1, first, first + 1, first + 2, -1, first + 3, first + 4, first + 5,
                             -1, first + 6, first + 7, first + 8, -1, first + 9, first + 10,
                             first + 11);
    }
    // Bytes first..first+2 of each lane, packed. Each of the first three lanes goes out as sixteen
    // bytes, its twelve and four zero bytes that the next store overwrites. The last store covers
    // bytes 32..47: the end of the third lane and the whole fourth.
    static SSSE3_SAMPLE_FUNCTION void StoreBytesOfLanes(UCHAR* p, const FullScaleBlock& block,
                                                        char first) {
        const __m128i third = _mm_shuffle_epi8(block.lane[2], GatherToStart(first));
        StoreBytes(p, _mm_shuffle_epi8(block.lane[0], GatherToStart(first)));
        StoreBytes(p + 12, _mm_shuffle_epi8(block.lane[1], GatherToStart(first)));
        StoreBytes(p + 24, third);
        StoreBytes(p + 32, _mm_or_si128(_mm_srli_si128(third, 8),
                                        _mm_shuffle_epi8(block.lane[3], GatherToEnd(first))));
    }
    // Bytes first..first+2 of four lanes to bytes 0..11 or 4..15; the other four bytes are zero.
    static SAMPLE_INLINE __m128i GatherToStart(char first) {
        return _mm_setr_epi8(first, first + 1, first + 2, first + 4, first + 5, first + 6,
                             first + 8, first + 9, first + 10, first + 12, first + 13, first + 14,
                             -1, -1, -1, -1);
    }
    static SAMPLE_INLINE __m128i GatherToEnd(char first) {
        return _mm_setr_epi8(-1, -1, -1, -1, first, first + 1, first + 2, first + 4, first + 5,
                             first + 6, first + 8, first + 9, first + 10, first + 12, first + 13,
                             first + 14);
    }
    static SAMPLE_INLINE __m128i LoadBytes(const UCHAR* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static SAMPLE_INLINE void StoreBytes(UCHAR* p, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
};

}  // namespace sample_conversion
