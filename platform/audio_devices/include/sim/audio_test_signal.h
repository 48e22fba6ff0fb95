// The signal virtual devices capture, and the decoding of played samples.
//
// Capture: sample `channel` of frame n carries the pattern (n << 4 | channel) in its top
// bitResolution bits (the frame counter wraps at 2^(bitResolution - 4)), so a host can check
// from any single sample which frame and channel it is, and that capture is continuous across
// packets and transfers.
#pragma once

#include "km/types.h"

namespace sim::audio {

// The sample as it sits in a container of subslotBytes little-endian bytes, sign-extended.
LONG CaptureSample(ULONGLONG frame, UCHAR channel, UCHAR bitResolution, UCHAR subslotBytes);

struct CaptureSampleId {
    ULONG frameCounter;  // frame number modulo CaptureFrameModulus
    UCHAR channel;
};
CaptureSampleId DecodeCaptureSample(LONG container, UCHAR bitResolution, UCHAR subslotBytes);
ULONG CaptureFrameModulus(UCHAR bitResolution);

// A little-endian container of `bytes` bytes, sign-extended (how played samples are recorded).
LONG ReadContainer(const UCHAR* data, UCHAR bytes);
void WriteContainer(UCHAR* data, UCHAR bytes, LONG value);

}  // namespace sim::audio
