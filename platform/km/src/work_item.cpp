// Work items: routines queued by drivers, run one at a time on a system worker thread at
// PASSIVE_LEVEL.
#include <deque>
#include <mutex>
#include <thread>

#include "km/io.h"
#include "km/irql.h"
#include "sim/clock_wait.h"
#include "sim/runtime.h"
#include "thread_state.h"
#include "user_process_internal.h"

// The device is set at allocation, while routine and context are overwritten by each
// IoQueueWorkItem. queued is read and written only under the queue lock, and it stays true from
// queuing until the worker takes the item.
struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
};

namespace {

// Every queue type shares one FIFO. started ensures that only one worker thread is ever launched,
// and wake is notified after each push.
struct WorkQueue {
    std::mutex lock;
    sim::clock::WaitQueue wake;
    std::deque<PIO_WORKITEM> items;
    bool started = false;
};

// Never destroyed: the worker thread waits on it until the process ends.
WorkQueue& Queue() {
    static WorkQueue* queue = new WorkQueue;
    return *queue;
}

void RunWorker(sim::clock::ThreadRecord* record) {
    // The worker joins the system process and registers its clock record before it touches the
    // queue.
    sim::user::internal::EnterSystemProcess();
    sim::clock::EnterThread(record);
    WorkQueue& queue = Queue();
    for (;;) {
        PIO_WORKITEM item;
        PIO_WORKITEM_ROUTINE routine;
        PVOID context;
        PDEVICE_OBJECT device;
        {
            std::unique_lock<std::mutex> guard(queue.lock);
            while (queue.items.empty()) queue.wake.Wait(guard, sim::clock::kNever, "work item thread: no item queued");
            // Fields are copied under the lock and the routine runs after the lock is dropped.
            // This lets the routine queue or free this same item, both of which take the lock.
            item = queue.items.front();
            queue.items.pop_front();
            routine = item->routine;
            context = item->context;
            device = item->device;
            item->queued = false;  // the routine may queue the item again or free it
        }
        routine(device, context);
        const sim::ThreadState& state = sim::CurrentThread();
        // Each routine must hand the thread back at PASSIVE_LEVEL with no spin locks or mutexes
        // held; otherwise the next item would inherit that state.
        if (state.irql != PASSIVE_LEVEL || state.spinLocksHeld != 0 || state.mutexesHeld != 0) {
            sim::BugCheck(IRQL_GT_ZERO_AT_SYSTEM_SERVICE, ULONG_PTR(routine), state.irql,
                          state.spinLocksHeld, state.mutexesHeld,
                          "work item routine returned at IRQL %u holding %u spin locks and %u "
                          "mutexes",
                          state.irql, state.spinLocksHeld, state.mutexesHeld);
        }
    }
}

}  // namespace

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    sim::RequireArgument(deviceObject, "IoAllocateWorkItem", "DeviceObject");
    // The allocation is nothrow, so on failure the caller gets null instead of an exception.
    auto* item = new (std::nothrow) _IO_WORKITEM{deviceObject, nullptr, nullptr, false};
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM workItem) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    sim::RequireArgument(workItem, "IoFreeWorkItem", "IoWorkItem");
    {
        std::lock_guard<std::mutex> guard(Queue().lock);
        // The check runs under the queue lock, so it cannot race with the worker clearing queued.
        if (workItem->queued) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(workItem), 0, 0,
                          "IoFreeWorkItem of a work item that is still queued");
        }
    }
    delete workItem;
}

void IoQueueWorkItem(PIO_WORKITEM workItem, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType,
                     PVOID context) {
    // queueType is not used, and every item goes to the one queue.
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    sim::RequireArgument(workItem, "IoQueueWorkItem", "IoWorkItem");
    sim::RequireArgument(reinterpret_cast<const void*>(routine), "IoQueueWorkItem", "WorkerRoutine");
    WorkQueue& queue = Queue();
    std::lock_guard<std::mutex> guard(queue.lock);
    if (workItem->queued) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(workItem), 0, 0,
                      "IoQueueWorkItem of a work item that is already queued");
    }
    workItem->routine = routine;
    workItem->context = context;
    workItem->queued = true;
    queue.items.push_back(workItem);
    // The worker starts lazily on the first queue, under the lock, so two callers racing here
    // cannot both start one.
    if (!queue.started) {
        queue.started = true;
        std::thread(RunWorker, sim::clock::AnnounceThread("work item thread")).detach();
    }
    queue.wake.NotifyAll();
}

}  // extern "C"
