/*
 * Checks the simulated dispatcher: waits with relative, absolute and zero time-outs, waits on
 * several objects at once, and how events, semaphores, mutexes and fast mutexes release their
 * waiters. Blocking is arranged by order, not by timing. Waiters starts threads that each wait
 * once and report through a semaphore, and AwaitWaiters polls sim::dispatcher until the threads
 * are really blocked. Only then does a test signal, so the states asserted afterwards follow from
 * the order of calls. Every wait that should end is bounded by kHangGuardMs, and death tests end
 * the file with the IRQL and argument rules each call enforces.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_platform.h"
#include "kernel_waits.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"
#include "sim/wait_control.h"

namespace {

using test::PollObject;
using test::WaitOrHang;

// RelativeMs turns 30 ms into -300000, in units of 100 ns.
constexpr LONGLONG kTimeoutMs = 30;

// Waits that must run out: each returns the status and is handed the time-out to use.
struct ExpiringWait {
    const char* name;
    // STATUS_TIMEOUT for the waits, but STATUS_SUCCESS for KeDelayExecutionThread, which waits on
    // no object.
    NTSTATUS expected;
    NTSTATUS (*wait)(PLARGE_INTEGER timeout);
};

// Globals so the captureless lambdas in kExpiringWaits can reach them; SyncTimeout re-initialises
// both before each test.
KEVENT g_unsignalled;
KEVENT g_signalled;

const ExpiringWait kExpiringWaits[] = {
    {"KeWaitForSingleObject", STATUS_TIMEOUT,
     [](PLARGE_INTEGER timeout) {
         return KeWaitForSingleObject(&g_unsignalled, Executive, KernelMode, FALSE, timeout);
     }},
    {"KeWaitForMultipleObjects WaitAny", STATUS_TIMEOUT,
     [](PLARGE_INTEGER timeout) {
         // The same unsignalled event twice, so WaitAny has nothing to take.
         PVOID objects[] = {&g_unsignalled, &g_unsignalled};
         return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, timeout,
                                         nullptr);
     }},
    {"KeWaitForMultipleObjects WaitAll with one unsignalled", STATUS_TIMEOUT,
     [](PLARGE_INTEGER timeout) {
         // One signalled object is not enough for WaitAll.
         PVOID objects[] = {&g_signalled, &g_unsignalled};
         return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, timeout,
                                         nullptr);
     }},
    {"KeDelayExecutionThread", STATUS_SUCCESS,
     [](PLARGE_INTEGER timeout) { return KeDelayExecutionThread(KernelMode, FALSE, timeout); }},
};

class SyncTimeout : public testing::Test {
protected:
    void SetUp() override {
        KeInitializeEvent(&g_unsignalled, NotificationEvent, FALSE);
        KeInitializeEvent(&g_signalled, NotificationEvent, TRUE);
    }
};

TEST_F(SyncTimeout, RelativeTimeOutsLastAtLeastTheirInterval) {
    for (const ExpiringWait& wait : kExpiringWaits) {
        SCOPED_TRACE(wait.name);
        LARGE_INTEGER timeout = test::RelativeMs(kTimeoutMs);
        const ULONGLONG before = KeQueryInterruptTime();
        EXPECT_EQ(wait.wait(&timeout), wait.expected);
        // Interrupt time is in 100 ns units, so 30 ms must show as at least 300000; only this
        // lower bound is asserted.
        EXPECT_GE(LONGLONG(KeQueryInterruptTime() - before), kTimeoutMs * test::k100nsPerMs);
    }
}

TEST_F(SyncTimeout, AbsoluteTimeOutsLastUntilTheirSystemTime) {
    for (const ExpiringWait& wait : kExpiringWaits) {
        SCOPED_TRACE(wait.name);
        // A positive value is an absolute system time, here 30 ms from now.
        LARGE_INTEGER due = test::SystemTimeInMs(kTimeoutMs);
        EXPECT_EQ(wait.wait(&due), wait.expected);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        EXPECT_GE(now.QuadPart, due.QuadPart);
    }
}

TEST_F(SyncTimeout, ZeroTimeOutPollsAndIsAllowedAtDispatchLevel) {
    // A zero time-out cannot block, so it is allowed at DISPATCH_LEVEL, where the death tests show
    // that a wait that can block is refused.
    sim::ScopedIrql dispatch(DISPATCH_LEVEL);
    EXPECT_EQ(PollObject(&g_unsignalled), STATUS_TIMEOUT);
    EXPECT_EQ(PollObject(&g_signalled), STATUS_SUCCESS);
}

struct WaitAnyCase {
    bool signalled[3];
    NTSTATUS expected;
};

TEST(SyncWaitMultiple, WaitAnyTakesTheFirstSignalledObjectOnly) {
    // Synchronization events reset when taken, so only the returned object loses its signal. In
    // {true, false, true}, event 0 is taken and event 2 stays signalled.
    const WaitAnyCase cases[] = {
        {{false, true, false}, STATUS_WAIT_0 + 1},
        {{true, false, true}, STATUS_WAIT_0},
        {{false, false, true}, STATUS_WAIT_0 + 2},
        {{false, false, false}, STATUS_TIMEOUT},
    };
    for (const WaitAnyCase& c : cases) {
        KEVENT events[3];
        PVOID objects[3];
        for (int i = 0; i < 3; ++i) {
            KeInitializeEvent(&events[i], SynchronizationEvent, c.signalled[i]);
            objects[i] = &events[i];
        }
        LARGE_INTEGER zero = test::Poll();
        EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero,
                                           nullptr),
                  c.expected);
        for (int i = 0; i < 3; ++i) {
            // An event stays signalled only if it started signalled and was not the one the wait
            // returned.
            const bool taken = c.expected == STATUS_WAIT_0 + i;
            EXPECT_EQ(KeReadStateEvent(&events[i]), c.signalled[i] && !taken ? 1 : 0)
                << "event " << i << " of the case returning " << c.expected;
        }
    }
}

TEST(SyncWaitMultiple, WaitAllTakesEveryObjectOrNone) {
    KEVENT first;
    KEVENT second;
    KSEMAPHORE semaphore;
    KeInitializeEvent(&first, SynchronizationEvent, TRUE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 1, 1);
    PVOID objects[] = {&first, &second, &semaphore};
    LARGE_INTEGER zero = test::Poll();

    // second is unsignalled, so the wait times out and takes nothing: first keeps its signal and
    // the semaphore keeps its count of 1.
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&first), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);

    KeSetEvent(&second, EVENT_INCREMENT, FALSE);
    // With all three signalled, the wait takes each at once: both events reset and the semaphore
    // drops to 0.
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&first), 0);
    EXPECT_EQ(KeReadStateEvent(&second), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
}

TEST(SyncWaitMultiple, WaitAllReturnsWhenTheLastObjectIsSignalledByAnotherThread) {
    KEVENT ready;
    KEVENT late;
    KeInitializeEvent(&ready, NotificationEvent, TRUE);
    KeInitializeEvent(&late, NotificationEvent, FALSE);
    // The set may come before or after the wait starts; either order must end in STATUS_SUCCESS.
    std::thread signaller([&] { KeSetEvent(&late, EVENT_INCREMENT, FALSE); });
    PVOID objects[] = {&ready, &late};
    LARGE_INTEGER guard = test::RelativeMs(test::kHangGuardMs);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &guard,
                                       nullptr),
              STATUS_SUCCESS);
    signaller.join();
}

// Waiter threads that each wait once on `object` and then report through `woken`.
class Waiters {
public:
    // count must not exceed 8, the size of m_statuses. The semaphore's limit is count, so every
    // waiter can report.
    Waiters(PVOID object, int count) {
        KeInitializeSemaphore(&m_woken, 0, count);
        for (int i = 0; i < count; ++i) {
            // m_started hands each thread the next free slot, so Status(i) is the i-th thread to
            // start waiting, not the i-th created.
            m_threads.emplace_back([this, object] {
                m_statuses[m_started++] = WaitOrHang(object);
                // Released after the status is stored, so once a wake is collected its status can
                // be read.
                KeReleaseSemaphore(&m_woken, SEMAPHORE_INCREMENT, 1, FALSE);
            });
        }
    }
    // Joins every thread, so each one must be woken first, or the destructor blocks until that
    // thread's guard runs out.
    ~Waiters() {
        for (std::thread& thread : m_threads) thread.join();
    }
    NTSTATUS WaitForOneWake() { return WaitOrHang(&m_woken); }
    // The semaphore's count: wakes reported but not yet taken by WaitForOneWake.
    LONG WakesNotYetCollected() { return KeReadStateSemaphore(&m_woken); }
    NTSTATUS Status(int i) const { return m_statuses[i]; }

private:
    KSEMAPHORE m_woken;
    std::atomic<int> m_started{0};
    NTSTATUS m_statuses[8] = {};
    std::vector<std::thread> m_threads;
};

TEST(SyncEvent, SynchronizationEventReleasesOneWaiterPerSetAndResets) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    {
        Waiters waiters(&event, 2);
        // One set per waiter; each set must wake exactly one thread and leave the event reset.
        for (int wake = 0; wake < 2; ++wake) {
            KeSetEvent(&event, EVENT_INCREMENT, FALSE);
            ASSERT_EQ(waiters.WaitForOneWake(), STATUS_SUCCESS);
            EXPECT_EQ(waiters.WakesNotYetCollected(), 0) << "one set woke two waiters";
            EXPECT_EQ(PollObject(&event), STATUS_TIMEOUT) << "the woken waiter left it signalled";
        }
        EXPECT_EQ(waiters.Status(0), STATUS_SUCCESS);
        EXPECT_EQ(waiters.Status(1), STATUS_SUCCESS);
    }
    // Read after the destructor has joined both threads.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(SyncEvent, NotificationEventReleasesEveryWaiterAndStaysSignalledUntilReset) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    {
        Waiters waiters(&event, 3);
        // KeSetEvent returns the previous state, 0.
        EXPECT_EQ(KeSetEvent(&event, EVENT_INCREMENT, FALSE), 0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(waiters.WaitForOneWake(), STATUS_SUCCESS);
    }
    EXPECT_EQ(PollObject(&event), STATUS_SUCCESS);
    // KeResetEvent returns the previous state, 1; KeClearEvent below returns nothing.
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(PollObject(&event), STATUS_TIMEOUT);
    KeSetEvent(&event, EVENT_INCREMENT, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// Returns once `count` threads are blocked in a wait on `object`, so that what the test does next
// happens while they wait.
void AwaitWaiters(PVOID object, ULONG count) {
    LARGE_INTEGER step = test::RelativeMs(1);
    // Polls once per millisecond. After kHangGuardMs polls the assertion fails, which ends only
    // this helper, because a gtest fatal assertion returns from the current function.
    for (LONGLONG waited = 0; sim::dispatcher::WaitersOn(object) < count; ++waited) {
        ASSERT_LT(waited, test::kHangGuardMs) << "the waiters never blocked";
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

// The setter clears the event straight away, before the woken threads may have run: they were
// released at the set, so they return from their waits all the same. Rounds, because whether
// the old bug showed depended on which thread ran first.
TEST(SyncEvent, SetAndClearAtOnceStillReleasesEveryWaiterOfANotificationEvent) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        Waiters waiters(&event, 3);
        // All three are blocked before the set, so the set and the clear both happen while they
        // wait.
        AwaitWaiters(&event, 3);
        KeSetEvent(&event, EVENT_INCREMENT, FALSE);
        KeClearEvent(&event);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(waiters.WaitForOneWake(), STATUS_SUCCESS);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(waiters.Status(i), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

// Objects whose signal a single waiter takes: the thread already waiting gets it at the moment of
// the signal, so the signalling thread asking straight after finds nothing left.
struct HandOffObjects {
    KEVENT event;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
};

// Per-object steps for the hand-off test, as captureless function pointers over one
// HandOffObjects.
struct HandOff {
    const char* name;
    void (*prepare)(HandOffObjects& objects);  // leaves the object unavailable
    PVOID (*object)(HandOffObjects& objects);
    void (*signal)(HandOffObjects& objects);
};

const HandOff kHandOffs[] = {
    {"synchronization event",
     [](HandOffObjects& o) { KeInitializeEvent(&o.event, SynchronizationEvent, FALSE); },
     [](HandOffObjects& o) -> PVOID { return &o.event; },
     [](HandOffObjects& o) { EXPECT_EQ(KeSetEvent(&o.event, EVENT_INCREMENT, FALSE), 0); }},
    {"semaphore", [](HandOffObjects& o) { KeInitializeSemaphore(&o.semaphore, 0, 1); },
     [](HandOffObjects& o) -> PVOID { return &o.semaphore; },
     [](HandOffObjects& o) {
         // KeReleaseSemaphore returns the previous count, 0.
         EXPECT_EQ(KeReleaseSemaphore(&o.semaphore, SEMAPHORE_INCREMENT, 1, FALSE), 0);
     }},
    {"mutex",
     [](HandOffObjects& o) {
         KeInitializeMutex(&o.mutex, 0);
         // The test thread takes the mutex here, so the waiter blocks and the signal is a release
         // by the owner.
         ASSERT_EQ(PollObject(&o.mutex), STATUS_SUCCESS);
     },
     [](HandOffObjects& o) -> PVOID { return &o.mutex; },
     [](HandOffObjects& o) { EXPECT_EQ(KeReleaseMutex(&o.mutex, FALSE), 0); }},
};

TEST(SyncHandOff, TheWaitingThreadTakesTheSignalBeforeAnyLaterCaller) {
    for (const HandOff& handOff : kHandOffs) {
        SCOPED_TRACE(handOff.name);
        HandOffObjects objects;
        handOff.prepare(objects);
        PVOID object = handOff.object(objects);
        Waiters waiters(object, 1);
        AwaitWaiters(object, 1);
        // The waiter is already blocked, so the signal goes to it at once and the poll that
        // follows finds the object unavailable.
        handOff.signal(objects);
        EXPECT_EQ(PollObject(object), STATUS_TIMEOUT) << "a later caller took the waiter's signal";
        ASSERT_EQ(waiters.WaitForOneWake(), STATUS_SUCCESS);
        EXPECT_EQ(waiters.Status(0), STATUS_SUCCESS);
    }
}

TEST(SyncWaitMultiple, WaitAllIsReleasedOnlyByEveryObjectSignalledAtOnce) {
    KEVENT first;
    KEVENT second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    PVOID objects[] = {&first, &second};
    NTSTATUS status = STATUS_PENDING;
    std::thread waiter([&] {
        LARGE_INTEGER guard = test::RelativeMs(test::kHangGuardMs);
        status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE,
                                          &guard, nullptr);
    });
    // The waiter is blocked on both events; WaitersOn(&second) stays 1 for as long as it still
    // waits.
    AwaitWaiters(&second, 1);
    KeSetEvent(&first, EVENT_INCREMENT, FALSE);
    // Cleared before second is set, so the two events are never signalled together.
    KeClearEvent(&first);
    KeSetEvent(&second, EVENT_INCREMENT, FALSE);
    EXPECT_EQ(sim::dispatcher::WaitersOn(&second), 1u)
        << "released though the two events were never signalled together";
    // Notification events stay set, so now both are signalled at once and the wait ends.
    KeSetEvent(&first, EVENT_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST(SyncMutex, OwnerAcquiresRecursivelyAndOthersWaitForTheLastRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(WaitOrHang(&mutex), STATUS_SUCCESS);
    ASSERT_EQ(WaitOrHang(&mutex), STATUS_SUCCESS);
    // The state starts at 1 and each acquisition by the owner lowers it: 1, then 0, then -1.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    // Polls from a new thread, which is not the owner. On success it releases again, so the mutex
    // is left as it was found.
    auto otherThreadPolls = [&] {
        NTSTATUS status;
        std::thread([&] {
            status = PollObject(&mutex);
            if (status == STATUS_SUCCESS) KeReleaseMutex(&mutex, FALSE);
        }).join();
        return status;
    };
    EXPECT_EQ(otherThreadPolls(), STATUS_TIMEOUT);
    // KeReleaseMutex returns the state before the release: -1 here, then 0 on the next release,
    // which leaves the state at 1.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(otherThreadPolls(), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(otherThreadPolls(), STATUS_SUCCESS);
}

TEST(SyncSemaphore, CountLimitsAcquisitionsAndReleaseWakesAWaiter) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 3);
    // A count of 2 allows two takes; the third poll finds 0.
    EXPECT_EQ(PollObject(&semaphore), STATUS_SUCCESS);
    EXPECT_EQ(PollObject(&semaphore), STATUS_SUCCESS);
    EXPECT_EQ(PollObject(&semaphore), STATUS_TIMEOUT);
    {
        Waiters waiters(&semaphore, 1);
        EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE), 0);
        ASSERT_EQ(waiters.WaitForOneWake(), STATUS_SUCCESS);
    }
    // 0 + 3 reaches the limit exactly, which is allowed; the death tests show that passing the
    // limit is not.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
}

TEST(SyncFastMutex, HolderRunsAtApcLevelAndExcludesOtherThreads) {
    FAST_MUTEX fastMutex;
    ExInitializeFastMutex(&fastMutex);
    KEVENT acquiredByOther;
    KeInitializeEvent(&acquiredByOther, NotificationEvent, FALSE);

    ExAcquireFastMutex(&fastMutex);
    // Holding a fast mutex raises to APC_LEVEL, and releasing it restores PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    std::thread other([&] {
        ExAcquireFastMutex(&fastMutex);
        KeSetEvent(&acquiredByOther, EVENT_INCREMENT, FALSE);
        ExReleaseFastMutex(&fastMutex);
    });
    // The other thread cannot get past its acquire while this thread holds the fast mutex, so the
    // event is still unset.
    EXPECT_EQ(PollObject(&acquiredByOther), STATUS_TIMEOUT);
    ExReleaseFastMutex(&fastMutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(WaitOrHang(&acquiredByOther), STATUS_SUCCESS);
    other.join();
}

using SyncDeathTest = testing::Test;

TEST_F(SyncDeathTest, WaitThatCanBlockAboveApcLevelIsABugCheck) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER relative = test::RelativeMs(1);
    // An infinite wait and a 1 ms wait can both block, so both are refused at DISPATCH_LEVEL,
    // unlike a zero time-out.
    PLARGE_INTEGER timeouts[] = {nullptr, &relative};
    for (PLARGE_INTEGER timeout : timeouts) {
        EXPECT_BUGCHECK(
            {
                sim::ScopedIrql dispatch(DISPATCH_LEVEL);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeout);
            },
            "0x0000000A", "KeWaitForSingleObject at IRQL 2 with");
    }
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeDelayExecutionThread(KernelMode, FALSE, &relative);
        },
        "0x0000000A", "KeDelayExecutionThread called at IRQL 2");
}

TEST_F(SyncDeathTest, SignallingAboveDispatchLevelIsABugCheck) {
    // Static so that the captureless lambdas below can reach them.
    static KEVENT event;
    static KSEMAPHORE semaphore;
    static KMUTEX mutex;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 0, 1);
    KeInitializeMutex(&mutex, 0);
    struct Case {
        const char* call;
        void (*signal)();
    };
    const Case cases[] = {
        {"KeSetEvent", [] { KeSetEvent(&event, EVENT_INCREMENT, FALSE); }},
        {"KeReleaseSemaphore",
         [] { KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE); }},
        {"KeReleaseMutex", [] { KeReleaseMutex(&mutex, FALSE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each signal runs at HIGH_LEVEL, which the message reports as IRQL 15.
        EXPECT_DEATH(
            {
                sim::ScopedIrql high(HIGH_LEVEL);
                c.signal();
            },
            std::string("BUGCHECK 0x0000000A[^\n]*") + c.call + " called at IRQL 15");
    }
}

TEST_F(SyncDeathTest, ReleasingAMutexTheThreadDoesNotOwnIsABugCheck) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // A fresh mutex has no owner.
    EXPECT_BUGCHECK(KeReleaseMutex(&mutex, FALSE), "0x00000011", "is not owned by any thread");
    // Another thread acquires the mutex and exits still owning it, so this thread's release is
    // refused.
    EXPECT_BUGCHECK(
        {
            std::thread([&] { WaitOrHang(&mutex); }).join();
            KeReleaseMutex(&mutex, FALSE);
        },
        "0x00000011", "another thread owns");
}

TEST_F(SyncDeathTest, ReleasingASemaphorePastItsLimitIsABugCheck) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 2);
    // Count 1 plus 2 would be 3, over the limit of 2.
    EXPECT_BUGCHECK(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE), "0x0000001E",
                    "the count 1 would pass the limit 2");
}

TEST_F(SyncDeathTest, WaitingOnMoreObjectsThanTheThreadHasWaitBlocksIsABugCheck) {
    // One object more than the thread's own wait blocks, with a null wait block array. Every event
    // is signalled, so only the count is at fault.
    KEVENT events[THREAD_WAIT_OBJECTS + 1];
    PVOID objects[THREAD_WAIT_OBJECTS + 1];
    for (ULONG i = 0; i <= THREAD_WAIT_OBJECTS; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    EXPECT_BUGCHECK(KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS + 1, objects, WaitAny, Executive,
                                             KernelMode, FALSE, nullptr, nullptr),
                    "0x0000000C", "without a wait block array");
}

TEST_F(SyncDeathTest, WaitingOnUninitialisedMemoryIsABugCheck) {
    // Fresh pool memory of event size that was never initialised.
    EXPECT_BUGCHECK(
        {
            void* fresh =
                ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), sim::pool::Tag("Test"));
            PollObject(fresh);
        },
        "0x000000C4", "uninitialised object, not a dispatcher object");
}

TEST_F(SyncDeathTest, FastMutexMisuseIsABugCheck) {
    FAST_MUTEX fastMutex;
    ExInitializeFastMutex(&fastMutex);
    // A second acquire by the thread that already holds the fast mutex.
    EXPECT_BUGCHECK(
        {
            ExAcquireFastMutex(&fastMutex);
            ExAcquireFastMutex(&fastMutex);
        },
        "0x000000C4", "already holds");
    // Releasing a fast mutex that no thread holds, at APC_LEVEL, where a holder would be, so only
    // ownership is wrong.
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql apc(APC_LEVEL);
            ExReleaseFastMutex(&fastMutex);
        },
        "0x00000011", "is not held by any thread");
}

// Globals for the captureless fault lambdas below.
KEVENT g_event;
FAST_MUTEX g_fastMutex;

const test::Fault kSyncArgumentFaults[] = {
    {"null event", [] { KeSetEvent(nullptr, EVENT_INCREMENT, FALSE); }, "0x000000C4",
     "KeSetEvent called with a null Event"},
    {"semaphore count above its limit",
     [] {
         KSEMAPHORE semaphore;
         // The initial count is above the limit.
         KeInitializeSemaphore(&semaphore, 3, 2);
     },
     "0x000000C4", "Count 3 and Limit 2"},
    {"wait on no objects",
     [] {
         KeWaitForMultipleObjects(0, nullptr, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                  nullptr);
     },
     "0x000000C4", "Count 0"},
    {"poll above DISPATCH_LEVEL",
     [] {
         KeInitializeEvent(&g_event, NotificationEvent, TRUE);
         sim::ScopedIrql high(HIGH_LEVEL);
         // Even a zero time-out is refused above DISPATCH_LEVEL.
         PollObject(&g_event);
     },
     "0x0000000A", "KeWaitForSingleObject at IRQL 15 with a time-out"},
    {"fast mutex at DISPATCH_LEVEL",
     [] {
         ExInitializeFastMutex(&g_fastMutex);
         sim::ScopedIrql dispatch(DISPATCH_LEVEL);
         ExAcquireFastMutex(&g_fastMutex);
     },
     "0x0000000A", "ExAcquireFastMutex called at IRQL 2"},
};

TEST_F(SyncDeathTest, BadArgumentsAndIrqlsAreABugCheck) {
    for (const test::Fault& fault : kSyncArgumentFaults) {
        SCOPED_TRACE(fault.name);
        // BugCheckPattern joins "BUGCHECK ", the code and the message, with anything but a newline
        // between the code and the message.
        EXPECT_DEATH(fault.fault(), test::BugCheckPattern(fault));
    }
}

TEST_F(SyncDeathTest, LeavingACriticalRegionNotEnteredIsABugCheck) {
    KeEnterCriticalRegion();
    KeLeaveCriticalRegion();
    // The enter and leave above balance, so this leave has no entry to match.
    EXPECT_BUGCHECK(KeLeaveCriticalRegion(), "0x00000001", "without a matching");
}

}  // namespace
