// The bus frame clock in microframes (125 us). Full-speed devices use every eighth microframe
// boundary as their 1 ms frame. It runs on the simulation's clock (sim/clock.h), real or
// virtual, at its nominal rate off by a fixed offset in ppm against the performance counter
// (a microframe lasts 125 us x (1 + ppm / 10^6)), or stands while paused and then moves only by
// whole frames. Not locked itself: the bus lock guards it.
#pragma once

#include "km/types.h"

namespace sim::usb {

constexpr ULONGLONG kMicroframesPerFrame = 8;

class FrameClock {
public:
    FrameClock(ULONG firstFrame, bool running, LONG offsetPpm);

    ULONGLONG NowMicroframe() const;
    ULONG CurrentFrame() const { return ULONG(NowMicroframe() / kMicroframesPerFrame); }
    bool Running() const { return m_running; }
    void Pause();
    void Resume();
    void Advance(ULONG frames);  // while paused
    // The interrupt time at which the running clock reaches `microframe`.
    LONGLONG TimeOfMicroframe(ULONGLONG microframe) const;

private:
    ULONGLONG m_baseMicroframe;  // the clock's value at m_runningSince, or while paused
    LONGLONG m_runningSince;     // interrupt time
    bool m_running;
    // 100-ns units per microframe, times 10^6: 1250 x (10^6 + ppm).
    const ULONGLONG m_scaledMicroframe;
};

}  // namespace sim::usb
