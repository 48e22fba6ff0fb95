// Kernel timers: dispatcher objects that become signalled at their due time, optionally every
// period after that, and that may queue a DPC each time they expire. The runtime's timer thread
// expires them in real time.
#pragma once

#include "km/dpc.h"
#include "km/sync.h"

typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    LONGLONG DueTime;  // 100-ns units: interrupt time, or system time when Header.Absolute is set
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;  // ms; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

extern "C" {
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Due times: negative is relative, positive an absolute system time, both in 100-ns units.
// Both return TRUE when the timer was already set; setting it again replaces that.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
// TRUE when the timer was set. A DPC the timer has already queued stays queued.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// The clock resolution in effect, in 100-ns units: the requested one within the supported
// range while setResolution is TRUE, the default otherwise.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);
}
