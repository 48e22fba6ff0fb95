// Fast mutexes: not recursive; holding one keeps the thread at APC_LEVEL.
#include "bugcheck_codes.h"
#include "dispatcher.h"
#include "km/irql.h"
#include "sim/runtime.h"

namespace {

// Every fast mutex's waiters: a release wakes them all to try again.
sim::clock::WaitQueue& Released() {
    // One wait queue shared by every fast mutex, allocated once and never destroyed. A release
    // wakes every waiter on any fast mutex, so each waiter rechecks its own mutex's SignalState
    // and waits again if another thread took it first.
    static sim::clock::WaitQueue* queue = new sim::clock::WaitQueue;
    return *queue;
}

// Bug checks unless Type holds the value ExInitializeFastMutex writes, so uninitialised memory or
// another dispatcher object is caught and named by its type. The caller holds the dispatcher lock.
void RequireFastMutex(const FAST_MUTEX* fastMutex, const char* call) {
    if (fastMutex->Header.Type != sim::dispatcher::kFastMutex) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(fastMutex), 0, 0,
                      "%s on %p, which is a %s, not an initialised fast mutex", call,
                      static_cast<const void*>(fastMutex),
                      sim::dispatcher::ObjectTypeName(fastMutex->Header.Type));
    }
}

}  // namespace

extern "C" {

void ExInitializeFastMutex(PFAST_MUTEX fastMutex) {
    sim::RequireArgument(fastMutex, "ExInitializeFastMutex", "FastMutex");
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    fastMutex->Header = DISPATCHER_HEADER{};
    fastMutex->Header.Type = sim::dispatcher::kFastMutex;
    // SignalState 1 means free and 0 means held; OwnerThreadId 0 means no thread owns it.
    fastMutex->Header.SignalState = 1;
    fastMutex->OwnerThreadId = 0;
    fastMutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(PFAST_MUTEX fastMutex) {
    sim::RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    sim::RequireArgument(fastMutex, "ExAcquireFastMutex", "FastMutex");
    const sim::ThreadState& thread = sim::CurrentThread();
    KIRQL oldIrql;
    // The thread stays at APC_LEVEL while it waits and for as long as it holds the mutex. The
    // prior IRQL is stored in the mutex only once the mutex is won.
    KeRaiseIrql(APC_LEVEL, &oldIrql);
    std::unique_lock<std::mutex> lock(sim::dispatcher::Lock());
    RequireFastMutex(fastMutex, "ExAcquireFastMutex");
    // Checked before waiting, because the owner would otherwise wait for a release that only it
    // can make.
    if (fastMutex->OwnerThreadId == thread.id) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, VERIFIER_SELF_DEADLOCK,
                      ULONG_PTR(fastMutex), thread.id, 0,
                      "ExAcquireFastMutex of %p, which the calling thread already holds: a fast "
                      "mutex is not recursive, so this thread would wait for itself for ever",
                      static_cast<void*>(fastMutex));
    }
    while (fastMutex->Header.SignalState <= 0) Released().Wait(lock, sim::clock::kNever, "ExAcquireFastMutex");
    fastMutex->Header.SignalState = 0;
    fastMutex->OwnerThreadId = thread.id;
    fastMutex->OldIrql = oldIrql;
}

void ExReleaseFastMutex(PFAST_MUTEX fastMutex) {
    sim::RequireIrql(APC_LEVEL, "ExReleaseFastMutex");
    sim::RequireArgument(fastMutex, "ExReleaseFastMutex", "FastMutex");
    const sim::ThreadState& thread = sim::CurrentThread();
    KIRQL oldIrql;
    {
        std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
        RequireFastMutex(fastMutex, "ExReleaseFastMutex");
        if (fastMutex->OwnerThreadId != thread.id) {
            sim::BugCheck(THREAD_NOT_MUTEX_OWNER, ULONG_PTR(fastMutex), fastMutex->OwnerThreadId,
                          thread.id, 0, "ExReleaseFastMutex of %p, which %s",
                          static_cast<void*>(fastMutex),
                          fastMutex->OwnerThreadId == 0 ? "is not held by any thread"
                                                        : "another thread holds");
        }
        // OldIrql is read under the lock before the mutex is freed, because another thread may
        // acquire the mutex as soon as SignalState is 1 and overwrite OldIrql.
        oldIrql = fastMutex->OldIrql;
        fastMutex->OwnerThreadId = 0;
        fastMutex->Header.SignalState = 1;
        Released().NotifyAll();
    }
    // Returns to the IRQL saved at acquire, after the dispatcher lock has been released.
    KeLowerIrql(oldIrql);
}

}  // extern "C"
