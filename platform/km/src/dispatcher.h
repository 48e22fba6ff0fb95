// The dispatcher: one process-wide lock over the state of every dispatcher object, the timer
// queue and the DPC queue. Threads block in simulation waits (sim/clock_wait.h) under it.
//
// Lock order: the dispatcher lock is the innermost lock of the runtime but for the clock's. Nothing
// is called while it is held that takes another runtime lock or runs driver code.
#pragma once

#include <mutex>

#include "km/sync.h"
#include "sim/clock_wait.h"
#include "thread_state.h"

namespace sim::dispatcher {

// DISPATCHER_HEADER::Type. Zero and the pool's fill bytes are deliberately not among them, so
// that waiting on memory that was never initialised is caught.
enum ObjectType : UCHAR {
    kNotificationEvent = 0x31,
    kSynchronizationEvent,
    kMutex,
    kSemaphore,
    kThread,
    kNotificationTimer,
    kSynchronizationTimer,
    kFastMutex,
};

std::mutex& Lock();

// A point in time in 100-ns units: never, an interrupt time, or a system time.
class Deadline {
public:
    static Deadline Never() { return Deadline(kNever, 0); }
    static Deadline AtInterruptTime(LONGLONG due) { return Deadline(kInterruptTime, due); }
    static Deadline AtSystemTime(LONGLONG due) { return Deadline(kSystemTime, due); }
    // The kernel's time-out convention: null never; negative relative to now; else absolute.
    static Deadline FromTimeout(const LARGE_INTEGER* timeout);

    bool IsNever() const { return m_clock == kNever; }
    // The interrupt time the deadline falls at, as the clocks stand now (a system time moves
    // with the system clock); sim::clock::kNever for never.
    LONGLONG Due() const;
    // 100-ns units until the deadline; zero or less once it has passed.
    LONGLONG Remaining() const;

private:
    enum Clock { kNever, kInterruptTime, kSystemTime };
    Deadline(Clock clock, LONGLONG due) : m_clock(clock), m_due(due) {}
    Clock m_clock;
    LONGLONG m_due;
};

// The interrupt time `interval` (100-ns units) from now, saturating instead of overflowing.
LONGLONG InterruptTimeAfter(LONGLONG interval);

// Object checks and state changes; the caller holds Lock().
const char* ObjectTypeName(UCHAR type);
bool IsWaitable(const DISPATCHER_HEADER& header);
bool IsSignalledFor(const DISPATCHER_HEADER& header, const ThreadState& thread);
// Takes what a satisfied wait takes: a synchronization event or timer resets, a semaphore
// count drops, a mutex gains (another level of) ownership.
void SatisfyWait(DISPATCHER_HEADER& header, ThreadState& thread);

// A thread blocked in KeWaitFor*Object(s), queued on the dispatcher in the order the waits began.
struct WaitBlock {
    ULONG count;
    PVOID const* objects;
    WAIT_TYPE waitType;
    ThreadState* thread;
    NTSTATUS status;  // STATUS_PENDING while the thread waits; then what its wait returns
    WaitBlock* next;
    sim::clock::WaitQueue released;  // notified when a signal released the wait
};

// Satisfies the wait if the objects' states allow it now and returns its status; otherwise
// STATUS_PENDING, taking nothing. The caller holds Lock().
NTSTATUS TrySatisfy(WaitBlock& block);
void QueueWaiter(WaitBlock& block);
void DequeueWaiter(WaitBlock& block);
// Called whenever a signal state rises, with Lock() held. As the kernel does, it releases every
// queued wait the objects now satisfy at this moment, in queue order, and takes what each takes:
// a notification event set and cleared at once has released its waiters, and a synchronization
// object set with a thread waiting goes to that thread, not to whoever asks next.
void ReleaseWaiters();

}  // namespace sim::dispatcher
