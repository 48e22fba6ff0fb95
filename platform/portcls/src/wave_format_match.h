// Reading a client's wave format and matching it against a pin's data ranges, as kernel
// streaming does when a client opens a pin: the exact range a format stands for, the default
// intersection the framework falls back to, and the checks of what a miniport's intersection
// hands back.
#pragma once

#include <string>
#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

// What a wave format says about the stream, whatever its tag.
struct WaveShape {
    ULONG channels;
    ULONG containerBits;  // wBitsPerSample
    ULONG validBits;      // wValidBitsPerSample of an extensible format, else wBitsPerSample
    ULONG sampleRate;
    GUID subFormat;  // the sample type: an extensible format's SubFormat, else made from the tag
};

// The WAVEFORMATEX of an audio data format with the WAVEFORMATEX specifier, or null when the
// format carries none (or claims more than `length` bytes hold).
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format, ULONG length);
WaveShape ShapeOf(const WAVEFORMATEX& wave);
bool SameShape(const WaveShape& a, const WaveShape& b);

// The data range a client stands for when it wants exactly this format.
KSDATARANGE_AUDIO ExactRange(const KSDATAFORMAT& format, const WaveShape& shape);

// The framework's own intersection, for a miniport that leaves it to the framework: the format
// must name the range's major format, sub-format and specifier (or the range's wildcards) and lie
// within its channel, width and rate limits.
bool FitsRange(const KSDATAFORMAT& format, const WaveShape& shape, const KSDATARANGE& range);

// Problems with a format a miniport's DataRangeIntersection produced in `length` bytes; empty
// when it is a well-formed wave format.
std::vector<std::string> CheckIntersectionResult(const void* result, ULONG length);

}  // namespace sim::portcls
