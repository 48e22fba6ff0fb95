// The conversion kernels, one template per rule, and the frame loop that turns a kernel into a
// table routine. A kernel converts one block of kBlockSamples samples with vector code and single
// samples with scalar code; both give the same bits (up to the NaN payload of a float addition,
// see full_scale_math.h). The formats a kernel is given, and for mixes the level, choose the
// instructions (instruction_levels.h).
#pragma once

#include <string.h>

#include "convert/full_scale_math.h"
#include "convert/sample_packing.h"
#include "kernel_platform.h"

namespace sample_conversion {

// Stores a block that overwrites its destination: formats with a cheaper store for that use it.
template <class Format>
SAMPLE_INLINE void StoreCopy(UCHAR* destination, const FullScaleBlock& block) {
    if constexpr (Format::kCode == kFormatPcm24)
        Format::StoreCopy(destination, block);
    else
        Format::Store(destination, block);
}

// Floats in full-scale units back to full scale for a destination. Destinations that drop the low
// byte take the cheaper conversion, which agrees in the bits they keep. Integral: the floats hold
// integers and are not NaN.
template <class Dst>
SAMPLE_INLINE FullScaleBlock FullScaleFor(const FloatBlock& scaled) {
    if constexpr (Dst::kDropsLowByte)
        return UpperBitsFromScaledFloat(scaled);
    else
        return FullScaleFromScaledFloat(scaled);
}
template <class Dst>
SAMPLE_INLINE FullScaleBlock IntegralFullScaleFor(const FloatBlock& integral) {
    if constexpr (Dst::kDropsLowByte)
        return UpperBitsFromIntegralFloat(integral);
    else
        return FullScaleFromIntegralFloat(integral);
}

// A source block as full scale for a destination.
template <class Src, class Dst>
SAMPLE_INLINE FullScaleBlock LoadFor(const UCHAR* source) {
    if constexpr (Src::kIsFloat)
        return FullScaleFor<Dst>(InFullScaleUnits(Src::LoadFloat(source)));
    else
        return Src::Load(source);
}

// Runs a kernel over a contiguous run of samples: whole blocks, then the remainder one by one.
template <class Kernel>
struct BlockwiseRun {
    static SAMPLE_INLINE void Samples(UCHAR* destination, const UCHAR* source, SIZE_T samples) {
        constexpr SIZE_T kDestinationStep = kBlockSamples * Kernel::Destination::kBytes;
        constexpr SIZE_T kSourceStep = kBlockSamples * Kernel::Source::kBytes;
        // Formats whose blocks touch the bytes after them leave the last full block to the
        // single-sample code.
        constexpr SIZE_T kMinimumForBlock =
            Kernel::Destination::kBlockNeedsNextSample || Kernel::Source::kBlockNeedsNextSample
                ? kBlockSamples + 1
                : kBlockSamples;
        for (; samples >= kMinimumForBlock; samples -= kBlockSamples) {
            Kernel::Block(destination, source);
            destination += kDestinationStep;
            source += kSourceStep;
        }
        for (; samples > 0; --samples) {
            Kernel::One(destination, source);
            destination += Kernel::Destination::kBytes;
            source += Kernel::Source::kBytes;
        }
    }
};

// Same format on both sides, unchanged bits.
template <class Format>
struct PlainCopy {
    using Source = Format;
    using Destination = Format;
    static SAMPLE_INLINE void Samples(UCHAR* destination, const UCHAR* source, SIZE_T samples) {
        memcpy(destination, source, samples * Format::kBytes);
    }
};

// destination = Narrow(Widen(source)).
template <class Src, class Dst>
struct IntegerCopy : BlockwiseRun<IntegerCopy<Src, Dst>> {
    using Source = Src;
    using Destination = Dst;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        StoreCopy<Dst>(d, LoadFor<Src, Dst>(s));
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) { Dst::StoreOne(d, Src::LoadOne(s)); }
};

// destination = Narrow(saturate(Widen(destination) + Widen(source))).
template <class Level, class Src, class Dst>
struct IntegerMix : BlockwiseRun<IntegerMix<Level, Src, Dst>> {
    using Source = Src;
    using Destination = Dst;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        Dst::Store(d, Level::SaturatingAdd(Dst::Load(d), LoadFor<Src, Dst>(s)));
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) {
        Dst::StoreOne(d, SaturatingAdd(Dst::LoadOne(d), Src::LoadOne(s)));
    }
};

