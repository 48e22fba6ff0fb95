// A device's sample clock as one stream sees it: frames counted from the bus interval the
// stream started at, running at the nominal rate times (1 + ppm / 10^6). Exact integer
// arithmetic, so packet sizes over any span add up to what the clock produced.
#pragma once

#include "km/types.h"

namespace sim::audio {

class StreamClock {
public:
    void Start(ULONGLONG interval, ULONG rate, LONG ppm, ULONG intervalsPerSecond);
    void Stop() { m_started = false; }
    bool Started() const { return m_started; }
    // A rate or drift change takes effect from `interval` on; the frames before stay counted.
    void Retune(ULONGLONG interval, ULONG rate, LONG ppm);
    // Frames the clock produced from the start up to the beginning of `interval`.
    ULONGLONG FramesAt(ULONGLONG interval) const;

private:
    bool m_started = false;
    ULONGLONG m_baseInterval = 0;
    ULONGLONG m_baseFrames = 0;
    ULONG m_rate = 0;
    LONG m_ppm = 0;
    ULONG m_intervalsPerSecond = 1000;
};

// The clock's true rate in frames per bus interval, as a fixed-point value with
// `fractionBits` fractional bits (16 for 16.16, 14 for 10.14), rounded to nearest.
ULONG FramesPerInterval(ULONG rate, LONG ppm, ULONG intervalsPerSecond, unsigned fractionBits);

}  // namespace sim::audio
