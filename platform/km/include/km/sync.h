// Dispatcher objects (events, mutexes, semaphores), fast mutexes, waits and critical regions.
//
// The objects hold all their state in the structure, as the kernel's do: drivers embed them in
// pool memory, initialise them with a Ke*/Ex* call and free the memory without a cleanup call.
// The fields are the runtime's; driver code only passes the objects to the calls below.
#pragma once

#include "km/types.h"

// Common head of every object a thread can wait on.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;        // what Ke*Initialize* made of the object; anything else is not initialised
    UCHAR Absolute;    // timers: DueTime is a system time rather than an interrupt time
    UCHAR Inserted;    // timers: in the timer queue
    LONG SignalState;  // > 0: signalled (semaphores: the count; mutexes: 1 - recursion depth)
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive = 0,
    DelayExecution = 4,
    Suspended = 5,
    UserRequest = 6,
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    ULONG_PTR OwnerThreadId;  // 0 when free
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// Not a dispatcher object: drivers cannot wait on it, only acquire it.
typedef struct _FAST_MUTEX {
    DISPATCHER_HEADER Header;
    ULONG_PTR OwnerThreadId;
    KIRQL OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// Storage a driver supplies to wait on more than THREAD_WAIT_OBJECTS objects at once. The
// simulation needs none, but requires the array as the kernel does.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Object;
    PVOID Thread;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

extern "C" {
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// For KeSetEvent and the release calls, wait = TRUE promises a wait right after the call; the
// simulation does not need the dispatcher held across it and treats it as FALSE.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

void ExInitializeFastMutex(PFAST_MUTEX fastMutex);
void ExAcquireFastMutex(PFAST_MUTEX fastMutex);
void ExReleaseFastMutex(PFAST_MUTEX fastMutex);

// Time-outs: null waits for ever; negative is relative, positive an absolute system time, both
// in 100-ns units; zero tests the objects without waiting.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType,
                                  KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                                PLARGE_INTEGER interval);

void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
}

#define KeWaitForMutexObject KeWaitForSingleObject
