// The tables of conversion routines, one per conversion level: which kernel implements each rule
// for each format pair.
#include "convert/conversion_level.h"
#include "convert/convert_kernels.h"
#include "convert/convert_routines.h"
#include "convert/instruction_levels.h"

namespace sample_conversion {
namespace {

// Integer domain copy: destination = Narrow(Widen(source)). Between identical integer formats that
// is the unchanged bits. Float to float is not: it clips to -1.0 .. +1.0 and quantises to 2^-31.
template <class Level, class Src, class Dst>
constexpr ConvertRoutine IntegerDomainCopy() {
    using S = typename Level::template Packing<Src>;
    using D = typename Level::template Packing<Dst>;
    if constexpr (Src::kCode == Dst::kCode && !Src::kIsFloat)
        return &Level::template Routine<PlainCopy<S>>;
    else
        return &Level::template Routine<IntegerCopy<S, D>>;
}

// Float domain copy. Float to float keeps the bits; with one float side the rule is the integer
// domain's; between integer formats the value passes through float, which changes only sources
// with more significant bits than a float holds (32-bit), so the others share the integer copy.
template <class Level, class Src, class Dst>
constexpr ConvertRoutine FloatDomainCopy() {
    if constexpr (Src::kIsFloat && Dst::kIsFloat)
        return &Level::template Routine<PlainCopy<Float32>>;
    else if constexpr (Src::kIsFloat || Dst::kIsFloat)
        return IntegerDomainCopy<Level, Src, Dst>();
    else if constexpr (Src::kExactInFloat)
        return IntegerDomainCopy<Level, Src, Dst>();
    else
        return &Level::template Routine<RoundedCopy<typename Level::template Packing<Src>,
                                                   typename Level::template Packing<Dst>>>;
}

template <class Level, class Src, class Dst>
constexpr ConvertRoutine IntegerDomainMixer() {
    using S = typename Level::template Packing<Src>;
    using D = typename Level::template Packing<Dst>;
    if constexpr (Dst::kCode == kFormatPcm16)
        return &Level::template Routine<Saturating16Mix<S>>;
    else if constexpr (Dst::kCode == kFormatPcm24 && Level::kHasClampedMix24)
        return &Level::template Routine<Saturating24Mix<S>>;
    else
        return &Level::template Routine<IntegerMix<Level, S, D>>;
}

// Float domain mix. Between 16-bit and 24-bit samples the float sum is exact (in units of 2^8
// both are integers of magnitude at most 2^23, and every integer up to 2^24 is a float) and
// clipping it is saturating, so the integer mix gives the same bits, faster.
template <class Level, class Src, class Dst>
constexpr ConvertRoutine FloatDomainMixer() {
    using S = typename Level::template Packing<Src>;
    using D = typename Level::template Packing<Dst>;
    if constexpr (Dst::kIsFloat) {
        return &Level::template Routine<FloatAdd<S>>;
    } else if constexpr (Src::kIsFloat) {
        return &Level::template Routine<FloatDomainMix<S, D>>;
    } else {
        if constexpr (Src::kExactInFloat && Dst::kExactInFloat)
            return IntegerDomainMixer<Level, Src, Dst>();
        else
            return &Level::template Routine<FloatDomainMix<S, D>>;
    }
}

template <class Level, class Src, class Dst>
constexpr ConversionPair IntegerDomainRow() {
    return {IntegerDomainMixer<Level, Src, Dst>(), IntegerDomainCopy<Level, Src, Dst>()};
}

template <class Level, class Src, class Dst>
constexpr ConversionPair FloatDomainRow() {
    return {FloatDomainMixer<Level, Src, Dst>(), FloatDomainCopy<Level, Src, Dst>()};
}

// Constant-initialised: the kernel image runs no global constructors.
template <class L>
constexpr ConversionPair kRowsOfLevel[kConversionRowCount] = {
    // Integer mixing domain                 row: destination <- source
    IntegerDomainRow<L, Pcm16, Pcm16>(),      //  0: 16 <- 16
    IntegerDomainRow<L, Pcm24, Pcm16>(),      //  1: 16 <- 24
    IntegerDomainRow<L, Pcm32, Pcm16>(),      //  2: 16 <- 32
    IntegerDomainRow<L, Float32, Pcm16>(),    //  3: 16 <- float
    IntegerDomainRow<L, Pcm16, Pcm24>(),      //  4: 24 <- 16
    IntegerDomainRow<L, Pcm24, Pcm24>(),      //  5: 24 <- 24
    IntegerDomainRow<L, Pcm32, Pcm24>(),      //  6: 24 <- 32
    IntegerDomainRow<L, Float32, Pcm24>(),    //  7: 24 <- float
    IntegerDomainRow<L, Pcm16, Pcm32>(),      //  8: 32 <- 16
    IntegerDomainRow<L, Pcm24, Pcm32>(),      //  9: 32 <- 24
    IntegerDomainRow<L, Pcm32, Pcm32>(),      // 10: 32 <- 32
    IntegerDomainRow<L, Float32, Pcm32>(),    // 11: 32 <- float
    IntegerDomainRow<L, Pcm16, Float32>(),    // 12: float <- 16
    IntegerDomainRow<L, Pcm24, Float32>(),    // 13: float <- 24
    IntegerDomainRow<L, Pcm32, Float32>(),    // 14: float <- 32
    IntegerDomainRow<L, Float32, Float32>(),  // 15: float <- float
    // Float mixing domain
    FloatDomainRow<L, Pcm16, Pcm16>(),      // 16: 16 <- 16
    FloatDomainRow<L, Pcm24, Pcm16>(),      // 17: 16 <- 24
    FloatDomainRow<L, Pcm32, Pcm16>(),      // 18: 16 <- 32
    FloatDomainRow<L, Float32, Pcm16>(),    // 19: 16 <- float
    FloatDomainRow<L, Pcm16, Pcm24>(),      // 20: 24 <- 16
    FloatDomainRow<L, Pcm24, Pcm24>(),      // 21: 24 <- 24
    FloatDomainRow<L, Pcm32, Pcm24>(),      // 22: 24 <- 32
    FloatDomainRow<L, Float32, Pcm24>(),    // 23: 24 <- float
    FloatDomainRow<L, Pcm16, Pcm32>(),      // 24: 32 <- 16
    FloatDomainRow<L, Pcm24, Pcm32>(),      // 25: 32 <- 24
    FloatDomainRow<L, Pcm32, Pcm32>(),      // 26: 32 <- 32
    FloatDomainRow<L, Float32, Pcm32>(),    // 27: 32 <- float
    FloatDomainRow<L, Pcm16, Float32>(),    // 28: float <- 16
    FloatDomainRow<L, Pcm24, Float32>(),    // 29: float <- 24
    FloatDomainRow<L, Pcm32, Float32>(),    // 30: float <- 32
    FloatDomainRow<L, Float32, Float32>(),  // 31: float <- float
};

// Indexed by ConversionLevel.
constexpr const ConversionPair* kTableOfLevel[kConversionLevelCount] = {
    kRowsOfLevel<Sse2Level>, kRowsOfLevel<Ssse3Level>, kRowsOfLevel<Sse41Level>};

}  // namespace
}  // namespace sample_conversion

const ConversionPair* ConversionTableOfLevel(ConversionLevel level) {
    return sample_conversion::kTableOfLevel[level];
}
