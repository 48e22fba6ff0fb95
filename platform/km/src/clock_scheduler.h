// The clock's scheduler (internal to the runtime): the time in both modes, the simulated
// threads, every blocked simulation wait, and the decision to move virtual time on.
//
// Lock: one std::mutex, the innermost lock of the simulation; nothing is called while it is
// held but the host's condition variables and, on a deadlock, the report that ends the process.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>

#include "sim/clock_wait.h"

namespace sim::clock {

struct ThreadRecord {
    std::string name;
    bool running = true;       // not blocked in a simulation wait (or released from one)
    ULONG registrations = 1;   // nested SimulatedThread scopes on the thread
    Waiter* waiting = nullptr;  // the wait it is blocked in, for the deadlock report
    ThreadRecord* next = nullptr;
};

// One blocked simulation wait; it lives on the waiting thread's stack.
struct Waiter {
    Waiter(WaitQueue* queue, ThreadRecord* thread, LONGLONG due, const char* what, bool checksCondition,
           ULONGLONG checkedAt, const std::function<bool()>* condition)
        : queue(queue),
          thread(thread),
          due(due),
          what(what),
          checksCondition(checksCondition),
          checkedAt(checkedAt),
          condition(condition) {}

    WaitQueue* queue;        // null for a sleep or a RunUntil
    ThreadRecord* thread;    // null for a thread the simulation does not know
    LONGLONG due;
    const char* what;
    bool checksCondition;    // a RunUntil: its condition is checked at every quiescent point
    ULONGLONG checkedAt;     // the activity its condition was last found false at
    const std::function<bool()>* condition;  // a RunUntil's, checked by other threads too
    ULONGLONG releasedAt = 0;
    WaitResult result = WaitResult::Woken;
    bool pending = true;     // still blocked
    std::condition_variable wake;
    Waiter* nextInQueue = nullptr;
    Waiter* nextBlocked = nullptr;
};

struct QueueList {
    static Waiter*& Head(WaitQueue& queue) { return queue.m_first; }
};

// The system time (100-ns units since 1601) that goes with the clock's time.
LONGLONG SystemNow();

// A RunUntil's wait until `due` whose condition was last found false at activity `checkedAt`
// (0: not at a quiescent point). Whenever the simulation is about to move time on and
// something happened since, the condition is checked: by the simulated thread whose wait made
// the simulation quiescent, if that one is at PASSIVE_LEVEL (no switch to the waiting thread),
// else by the waiting thread itself. BlockForCheck returns Woken when the condition held or the
// waiting thread is to check it, with the waiter's releasedAt as the new checkedAt; or TimedOut
// at `due`.
Waiter CheckWaiter(LONGLONG due, ULONGLONG checkedAt, const std::function<bool()>& condition);
WaitResult BlockForCheck(Waiter& waiter);

void EnableVirtualTime();
void DisableVirtualTime();

}  // namespace sim::clock
