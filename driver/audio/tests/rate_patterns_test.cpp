/*
 * Checks the rate pattern table. Each row's full-speed cycle of 1-ms packets and high-speed cycle
 * of 125-us packets must add up to exactly the rate's frames. The full-speed cycle must also be
 * the shortest one that does so. Known rows must hold their expected frame sequences, and rates
 * outside the table must give null.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/rate_patterns.h"

namespace {

// Copies count entries into a vector, so a whole pattern can be compared with EXPECT_EQ and is
// printed when the check fails.
std::vector<USHORT> Frames(const USHORT* frames, ULONG count) { return {frames, frames + count}; }

TEST(RatePatterns, EveryCycleDeliversTheRateExactly) {
    ULONG count = 0;
    const RatePattern* rows = RatePatternRows(&count);
    ASSERT_EQ(count, 15u);
    const ULONG expectedRates[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200,
                                   48000,  44100,  32000,  22050,  16000,  11025,  8000};
    for (ULONG i = 0; i < count; ++i) {
        const RatePattern& row = rows[i];
        EXPECT_EQ(row.rate, expectedRates[i]);
        // Starting the sum at 0ull keeps the totals in 64 bits. For example, 44100's ten
        // full-speed packets give 45 + 9 x 44 = 441 = 44100 x 10 / 1000.
        const ULONGLONG fullSpeed = std::accumulate(row.fullSpeedFrames, row.fullSpeedFrames + row.fullSpeedCount, 0ull);
        const ULONGLONG highSpeed = std::accumulate(row.highSpeedFrames, row.highSpeedFrames + row.highSpeedCount, 0ull);
        // A cycle of n 1-ms packets carries rate * n / 1000 frames; of m 125-us packets rate * m / 8000.
        EXPECT_EQ(fullSpeed * 1000, ULONGLONG(row.rate) * row.fullSpeedCount) << row.rate;
        EXPECT_EQ(highSpeed * 8000, ULONGLONG(row.rate) * row.highSpeedCount) << row.rate;
        // Shortest cycle: no rotation of a shorter pattern.
        EXPECT_EQ(ULONGLONG(row.rate) * row.fullSpeedCount % 1000, 0u);
        // A whole frame count after any shorter length would mean a shorter cycle repeats inside
        // this one. For 44100, 100 x n first reaches a multiple of 1000 at n = 10.
        for (ULONG divisor = 1; divisor < row.fullSpeedCount; ++divisor) {
            EXPECT_NE(ULONGLONG(row.rate) * divisor % 1000, 0u) << row.rate << " cycles after " << divisor;
        }
    }
}

TEST(RatePatterns, KnownPatternsAndTheOneException) {
    const RatePattern* r44100 = FindRatePattern(44100);
    ASSERT_NE(r44100, nullptr);
    EXPECT_EQ(Frames(r44100->fullSpeedFrames, r44100->fullSpeedCount),
              (std::vector<USHORT>{45, 44, 44, 44, 44, 44, 44, 44, 44, 44}));
    ASSERT_EQ(r44100->highSpeedCount, 80u);
    // Only the first five of the 80 high-speed entries are compared; the full cycle carries 44100
    // x 80 / 8000 = 441 frames.
    EXPECT_EQ(Frames(r44100->highSpeedFrames, 5), (std::vector<USHORT>{6, 6, 5, 6, 5}));
    const RatePattern* r48000 = FindRatePattern(48000);
    EXPECT_EQ(Frames(r48000->fullSpeedFrames, r48000->fullSpeedCount), std::vector<USHORT>{48});
    EXPECT_EQ(Frames(r48000->highSpeedFrames, r48000->highSpeedCount), std::vector<USHORT>{6});
    const RatePattern* r705600 = FindRatePattern(705600);
    EXPECT_EQ(Frames(r705600->fullSpeedFrames, r705600->fullSpeedCount),
              (std::vector<USHORT>{706, 705, 706, 705, 706}));
    EXPECT_EQ(Frames(r705600->highSpeedFrames, r705600->highSpeedCount),
              (std::vector<USHORT>{89, 88, 88, 88, 88}));
    // 11025 x 320 / 8000 = 441 frames, and no shorter high-speed cycle gives a whole count.
    EXPECT_EQ(FindRatePattern(11025)->highSpeedCount, 320u);
    // Neither rate is a table row; 2822400 is also above the highest row, 768000.
    EXPECT_EQ(FindRatePattern(24000), nullptr);
    EXPECT_EQ(FindRatePattern(2822400), nullptr);
}

}  // namespace
