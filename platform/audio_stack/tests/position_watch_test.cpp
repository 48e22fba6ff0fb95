// The client's reading of positions: the buffer's offsets unwrapped by the time that passed,
// and what counts as a jump, a regression or a stall.
#include "position_watch.h"

#include <gtest/gtest.h>

namespace {

constexpr ULONG kBufferFrames = 480;  // 10 ms at 48 kHz
constexpr ULONG kRate = 48000;
constexpr ULONG kTolerance = 48;  // 1 ms
constexpr LONGLONG kMs = 10'000;

TEST(PositionWatch, JudgesEachReadingAgainstTheTimeThatPassed) {
    struct Case {
        const char* what;
        LONGLONG elapsed;  // since the previous reading at offset 100
        ULONG offset;
        LONGLONG advance;
        bool jump;
        bool regression;
    };
    // From offset 100 at time 0: after 2 ms, 96 frames are expected and offset 196 gives 96.
    // Offset 400 gives 300, more than 96 + 48, so it is a jump. After 12 ms, 576 are expected; 196
    // wraps to 96 and one whole buffer is added to land nearest 576. After 1 ms, offset 40 wraps
    // to 420, and 420 − 480 = −60 lies nearer 48.
    const Case cases[] = {
        {"on time", 2 * kMs, 196, 96, false, false},
        {"on time across the wrap", 9 * kMs, 52, 432, false, false},
        {"a whole buffer and more, read late", 12 * kMs, 196, 576, false, false},
        {"a little ahead, within the tolerance", 2 * kMs, 230, 130, false, false},
        {"far ahead of the time", 2 * kMs, 400, 300, true, false},
        {"back", 1 * kMs, 40, -60, false, true},
        {"back across the wrap", 0, 420, -160, false, true},
        {"standing", 1 * kMs, 100, 0, false, false},
    };
    for (const Case& c : cases) {
        // A new watch per case, so each reading is the first one after Start.
        sim::audio::PositionWatch watch(kBufferFrames, kRate, kTolerance);
        watch.Start(0, 100);
        const sim::audio::PositionWatch::Reading reading = watch.Observe(c.elapsed, c.offset);
        EXPECT_EQ(reading.advance, c.advance) << c.what;
        EXPECT_EQ(reading.jump, c.jump) << c.what;
        EXPECT_EQ(reading.regression, c.regression) << c.what;
        EXPECT_EQ(watch.Position(), c.advance) << c.what;
    }
}

// A stall counts once standing exceeds the 10 ms the buffer lasts. Still since 5 ms, the reading
// at 16 ms is 11 ms of standing and counts. Moving at 31 ms clears it, and at 45 ms, 14 ms of
// standing starts another.
TEST(PositionWatch, ReportsAStallOnceUntilThePositionMovesAgain) {
    sim::audio::PositionWatch watch(kBufferFrames, kRate, kTolerance);
    watch.Start(0, 0);
    EXPECT_FALSE(watch.Observe(5 * kMs, 240).stall);
    EXPECT_FALSE(watch.Observe(10 * kMs, 240).stall) << "5 ms standing: less than the buffer lasts";
    EXPECT_TRUE(watch.Observe(16 * kMs, 240).stall);
    EXPECT_FALSE(watch.Observe(30 * kMs, 240).stall) << "the same stall";
    EXPECT_FALSE(watch.Observe(31 * kMs, 288).stall);
    EXPECT_TRUE(watch.Observe(45 * kMs, 288).stall) << "a second stall";
}

}  // namespace
