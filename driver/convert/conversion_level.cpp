/*
 * Detects the processor's conversion level from CPUID and holds the driver-wide selected level,
 * which each ConversionTable() call reads to pick that level's routines.
 */
#include "convert/conversion_level.h"

#include <cpuid.h>

namespace {

// Until SelectConversionLevel runs, ConversionTable() returns the SSE2 routines.
ConversionLevel g_selectedLevel = kConversionLevelSse2;

}  // namespace

ConversionLevel ProcessorConversionLevel() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kConversionLevelSse2;
    // SSE4.1 counts only with SSSE3 present: without SSSE3 the result is SSE2.
    if ((ecx & bit_SSE4_1) != 0 && (ecx & bit_SSSE3) != 0) return kConversionLevelSse41;
    if ((ecx & bit_SSSE3) != 0) return kConversionLevelSsse3;
    return kConversionLevelSse2;
}

void SelectConversionLevel(ConversionLevel level) { g_selectedLevel = level; }

ConversionLevel SelectedConversionLevel() { return g_selectedLevel; }

const ConversionPair* ConversionTable() { return ConversionTableOfLevel(g_selectedLevel); }

const char* ConversionLevelName(ConversionLevel level) {
    switch (level) {
        case kConversionLevelSse2: return "SSE2";
        case kConversionLevelSsse3: return "SSSE3";
        case kConversionLevelSse41: return "SSE4.1";
    }
    // Reached only by values outside the enum.
    return "unknown";
}
