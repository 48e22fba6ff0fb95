/*
 * Waits on dispatcher objects are held in one process-wide FIFO queue of wait blocks, with a
 * single mutex returned by Lock(). TrySatisfy decides for one block whether its objects are
 * signalled for its thread, and if so consumes their signal states through SatisfyWait.
 * ReleaseWaiters walks the queue in order, dequeues every block that could be satisfied and
 * notifies its waiting thread. QueueWaiter, DequeueWaiter and ReleaseWaiters take no lock
 * themselves, while WaitersOn takes Lock(). Deadline turns a kernel time-out into a due time on
 * the interrupt-time clock or on system time.
 */
#include "dispatcher.h"

#include <new>

#include "km/rtl.h"
#include "km/status.h"
#include "sim/wait_control.h"

namespace sim::dispatcher {
namespace {

// A singly linked queue with a tail pointer, so appending takes constant time and release order
// follows queueing order.
struct DispatcherState {
    std::mutex lock;
    WaitBlock* firstWaiter = nullptr;
    WaitBlock* lastWaiter = nullptr;
};

DispatcherState& State() {
    // Never destroyed: runtime threads may still be waiting when the process exits.
    static DispatcherState* state = new DispatcherState;
    return *state;
}

// Absolute deadlines are measured against system time, read as a 100-ns count.
LONGLONG SystemTimeNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Every object passed in is taken to start with a DISPATCHER_HEADER.
DISPATCHER_HEADER& Header(PVOID object) { return *static_cast<DISPATCHER_HEADER*>(object); }

// The index of the object a WaitAny takes, -1 when none is signalled.
LONG FirstSignalled(const WaitBlock& block) {
    // The lowest index wins: if objects 1 and 2 are both signalled, 1 is taken and the wait
    // returns STATUS_WAIT_0 + 1.
    for (ULONG i = 0; i < block.count; ++i) {
        if (IsSignalledFor(Header(block.objects[i]), *block.thread)) return LONG(i);
    }
    return -1;
}

bool AllSignalled(const WaitBlock& block) {
    for (ULONG i = 0; i < block.count; ++i) {
        if (!IsSignalledFor(Header(block.objects[i]), *block.thread)) return false;
    }
    return true;
}

}  // namespace

std::mutex& Lock() { return State().lock; }

LONGLONG InterruptTimeAfter(LONGLONG interval) { return sim::clock::After(interval); }

// A null time-out never expires. A negative one is an interval from now on interrupt time, for
// example -10000000 is one second. Zero or positive is an absolute system time, so zero is already
// past.
Deadline Deadline::FromTimeout(const LARGE_INTEGER* timeout) {
    if (timeout == nullptr) return Never();
    if (timeout->QuadPart < 0) {
        // -INT64_MIN does not exist; one 100-ns unit less makes no difference.
        const LONGLONG interval = timeout->QuadPart == INT64_MIN ? INT64_MAX : -timeout->QuadPart;
        return AtInterruptTime(InterruptTimeAfter(interval));
    }
    return AtSystemTime(timeout->QuadPart);
}

// Negative once the due time has passed; a deadline that never expires reports INT64_MAX.
LONGLONG Deadline::Remaining() const {
    switch (m_clock) {
        case kInterruptTime: return m_due - LONGLONG(KeQueryInterruptTime());
        case kSystemTime: return m_due - SystemTimeNow();
        case kNever: break;
    }
    return LONGLONG(INT64_MAX);
}

// A system-time deadline becomes an interrupt-time due by adding what remains to the clock's
// present time; After clamps an overflowing sum to kNever.
LONGLONG Deadline::Due() const {
    if (m_clock == kNever) return sim::clock::kNever;
    if (m_clock == kInterruptTime) return m_due;
    return sim::clock::After(Remaining());
}

const char* ObjectTypeName(UCHAR type) {
    switch (type) {
        case kNotificationEvent: return "notification event";
        case kSynchronizationEvent: return "synchronization event";
        case kMutex: return "mutex";
        case kSemaphore: return "semaphore";
        case kThread: return "thread";
        case kNotificationTimer: return "notification timer";
        case kSynchronizationTimer: return "synchronization timer";
        case kFastMutex: return "fast mutex";
    }
    return "uninitialised object";
}

// Accepts every type numbered from kNotificationEvent through kSynchronizationTimer.
bool IsWaitable(const DISPATCHER_HEADER& header) {
    return header.Type >= kNotificationEvent && header.Type <= kSynchronizationTimer;
}

// A mutex counts as signalled for the thread that owns it, so its owner can acquire it again.
bool IsSignalledFor(const DISPATCHER_HEADER& header, const ThreadState& thread) {
    if (header.Type == kMutex) {
        const auto& mutex = reinterpret_cast<const KMUTEX&>(header);
        return header.SignalState > 0 || mutex.OwnerThreadId == thread.id;
    }
    return header.SignalState > 0;
}

// Synchronization events and timers reset to zero, so one wait consumes them. Semaphores drop by
// one. A mutex drops by one and records its owner. Notification types stay signalled for every
// waiter.
void SatisfyWait(DISPATCHER_HEADER& header, ThreadState& thread) {
    switch (header.Type) {
        case kSynchronizationEvent:
        case kSynchronizationTimer: header.SignalState = 0; break;
        case kSemaphore: --header.SignalState; break;
        case kMutex:
            --header.SignalState;
            reinterpret_cast<KMUTEX&>(header).OwnerThreadId = thread.id;
            ++thread.mutexesHeld;
            break;
        default: break;
    }
}

// A WaitAll consumes nothing unless every object is signalled for the thread, so it never takes
// part of its objects.
NTSTATUS TrySatisfy(WaitBlock& block) {
    if (block.waitType == WaitAny) {
        const LONG index = FirstSignalled(block);
        if (index < 0) return STATUS_PENDING;
        SatisfyWait(Header(block.objects[index]), *block.thread);
        return STATUS_WAIT_0 + index;
    }
    if (!AllSignalled(block)) return STATUS_PENDING;
    for (ULONG i = 0; i < block.count; ++i) SatisfyWait(Header(block.objects[i]), *block.thread);
    return STATUS_SUCCESS;
}

void QueueWaiter(WaitBlock& block) {
    DispatcherState& state = State();
    block.next = nullptr;
    if (state.lastWaiter == nullptr) {
        state.firstWaiter = &block;
    } else {
        state.lastWaiter->next = &block;
    }
    state.lastWaiter = &block;
}

// A block that is not queued is ignored; removing the last block moves the tail back to its
// predecessor.
void DequeueWaiter(WaitBlock& block) {
    DispatcherState& state = State();
    WaitBlock* previous = nullptr;
    for (WaitBlock* waiter = state.firstWaiter; waiter != nullptr; waiter = waiter->next) {
        if (waiter != &block) {
            previous = waiter;
            continue;
        }
        (previous == nullptr ? state.firstWaiter : previous->next) = block.next;
        if (state.lastWaiter == &block) state.lastWaiter = previous;
        return;
    }
}

// Satisfying a wait only lowers signal states, so a wait passed over earlier in the queue cannot
// have become satisfiable further on: one pass releases all there is to release.
void ReleaseWaiters() {
    // Next is taken before the block is dequeued and its waiter notified, so the walk does not
    // depend on the block afterwards.
    WaitBlock* waiter = State().firstWaiter;
    while (waiter != nullptr) {
        WaitBlock* const next = waiter->next;
        waiter->status = TrySatisfy(*waiter);
        if (waiter->status != STATUS_PENDING) {
            DequeueWaiter(*waiter);
            waiter->released.NotifyAll();
        }
        waiter = next;
    }
}

// Counts wait blocks rather than entries: a block that lists the object twice counts once.
ULONG WaitersOn(PVOID object) {
    std::lock_guard<std::mutex> guard(Lock());
    ULONG waiters = 0;
    for (const WaitBlock* waiter = State().firstWaiter; waiter != nullptr; waiter = waiter->next) {
        for (ULONG i = 0; i < waiter->count; ++i) {
            if (waiter->objects[i] == object) {
                ++waiters;
                break;
            }
        }
    }
    return waiters;
}

}  // namespace sim::dispatcher
