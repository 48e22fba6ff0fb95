/*
 * Checks the simulated spin locks. Each flavour in kFlavours takes a lock, bumps a counter and
 * drops it, and two threads hammering one lock must lose no increment and end back at
 * PASSIVE_LEVEL. sim::BeforeNextSpinLockAcquire injects a step just before one acquisition, so a
 * test can let another thread in at that point. A release restores the IRQL saved by its acquire.
 * Death tests show that releasing a lock not held, re-acquiring a held lock, acquiring at the
 * wrong IRQL or acquiring an uninitialised lock each bug check.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"

namespace {

// One way to take and drop a spin lock, from PASSIVE_LEVEL.
struct LockFlavour {
    const char* name;
    // Called at PASSIVE_LEVEL, and must return there.
    void (*lockedIncrement)(PKSPIN_LOCK lock, ULONG* counter);
};

const LockFlavour kFlavours[] = {
    {"KeAcquireSpinLock",
     [](PKSPIN_LOCK lock, ULONG* counter) {
         KIRQL oldIrql;
         KeAcquireSpinLock(lock, &oldIrql);
         EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
         ++*counter;
         KeReleaseSpinLock(lock, oldIrql);
     }},
    {"KeAcquireInStackQueuedSpinLock",
     [](PKSPIN_LOCK lock, ULONG* counter) {
         KLOCK_QUEUE_HANDLE handle;
         KeAcquireInStackQueuedSpinLock(lock, &handle);
         EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
         ++*counter;
         KeReleaseInStackQueuedSpinLock(&handle);
     }},
    {"the AtDpcLevel variants",
     [](PKSPIN_LOCK lock, ULONG* counter) {
         // The AtDpcLevel calls need DISPATCH_LEVEL already, so the lambda raises to it itself and
         // drops back when dispatch goes out of scope.
         sim::ScopedIrql dispatch(DISPATCH_LEVEL);
         // The plain variant and the queued variant each take the lock once, so exclusion is
         // checked for both; only the queued hold covers the increment.
         KeAcquireSpinLockAtDpcLevel(lock);
         KLOCK_QUEUE_HANDLE handle;
         KeReleaseSpinLockFromDpcLevel(lock);
         KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &handle);
         ++*counter;
         KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
     }},
};

TEST(SpinLock, EveryFlavourExcludesOtherThreadsAndRestoresTheIrql) {
    constexpr ULONG kRounds = 2000;
    for (const LockFlavour& flavour : kFlavours) {
        SCOPED_TRACE(flavour.name);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        ULONG counter = 0;  // unsynchronised apart from the lock: a lapse shows as a lost count
        auto hammer = [&] {
            for (ULONG i = 0; i < kRounds; ++i) flavour.lockedIncrement(&lock, &counter);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        };
        // Both threads run the same loop, so the lock must exclude on every round for the counter
        // to reach 2 × 2000 = 4000.
        std::thread other(hammer);
        hammer();
        other.join();
        EXPECT_EQ(counter, 2 * kRounds);
    }
}

// The step runs before the lock is taken, so another thread can still take it there; and only
// at the first acquisition after it was set.
TEST(SpinLock, AStepSetForTheNextAcquisitionRunsOnceBeforeTheLockIsTaken) {
    struct Probe {
        KSPIN_LOCK lock;
        ULONG counter = 0;
        int steps = 0;
    } probe;
    KeInitializeSpinLock(&probe.lock);
    sim::BeforeNextSpinLockAcquire(
        [](void* context) {
            auto* p = static_cast<Probe*>(context);
            ++p->steps;
            // Joined before returning, so the other thread's increment is done before this thread
            // takes the lock.
            std::thread([p] { kFlavours[0].lockedIncrement(&p->lock, &p->counter); }).join();
        },
        &probe);
    kFlavours[0].lockedIncrement(&probe.lock, &probe.counter);
    kFlavours[0].lockedIncrement(&probe.lock, &probe.counter);
    // Trace: the first call runs the step (counter 1) and then increments (2); the second call
    // runs no step (3).
    EXPECT_EQ(probe.steps, 1);
    EXPECT_EQ(probe.counter, 3u);
}

TEST(SpinLock, ReleaseReturnsToTheIrqlOfTheAcquire) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Starting at APC_LEVEL shows that the release restores the saved level, not PASSIVE_LEVEL.
    sim::ScopedIrql apc(APC_LEVEL);
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock, &oldIrql);
    EXPECT_EQ(oldIrql, APC_LEVEL);
    KeReleaseSpinLock(&lock, oldIrql);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
}

using SpinLockDeathTest = testing::Test;

TEST_F(SpinLockDeathTest, ReleasingALockNotHeldByTheCallerIsABugCheck) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "0x00000010", "KeReleaseSpinLock of 0x[0-9a-f]+, which is not held");
    // Another thread acquires the lock and keeps it; this thread then releases it through a queue
    // handle filled in by hand.
    EXPECT_BUGCHECK(
        {
            std::thread([&] {
                KIRQL ignored;
                KeAcquireSpinLock(&lock, &ignored);
                sim::SetCurrentIrql(PASSIVE_LEVEL);  // leave it held, as a buggy thread would
            }).join();
            KLOCK_QUEUE_HANDLE handle;
            handle.LockQueue.Lock = &lock;
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeReleaseInStackQueuedSpinLock(&handle);
        },
        "0x00000010", "another thread holds");
}

TEST_F(SpinLockDeathTest, AcquiringALockTheThreadHoldsIsABugCheck) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The second acquire is by the thread that already holds the lock.
    EXPECT_BUGCHECK(
        {
            KIRQL first;
            KIRQL second;
            KeAcquireSpinLock(&lock, &first);
            KeAcquireSpinLock(&lock, &second);
        },
        "0x000000C4", "already holds");
}

TEST_F(SpinLockDeathTest, AcquiringAtTheWrongIrqlIsABugCheck) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // HIGH_LEVEL is reported as IRQL 15.
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql high(HIGH_LEVEL);
            KIRQL oldIrql;
            KeAcquireSpinLock(&lock, &oldIrql);
        },
        "0x0000000A", "KeAcquireSpinLock called at IRQL 15");
    // Called at PASSIVE_LEVEL, which the AtDpcLevel variant refuses.
    EXPECT_BUGCHECK(KeAcquireSpinLockAtDpcLevel(&lock), "0x0000000A",
                    "KeAcquireSpinLockAtDpcLevel called at IRQL 0; it requires IRQL == 2");
}

TEST_F(SpinLockDeathTest, AcquiringAnUninitialisedLockIsABugCheck) {
    // Pool memory that never went through KeInitializeSpinLock.
    EXPECT_BUGCHECK(
        {
            auto* lock = static_cast<PKSPIN_LOCK>(
                ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KSPIN_LOCK), sim::pool::Tag("Test")));
            KIRQL oldIrql;
            KeAcquireSpinLock(lock, &oldIrql);
        },
        "0x000000C4", "not an initialised spin lock");
}

}  // namespace
