// IRPs through a two-driver stack: completion routines, pending propagation, and the faults
// the I/O manager and Driver Verifier catch.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/io_control.h"
#include "sim/runtime.h"

namespace {

// A lower driver whose behaviour each test picks, and an upper one that forwards with a
// completion routine.
struct Stack {
    DRIVER_OBJECT lowerDriver{};
    DRIVER_OBJECT upperDriver{};
    DRIVER_EXTENSION lowerExtension{};
    DRIVER_EXTENSION upperExtension{};
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;

    // Every major function of each driver goes to one dispatch routine. The upper device gets a
    // 16-byte extension and is attached above the lower one, which the attach call returns as the
    // device it landed on.
    Stack(PDRIVER_DISPATCH lowerDispatch, PDRIVER_DISPATCH upperDispatch) {
        lowerDriver.DriverExtension = &lowerExtension;
        upperDriver.DriverExtension = &upperExtension;
        for (auto& d : lowerDriver.MajorFunction) d = lowerDispatch;
        for (auto& d : upperDriver.MajorFunction) d = upperDispatch;
        EXPECT_EQ(IoCreateDevice(&lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
        EXPECT_EQ(IoCreateDevice(&upperDriver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    }
    ~Stack() {
        // The stack is detached before deletion, and the upper device is deleted before the device
        // it sat on.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }
};

// The routine returns the same status it completed with, so the check that the return value
// matches the completion status passes.
NTSTATUS CompleteWithDataError(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_DEVICE_DATA_ERROR;
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_DATA_ERROR;
}

struct RoutineRecord {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = 0;
    bool pendingReturned = false;
    int calls = 0;
};
RoutineRecord g_record;

// The routine runs on the way up with the upper device. When the lower driver pended, it marks the
// IRP pending again so the pending state propagates, and returning STATUS_SUCCESS lets completion
// continue.
NTSTATUS RecordCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    ++g_record.calls;
    g_record.device = device;
    g_record.status = irp->IoStatus.Status;
    g_record.pendingReturned = irp->PendingReturned;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS ForwardWithRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUEs invoke the routine on success, error and cancel alike.
    IoSetCompletionRoutine(irp, RecordCompletion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(device->SimAttachedTo, irp);
}

TEST(IoManager, CompletionRunsTheUpperRoutineWithTheUpperDevice) {
    g_record = {};
    Stack stack(CompleteWithDataError, ForwardWithRoutine);
    // Although the request is addressed to the lower device, the upper device's routine runs, so
    // the request enters at the top of the stack.
    sim::io::Request request(stack.lower, IRP_MJ_DEVICE_CONTROL);
    const sim::io::Completion done = request.Send();
    EXPECT_EQ(done.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(done.information, 7u);
    EXPECT_EQ(done.returned, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(g_record.calls, 1);
    EXPECT_EQ(g_record.device, stack.upper);
    EXPECT_EQ(g_record.status, STATUS_DEVICE_DATA_ERROR);
    // The lower driver completed inside its dispatch routine, so nothing was pended.
    EXPECT_FALSE(g_record.pendingReturned);
}

// The lower driver pends and completes later from another thread: the upper routine sees
// PendingReturned, and the sender gets the final status after waiting.
std::promise<PIRP> g_pendingIrp;
NTSTATUS PendAndHandOff(PDEVICE_OBJECT, PIRP irp) {
    // The IRP is marked pending before it is handed off, because the other thread may complete it
    // at once.
    IoMarkIrpPending(irp);
    g_pendingIrp.set_value(irp);
    return STATUS_PENDING;
}

TEST(IoManager, PendingIsPropagatedAndTheSenderWaitsForCompletion) {
    g_record = {};
    // A promise can be set only once, so each run starts with a fresh one.
    g_pendingIrp = std::promise<PIRP>();
    Stack stack(PendAndHandOff, ForwardWithRoutine);
    std::thread completer([] {
        PIRP irp = g_pendingIrp.get_future().get();
        sim::ScopedIrql dispatch(DISPATCH_LEVEL);  // completions usually come from a DPC
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 42;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
    sim::io::Request request(stack.lower, IRP_MJ_READ);
    const sim::io::Completion done = request.Send();
    completer.join();
    // The sender gets STATUS_PENDING from the call, then the final status and information 42 after
    // waiting.
    EXPECT_EQ(done.returned, STATUS_PENDING);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, 42u);
    EXPECT_TRUE(g_record.pendingReturned);
}

NTSTATUS ReclaimOnce(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* reclaimed = static_cast<std::atomic<int>*>(context);
    // The first call keeps the IRP for the driver by returning STATUS_MORE_PROCESSING_REQUIRED,
    // and any later call lets completion finish.
    return (*reclaimed)++ == 0 ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

TEST(IoManager, ARoutineThatReclaimsTheIrpMayCompleteItAgain) {
    DRIVER_OBJECT driver{};
    DRIVER_EXTENSION extension{};
    driver.DriverExtension = &extension;
    for (auto& d : driver.MajorFunction) d = CompleteWithDataError;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    std::atomic<int> reclaimed{0};
    // The next stack location is filled because IoCallDriver moves the IRP into it for the called
    // device.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, ReclaimOnce, &reclaimed, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    // The routine ran once and reclaimed the IRP, so the IRP stays live until the test frees it.
    EXPECT_EQ(reclaimed, 1);
    EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 1u);
    IoFreeIrp(irp);
    EXPECT_EQ(sim::io::LiveDriverAllocatedIrps(), 0u);
    IoDeleteDevice(device);
}

NTSTATUS CompleteTwice(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnRaised(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return STATUS_SUCCESS;
}

NTSTATUS CompleteWithPending(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_PENDING;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS ReturnOtherStatus(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

using IoManagerDeathTest = testing::Test;

TEST_F(IoManagerDeathTest, FaultsAreBugChecks) {
    struct Case {
        PDRIVER_DISPATCH dispatch;
        const char* code;
        const char* text;
    };
    // There is one dispatch routine per fault: completing twice, returning at raised IRQL,
    // completing with STATUS_PENDING, and returning a status other than the completion status.
    const Case cases[] = {
        {CompleteTwice, "0x00000044", "already completed"},
        {ReturnRaised, "0x0000000A", "returned at IRQL 2, called at 0"},
        {CompleteWithPending, "0x000000C9", "with STATUS_PENDING"},
        {ReturnOtherStatus, "0x000000C9", "returned 0x00000000 but the IRP completed with 0xC0000001"},
    };
    for (const Case& c : cases) {
        // Both drivers get the faulty routine, and each case runs in its own child.
        EXPECT_BUGCHECK(
            {
                Stack stack(c.dispatch, c.dispatch);
                sim::io::Request request(stack.lower, IRP_MJ_READ);
                request.Send();
            },
            c.code, c.text);
    }
}

TEST_F(IoManagerDeathTest, FreeingAnIrpTwiceIsABugCheck) {
    EXPECT_BUGCHECK(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoFreeIrp(irp);
            IoFreeIrp(irp);
        },
        "0x000000C9", "not an IRP the driver allocated");
}

TEST_F(IoManagerDeathTest, ADriverIrpReachingTheIoManagerIsABugCheck) {
    // An IRP from IoAllocateIrp that has no completion routine to reclaim it completes up to the
    // I/O manager, and the message shows that this is forbidden.
    EXPECT_BUGCHECK(
        {
            Stack stack(CompleteWithDataError, CompleteWithDataError);
            PIRP irp = IoAllocateIrp(stack.lower->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoCallDriver(stack.lower, irp);
        },
        "0x000000C9", "must return STATUS_MORE_PROCESSING_REQUIRED");
}

std::promise<KIRQL> g_workItemIrql;
// Records the thread first: once the IRQL is set the test may return, and `context` with it.
void RecordWorkItemIrql(PDEVICE_OBJECT, PVOID context) {
    *static_cast<std::thread::id*>(context) = std::this_thread::get_id();
    g_workItemIrql.set_value(KeGetCurrentIrql());
}

TEST(WorkItems, RunAtPassiveLevelOnAWorkerThread) {
    Stack stack(CompleteWithDataError, CompleteWithDataError);
    g_workItemIrql = std::promise<KIRQL>();
    std::thread::id ranOn{};
    PIO_WORKITEM item = IoAllocateWorkItem(stack.upper);
    ASSERT_NE(item, nullptr);
    {
        // The item is queued at DISPATCH_LEVEL, which IoQueueWorkItem allows, yet the routine must
        // report PASSIVE_LEVEL.
        sim::ScopedIrql dispatch(DISPATCH_LEVEL);
        IoQueueWorkItem(item, RecordWorkItemIrql, DelayedWorkQueue, &ranOn);
    }
    auto irql = g_workItemIrql.get_future();
    // A 30-second bound keeps a lost work item from hanging the test.
    ASSERT_EQ(irql.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(irql.get(), PASSIVE_LEVEL);
    EXPECT_FALSE(ranOn == std::this_thread::get_id());
    // The item is freed only after its routine has run. The worker clears queued before calling
    // the routine, so the free passes.
    IoFreeWorkItem(item);
}

void LeaveRaised(PDEVICE_OBJECT, PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

TEST_F(IoManagerDeathTest, AWorkItemReturningAbovePassiveLevelIsABugCheck) {
    // The minute-long sleep gives the worker time to run the routine, whose bug check ends the
    // child first.
    EXPECT_BUGCHECK(
        {
            Stack stack(CompleteWithDataError, CompleteWithDataError);
            IoQueueWorkItem(IoAllocateWorkItem(stack.upper), LeaveRaised, DelayedWorkQueue, nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(60));
        },
        "0x0000004A", "work item routine returned at IRQL 2");
}

}  // namespace
