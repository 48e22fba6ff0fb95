// Virtual time: timers, time-outs and delays fire at their virtual due times in due order,
// whatever the host does; pending work and running threads hold the clock; conditions are seen
// at the virtual moment they become true; a deadlock is reported instead of hanging.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_platform.h"
#include "kernel_waits.h"
#include "sim/clock.h"

namespace {

using namespace std::chrono_literals;
using test::k100nsPerMs;

LONGLONG Interrupt() { return LONGLONG(KeQueryInterruptTime()); }

// What fired, and the interrupt time it saw when it did.
class FiringLog {
public:
    void Record(const char* what) {
        const LONGLONG now = Interrupt();
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.push_back({what, now});
    }
    struct Entry {
        std::string what;
        LONGLONG at;
    };
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }

private:
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// A system thread, referenced so that the test can wait for its end.
PVOID StartSystemThread(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    return thread;
}

void WaitForEnd(PVOID thread) {
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

enum class Kind { Delay, EventTimeout, TimerWait, TimerDpc, SystemTimeDeadline, SecondOfPeriodicTimer };

struct TimedCase {
    const char* what;
    Kind kind;
    LONGLONG dueMs;  // from the common start
};

// Deliberately out of due order, and far apart: an hour of virtual time costs no wall time.
const TimedCase kTimedCases[] = {
    {"delay of 7 ms", Kind::Delay, 7},
    {"time-out of 3 ms on an event nobody sets", Kind::EventTimeout, 3},
    {"an hour's delay", Kind::Delay, 3600 * 1000},
    {"timer of 5 ms, waited on", Kind::TimerWait, 5},
    {"timer of 11 ms with a DPC", Kind::TimerDpc, 11},
    {"absolute system-time deadline 9 ms on", Kind::SystemTimeDeadline, 9},
    {"second expiry of a 4 ms periodic timer set for 2 ms", Kind::SecondOfPeriodicTimer, 6},
    {"time-out of 40 minutes", Kind::EventTimeout, 40 * 60 * 1000},
};

struct TimedWait {
    const TimedCase* c;
    FiringLog* log;
    KEVENT never;
    KTIMER timer;
    KDPC dpc;
    LONG expiries = 0;
};

void RecordFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* wait = static_cast<TimedWait*>(context);
    if (wait->c->kind == Kind::SecondOfPeriodicTimer && ++wait->expiries != 2) return;
    wait->log->Record(wait->c->what);
    if (wait->c->kind == Kind::SecondOfPeriodicTimer) KeCancelTimer(&wait->timer);
}

// Runs as a system thread: sets up its wait at the common start (time stands while the test's
// thread creates them all) and records when it fired.
void RunTimedWait(PVOID context) {
    auto* wait = static_cast<TimedWait*>(context);
    LARGE_INTEGER due = test::RelativeMs(wait->c->dueMs);
    switch (wait->c->kind) {
        case Kind::Delay:
            KeDelayExecutionThread(KernelMode, FALSE, &due);
            break;
        case Kind::EventTimeout:
            EXPECT_EQ(KeWaitForSingleObject(&wait->never, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
            break;
        case Kind::TimerWait:
            KeSetTimer(&wait->timer, due, nullptr);
            EXPECT_EQ(KeWaitForSingleObject(&wait->timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            break;
        case Kind::SystemTimeDeadline: {
            LARGE_INTEGER deadline = test::SystemTimeInMs(wait->c->dueMs);
            EXPECT_EQ(KeWaitForSingleObject(&wait->never, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
            break;
        }
        case Kind::TimerDpc:
            KeSetTimer(&wait->timer, due, &wait->dpc);
            return;
        case Kind::SecondOfPeriodicTimer:
            due = test::RelativeMs(2);
            KeSetTimerEx(&wait->timer, due, 4, &wait->dpc);
            return;
    }
    wait->log->Record(wait->c->what);
}

TEST(VirtualClock, TimersTimeOutsAndDelaysFireAtTheirVirtualDueTimesInDueOrder) {
    sim::clock::VirtualClock clock;
    FiringLog log;
    std::vector<TimedWait> waits(std::size(kTimedCases));
    std::vector<PVOID> threads;
    const LONGLONG start = Interrupt();
    for (size_t i = 0; i < waits.size(); ++i) {
        TimedWait& wait = waits[i];
        wait.c = &kTimedCases[i];
        wait.log = &log;
        KeInitializeEvent(&wait.never, NotificationEvent, FALSE);
        KeInitializeTimer(&wait.timer);
        KeInitializeDpc(&wait.dpc, RecordFromDpc, &wait);
        threads.push_back(StartSystemThread(RunTimedWait, &wait));
    }
    EXPECT_EQ(Interrupt(), start) << "time moved while the test's thread ran";
    for (PVOID thread : threads) WaitForEnd(thread);
    ASSERT_TRUE(sim::clock::RunUntil([&] { return log.Entries().size() == std::size(kTimedCases); }, 2h));
    KeFlushQueuedDpcs();

    std::vector<TimedCase> byDue(std::begin(kTimedCases), std::end(kTimedCases));
    std::stable_sort(byDue.begin(), byDue.end(), [](const TimedCase& a, const TimedCase& b) { return a.dueMs < b.dueMs; });
    const std::vector<FiringLog::Entry> fired = log.Entries();
    ASSERT_EQ(fired.size(), byDue.size());
    for (size_t i = 0; i < fired.size(); ++i) {
        EXPECT_EQ(fired[i].what, byDue[i].what) << "firing " << i << " out of due order";
        EXPECT_EQ(fired[i].at - start, byDue[i].dueMs * k100nsPerMs) << fired[i].what;
    }
}

struct PendingCase {
    const char* what;
    // Starts work that records the interrupt time when it runs; the test's thread blocks at once.
    void (*start)(FiringLog& log);
};

FiringLog* g_pendingLog = nullptr;

void RecordPendingDpc(PKDPC, PVOID context, PVOID, PVOID) { g_pendingLog->Record(static_cast<const char*>(context)); }

void RecordPendingWorkItem(PDEVICE_OBJECT, PVOID context) { g_pendingLog->Record(static_cast<const char*>(context)); }

void RecordFromThread(PVOID context) { g_pendingLog->Record(static_cast<const char*>(context)); }

struct PendingState {
    KDPC dpc;
    KTIMER timer;
    KEVENT event;
    DEVICE_OBJECT device{};
    PIO_WORKITEM item = nullptr;
};
PendingState g_pending;

void WaitThenRecord(PVOID context) {
    KeWaitForSingleObject(&g_pending.event, Executive, KernelMode, FALSE, nullptr);
    g_pendingLog->Record(static_cast<const char*>(context));
}

void StartThread(PKSTART_ROUTINE routine, const char* what) {
    ObDereferenceObject(StartSystemThread(routine, const_cast<char*>(what)));
}

const PendingCase kPendingCases[] = {
    {"a queued DPC",
     [](FiringLog&) {
         KeInitializeDpc(&g_pending.dpc, RecordPendingDpc, const_cast<char*>("a queued DPC"));
         KeInsertQueueDpc(&g_pending.dpc, nullptr, nullptr);
     }},
    {"a timer due now",
     [](FiringLog&) {
         KeInitializeDpc(&g_pending.dpc, RecordPendingDpc, const_cast<char*>("a timer due now"));
         KeInitializeTimer(&g_pending.timer);
         LARGE_INTEGER now = test::RelativeMs(0);
         KeSetTimer(&g_pending.timer, now, &g_pending.dpc);
     }},
    {"a queued work item",
     [](FiringLog&) {
         g_pending.item = IoAllocateWorkItem(&g_pending.device);
         IoQueueWorkItem(g_pending.item, RecordPendingWorkItem, DelayedWorkQueue, const_cast<char*>("a queued work item"));
     }},
    {"a system thread just created", [](FiringLog&) { StartThread(RecordFromThread, "a system thread just created"); }},
    {"a thread released by an event",
     [](FiringLog&) {
         KeInitializeEvent(&g_pending.event, NotificationEvent, FALSE);
         StartThread(WaitThenRecord, "a thread released by an event");
         sim::clock::SleepFor(1ms);  // it blocks on the event
         KeSetEvent(&g_pending.event, IO_NO_INCREMENT, FALSE);
     }},
};

// Work handed to another simulated thread holds the clock from the moment it was handed over,
// even while that thread has not woken yet: the test's thread blocks right after, and the work
// still sees the time it was handed over at, not the end of the test's sleep.
TEST(VirtualClock, PendingWorkHoldsTheClockUntilItRan) {
    for (const PendingCase& c : kPendingCases) {
        sim::clock::VirtualClock clock;
        FiringLog log;
        g_pendingLog = &log;
        c.start(log);
        const LONGLONG handedOver = Interrupt();
        sim::clock::SleepFor(10ms);
        ASSERT_TRUE(sim::clock::RunUntil([&] { return !log.Entries().empty(); }, 1s)) << c.what;
        KeFlushQueuedDpcs();
        EXPECT_EQ(log.Entries().at(0).at, handedOver) << c.what;
        if (g_pending.item != nullptr) {
            IoFreeWorkItem(g_pending.item);
            g_pending.item = nullptr;
        }
    }
}

struct Spinner {
    std::atomic<bool> release{false};
    std::atomic<ULONG> spins{0};
    LONGLONG first = 0;
    LONGLONG last = 0;
};

void SpinUntilReleased(PVOID context) {
    auto* spinner = static_cast<Spinner*>(context);
    spinner->first = Interrupt();
    while (!spinner->release.load()) {
        spinner->last = Interrupt();
        ++spinner->spins;
        sched_yield();
    }
}

// A simulated thread that computes (here: spins) keeps virtual time where it is, however long
// it takes in real time and whoever else waits for time to pass.
TEST(VirtualClock, AThreadThatNeverBlocksHoldsTheClock) {
    sim::clock::VirtualClock clock;
    Spinner spinner;
    PVOID thread = StartSystemThread(SpinUntilReleased, &spinner);
    // An unregistered helper releases the spinner after many of its spins: it does not hold
    // the clock, and the test's own thread waits in a simulation wait meanwhile.
    std::thread releaser([&] {
        while (spinner.spins < 20000) sched_yield();
        spinner.release = true;
    });
    const LONGLONG start = Interrupt();
    LARGE_INTEGER step = test::RelativeMs(1);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &step), STATUS_SUCCESS)
        << "the 1 ms time-out came while the spinner still ran";
    releaser.join();
    EXPECT_EQ(spinner.last, spinner.first) << "time moved under a running thread";
    EXPECT_EQ(spinner.first, start);
    EXPECT_EQ(Interrupt(), start);
    ObDereferenceObject(thread);
}

// A test's own thread holds the clock from the moment it is started, however late the host
// runs it: the creator's wait right after the start cannot move time on without it.
TEST(VirtualClock, AStartedSimulatedThreadHoldsTheClockBeforeItsFirstInstruction) {
    sim::clock::VirtualClock clock;
    const LONGLONG start = Interrupt();
    std::atomic<LONGLONG> seen{0};
    std::thread late = sim::clock::StartSimulatedThread("late thread", [&] {
        std::this_thread::sleep_for(20ms);  // a host that schedules the new thread late
        seen = Interrupt();
    });
    sim::clock::SleepFor(1ms);
    late.join();
    EXPECT_EQ(seen.load(), start) << "time moved before the new thread ran";
    EXPECT_EQ(Interrupt(), start + k100nsPerMs);
}

struct Ticker {
    std::atomic<ULONG> ticks{0};
    ULONG count;
};

void TickEveryMillisecond(PVOID context) {
    auto* ticker = static_cast<Ticker*>(context);
    LARGE_INTEGER step = test::RelativeMs(1);
    for (ULONG i = 0; i < ticker->count; ++i) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
        ++ticker->ticks;
    }
}

struct RunUntilCase {
    ULONG target;     // ticks awaited
    LONGLONG timeoutMs;
    bool expected;
    LONGLONG elapsedMs;  // virtual time RunUntil took
};

const RunUntilCase kRunUntilCases[] = {
    {37, 1000, true, 37},  // seen at the tick that made it true
    {0, 1000, true, 0},    // already true: no time passes
    {80, 25, false, 25},   // not by the deadline: false, exactly at it
    {500, 1000, false, 1000},  // never true: the ticks end at 100 ms, the deadline is the next event
};

TEST(VirtualClock, RunUntilSeesAConditionAtTheVirtualMomentItBecomesTrue) {
    for (const RunUntilCase& c : kRunUntilCases) {
        sim::clock::VirtualClock clock;
        Ticker ticker;
        ticker.count = 100;
        PVOID thread = StartSystemThread(TickEveryMillisecond, &ticker);
        const sim::clock::Duration timeout = std::chrono::milliseconds(c.timeoutMs);
        const auto started = clock.Elapsed();
        EXPECT_EQ(sim::clock::RunUntil([&] { return ticker.ticks.load() >= c.target; }, timeout), c.expected)
            << c.target;
        EXPECT_EQ(clock.Elapsed() - started, std::chrono::milliseconds(c.elapsedMs)) << c.target;
        WaitForEnd(thread);
    }
}

TEST(VirtualClock, TimeNeverGoesBackWhenRealTimeReturns) {
    LONGLONG virtualEnd;
    {
        sim::clock::VirtualClock clock;
        EXPECT_TRUE(sim::clock::IsVirtual());
        sim::clock::SleepFor(24h);
        EXPECT_EQ(clock.Elapsed(), 24h);
        virtualEnd = Interrupt();
    }
    EXPECT_FALSE(sim::clock::IsVirtual());
    EXPECT_GE(Interrupt(), virtualEnd);
    const LONGLONG before = Interrupt();
    LARGE_INTEGER step = test::RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_GE(Interrupt() - before, k100nsPerMs) << "real time runs again";
}

void WaitForEver(PVOID context) {
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

TEST(VirtualClockDeathTest, EveryThreadBlockedWithNothingDueIsReportedNotHung) {
    EXPECT_DEATH(
        {
            sim::clock::VirtualClock clock("the test's thread");
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            HANDLE handle;
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForEver, &never);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "SIMULATION DEADLOCK(.|\n)*system thread \\(start routine [^)]*\\): blocked in KeWaitForSingleObject"
        "(.|\n)*the test's thread: blocked in KeWaitForSingleObject");
}

}  // namespace
