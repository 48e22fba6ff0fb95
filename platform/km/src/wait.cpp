// KeWaitForSingleObject, KeWaitForMultipleObjects and KeDelayExecutionThread.
#include "bugcheck_codes.h"
#include "dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "sim/runtime.h"

namespace {

using sim::dispatcher::Deadline;

// Waits that can block are allowed up to APC_LEVEL; a poll (time-out zero) up to DISPATCH_LEVEL.
void RequireWaitIrql(const LARGE_INTEGER* timeout, const char* call) {
    const KIRQL irql = KeGetCurrentIrql();
    // Only a non-null time-out of exactly zero counts as a poll. A null time-out waits without
    // end, so it counts as blocking: at DISPATCH_LEVEL a zero time-out passes, but a null one
    // bug-checks because the limit falls to APC_LEVEL.
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    const KIRQL allowed = poll ? DISPATCH_LEVEL : APC_LEVEL;
    if (irql > allowed) {
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, irql, allowed, 0,
                      "%s at IRQL %u with %s; only a zero time-out is allowed above APC_LEVEL, "
                      "and none above DISPATCH_LEVEL",
                      call, irql, timeout == nullptr ? "no time-out" : "a time-out");
    }
}

// Objects are checked in order, so the bug check names the first null or non-dispatcher entry and
// gives its index as the fourth parameter. The caller already holds the dispatcher lock.
void RequireWaitableObjects(ULONG count, PVOID const* objects, const char* call) {
    for (ULONG i = 0; i < count; ++i) {
        sim::RequireArgument(objects[i], call, "Object");
        const auto* header = static_cast<const DISPATCHER_HEADER*>(objects[i]);
        if (!sim::dispatcher::IsWaitable(*header)) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(objects[i]), i, 0,
                          "%s on %p (object %u), which is a %s, not a dispatcher object", call,
                          objects[i], i, sim::dispatcher::ObjectTypeName(header->Type));
        }
    }
}

NTSTATUS WaitForObjects(ULONG count, PVOID const* objects, WAIT_TYPE waitType,
                        const LARGE_INTEGER* timeout, const char* call) {
    RequireWaitIrql(timeout, call);
    // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
    // against the time-out.
    const Deadline deadline = Deadline::FromTimeout(timeout);
    std::unique_lock<std::mutex> lock(sim::dispatcher::Lock());
    RequireWaitableObjects(count, objects, call);
    sim::dispatcher::WaitBlock block{count, objects, waitType, &sim::CurrentThread(),
                                     STATUS_PENDING, nullptr, {}};
    // If the objects already satisfy the wait, the call returns without queueing. A zero time-out
    // that cannot be satisfied still queues the block, and its first wait meets a deadline that
    // has already passed.
    block.status = sim::dispatcher::TrySatisfy(block);
    if (block.status != STATUS_PENDING) return block.status;
    // From here the signalling side decides: it releases the block, and takes what the wait
    // takes, at the moment it signals; a signal that comes while the time-out is on its way
    // still wins.
    sim::dispatcher::QueueWaiter(block);
    while (block.status == STATUS_PENDING) {
        // The loop goes round again whenever a wake leaves the block pending without a time-out. A
        // time-out counts only if the status is still pending once the lock is held again, because
        // a signaller may have set it in between.
        if (block.released.Wait(lock, deadline.Due(), call) == sim::clock::WaitResult::TimedOut &&
            block.status == STATUS_PENDING) {
            // The block lives in this stack frame, so it leaves the wait queue, under the lock,
            // before the function returns.
            sim::dispatcher::DequeueWaiter(block);
            return STATUS_TIMEOUT;
        }
    }
    return block.status;
}

}  // namespace

extern "C" {

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout) {
    // The address of the parameter serves as a one-element array, and WaitAny over one object
    // waits for that object alone. The wait reason, mode and alertable flag are not used.
    return WaitForObjects(1, &object, WaitAny, timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType,
                                  KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray) {
    // The limit is THREAD_WAIT_OBJECTS without a caller-supplied wait block array and
    // MAXIMUM_WAIT_OBJECTS with one. The count is checked first, then zero, then the array, then
    // the wait type.
    const ULONG allowed = waitBlockArray == nullptr ? THREAD_WAIT_OBJECTS : MAXIMUM_WAIT_OBJECTS;
    if (count > allowed) {
        sim::BugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, 0, 0, 0, 0,
                      "KeWaitForMultipleObjects on %u objects; at most %u are allowed %s", count,
                      allowed, waitBlockArray == nullptr ? "without a wait block array" : "");
    }
    if (count == 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "KeWaitForMultipleObjects with Count 0");
    }
    sim::RequireArgument(object, "KeWaitForMultipleObjects", "Object");
    if (waitType != WaitAll && waitType != WaitAny) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(waitType), 0, 0,
                      "KeWaitForMultipleObjects with WaitType %d", int(waitType));
    }
    return WaitForObjects(count, object, waitType, timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                                PLARGE_INTEGER interval) {
    sim::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    // Unlike a wait time-out, the interval must not be null. An interval that is already due skips
    // the loop, and the function always returns STATUS_SUCCESS.
    sim::RequireArgument(interval, "KeDelayExecutionThread", "Interval");
    const Deadline deadline = Deadline::FromTimeout(interval);
    // A system-time deadline follows the system clock: it is looked at again after each sleep.
    while (deadline.Remaining() > 0) sim::clock::SleepUntil(deadline.Due(), "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

}  // extern "C"
