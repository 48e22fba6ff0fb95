// The conversion levels as the kernels see them. A level supplies the packing of each format, the
// saturating sum of full-scale blocks, whether it has the clamped 24-bit mix, and Routine<Kernel>:
// the kernel as a table routine compiled for the level's instructions.
//
// Helpers that use a later level's instructions carry that level's target and cannot be forced
// inline into the kernel templates, which are compiled for the baseline; Routine flattens the whole
// kernel into itself instead, so the blocks still live in registers.
#pragma once

#include "convert/convert_kernels.h"
#include "convert/packed24_shuffles.h"
#include "convert/saturating24_mix.h"
#include "convert/sample_block.h"
#include "convert/sample_packing.h"
#include "kernel_platform.h"

namespace sample_conversion {

struct Sse2Level {
    template <class Format>
    using Packing = Format;
    static constexpr bool kHasClampedMix24 = false;

    static SAMPLE_INLINE FullScaleBlock SaturatingAdd(const FullScaleBlock& a,
                                                      const FullScaleBlock& b) {
        return sample_conversion::SaturatingAdd(a, b);
    }

    template <class Kernel>
    static void Routine(void* destination, ULONG destinationChannels, const void* source,
                        ULONG sourceChannels, ULONG frames) {
        ConvertFrames<Kernel>(destination, destinationChannels, source, sourceChannels, frames);
    }
};

template <class Format>
struct ShuffledPacking {
    using Type = Format;
};
template <>
struct ShuffledPacking<Pcm24> {
    using Type = Pcm24Shuffled;
};

struct Ssse3Level : Sse2Level {
    template <class Format>
    using Packing = typename ShuffledPacking<Format>::Type;

    template <class Kernel>
    static __attribute__((target("ssse3"), flatten)) void Routine(
        void* destination, ULONG destinationChannels, const void* source, ULONG sourceChannels,
        ULONG frames) {
        ConvertFrames<Kernel>(destination, destinationChannels, source, sourceChannels, frames);
    }
};

struct Sse41Level : Ssse3Level {
    static constexpr bool kHasClampedMix24 = true;

    static SAMPLE_INLINE FullScaleBlock SaturatingAdd(const FullScaleBlock& a,
                                                      const FullScaleBlock& b) {
        return SaturatingAddByBlend(a, b);
    }

    template <class Kernel>
    static __attribute__((target("sse4.1"), flatten)) void Routine(
        void* destination, ULONG destinationChannels, const void* source, ULONG sourceChannels,
        ULONG frames) {
        ConvertFrames<Kernel>(destination, destinationChannels, source, sourceChannels, frames);
    }
};

}  // namespace sample_conversion
