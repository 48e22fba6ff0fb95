// Kernel timers and the timer thread that expires them. Timer state and the timer queue are
// guarded by the dispatcher lock.
#include "km/timer.h"

#include <mutex>
#include <optional>
#include <thread>

#include "dispatcher.h"
#include "dpc_queue.h"
#include "timer_queue.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "sim/runtime.h"

namespace {

using sim::dispatcher::Deadline;
using sim::dispatcher::kNotificationTimer;
using sim::dispatcher::kSynchronizationTimer;

// Periods are in milliseconds while due times are in 100 ns units: a 10 ms period becomes 100000.
constexpr LONGLONG k100nsPerMs = 10000;

// Shared by the setting calls and the timer thread; all of it is read and changed under the
// dispatcher lock.
struct TimerQueue {
    LIST_ENTRY timers;            // set timers, in no particular order
    sim::clock::WaitQueue due;    // the timer thread waits here for the earliest due time
    // Set by the first KeSetTimerEx, so the timer thread is started lazily and only once.
    bool threadStarted = false;

    TimerQueue() { InitializeListHead(&timers); }
};

TimerQueue& Queue() {
    static TimerQueue* queue = new TimerQueue;  // never destroyed: the timer thread outlives main()
    return *queue;
}

// An absolute due time counts in system time, a relative one in interrupt time.
Deadline DeadlineOf(const KTIMER& timer) {
    return timer.Header.Absolute ? Deadline::AtSystemTime(timer.DueTime)
                                 : Deadline::AtInterruptTime(timer.DueTime);
}

void RequireTimer(const KTIMER* timer, const char* call) {
    sim::RequireArgument(timer, call, "Timer");
    // Only the two timer types pass; any other header type bug checks, naming the type found.
    if (timer->Header.Type != kNotificationTimer && timer->Header.Type != kSynchronizationTimer) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(timer), timer->Header.Type,
                      0, "%s on %p, which is a %s, not an initialised timer", call,
                      static_cast<const void*>(timer),
                      sim::dispatcher::ObjectTypeName(timer->Header.Type));
    }
}

// Signals the timer, queues its DPC, and sets a periodic timer's next due time (missed periods
// are skipped, not made up). The caller holds the dispatcher lock.
void Expire(KTIMER& timer) {
    // SignalState is cleared only by KeSetTimerEx or a fresh initialisation here, so the timer
    // reads as signalled from its expiry on.
    timer.Header.SignalState = 1;
    sim::dispatcher::ReleaseWaiters();
    if (timer.Dpc != nullptr) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // The DPC's two system arguments are the low and high halves of the current system time.
        sim::dpc::InsertLocked(timer.Dpc, reinterpret_cast<PVOID>(ULONG_PTR(now.u.LowPart)),
                               reinterpret_cast<PVOID>(LONG_PTR(now.u.HighPart)));
    }
    // A one-shot timer leaves the queue, and with Inserted FALSE the timer thread's loop skips it
    // from then on.
    if (timer.Period == 0) {
        RemoveEntryList(&timer.TimerListEntry);
        timer.Header.Inserted = FALSE;
        return;
    }
    const LONGLONG now = LONGLONG(KeQueryInterruptTime());
    const LONGLONG period = timer.Period * k100nsPerMs;
    // Example: period 10 ms (100000), relative due 1000000, now 1050000: next is 1100000, later
    // than now, so it is kept. If now were 1250000, next would not be later, so the due time
    // becomes 1350000 and the period at 1200000 is skipped.
    const LONGLONG next = timer.Header.Absolute ? now + period : timer.DueTime + period;
    timer.DueTime = next > now ? next : now + period;
    // From here on a periodic timer's due times count in interrupt time.
    timer.Header.Absolute = FALSE;
}

// Holds the dispatcher lock except while waiting; each pass expires every timer that is due, then
// sleeps until the soonest due time left, or kNever when no timer is set.
[[noreturn]] void RunTimerThread(sim::clock::ThreadRecord* record) {
    sim::clock::EnterThread(record);
    TimerQueue& queue = Queue();
    std::unique_lock<std::mutex> lock(sim::dispatcher::Lock());
    for (;;) {
        LONGLONG soonest = sim::clock::kNever;
        for (PLIST_ENTRY entry = queue.timers.Flink; entry != &queue.timers;) {
            KTIMER& timer = *CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
            entry = entry->Flink;  // Expire may unlink this timer
            // A periodic timer rescheduled by Expire stays inserted and so counts toward soonest
            // in the same pass.
            if (DeadlineOf(timer).Remaining() <= 0) Expire(timer);
            if (!timer.Header.Inserted) continue;
            const LONGLONG due = DeadlineOf(timer).Due();
            if (due < soonest) soonest = due;
        }
        // KeSetTimerEx and KeCancelTimer notify this queue, so the thread wakes and rescans
        // whenever the set of timers changes.
        queue.due.Wait(lock, soonest, "timer thread: the next timer");
    }
}

