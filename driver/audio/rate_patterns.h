// Frames per packet for the playback rates when the device gives no feedback: for each rate a
// full-speed pattern of 1 ms packets and a high-speed pattern of 125 us packets that, over one
// cycle, deliver exactly rate / 1000 frames per millisecond.
#pragma once

#include "kernel_platform.h"

struct RatePattern {
    ULONG rate;                    // Hz
    ULONG fullSpeedCount;
    const USHORT* fullSpeedFrames;
    ULONG highSpeedCount;
    const USHORT* highSpeedFrames;
};

// The row for `rate`, or null when the table has none.
const RatePattern* FindRatePattern(ULONG rate);

// Every row, for tests and diagnostics.
const RatePattern* RatePatternRows(ULONG* count);
