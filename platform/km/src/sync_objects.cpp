// Events, mutexes and semaphores: initialisation, signalling and reading their state.
#include "bugcheck_codes.h"
#include "dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "sim/runtime.h"

namespace {

// Raised by the kernel as an exception; with no handler in kernel mode that is a bug check.
constexpr NTSTATUS kStatusSemaphoreLimitExceeded = NTSTATUS(0xC0000047L);

using Guard = std::lock_guard<std::mutex>;

// Checks that `header` was initialised as one of the given types; the caller holds the lock.
void RequireType(const DISPATCHER_HEADER* header, UCHAR type, UCHAR otherType, const char* call) {
    // Callers that accept one type pass it twice.
    if (header->Type != type && header->Type != otherType) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(header), header->Type, 0,
                      "%s on %p, which is a %s", call, static_cast<const void*>(header),
                      sim::dispatcher::ObjectTypeName(header->Type));
    }
}

// Sets a new signal state, releasing the waits it satisfies. Returns the previous one.
LONG Signal(DISPATCHER_HEADER& header, LONG state) {
    const LONG previous = header.SignalState;
    header.SignalState = state;
    // Only a positive state can satisfy a wait, so clearing wakes no one; the caller holds the
    // dispatcher lock throughout.
    if (state > 0) sim::dispatcher::ReleaseWaiters();
    return previous;
}

}  // namespace

using sim::dispatcher::kMutex;
using sim::dispatcher::kNotificationEvent;
using sim::dispatcher::kSemaphore;
using sim::dispatcher::kSynchronizationEvent;

extern "C" {

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    sim::RequireArgument(event, "KeInitializeEvent", "Event");
    if (type != NotificationEvent && type != SynchronizationEvent) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(event), type, 0,
                      "KeInitializeEvent with event type %d", int(type));
    }
    Guard guard(sim::dispatcher::Lock());
    // The whole header is reset under the dispatcher lock, so an event set up again loses any
    // earlier state.
    event->Header = DISPATCHER_HEADER{};
    event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    sim::RequireArgument(event, "KeSetEvent", "Event");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&event->Header, kNotificationEvent, kSynchronizationEvent, "KeSetEvent");
    // Returns the state before the set: 0 if it was clear, 1 if it was already set.
    return Signal(event->Header, 1);
}

LONG KeResetEvent(PRKEVENT event) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    sim::RequireArgument(event, "KeResetEvent", "Event");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&event->Header, kNotificationEvent, kSynchronizationEvent, "KeResetEvent");
    // Unlike KeClearEvent, reports the state the event had before.
    return Signal(event->Header, 0);
}

void KeClearEvent(PRKEVENT event) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    sim::RequireArgument(event, "KeClearEvent", "Event");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&event->Header, kNotificationEvent, kSynchronizationEvent, "KeClearEvent");
    event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT event) {
    sim::RequireArgument(event, "KeReadStateEvent", "Event");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&event->Header, kNotificationEvent, kSynchronizationEvent, "KeReadStateEvent");
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
    sim::RequireArgument(mutex, "KeInitializeMutex", "Mutex");
    Guard guard(sim::dispatcher::Lock());
    mutex->Header = DISPATCHER_HEADER{};
    mutex->Header.Type = kMutex;
    // 1 means free, with no owner; each acquisition by its owner lowers the count by one.
    mutex->Header.SignalState = 1;
    mutex->OwnerThreadId = 0;
}

// The owner's last release frees the mutex and wakes its waiters.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    sim::RequireArgument(mutex, "KeReleaseMutex", "Mutex");
    sim::ThreadState& thread = sim::CurrentThread();
    Guard guard(sim::dispatcher::Lock());
    RequireType(&mutex->Header, kMutex, kMutex, "KeReleaseMutex");
    // Only the owning thread may release; the message tells an unowned mutex from one owned by
    // another thread.
    if (mutex->OwnerThreadId != thread.id) {
        sim::BugCheck(
            THREAD_NOT_MUTEX_OWNER, ULONG_PTR(mutex), mutex->OwnerThreadId, thread.id, 0,
            "KeReleaseMutex of %p, which %s", static_cast<void*>(mutex),
            mutex->OwnerThreadId == 0 ? "is not owned by any thread" : "another thread owns");
    }
    --thread.mutexesHeld;
    const LONG previous = mutex->Header.SignalState;
    // A state of 0 means this is the owner's last hold: ownership ends and the new state of 1
    // wakes waiters. From -1 the state becomes 0 and the owner keeps it.
    if (previous == 0) mutex->OwnerThreadId = 0;
    Signal(mutex->Header, previous + 1);
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    sim::RequireArgument(mutex, "KeReadStateMutex", "Mutex");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&mutex->Header, kMutex, kMutex, "KeReadStateMutex");
    return mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
    sim::RequireArgument(semaphore, "KeInitializeSemaphore", "Semaphore");
    // Limit 3 with Count 0..3 passes; Count 4, a negative Count, or a Limit of 0 is a bug check.
    if (limit <= 0 || count < 0 || count > limit) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(semaphore), count, limit,
                      "KeInitializeSemaphore with Count %d and Limit %d; it requires "
                      "0 <= Count <= Limit and Limit > 0",
                      count, limit);
    }
    Guard guard(sim::dispatcher::Lock());
    semaphore->Header = DISPATCHER_HEADER{};
    semaphore->Header.Type = kSemaphore;
    semaphore->Header.SignalState = count;
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment,
                        BOOLEAN wait) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    sim::RequireArgument(semaphore, "KeReleaseSemaphore", "Semaphore");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&semaphore->Header, kSemaphore, kSemaphore, "KeReleaseSemaphore");
    const LONG previous = semaphore->Header.SignalState;
    // Limit minus count is the room left, compared without adding, so a large adjustment cannot
    // overflow. Limit 3, count 2 leaves room for 1, so an adjustment of 2 bug checks; an
    // adjustment of 0 or less does too.
    if (adjustment <= 0 || adjustment > semaphore->Limit - previous) {
        sim::BugCheck(KMODE_EXCEPTION_NOT_HANDLED, ULONG_PTR(ULONG(kStatusSemaphoreLimitExceeded)),
                      ULONG_PTR(semaphore), previous, adjustment,
                      "KeReleaseSemaphore of %p by %d: the count %d would pass the limit %d "
                      "(STATUS_SEMAPHORE_LIMIT_EXCEEDED)",
                      static_cast<void*>(semaphore), adjustment, previous, semaphore->Limit);
    }
    // Returns the count before the release.
    return Signal(semaphore->Header, previous + adjustment);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
    sim::RequireArgument(semaphore, "KeReadStateSemaphore", "Semaphore");
    Guard guard(sim::dispatcher::Lock());
    RequireType(&semaphore->Header, kSemaphore, kSemaphore, "KeReadStateSemaphore");
    return semaphore->Header.SignalState;
}

}  // extern "C"
