/*
 * Tests the DPC queue and kernel timers. DPCs are checked to run at DISPATCH_LEVEL, on a thread
 * other than the caller's, with their context and arguments. They are also checked to queue at
 * most once until they run, to be removable, and to be drained by KeFlushQueuedDpcs. Timers are
 * checked to expire no earlier than due, to reset after a synchronization wait, to re-queue a
 * periodic DPC until cancelled, and to clamp their resolution. DpcThreadBlocker holds the DPC
 * thread inside a routine so later DPCs stay queued. The death tests check that misuse, and
 * freeing memory that still holds a set timer or queued DPC, bug-checks.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>

#include "kernel_platform.h"
#include "kernel_waits.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"

namespace {

struct DpcRun {
    KIRQL irql = PASSIVE_LEVEL;
    std::thread::id host;
    PVOID context = nullptr;
    PVOID argument1 = nullptr;
    PVOID argument2 = nullptr;
    KEVENT done;
};

TEST(Dpc, RunsAtDispatchLevelOnAnotherThreadWithItsArguments) {
    DpcRun run;
    KeInitializeEvent(&run.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
            auto* seen = static_cast<DpcRun*>(context);
            seen->irql = KeGetCurrentIrql();
            seen->host = std::this_thread::get_id();
            seen->context = context;
            seen->argument1 = argument1;
            seen->argument2 = argument2;
            // done is set last, so once the waiter wakes, every field above has been written.
            KeSetEvent(&seen->done, EVENT_INCREMENT, FALSE);
        },
        &run);
    int first;
    int second;
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &first, &second));
    ASSERT_EQ(test::WaitOrHang(&run.done), STATUS_SUCCESS);
    // The routine may still be returning after it sets done, and flushing makes sure it has left
    // before run goes out of scope.
    KeFlushQueuedDpcs();
    EXPECT_EQ(run.irql, DISPATCH_LEVEL);
    EXPECT_NE(run.host, std::this_thread::get_id());
    EXPECT_EQ(run.context, &run);
    EXPECT_EQ(run.argument1, &first);
    EXPECT_EQ(run.argument2, &second);
}

// Holds the DPC thread in a DPC routine until released, so that later DPCs stay queued.
class DpcThreadBlocker {
public:
    DpcThreadBlocker() {
        KeInitializeEvent(&m_entered, NotificationEvent, FALSE);
        KeInitializeDpc(&m_dpc, Block, this);
        KeInsertQueueDpc(&m_dpc, nullptr, nullptr);
        // Waiting until Block is really running means that any DPC inserted after construction
        // queues behind it instead of running.
        EXPECT_EQ(test::WaitOrHang(&m_entered), STATUS_SUCCESS);
    }
    ~DpcThreadBlocker() {
        Release();
        KeFlushQueuedDpcs();  // the routine still reads this object until it returns
    }
    void Release() { m_released = true; }

private:
    static void Block(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<DpcThreadBlocker*>(context);
        KeSetEvent(&self->m_entered, EVENT_INCREMENT, FALSE);
        while (!self->m_released) sched_yield();  // a DPC cannot wait; it can only spin
    }
    KDPC m_dpc;
    KEVENT m_entered;
    std::atomic<bool> m_released{false};
};

void CountRun(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(context); }

TEST(Dpc, QueuesOnceUntilItRunsAndCanBeRemovedBeforeItRuns) {
    std::atomic<int> runs{0};
    KDPC dpc;
    KeInitializeDpc(&dpc, CountRun, &runs);
    {
        DpcThreadBlocker blocker;
        // The second insert fails because the DPC is still queued. Remove succeeds once and then
        // fails because nothing is queued. The re-insert succeeds, so exactly one run is expected
        // after the blocker lets go.
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
        EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs, 1);
}

TEST(Dpc, FlushWaitsForEveryDpcQueuedBeforeIt) {
    constexpr int kDpcs = 8;
    std::atomic<int> finished{0};
    KDPC dpcs[kDpcs];
    for (KDPC& dpc : dpcs) {
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                // Fifty yields make each routine slow, so a flush that returned before all eight
                // had finished would leave finished below kDpcs.
                for (int i = 0; i < 50; ++i) sched_yield();
                ++*static_cast<std::atomic<int>*>(context);
            },
            &finished);
    }
    {
        DpcThreadBlocker blocker;
        for (KDPC& dpc : dpcs) KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // Nothing has run yet, because the blocker still holds the DPC thread.
        EXPECT_EQ(finished, 0);
        blocker.Release();
        KeFlushQueuedDpcs();
        EXPECT_EQ(finished, kDpcs);
    }
}

using DpcDeathTest = testing::Test;

struct DpcFault {
    const char* name;
    PKDEFERRED_ROUTINE routine;
    const char* regex;
};

// The lock is global because the fault routines are captureless lambdas converted to
// PKDEFERRED_ROUTINE, which cannot capture a local lock.
KSPIN_LOCK g_dpcLock;

TEST_F(DpcDeathTest, DpcReturningInAStateTheKernelForbidsIsABugCheck) {
    KeInitializeSpinLock(&g_dpcLock);
    // Each routine returns in a state the DPC thread checks: either the IRQL lowered to
    // PASSIVE_LEVEL or a spin lock still held. The regex matches the bug check line.
    const DpcFault faults[] = {
        {"lowered IRQL", [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); },
         "BUGCHECK 0x00000009[^\n]*returned at IRQL 0"},
        {"spin lock held",
         [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&g_dpcLock); },
         "BUGCHECK 0x000000C4[^\n]*returned holding 1 spin lock"},
    };
    for (const DpcFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each case runs in its own death-test child, so the first case's bug check does not stop
        // the second.
        EXPECT_DEATH(
            {
                KDPC dpc;
                KeInitializeDpc(&dpc, fault.routine, nullptr);
                KeInsertQueueDpc(&dpc, nullptr, nullptr);
                KeFlushQueuedDpcs();
            },
            fault.regex);
    }
}

TEST_F(DpcDeathTest, MisuseOfTheQueueIsABugCheck) {
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeFlushQueuedDpcs();
        },
        "0x0000000A", "KeFlushQueuedDpcs called at IRQL 2");
    // Pool memory that never went through KeInitializeDpc is rejected as a DPC.
    EXPECT_BUGCHECK(KeInsertQueueDpc(static_cast<PKDPC>(ExAllocatePoolWithTag(
                                         NonPagedPoolNx, sizeof(KDPC), sim::pool::Tag("Test"))),
                                     nullptr, nullptr),
                    "0x000000C4", "not an initialised DPC");
}

struct DueTimeCase {
    const char* name;
    LARGE_INTEGER (*dueIn)(LONGLONG ms);
};

// A relative due time is negative and an absolute one is positive, and the expiry check below uses
// that sign to tell them apart.
const DueTimeCase kDueTimes[] = {
    {"relative", test::RelativeMs},
    {"absolute", test::SystemTimeInMs},
};

TEST(Timer, ExpiresNoSoonerThanItsDueTime) {
    constexpr LONGLONG kDueMs = 20;
    for (const DueTimeCase& due : kDueTimes) {
        SCOPED_TRACE(due.name);
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER startSystem;
        KeQuerySystemTime(&startSystem);
        // Both clocks are sampled before the timer is set: interrupt time measures a relative wait
        // and system time an absolute one.
        const ULONGLONG startInterrupt = KeQueryInterruptTime();
        const LARGE_INTEGER dueTime = due.dueIn(kDueMs);
        // The call returns FALSE because the timer was not set before it.
        EXPECT_FALSE(KeSetTimer(&timer, dueTime, nullptr));
        ASSERT_EQ(test::WaitOrHang(&timer), STATUS_SUCCESS);
        LARGE_INTEGER endSystem;
        KeQuerySystemTime(&endSystem);
        if (dueTime.QuadPart < 0) {
            EXPECT_GE(LONGLONG(KeQueryInterruptTime() - startInterrupt),
                      kDueMs * test::k100nsPerMs);
        } else {
            EXPECT_GE(endSystem.QuadPart, dueTime.QuadPart);
        }
        EXPECT_TRUE(KeReadStateTimer(&timer)) << "a notification timer stays signalled";
        EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired one-shot timer is no longer set";
    }
}

TEST(Timer, SynchronizationTimerReleasesOneWaitAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, test::RelativeMs(1), nullptr);
    ASSERT_EQ(test::WaitOrHang(&timer), STATUS_SUCCESS);
    // Releasing the one wait reset the synchronization timer, so its state reads FALSE and a zero
    // time-out poll times out.
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(test::PollObject(&timer), STATUS_TIMEOUT);
}

TEST(Timer, SettingAgainReplacesAndCancelReportsWhetherItWasSet) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    // kHangGuardMs keeps the timer from expiring during the test. The first set returns FALSE and
    // the second TRUE because it replaced a set timer. Cancel then returns TRUE once and FALSE
    // after that.
    EXPECT_FALSE(KeSetTimer(&timer, test::RelativeMs(test::kHangGuardMs), nullptr));
    EXPECT_TRUE(KeSetTimer(&timer, test::RelativeMs(test::kHangGuardMs), nullptr));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

struct PeriodicCount {
    std::atomic<int> expiries{0};
    KEVENT thirdExpiry;
};

TEST(Timer, PeriodicTimerQueuesItsDpcRepeatedlyUntilCancelled) {
    PeriodicCount count;
    KeInitializeEvent(&count.thirdExpiry, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* counted = static_cast<PeriodicCount*>(context);
            // The event is set on the third expiry, but the count keeps rising until the timer is
            // cancelled.
            if (++counted->expiries == 3) KeSetEvent(&counted->thirdExpiry, EVENT_INCREMENT, FALSE);
        },
        &count);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // The timer is first due in 2 ms and then every 2 ms.
    KeSetTimerEx(&timer, test::RelativeMs(2), 2, &dpc);
    ASSERT_EQ(test::WaitOrHang(&count.thirdExpiry), STATUS_SUCCESS);
    EXPECT_TRUE(KeCancelTimer(&timer));
    // The flush lets any DPC queued before the cancel finish, so afterCancel is the final count.
    KeFlushQueuedDpcs();
    const int afterCancel = count.expiries;

    // Many periods later the count has not moved.
    KTIMER later;
    KeInitializeTimer(&later);
    // 30 ms spans fifteen 2 ms periods, so a timer still running would have raised the count.
    KeSetTimer(&later, test::RelativeMs(30), nullptr);
    ASSERT_EQ(test::WaitOrHang(&later), STATUS_SUCCESS);
    KeFlushQueuedDpcs();
    EXPECT_EQ(count.expiries, afterCancel);
}

TEST(Timer, TimerResolutionIsClampedToTheSupportedRange) {
    struct Case {
        ULONG desired;
        BOOLEAN set;
        ULONG expected;
    };
    // 10000 is in range and comes back unchanged. 1 is raised to 5000 and 1000000 is lowered to
    // 156250, the bounds these cases show. With set FALSE, the call returns 156250 whatever was
    // asked.
    const Case cases[] = {
        {10000, TRUE, 10000},
        {1, TRUE, 5000},
        {1000000, TRUE, 156250},
        {10000, FALSE, 156250},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExSetTimerResolution(c.desired, c.set), c.expected) << c.desired;
    }
}

using TimerDeathTest = testing::Test;

TEST_F(TimerDeathTest, MisuseIsABugCheck) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    // The message names KeSetTimerEx, so KeSetTimer reaches its IRQL check through KeSetTimerEx,
    // and HIGH_LEVEL shows as IRQL 15.
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql high(HIGH_LEVEL);
            KeSetTimer(&timer, test::RelativeMs(1), nullptr);
        },
        "0x0000000A", "KeSetTimerEx called at IRQL 15");
    EXPECT_BUGCHECK(KeSetTimer(static_cast<PKTIMER>(ExAllocatePoolWithTag(
                                   NonPagedPoolNx, sizeof(KTIMER), sim::pool::Tag("Test"))),
                               test::RelativeMs(1), nullptr),
                    "0x000000C4", "not an initialised timer");
    // A negative period is rejected, and its value in milliseconds appears in the message.
    EXPECT_BUGCHECK(KeSetTimerEx(&timer, test::RelativeMs(1), -5, nullptr), "0x000000C4",
                    "negative period -5 ms");
}

// Driver Verifier's check of memory being freed: a set timer or a queued DPC inside it would
// later run on freed memory.
using ArmedObjectDeathTest = testing::Test;

// With the leading header, neither the timer nor the DPC starts at the address that is freed.
struct TimerBlock {
    ULONG header;
    KTIMER timer;
    KDPC dpc;
};

TimerBlock* NewTimerBlock() {
    auto* block = static_cast<TimerBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TimerBlock), sim::pool::Tag("Armd")));
    KeInitializeTimer(&block->timer);
    KeInitializeDpc(&block->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    return block;
}

TEST_F(ArmedObjectDeathTest, FreeingPoolThatHoldsASetTimerOrAQueuedDpcIsABugCheck) {
    EXPECT_BUGCHECK(
        {
            TimerBlock* block = NewTimerBlock();
            KeSetTimer(&block->timer, test::RelativeMs(3600 * 1000), nullptr);
            ExFreePoolWithTag(block, sim::pool::Tag("Armd"));
        },
        "0x000000C7", "ExFreePoolWithTag of .* which holds a set timer");
    EXPECT_BUGCHECK(
        {
            // The timer lives elsewhere; its DPC is in the block.
            TimerBlock* block = NewTimerBlock();
            KTIMER timer;
            KeInitializeTimer(&timer);
            KeSetTimer(&timer, test::RelativeMs(3600 * 1000), &block->dpc);
            ExFreePool(block);
        },
        "0x000000C7", "ExFreePool of .* which holds a set timer");
    // release is static because the lambda cannot capture it. It is never set, so the blocker
    // spins until the bug check ends the child.
    EXPECT_BUGCHECK(
        {
            // A DPC that holds the DPC thread keeps the block's DPC queued.
            static std::atomic<bool> release{false};
            KDPC blocker;
            KeInitializeDpc(&blocker, [](PKDPC, PVOID, PVOID, PVOID) { while (!release) sched_yield(); }, nullptr);
            KeInsertQueueDpc(&blocker, nullptr, nullptr);
            TimerBlock* block = NewTimerBlock();
            KeInsertQueueDpc(&block->dpc, nullptr, nullptr);
            ExFreePool(block);
        },
        "0x000000C7", "which holds the queued DPC");
    // The device extension is sized for TimerBlock and is freed by IoDeleteDevice, which applies
    // the same check.
    EXPECT_BUGCHECK(
        {
            DRIVER_OBJECT driver{};
            PDEVICE_OBJECT device = nullptr;
            IoCreateDevice(&driver, sizeof(TimerBlock), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
            auto* extension = static_cast<TimerBlock*>(device->DeviceExtension);
            KeInitializeTimer(&extension->timer);
            KeSetTimer(&extension->timer, test::RelativeMs(3600 * 1000), nullptr);
            IoDeleteDevice(device);
        },
        "0x000000C7", "IoDeleteDevice \\(the device extension\\) of .* which holds a set timer");
}

TEST(ArmedObjects, ACancelledTimerOrRemovedDpcLeavesTheMemoryFreeToGo) {
    TimerBlock* block = NewTimerBlock();
    KeSetTimer(&block->timer, test::RelativeMs(3600 * 1000), &block->dpc);
    // Cancel returns TRUE because the timer was set, and after it the free passes with no Armd
    // blocks left outstanding.
    EXPECT_TRUE(KeCancelTimer(&block->timer));
    ExFreePoolWithTag(block, sim::pool::Tag("Armd"));
    EXPECT_EQ(sim::pool::OutstandingWithTag(sim::pool::Tag("Armd")).blocks, 0u);
}

}  // namespace
