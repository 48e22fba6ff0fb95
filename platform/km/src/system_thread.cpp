// System threads: each runs on its own host thread, starting at PASSIVE_LEVEL. A thread's
// object stays alive while the thread runs, while a handle to it is open and while a pointer
// reference is held; it is signalled when the thread ends.
#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "bugcheck_codes.h"
#include "dispatcher.h"
#include "km/irql.h"
#include "km/thread.h"
#include "object_reference.h"
#include "sim/clock_wait.h"
#include "sim/runtime.h"
#include "user_process_internal.h"

namespace {

constexpr KPRIORITY kDefaultPriority = 8;

// Builds a zeroed KTHREAD tagged with the dispatcher's thread type, so KeSetPriorityThread's type
// check accepts it and its header starts with SignalState 0, not signalled.
KTHREAD NewThreadBody() {
    KTHREAD body{};
    body.Header.Type = sim::dispatcher::kThread;
    body.Priority = kDefaultPriority;
    return body;
}

_OBJECT_TYPE g_threadType{"Thread"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;

// The referenced object behind a system thread's handle; Body() hands out m_body, and the header
// of its Tcb is the dispatcher object that becomes signalled when the thread ends.
class SystemThread final : public sim::ReferencedObject {
public:
    SystemThread(PKSTART_ROUTINE routine, PVOID context) : m_routine(routine), m_context(context) {
        m_body.Tcb = NewThreadBody();
    }
    const char* TypeName() const override { return "Thread"; }
    POBJECT_TYPE ObjectType() const override { return &g_threadType; }
    PVOID Body() override { return &m_body; }

    ETHREAD m_body;
    const PKSTART_ROUTINE m_routine;
    PVOID const m_context;
    // Set to the object itself before the host thread starts, so the object outlives a closed
    // handle; EndCurrentSystemThread moves it out, and a failed pthread_create resets it.
    std::shared_ptr<SystemThread> m_running;  // the thread's own reference while it runs
    sim::clock::ThreadRecord* m_clockRecord = nullptr;  // counted as running from its creation
};

// The SystemThread of the calling host thread, set by RunSystemThread and cleared when the thread
// ends; it is null on any other thread, which is how KeGetCurrentThread and
// PsTerminateSystemThread tell system threads apart.
thread_local SystemThread* t_systemThread = nullptr;
// What KeGetCurrentThread returns on threads the runtime did not create (tests, runtime threads).
thread_local ETHREAD t_otherThread{NewThreadBody()};

// What the kernel checks when a system thread ends, by return or by PsTerminateSystemThread.
void RequireThreadMayEnd() {
    // The checks run in order: IRQL and spin locks, then mutexes, then critical regions; the first
    // one that fails bug checks.
    const sim::ThreadState& thread = sim::CurrentThread();
    if (thread.irql != PASSIVE_LEVEL || thread.spinLocksHeld != 0) {
        sim::BugCheck(IRQL_GT_ZERO_AT_SYSTEM_SERVICE, thread.irql, thread.spinLocksHeld, 0, 0,
                      "system thread ended at IRQL %u holding %u spin lock(s); it must end at "
                      "PASSIVE_LEVEL",
                      thread.irql, thread.spinLocksHeld);
    }
    if (thread.mutexesHeld != 0) {
        sim::BugCheck(THREAD_TERMINATE_HELD_MUTEX, thread.mutexesHeld, 0, 0, 0,
                      "system thread ended owning %u kernel mutex acquisition(s)",
                      thread.mutexesHeld);
    }
    if (thread.criticalRegions != 0) {
        sim::BugCheck(APC_INDEX_MISMATCH, 0, thread.criticalRegions, 0, 0,
                      "system thread ended inside %u critical region(s)", thread.criticalRegions);
    }
}

void EndCurrentSystemThread() {
    RequireThreadMayEnd();
    // Moving the self-reference into a local keeps the object alive until this function returns,
    // even when no handle or pointer reference is left.
    std::shared_ptr<SystemThread> self = std::move(t_systemThread->m_running);
    // Cleared before signalling, so KeGetCurrentThread on this host thread from here on returns
    // t_otherThread.
    t_systemThread = nullptr;
    {
        std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
        // Nothing resets it: a thread's object stays signalled once the thread has ended.
        self->m_body.Tcb.Header.SignalState = 1;
        sim::dispatcher::ReleaseWaiters();
    }
    // The clock stops counting this thread as running only after its waiters were released.
    sim::clock::LeaveThread();
}

// Host-thread entry point; the raw SystemThread pointer stays valid because m_running was set
// before pthread_create.
void* RunSystemThread(void* argument) {
    t_systemThread = static_cast<SystemThread*>(argument);
    // From here CurrentProcess returns null on this thread, so user handle lookups from a system
    // thread fail.
    sim::user::internal::EnterSystemProcess();
    // The record was announced by PsCreateSystemThread before the host thread existed, so the
    // clock counts the thread as running from its creation.
    sim::clock::EnterThread(t_systemThread->m_clockRecord);
    t_systemThread->m_routine(t_systemThread->m_context);
    // A routine that calls PsTerminateSystemThread never comes back here; that path ends the
    // thread itself.
    EndCurrentSystemThread();
    return nullptr;
}

// Client thread ids start at 4 and step by 4, taken atomically: the first thread gets 4, the next
// 8.
std::atomic<ULONG_PTR> g_nextClientThreadId{4};

}  // namespace

extern "C" {

POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
    sim::RequireIrql(PASSIVE_LEVEL, "PsCreateSystemThread");
    sim::RequireArgument(threadHandle, "PsCreateSystemThread", "ThreadHandle");
    sim::RequireArgument(reinterpret_cast<void*>(startRoutine), "PsCreateSystemThread",
                         "StartRoutine");
    // The object holds itself through m_running, and InsertHandle adds the handle's share.
    auto thread = std::make_shared<SystemThread>(startRoutine, startContext);
    thread->m_running = thread;
    char name[64];
    // snprintf truncates the name to fit the 64 bytes.
    snprintf(name, sizeof name, "system thread (start routine %p)", reinterpret_cast<void*>(startRoutine));
    thread->m_clockRecord = sim::clock::AnnounceThread(name);
    const HANDLE handle = sim::InsertHandle(thread);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nothing joins the host thread; its end is seen through the signalled object.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t host;
    const int error = pthread_create(&host, &attributes, RunSystemThread, thread.get());
    pthread_attr_destroy(&attributes);
    // On failure the clock record, the self-reference and the handle are undone, and *threadHandle
    // and clientId are left unwritten.
    if (error != 0) {
        sim::clock::LeaveAnnounced(thread->m_clockRecord);
        thread->m_running.reset();
        sim::RemoveHandle(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *threadHandle = handle;
    if (clientId != nullptr) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);  // the system process
        clientId->UniqueThread = reinterpret_cast<HANDLE>(g_nextClientThreadId.fetch_add(4));
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    // Only a thread started by PsCreateSystemThread can end this way; elsewhere it returns and the
    // thread keeps running. exitStatus is not recorded.
    if (t_systemThread == nullptr) return STATUS_INVALID_PARAMETER;
    EndCurrentSystemThread();
    // The host thread exits here without returning into the start routine, so RunSystemThread
    // never calls EndCurrentSystemThread a second time.
    pthread_exit(nullptr);
    __builtin_unreachable();  // mingw's pthread_exit is not declared noreturn
}

PKTHREAD KeGetCurrentThread() {
    // Never null: a thread the runtime did not create gets its own per-host-thread body.
    return t_systemThread != nullptr ? &t_systemThread->m_body.Tcb : &t_otherThread.Tcb;
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    sim::RequireArgument(thread, "KeSetPriorityThread", "Thread");
    // Out-of-range priorities bug check before the dispatcher lock is taken.
    if (priority < LOW_PRIORITY || priority > HIGH_PRIORITY) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(thread), ULONG_PTR(priority),
                      0, "KeSetPriorityThread to %lld; priorities run from %d to %d",
                      static_cast<long long>(priority), LOW_PRIORITY, HIGH_PRIORITY);
    }
    std::lock_guard<std::mutex> guard(sim::dispatcher::Lock());
    // The type is checked under the dispatcher lock, the same lock that guards the priority
    // change.
    if (thread->Header.Type != sim::dispatcher::kThread) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(thread), 0, 0,
                      "KeSetPriorityThread on %p, which is not a thread",
                      static_cast<void*>(thread));
    }
    const KPRIORITY previous = thread->Priority;
    thread->Priority = priority;
    return previous;
}

}  // extern "C"
