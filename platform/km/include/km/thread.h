// System threads. A thread object is a dispatcher object: it becomes signalled when the thread
// ends, so a driver waits for its thread through a reference taken on the thread's handle.
#pragma once

#include "km/object_reference.h"
#include "km/sync.h"

typedef struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KPRIORITY Priority;
} KTHREAD, *PKTHREAD, *PRKTHREAD;

typedef struct _ETHREAD {
    KTHREAD Tcb;
} ETHREAD, *PETHREAD;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_ATTRIBUTES OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

typedef VOID KSTART_ROUTINE(PVOID startContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

#define THREAD_ALL_ACCESS 0x001FFFFFUL

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

extern "C" {
extern POBJECT_TYPE* PsThreadType;

// The thread starts at PASSIVE_LEVEL in startRoutine; objectAttributes and processHandle are
// accepted and ignored (every system thread belongs to the one simulated system process).
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread; returns STATUS_INVALID_PARAMETER on any other thread.
// Frames between the start routine and this call are abandoned, not unwound: objects on them
// are not destroyed, as on Windows.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
}
