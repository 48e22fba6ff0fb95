/*
 * Real time: Now reads the interrupt time in 100-ns units. Wait blocks on the events until the
 * absolute deadline, only polling once it has passed, and returns the signalled index or
 * kDeadline.
 */
#include "sim/stream_clock.h"

namespace sim::audio {

LONGLONG SimulationClock::Now() { return LONGLONG(KeQueryInterruptTime()); }

int SimulationClock::Wait(PKEVENT* events, ULONG count, LONGLONG deadline) {
    LARGE_INTEGER timeout;
    const LONGLONG left = deadline - Now();
    timeout.QuadPart = left > 0 ? -left : 0;  // relative
    const NTSTATUS status = KeWaitForMultipleObjects(count, reinterpret_cast<PVOID*>(events), WaitAny, Executive,
                                                     KernelMode, FALSE, &timeout, nullptr);
    return status == STATUS_TIMEOUT ? kDeadline : int(status - STATUS_WAIT_0);
}

}  // namespace sim::audio
