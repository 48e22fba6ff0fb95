// How far ahead of the device a playback client keeps its audio: the latency target, in bytes
// of the device format, from the transfer pipeline's sizes and the client's percentage.
#pragma once

#include "kernel_platform.h"

struct LatencyTargetInputs {
    ULONG bytesPerFrame;
    ULONG sampleRate;
    ULONG percentage;      // 0..100: how much of the span above the minimum the client uses
    ULONG playbackFrames;  // bus frames per playback transfer
    ULONG playbackTransfers;
    ULONG captureFrames;   // bus frames per capture transfer
    ULONG overrideFrames;  // 0, or a fixed target in frames
};

// Whole frames; any IRQL.
ULONG LatencyTargetBytes(const LatencyTargetInputs& inputs);
