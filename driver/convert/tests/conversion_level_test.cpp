// The conversion levels: which one the processor gets, and that selecting one switches the routines
// the converter hands out.
#include "convert/conversion_level.h"

#include <gtest/gtest.h>

#include <string>

#include "conversion_levels.h"
#include "convert/sample_converter.h"

namespace {

using convert_test::kEveryConversionLevel;
using convert_test::ProcessorSupports;
using convert_test::ScopedConversionLevel;

// The compiler's own processor feature test, independent of our reading of CPUID.
TEST(ConversionLevel, ProcessorLevelIsTheHighestTheProcessorSupports) {
    __builtin_cpu_init();
    ConversionLevel expected = kConversionLevelSse2;
    if (__builtin_cpu_supports("ssse3")) {
        expected = __builtin_cpu_supports("sse4.1") ? kConversionLevelSse41 : kConversionLevelSsse3;
    }
    EXPECT_EQ(ProcessorConversionLevel(), expected);
}

TEST(ConversionLevel, SelectedLevelSuppliesTheConvertersRoutines) {
    const SampleFormatDescription pcm24 = {kPcmData, kFormatTagPcm, 24, 2};
    const unsigned row = ConversionRowIndex(kFormatPcm24, kFormatPcm24, false);
    for (ConversionLevel level : kEveryConversionLevel) {
        if (!ProcessorSupports(level)) continue;
        SCOPED_TRACE(ConversionLevelName(level));
        const ScopedConversionLevel selected(level);
        EXPECT_EQ(SelectedConversionLevel(), level);
        EXPECT_EQ(ConversionTable(), ConversionTableOfLevel(level));
        SampleConverter converter;
        converter.Reset();
        ASSERT_EQ(converter.Select(kFormatTagPcm, pcm24, pcm24), STATUS_SUCCESS);
        EXPECT_EQ(converter.MixRoutine(), ConversionTableOfLevel(level)[row].mix);
        EXPECT_EQ(converter.CopyRoutine(), ConversionTableOfLevel(level)[row].copy);
    }
}

// Otherwise the tests that run the table at every level would run the same code more than once.
TEST(ConversionLevel, EachLevelHasItsOwnRoutines) {
    for (unsigned row = 0; row < kConversionRowCount; ++row) {
        for (ULONG a = 0; a < kConversionLevelCount; ++a) {
            for (ULONG b = a + 1; b < kConversionLevelCount; ++b) {
                const ConversionPair& lower = ConversionTableOfLevel(ConversionLevel(a))[row];
                const ConversionPair& higher = ConversionTableOfLevel(ConversionLevel(b))[row];
                SCOPED_TRACE("row " + std::to_string(row) + ", levels " + std::to_string(a) +
                             " and " + std::to_string(b));
                EXPECT_NE(lower.mix, higher.mix);
                EXPECT_NE(lower.copy, higher.copy);
            }
        }
    }
}

}  // namespace
