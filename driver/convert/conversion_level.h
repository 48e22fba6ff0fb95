// The instruction set the conversion routines are built for. Every level's routines give the same
// bits; later levels are faster. The driver chooses the processor's level once when it loads,
// before any stream can convert, so the choice needs no synchronisation.
//
// All levels use only legacy-encoded XMM instructions, which kernel code may use without saving
// extended processor state.
#pragma once

#include "kernel_platform.h"

struct ConversionPair;  // convert_routines.h

enum ConversionLevel : ULONG {
    kConversionLevelSse2 = 0,   // the x86-64 baseline
    kConversionLevelSsse3 = 1,  // byte shuffles: packed 24-bit samples
    kConversionLevelSse41 = 2,  // blends: saturating 32-bit sums
};
constexpr ULONG kConversionLevelCount = 3;

// The highest level this processor supports, from CPUID. Any IRQL.
ConversionLevel ProcessorConversionLevel();

// Makes ConversionTable() return the routines of `level`, which the processor must support.
// Converters already selected keep the routines they hold. Not synchronised with Select: called at
// driver load (with ProcessorConversionLevel()) and by tests between conversions.
void SelectConversionLevel(ConversionLevel level);
ConversionLevel SelectedConversionLevel();

// The routines of one level, indexed by ConversionRowIndex.
const ConversionPair* ConversionTableOfLevel(ConversionLevel level);

// "SSE2", "SSSE3" or "SSE4.1".
const char* ConversionLevelName(ConversionLevel level);
