/*
 * Tests the simulated system threads. A helper starts a thread, trades its handle for a referenced
 * object and closes the handle, so each test holds one reference and must drop it with
 * ObDereferenceObject. The ordinary tests check what a start routine sees (IRQL, host thread,
 * current thread), that PsTerminateSystemThread ends the thread from a nested call, that a
 * reference outlives the handle, and that priority changes report the old value. The death tests
 * expect a bug check, matched by code and message, when a thread ends holding a lock, at raised
 * IRQL or in a critical region, or when a thread call is misused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel_platform.h"
#include "kernel_waits.h"
#include "sim/death_test.h"
#include "sim/runtime.h"

namespace {

// Starts a system thread and returns a referenced pointer to its object; the handle is closed.
PVOID StartThread(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                   context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                        &thread, nullptr),
              STATUS_SUCCESS);
    // Once the handle is closed, the returned pointer is the test's only hold on the thread
    // object.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return thread;
}

// The start routine fills this on the new thread, and the test reads it only after waiting on the
// thread object. irql starts at HIGH_LEVEL, so a routine that never records its IRQL fails the
// PASSIVE_LEVEL check.
struct Observed {
    KIRQL irql = HIGH_LEVEL;
    std::thread::id host;
    PKTHREAD self = nullptr;
    KEVENT mayEnd;
    bool ranPastTermination = false;
};

TEST(SystemThread, RunsAtPassiveOnItsOwnThreadAndItsObjectIsSignalledWhenItEnds) {
    Observed observed;
    KeInitializeEvent(&observed.mayEnd, NotificationEvent, FALSE);
    PVOID thread = StartThread(
        [](PVOID context) {
            auto* seen = static_cast<Observed*>(context);
            seen->irql = KeGetCurrentIrql();
            seen->host = std::this_thread::get_id();
            seen->self = KeGetCurrentThread();
            // Parking on mayEnd keeps the thread running while the test polls its object.
            test::WaitOrHang(&seen->mayEnd);
        },
        &observed);
    // mayEnd is not set yet, so the routine cannot have returned and the thread object must not be
    // signalled.
    EXPECT_EQ(test::PollObject(thread), STATUS_TIMEOUT) << "signalled while still running";
    KeSetEvent(&observed.mayEnd, EVENT_INCREMENT, FALSE);
    ASSERT_EQ(test::WaitOrHang(thread), STATUS_SUCCESS);
    EXPECT_EQ(observed.irql, PASSIVE_LEVEL);
    EXPECT_NE(observed.host, std::this_thread::get_id());
    // KeGetCurrentThread yields the KTHREAD embedded as Tcb in the ETHREAD, so the pointer seen
    // inside must equal the Tcb address of the referenced object.
    EXPECT_EQ(observed.self, &static_cast<PETHREAD>(thread)->Tcb);
    EXPECT_EQ(test::PollObject(thread), STATUS_SUCCESS) << "a thread object stays signalled";
    ObDereferenceObject(thread);
}

// Termination happens one frame below the start routine; the test checks that the statement after
// this call never runs.
void TerminateFromANestedCall() { PsTerminateSystemThread(STATUS_SUCCESS); }

TEST(SystemThread, PsTerminateSystemThreadEndsTheThreadWhereItIsCalled) {
    Observed observed;
    PVOID thread = StartThread(
        [](PVOID context) {
            TerminateFromANestedCall();
            static_cast<Observed*>(context)->ranPastTermination = true;
        },
        &observed);
    ASSERT_EQ(test::WaitOrHang(thread), STATUS_SUCCESS);
    EXPECT_FALSE(observed.ranPastTermination);
    ObDereferenceObject(thread);
    // This call runs on the gtest thread, which the runtime did not start, so it returns
    // STATUS_INVALID_PARAMETER instead of ending the test.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER)
        << "on a thread the runtime did not create";
}

TEST(SystemThread, ReferenceOutlivesTheHandleAndBadHandlesAreRefused) {
    PVOID thread = StartThread([](PVOID) {}, nullptr);
    ObReferenceObject(thread);
    ObDereferenceObject(thread);
    ASSERT_EQ(test::WaitOrHang(thread), STATUS_SUCCESS);
    ObDereferenceObject(thread);

    PVOID object = thread;
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7FFC), THREAD_ALL_ACCESS,
                                        *PsThreadType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    // On failure the output pointer, preset to the live thread pointer, is cleared to nullptr.
    EXPECT_EQ(object, nullptr);
}

TEST(SystemThread, SetPriorityReturnsThePreviousPriority) {
    PKTHREAD self = KeGetCurrentThread();
    const KPRIORITY original = KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
    // Restoring the original priority returns the value set just before it, which also leaves the
    // test thread as it was.
    EXPECT_EQ(KeSetPriorityThread(self, original), LOW_REALTIME_PRIORITY);
}

using SystemThreadDeathTest = testing::Test;

// These are globals because the start routines are capture-less lambdas converted to
// PKSTART_ROUTINE. The test below initializes them before any thread uses them.
KSPIN_LOCK g_lock;
KMUTEX g_mutex;

struct EndingFault {
    const char* name;
    PKSTART_ROUTINE routine;
    const char* regex;
};

TEST_F(SystemThreadDeathTest, EndingInAStateTheKernelForbidsIsABugCheck) {
    KeInitializeSpinLock(&g_lock);
    KeInitializeMutex(&g_mutex, 0);
    // Each routine returns, or terminates, while in a state a thread may not end in. The regex
    // checks the bug-check code and the counted state in its message.
    const EndingFault faults[] = {
        {"raised IRQL",
         [](PVOID) {
             KIRQL ignored;
             KeRaiseIrql(APC_LEVEL, &ignored);
         },
         "BUGCHECK 0x0000004A[^\n]*ended at IRQL 1 holding 0 spin lock"},
        {"spin lock held",
         [](PVOID) {
             KIRQL ignored;
             KeAcquireSpinLock(&g_lock, &ignored);
         },
         "BUGCHECK 0x0000004A[^\n]*ended at IRQL 2 holding 1 spin lock"},
        {"mutex owned", [](PVOID) { test::WaitOrHang(&g_mutex); },
         "BUGCHECK 0x4000008A[^\n]*owning 1 kernel mutex"},
        {"critical region", [](PVOID) { KeEnterCriticalRegion(); },
         "BUGCHECK 0x00000001[^\n]*inside 1 critical region"},
        {"terminated at raised IRQL",
         [](PVOID) {
             KIRQL ignored;
             KeRaiseIrql(DISPATCH_LEVEL, &ignored);
             PsTerminateSystemThread(STATUS_SUCCESS);
         },
         "BUGCHECK 0x0000004A[^\n]*ended at IRQL 2"},
    };
    for (const EndingFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The wait runs inside EXPECT_DEATH, so the bug check raised when the thread ends kills
        // the death-test child.
        EXPECT_DEATH(test::WaitOrHang(StartThread(fault.routine, nullptr)), fault.regex);
    }
}

// Each entry holds a name, a faulting call, the expected bug-check code and a message fragment;
// BugCheckPattern combines the code and the fragment into the regex.
const test::Fault kThreadCallFaults[] = {
    {"thread created at DISPATCH_LEVEL",
     [] {
         sim::ScopedIrql dispatch(DISPATCH_LEVEL);
         HANDLE handle;
         PsCreateSystemThread(
             &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
     },
     "0x0000000A", "PsCreateSystemThread called at IRQL 2"},
    {"priority out of range", [] { KeSetPriorityThread(KeGetCurrentThread(), 32); }, "0x000000C4",
     "KeSetPriorityThread to 32"},
    {"first reference by pointer",
     [] {
         // This static event was never referenced through a handle, so a first reference by
         // pointer is refused.
         static KEVENT notAnObjectBody;
         ObReferenceObject(&notAnObjectBody);
     },
     "0x00000018", "take the first reference with ObReferenceObjectByHandle"},
};

TEST_F(SystemThreadDeathTest, BadCallsAreABugCheck) {
    for (const test::Fault& fault : kThreadCallFaults) {
        SCOPED_TRACE(fault.name);
        EXPECT_DEATH(fault.fault(), test::BugCheckPattern(fault));
    }
}

TEST_F(SystemThreadDeathTest, DereferencingMoreThanReferencedIsABugCheck) {
    // StartThread's reference is the only one. The first dereference releases it, and the second
    // finds none left.
    EXPECT_BUGCHECK(
        {
            PVOID thread = StartThread([](PVOID) {}, nullptr);
            ObDereferenceObject(thread);
            ObDereferenceObject(thread);
        },
        "0x00000018", "holds no reference");
}

}  // namespace
