// The conversion routines between interleaved sample formats, as one table of {mix, copy} pairs.
//
// Every routine converts `frames` frames. In each frame it handles the channels below
// min(destinationChannels, sourceChannels): copy overwrites the destination sample, mix adds
// into it with saturation (or, for a float destination in the float mixing domain, a plain float
// addition). Destination channels beyond the source's count are left as they were; surplus source
// channels are skipped. Channel counts are strides in samples.
//
// The routines are non-paged and pure functions of their buffers: no locks, no allocation, no
// per-sample branching on formats. Any IRQL <= DISPATCH_LEVEL.
#pragma once

#include "convert/sample_format.h"
#include "kernel_platform.h"

typedef void (*ConvertRoutine)(void* destination, ULONG destinationChannels, const void* source,
                               ULONG sourceChannels, ULONG frames);

struct ConversionPair {
    ConvertRoutine mix;
    ConvertRoutine copy;
};

// Rows 0..15 mix in full-scale integers, rows 16..31 in single precision float.
constexpr ULONG kConversionRowCount = 32;
constexpr ULONG kFloatDomainFirstRow = 16;

constexpr ULONG ConversionRowIndex(SampleFormatCode source, SampleFormatCode destination,
                                   bool floatMixingDomain) {
    return static_cast<ULONG>(source) + 4 * static_cast<ULONG>(destination) +
           (floatMixingDomain ? kFloatDomainFirstRow : 0);
}

// The routines of the selected instruction level (conversion_level.h), indexed by
// ConversionRowIndex.
const ConversionPair* ConversionTable();

// Row 10, 32-bit to 32-bit in the integer domain: its copy is a plain 4-byte copy, which is also
// how DSD data (bits in 32-bit containers) passes through.
constexpr ULONG kPlainCopy32Row = 10;
