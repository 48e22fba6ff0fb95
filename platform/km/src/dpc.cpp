// The DPC queue and the DPC thread that drains it at DISPATCH_LEVEL. Queue and DPC state are
// guarded by the dispatcher lock.
#include "dpc_queue.h"

#include <thread>

#include "bugcheck_codes.h"
#include "dispatcher.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "sim/runtime.h"

namespace {

constexpr UCHAR kDpcType = 0x13;

struct DpcQueue {
    LIST_ENTRY entries;             // queued KDPCs, oldest first
    ULONGLONG lastSequence = 0;     // QueueSequence of the newest insertion
    ULONGLONG runningSequence = 0;  // of the DPC the thread is running; 0 when idle
    sim::clock::WaitQueue work;     // the DPC thread waits here for entries
    sim::clock::WaitQueue flushed;  // KeFlushQueuedDpcs waits here for DPCs to leave
    bool threadStarted = false;

    DpcQueue() { InitializeListHead(&entries); }
};

DpcQueue& Queue() {
    static DpcQueue* queue = new DpcQueue;  // never destroyed: the DPC thread outlives main()
    return *queue;
}

// A DPC routine must return as it was called: at DISPATCH_LEVEL, holding no spin lock.
void CheckReturnFromDpc(PKDEFERRED_ROUTINE routine) {
    const sim::ThreadState& thread = sim::CurrentThread();
    if (thread.irql != DISPATCH_LEVEL) {
        sim::BugCheck(IRQL_NOT_GREATER_OR_EQUAL, ULONG_PTR(routine), thread.irql, DISPATCH_LEVEL, 0,
                      "DPC routine %p returned at IRQL %u; it must return at DISPATCH_LEVEL",
                      reinterpret_cast<void*>(routine), thread.irql);
    }
    if (thread.spinLocksHeld != 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ULONG_PTR(routine), thread.spinLocksHeld,
                      0, 0, "DPC routine %p returned holding %u spin lock(s)",
                      reinterpret_cast<void*>(routine), thread.spinLocksHeld);
    }
}

// Takes the DPC off the queue before its routine runs, so the routine may queue it again.
[[noreturn]] void RunDpcThread(sim::clock::ThreadRecord* record) {
    sim::clock::EnterThread(record);
    sim::SetCurrentIrql(DISPATCH_LEVEL);
    DpcQueue& queue = Queue();
    std::unique_lock<std::mutex> lock(sim::dispatcher::Lock());
    for (;;) {
        while (IsListEmpty(&queue.entries)) queue.work.Wait(lock, sim::clock::kNever, "DPC thread: no DPC queued");
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&queue.entries), KDPC, DpcListEntry);
        dpc->Inserted = FALSE;
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID const context = dpc->DeferredContext;
        PVOID const argument1 = dpc->SystemArgument1;
        PVOID const argument2 = dpc->SystemArgument2;
        queue.runningSequence = dpc->QueueSequence;
        lock.unlock();
        routine(dpc, context, argument1, argument2);  // the DPC's memory may be gone after this
        CheckReturnFromDpc(routine);
        lock.lock();
        queue.runningSequence = 0;
        queue.flushed.NotifyAll();
    }
}

}  // namespace

namespace sim::dpc {

void RequireInitialized(const KDPC* dpc, const char* call) {
    sim::RequireArgument(dpc, call, "Dpc");
    if (dpc->Type != kDpcType) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(dpc), dpc->Type, 0,
                      "%s on %p, which is not an initialised DPC", call,
                      static_cast<const void*>(dpc));
    }
}

BOOLEAN InsertLocked(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    DpcQueue& queue = Queue();
    if (dpc->Inserted) return FALSE;
    dpc->Inserted = TRUE;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    dpc->QueueSequence = ++queue.lastSequence;
    InsertTailList(&queue.entries, &dpc->DpcListEntry);
    if (!queue.threadStarted) {
        queue.threadStarted = true;
        std::thread(RunDpcThread, sim::clock::AnnounceThread("DPC thread")).detach();
    }
    queue.work.NotifyAll();
    return TRUE;
}

const KDPC* QueuedDpcInLocked(const void* begin, size_t bytes) {
    DpcQueue& queue = Queue();
    const auto* first = static_cast<const UCHAR*>(begin);
    for (PLIST_ENTRY entry = queue.entries.Flink; entry != &queue.entries; entry = entry->Flink) {
        const KDPC* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        const auto* at = reinterpret_cast<const UCHAR*>(dpc);
        if (at + sizeof(KDPC) > first && at < first + bytes) return dpc;
    }
    return nullptr;
}

}  // namespace sim::dpc

extern "C" {

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
    sim::RequireArgument(dpc, "KeInitializeDpc", "Dpc");
    sim::RequireArgument(reinterpret_cast<void*>(deferredRoutine), "KeInitializeDpc",
                         "DeferredRoutine");
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    *dpc = KDPC{};
    dpc->Type = kDpcType;
    dpc->DeferredRoutine = deferredRoutine;
    dpc->DeferredContext = deferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    sim::dpc::RequireInitialized(dpc, "KeInsertQueueDpc");
    return sim::dpc::InsertLocked(dpc, systemArgument1, systemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    sim::dpc::RequireInitialized(dpc, "KeRemoveQueueDpc");
    if (!dpc->Inserted) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->Inserted = FALSE;
    Queue().flushed.NotifyAll();  // a flush may have been waiting for this one
    return TRUE;
}

void KeFlushQueuedDpcs() {
    sim::RequireIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    DpcQueue& queue = Queue();
    std::unique_lock<std::mutex> lock(sim::dispatcher::Lock());
    const ULONGLONG target = queue.lastSequence;
    // The queue is in insertion order, so its head is its oldest entry.
    const auto flushed = [&] {
        const bool queuedBefore =
            !IsListEmpty(&queue.entries) &&
            CONTAINING_RECORD(queue.entries.Flink, KDPC, DpcListEntry)->QueueSequence <= target;
        const bool runningBefore = queue.runningSequence != 0 && queue.runningSequence <= target;
        return !queuedBefore && !runningBefore;
    };
    while (!flushed()) queue.flushed.Wait(lock, sim::clock::kNever, "KeFlushQueuedDpcs");
}

}  // extern "C"
