// Simulation waits, for the stand-ins themselves (the kernel runtime, the bus, the port class
// framework): every place where a simulated thread blocks goes through a WaitQueue, so that the
// clock (sim/clock.h) knows which threads are blocked, which deadlines they wait for, and which
// were released. Tests use sim/clock.h instead. Nothing in driver/ includes this file.
//
// A WaitQueue is the condition variable of such a wait: the waiter holds its own lock (the one
// that guards the condition it waits for), checks the condition, and calls Wait with that lock;
// whoever changes the condition does so under the same lock and then calls NotifyAll. A released
// waiter counts as running from the moment NotifyAll released it, before it has even woken up,
// so the clock cannot jump past a signal that is still on its way.
//
// Lock order: the clock's own lock is taken inside every other lock of the simulation and calls
// nothing while held. Wait and NotifyAll may be called with any other lock held.
#pragma once

#include <chrono>
#include <cstdint>

#include "km/types.h"

namespace sim::clock {

// A due time in interrupt time (100-ns units, the clock of KeQueryInterruptTime).
constexpr LONGLONG kNever = INT64_MAX;

// A bound in real time that only catches hangs; it never moves with virtual time.
using HangGuard = std::chrono::steady_clock::time_point;
constexpr HangGuard kNoHangGuard = HangGuard::max();

enum class WaitResult {
    Woken,     // NotifyAll released the wait: recheck the condition
    TimedOut,  // the due time has come (virtual or real, as the clock runs)
    HangGuard  // the real-time hang guard passed first
};

struct Waiter;

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Releases `lock` while blocked and takes it again before returning. Returns TimedOut at
    // once, without releasing the lock, when `due` has already come. `what` names the wait in a
    // deadlock report ("KeWaitForSingleObject", "bus thread: next frame"); it must be a string
    // that outlives the wait.
    template <class Lock>
    WaitResult Wait(Lock& lock, LONGLONG due, const char* what, HangGuard hangGuard = kNoHangGuard) {
        return Block(&lock, [](void* l) { static_cast<Lock*>(l)->unlock(); },
                     [](void* l) { static_cast<Lock*>(l)->lock(); }, due, what, hangGuard);
    }
    // Releases every wait queued here now.
    void NotifyAll();

private:
    WaitResult Block(void* lock, void (*unlock)(void*), void (*relock)(void*), LONGLONG due, const char* what,
                     HangGuard hangGuard);

    friend struct QueueList;
    Waiter* m_first = nullptr;  // guarded by the clock's lock
};

// Blocks the calling thread until `due`, as KeDelayExecutionThread does.
void SleepUntil(LONGLONG due, const char* what);

// The interrupt time `interval` (100-ns units) from now, saturating instead of overflowing.
LONGLONG After(LONGLONG interval);

// The runtime's own threads (system threads, the DPC, timer and work-item threads, bus
// threads) are simulated threads from the moment their creator decides to start them, so that
// the clock cannot move between the creation and the new thread's first instruction:
//     ThreadRecord* record = AnnounceThread("DPC thread");   // in the creator
//     ... start the thread, which calls EnterThread(record) first and LeaveThread() last
// A start that fails gives the record back with LeaveAnnounced.
struct ThreadRecord;
ThreadRecord* AnnounceThread(const char* name);
void EnterThread(ThreadRecord* record);
void LeaveThread();
void LeaveAnnounced(ThreadRecord* record);

}  // namespace sim::clock
