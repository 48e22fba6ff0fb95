// Deferred procedure calls. Queued DPCs run one at a time, in queue order, on the runtime's DPC
// thread at DISPATCH_LEVEL.
#pragma once

#include "km/types.h"

struct _KDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* dpc, PVOID deferredContext, PVOID systemArgument1,
                               PVOID systemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    UCHAR Type;      // set by KeInitializeDpc; anything else is not initialised
    UCHAR Inserted;  // in the DPC queue
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    ULONGLONG QueueSequence;  // order of insertion, for KeFlushQueuedDpcs
} KDPC, *PKDPC, *PRKDPC;

extern "C" {
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// FALSE when the DPC is already queued; it is then not queued a second time.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE when the DPC was queued and is no longer; a DPC already running is not stopped.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Returns when every DPC queued before the call has run or was removed. PASSIVE_LEVEL only.
void KeFlushQueuedDpcs();
}
