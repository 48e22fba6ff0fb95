// The time an audio stack client lives by: it reads the clock to judge the device's position
// and sleeps on it between services. The simulation's clock is the kernel's interrupt time;
// tests use a ManualClock that moves only when they move it.
#pragma once

#include "kernel_platform.h"

namespace sim::audio {

class StreamClock {
public:
    // What ended a Wait: one of the events (its index), or the deadline.
    static constexpr int kDeadline = -1;

    virtual ~StreamClock() = default;
    // 100-ns units from an arbitrary origin.
    virtual LONGLONG Now() = 0;
    // Sleeps until one of `count` (at most two) synchronization events is signalled, which the
    // wait consumes, or until the clock reaches `deadline`.
    virtual int Wait(PKEVENT* events, ULONG count, LONGLONG deadline) = 0;
    // A thread that will Wait on this clock starts or ends (called before it starts and as it
    // ends), so that a clock that moves in steps knows whom to wait for.
    virtual void AddWaiter() {}
    virtual void RemoveWaiter() {}
};

// The kernel's interrupt time and kernel waits.
class SimulationClock final : public StreamClock {
public:
    LONGLONG Now() override;
    int Wait(PKEVENT* events, ULONG count, LONGLONG deadline) override;
};

}  // namespace sim::audio
