// Spin locks. The lock word is 0 when free and kOwnerMark | owner thread id when held, so a
// release checks its caller, and a word that is neither (pool never initialised) is caught.
#include <sched.h>

#include "bugcheck_codes.h"
#include "km/irql.h"
#include "km/spinlock.h"
#include "sim/runtime.h"
#include "thread_state.h"

namespace {

// Holds only the top byte of a lock word, leaving the low 56 bits for the owner's thread id.
constexpr ULONG_PTR kOwnerMark = ULONG_PTR(0x5C) << 56;
constexpr ULONG_PTR kMarkMask = ULONG_PTR(0xFF) << 56;

// Zero or a word whose top byte is kOwnerMark passes; anything else means the memory was never set
// up by KeInitializeSpinLock.
void RequireLockWord(PKSPIN_LOCK spinLock, ULONG_PTR word, const char* call) {
    if (word != 0 && (word & kMarkMask) != kOwnerMark) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(spinLock), word, 0,
                      "%s on %p, which holds 0x%zX: not an initialised spin lock", call,
                      static_cast<void*>(spinLock), size_t(word));
    }
}

// What BeforeNextSpinLockAcquire left for this thread.
struct AcquireStep {
    // Runs once, on this thread, just before its next spin-lock acquisition.
    void (*step)(void* context) = nullptr;
    void* context = nullptr;
};
thread_local AcquireStep t_beforeNextAcquire;

void RunStepBeforeAcquire() {
    const AcquireStep pending = t_beforeNextAcquire;
    if (pending.step == nullptr) return;
    // Cleared before running, so a step that itself takes a spin lock does not run itself again.
    t_beforeNextAcquire = AcquireStep{};
    pending.step(pending.context);
}

// Spins until the lock is this thread's. The caller is at DISPATCH_LEVEL.
void Acquire(PKSPIN_LOCK spinLock, const char* call) {
    sim::RequireArgument(spinLock, call, "SpinLock");
    // Runs before the lock word is read, so whatever the step changes is already in place when the
    // lock is tried.
    RunStepBeforeAcquire();
    sim::ThreadState& thread = sim::CurrentThread();
    const ULONG_PTR mine = kOwnerMark | thread.id;
    ULONG_PTR word = __atomic_load_n(spinLock, __ATOMIC_RELAXED);
    RequireLockWord(spinLock, word, call);
    // A thread asking again for a lock it holds would never see zero, so this is a bug check
    // instead of a hang.
    if (word == mine) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, VERIFIER_SELF_DEADLOCK,
                      ULONG_PTR(spinLock), thread.id, 0,
                      "%s of %p, which the calling thread already holds: it would spin for ever",
                      call, static_cast<void*>(spinLock));
    }
    for (;;) {
        ULONG_PTR expected = 0;
        // Succeeds only from 0; on failure `expected` holds the current word, which is checked
        // again so that a word corrupted while spinning is caught.
        if (__atomic_compare_exchange_n(spinLock, &expected, mine, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            break;
        }
        RequireLockWord(spinLock, expected, call);
        sched_yield();  // the holder may be preempted: the host has fewer cores than threads
    }
    // The count is per thread, raised only after the lock is actually held.
    ++thread.spinLocksHeld;
}

void Release(PKSPIN_LOCK spinLock, const char* call) {
    sim::RequireArgument(spinLock, call, "SpinLock");
    sim::ThreadState& thread = sim::CurrentThread();
    const ULONG_PTR word = __atomic_load_n(spinLock, __ATOMIC_RELAXED);
    // Only the exact word this thread wrote may be released; the message tells a free lock from
    // one another thread holds.
    if (word != (kOwnerMark | thread.id)) {
        RequireLockWord(spinLock, word, call);
        sim::BugCheck(SPIN_LOCK_NOT_OWNED, ULONG_PTR(spinLock), word, thread.id, 0,
                      "%s of %p, which %s", call, static_cast<void*>(spinLock),
                      word == 0 ? "is not held" : "another thread holds");
    }
    // The release store pairs with the acquire in Acquire, so writes made under the lock are seen
    // by the next holder.
    __atomic_store_n(spinLock, 0, __ATOMIC_RELEASE);
    --thread.spinLocksHeld;
}

