/*
 * Table-driven check of LatencyTargetBytes: each case pairs a set of inputs with the expected byte
 * count, and its description is streamed into the failure message so that a mismatch names the
 * case that broke.
 */
#include <gtest/gtest.h>

#include "engine/latency_target.h"

namespace {

TEST(LatencyTarget, FollowsThePipelineThePercentageAndTheOverride) {
    struct Case {
        const char* what;
        LatencyTargetInputs inputs;
        ULONG expected;
    };
    // Pipeline defaults: one frame per transfer, eight playback transfers, one-frame capture.
    const Case cases[] = {
        {"the whole span", {8, 48000, 100, 1, 8, 1, 0}, 1920},
        {"the minimum", {8, 48000, 0, 1, 8, 1, 0}, 384},
        {"half way, rounded to whole frames", {8, 48000, 50, 1, 8, 1, 0}, 1152},
        {"an override of 10 frames", {8, 48000, 100, 1, 8, 1, 10}, 80},
        {"an override above the 16-ms limit", {8, 48000, 100, 1, 8, 1, 100000}, 6272},
        {"44.1 kHz rounds the base up", {4, 44100, 0, 1, 8, 1, 0}, 180},
        {"a pipeline too short for the pacing takes the limit", {4, 48000, 100, 1, 2, 1, 0}, 3072},
        {"the host-controller workaround's pipeline", {8, 48000, 100, 2, 3, 1, 0}, 768},
    };
    // EXPECT_EQ records a mismatch and carries on, so every case is checked even after one fails.
    for (const Case& c : cases) EXPECT_EQ(LatencyTargetBytes(c.inputs), c.expected) << c.what;
}

}  // namespace