// The type is checked before the lock; the zeroing then clears SignalState, Period, Dpc and
// Inserted in one step.
void Initialize(PKTIMER timer, TIMER_TYPE type, const char* call) {
    sim::RequireArgument(timer, call, "Timer");
    if (type != NotificationTimer && type != SynchronizationTimer) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(timer), type, 0,
                      "%s with timer type %d", call, int(type));
    }
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    *timer = KTIMER{};
    timer->Header.Type = type == NotificationTimer ? kNotificationTimer : kSynchronizationTimer;
    InitializeListHead(&timer->TimerListEntry);
}

// Takes the timer out of the queue; TRUE when it was in it. The caller holds the lock.
BOOLEAN Dequeue(KTIMER& timer) {
    if (!timer.Header.Inserted) return FALSE;
    RemoveEntryList(&timer.TimerListEntry);
    timer.Header.Inserted = FALSE;
    return TRUE;
}

std::mutex g_resolutionLock;
std::optional<ULONG> g_requestedResolution;  // the driver's raised clock resolution, 100 ns

}  // namespace

namespace sim::timer {

// Returns the first set timer found whose KTIMER bytes or DPC bytes meet the range. A null DPC
// never overlaps, so a timer without one matches only by its own bytes.
const KTIMER* SetTimerInLocked(const void* begin, size_t bytes) {
    TimerQueue& queue = Queue();
    const auto* first = static_cast<const UCHAR*>(begin);
    const auto overlaps = [&](const void* object, size_t size) {
        const auto* at = static_cast<const UCHAR*>(object);
        return at != nullptr && at + size > first && at < first + bytes;
    };
    for (PLIST_ENTRY entry = queue.timers.Flink; entry != &queue.timers; entry = entry->Flink) {
        const KTIMER* timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
        if (overlaps(timer, sizeof(KTIMER)) || overlaps(timer->Dpc, sizeof(KDPC))) return timer;
    }
    return nullptr;
}

}  // namespace sim::timer

namespace sim {

// A copy taken under g_resolutionLock; empty while no raise is in force.
std::optional<ULONG> RequestedTimerResolution() {
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    return g_requestedResolution;
}

}  // namespace sim

extern "C" {

void KeInitializeTimer(PKTIMER timer) { Initialize(timer, NotificationTimer, "KeInitializeTimer"); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    Initialize(timer, type, "KeInitializeTimerEx");
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    // A negative period bug checks before any lock is taken.
    if (period < 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(timer), ULONG_PTR(period), 0,
                      "KeSetTimerEx with the negative period %d ms", period);
    }
    TimerQueue& queue = Queue();
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    RequireTimer(timer, "KeSetTimerEx");
    if (dpc != nullptr) sim::dpc::RequireInitialized(dpc, "KeSetTimerEx");
    // A timer that is already set is unlinked first, and the return value reports that it was.
    const BOOLEAN wasSet = Dequeue(*timer);
    // A non-negative due time is an absolute system time, and zero counts as absolute; a negative
    // one is relative, in 100 ns units.
    const bool absolute = dueTime.QuadPart >= 0;
    timer->Header.Absolute = absolute;
    timer->DueTime = absolute ? dueTime.QuadPart
                              : sim::dispatcher::InterruptTimeAfter(
                                    dueTime.QuadPart == INT64_MIN ? INT64_MAX : -dueTime.QuadPart);
    timer->Header.SignalState = 0;
    timer->Period = period;
    timer->Dpc = dpc;
    timer->Header.Inserted = TRUE;
    InsertTailList(&queue.timers, &timer->TimerListEntry);
    if (!queue.threadStarted) {
        queue.threadStarted = true;
        std::thread(RunTimerThread, sim::clock::AnnounceThread("timer thread")).detach();
    }
    // Wakes the timer thread so it recomputes the soonest due time with this timer included.
    queue.due.NotifyAll();
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    RequireTimer(timer, "KeCancelTimer");
    // Cancelling a timer that is not set returns FALSE without waking the thread; the signal state
    // is untouched either way.
    if (!Dequeue(*timer)) return FALSE;
    Queue().due.NotifyAll();  // its due time is no longer an event
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    RequireTimer(timer, "KeReadStateTimer");
    return timer->Header.SignalState > 0;
}

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
    sim::RequireIrqlAtMost(APC_LEVEL, "ExSetTimerResolution");
    constexpr ULONG kFinest = 5000;     // 0.5 ms
    constexpr ULONG kDefault = 156250;  // 15.625 ms
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    // One request for the driver: a second raise replaces it, a release without one does nothing.
    if (!setResolution) {
        g_requestedResolution.reset();
        // Release ends the request and reports the default resolution.
        return kDefault;
    }
    // Clamped into [kFinest, kDefault]: 1000 gives 5000, 100000 stays, 200000 gives 156250.
    const ULONG granted = desiredTime < kFinest ? kFinest : desiredTime > kDefault ? kDefault : desiredTime;
    g_requestedResolution = granted;
    return granted;
}

}  // extern "C"