KIRQL RaiseToDispatch(const char* call) {
    // Acquiring from above DISPATCH_LEVEL is refused before the IRQL changes.
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, call);
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    return oldIrql;
}

void LowerFromDispatch(KIRQL newIrql, const char* call) {
    // The IRQL handed back must not be above the one the lock runs at, or lowering would raise it
    // instead.
    if (newIrql > DISPATCH_LEVEL) {
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, newIrql, DISPATCH_LEVEL, 0,
                      "%s to IRQL %u, above the DISPATCH_LEVEL the lock was taken at", call,
                      newIrql);
    }
    KeLowerIrql(newIrql);
}

}  // namespace

extern "C" {

void KeInitializeSpinLock(PKSPIN_LOCK spinLock) {
    sim::RequireArgument(spinLock, "KeInitializeSpinLock", "SpinLock");
    __atomic_store_n(spinLock, 0, __ATOMIC_RELAXED);
}

// The IRQL is raised before spinning, so the lock is always held at DISPATCH_LEVEL; the old level
// is written out only once the lock is held.
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql) {
    sim::RequireArgument(oldIrql, "KeAcquireSpinLock", "OldIrql");
    const KIRQL previous = RaiseToDispatch("KeAcquireSpinLock");
    Acquire(spinLock, "KeAcquireSpinLock");
    *oldIrql = previous;
}

void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql) {
    // The lock is released while still at DISPATCH_LEVEL, and only then is the IRQL lowered.
    sim::RequireIrql(DISPATCH_LEVEL, "KeReleaseSpinLock");
    Release(spinLock, "KeReleaseSpinLock");
    LowerFromDispatch(newIrql, "KeReleaseSpinLock");
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock) {
    sim::RequireIrql(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    Acquire(spinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock) {
    sim::RequireIrql(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
    Release(spinLock, "KeReleaseSpinLockFromDpcLevel");
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK spinLock, PKLOCK_QUEUE_HANDLE lockHandle) {
    sim::RequireArgument(lockHandle, "KeAcquireInStackQueuedSpinLock", "LockHandle");
    const KIRQL previous = RaiseToDispatch("KeAcquireInStackQueuedSpinLock");
    Acquire(spinLock, "KeAcquireInStackQueuedSpinLock");
    // No queue is kept: the handle records the lock, which its release reads back, and the IRQL to
    // return to.
    lockHandle->LockQueue.Next = nullptr;
    lockHandle->LockQueue.Lock = spinLock;
    lockHandle->OldIrql = previous;
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE lockHandle) {
    sim::RequireIrql(DISPATCH_LEVEL, "KeReleaseInStackQueuedSpinLock");
    sim::RequireArgument(lockHandle, "KeReleaseInStackQueuedSpinLock", "LockHandle");
    Release(lockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock");
    LowerFromDispatch(lockHandle->OldIrql, "KeReleaseInStackQueuedSpinLock");
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK spinLock,
                                              PKLOCK_QUEUE_HANDLE lockHandle) {
    sim::RequireIrql(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    sim::RequireArgument(lockHandle, "KeAcquireInStackQueuedSpinLockAtDpcLevel", "LockHandle");
    Acquire(spinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    lockHandle->LockQueue.Next = nullptr;
    lockHandle->LockQueue.Lock = spinLock;
    // Acquired at DISPATCH_LEVEL, so the handle keeps that level and there is nothing to lower on
    // release.
    lockHandle->OldIrql = DISPATCH_LEVEL;
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE lockHandle) {
    sim::RequireIrql(DISPATCH_LEVEL, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    sim::RequireArgument(lockHandle, "KeReleaseInStackQueuedSpinLockFromDpcLevel", "LockHandle");
    Release(lockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}

}  // extern "C"

namespace sim {

// Replaces any step still pending for this thread; only the latest one runs.
void BeforeNextSpinLockAcquire(void (*step)(void* context), void* context) {
    t_beforeNextAcquire = AcquireStep{step, context};
}

}  // namespace sim
