// The bus frame clock in microframes (125 us). Full-speed devices use every eighth microframe
// boundary as their 1 ms frame. It runs in real time, or stands while paused and then moves only
// by whole frames. Not locked itself: the bus lock guards it.
#pragma once

#include <chrono>

#include "km/types.h"

namespace sim::usb {

constexpr ULONGLONG kMicroframesPerFrame = 8;

class FrameClock {
public:
    FrameClock(ULONG firstFrame, bool running);

    ULONGLONG NowMicroframe() const;
    ULONG CurrentFrame() const { return ULONG(NowMicroframe() / kMicroframesPerFrame); }
    bool Running() const { return m_running; }
    void Pause();
    void Resume();
    void Advance(ULONG frames);  // while paused
    // How long until the next microframe boundary in real time (running clock only).
    std::chrono::nanoseconds UntilNextFrame() const;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kMicroframe{125000};

    ULONGLONG m_baseMicroframe;  // the clock's value at m_runningSince, or while paused
    Clock::time_point m_runningSince;
    bool m_running;
};

}  // namespace sim::usb