// The integer mix into 16-bit samples as a 16-bit saturating addition. The full-scale sum
// (d << 16) + w, saturated and shifted down by 16, equals d + (w >> 16) saturated to 16 bits: the
// low 16 bits of w never carry into the upper half because those of d << 16 are zero, and the sum
// leaves the 32-bit range exactly when d + (w >> 16) leaves the 16-bit one.
template <class Src>
struct Saturating16Mix : BlockwiseRun<Saturating16Mix<Src>> {
    using Source = Src;
    using Destination = Pcm16;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        const Pcm16::PackedBlock a = Pcm16::LoadPacked(d);
        const Pcm16::PackedBlock b = SourceAs16(s);
        Pcm16::StorePacked(
            d, {{_mm_adds_epi16(a.half[0], b.half[0]), _mm_adds_epi16(a.half[1], b.half[1])}});
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) {
        Pcm16::StoreOne(d, SaturatingAdd(Pcm16::LoadOne(d), Src::LoadOne(s)));
    }

private:
    static SAMPLE_INLINE Pcm16::PackedBlock SourceAs16(const UCHAR* s) {
        if constexpr (Src::kCode == kFormatPcm16)
            return Pcm16::LoadPacked(s);
        else
            return Pcm16::Narrow(LoadFor<Src, Pcm16>(s));
    }
};

// Integer to integer through float: destination = Narrow(FromFloat(ToFloat(Widen(source)))),
// which rounds the source to 24 significant bits (to nearest even) and clips the one value that
// rounds up to +1.0. The blocks leave out the scalings by 2^-31 and back, which cancel exactly.
template <class Src, class Dst>
struct RoundedCopy : BlockwiseRun<RoundedCopy<Src, Dst>> {
    using Source = Src;
    using Destination = Dst;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        StoreCopy<Dst>(d, IntegralFullScaleFor<Dst>(UnscaledFloat(Src::Load(s))));
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) {
        Dst::StoreOne(d, FullScaleFromFloat(FloatFromFullScale(Src::LoadOne(s))));
    }
};

// Float mixing domain into an integer destination: both sides as floats, a float addition, then
// back to full scale with clipping. The blocks add in full-scale units, which saves the scalings
// by 2^-31 and back: multiplying the operands by 2^31 multiplies the rounded sum by 2^31, because
// no sum is subnormal unless it is exact (the destination's float is a multiple of 2^-31) and an
// infinite product comes out either way. With an integer source both sides are then integers, and
// so is their sum.
template <class Src, class Dst>
struct FloatDomainMix : BlockwiseRun<FloatDomainMix<Src, Dst>> {
    using Source = Src;
    using Destination = Dst;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        if constexpr (Src::kIsFloat) {
            Dst::Store(d, FullScaleFor<Dst>(AddFloats(UnscaledFloat(Dst::Load(d)),
                                                      InFullScaleUnits(Src::LoadFloat(s)))));
        } else {
            Dst::Store(d, IntegralFullScaleFor<Dst>(
                              AddFloats(UnscaledFloat(Dst::Load(d)), UnscaledFloat(Src::Load(s)))));
        }
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) {
        Dst::StoreOne(d,
                      FullScaleFromFloat(AddFloats(LoadScaledOne<Dst>(d), LoadScaledOne<Src>(s))));
    }
};

// Float mixing domain into a float destination: a plain float addition, no clipping.
template <class Src>
struct FloatAdd : BlockwiseRun<FloatAdd<Src>> {
    using Source = Src;
    using Destination = Float32;
    static SAMPLE_INLINE void Block(UCHAR* d, const UCHAR* s) {
        Float32::StoreFloat(d, AddFloats(Float32::LoadFloat(d), LoadScaled<Src>(s)));
    }
    static SAMPLE_INLINE void One(UCHAR* d, const UCHAR* s) {
        Float32::StoreFloatOne(d, AddFloats(Float32::LoadFloatOne(d), LoadScaledOne<Src>(s)));
    }
};

// The frame loop of a table routine. With equal channel counts the frames are one contiguous run
// of samples; otherwise each frame converts its shared channels and steps over the rest.
template <class Kernel>
SAMPLE_INLINE void ConvertFrames(void* destination, ULONG destinationChannels, const void* source,
                   ULONG sourceChannels, ULONG frames) {
    UCHAR* d = static_cast<UCHAR*>(destination);
    const UCHAR* s = static_cast<const UCHAR*>(source);
    if (destinationChannels == sourceChannels) {
        Kernel::Samples(d, s, static_cast<SIZE_T>(frames) * destinationChannels);
        return;
    }
    const ULONG shared =
        destinationChannels < sourceChannels ? destinationChannels : sourceChannels;
    const SIZE_T destinationStride =
        static_cast<SIZE_T>(destinationChannels) * Kernel::Destination::kBytes;
    const SIZE_T sourceStride = static_cast<SIZE_T>(sourceChannels) * Kernel::Source::kBytes;
    for (ULONG frame = 0; frame < frames; ++frame) {
        Kernel::Samples(d, s, shared);
        d += destinationStride;
        s += sourceStride;
    }
}

}  // namespace sample_conversion
