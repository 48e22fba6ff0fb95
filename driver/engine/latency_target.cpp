#include "engine/latency_target.h"

namespace {

// At most this many milliseconds of audio above the minimum, and never more than this for an
// override.
constexpr ULONG kLatencyLimitMilliseconds = 16;

}  // namespace

ULONG LatencyTargetBytes(const LatencyTargetInputs& in) {
    const ULONG b = in.bytesPerFrame;
    const ULONG r = in.sampleRate;
    // The playback pipeline holds (transfers - 1) x frames milliseconds beyond the transfer in
    // the device's hands, less twice a capture transfer for the pacing; the arithmetic is
    // unsigned, so a pipeline shorter than that wraps and the limit applies.
    ULONG milliseconds = (in.playbackTransfers - 1) * in.playbackFrames - 2 * in.captureFrames;
    if (milliseconds > kLatencyLimitMilliseconds) milliseconds = kLatencyLimitMilliseconds;
    const ULONG base = ((r + 999) * in.captureFrames / 1000) * b;
    ULONG target = (((r / 1000) * milliseconds * b - base) * in.percentage) / 100 + base;
    if (in.overrideFrames != 0) {
        const ULONG limit = (r + 999) * b * kLatencyLimitMilliseconds / 1000;
        target = in.overrideFrames * b;
        if (target > limit) target = limit;
    }
    if (b == 0) return target;
    const ULONG rounded = target + b / 2;
    return rounded - rounded % b;
}
