// Events of the simulated user mode, as CreateEvent, SetEvent, ResetEvent and
// WaitForSingleObject give them to a program: kernel event objects behind handles of the calling
// thread's process, which a driver references with ObReferenceObjectByHandle(*ExEventObjectType)
// and signals with KeSetEvent.
#pragma once

#include <chrono>

#include "km/types.h"

namespace sim::user {

// A handle with EVENT_ALL_ACCESS, or null when the calling thread runs in no user process.
// Manual reset makes a notification event, automatic reset a synchronization event.
HANDLE CreateEvent(bool manualReset, bool initialState);
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED (the handle lacks
// EVENT_MODIFY_STATE) as Windows reports them.
NTSTATUS SetEvent(HANDLE event);
NTSTATUS ResetEvent(HANDLE event);
// A simulation wait of the calling thread (it must be a simulated thread while time is
// virtual): STATUS_SUCCESS when the event was signalled, STATUS_TIMEOUT after `timeout` of the
// clock's time; the handle needs SYNCHRONIZE.
NTSTATUS WaitForSingleObject(HANDLE event, std::chrono::nanoseconds timeout);

// Event objects alive anywhere: held by a handle or by a driver's pointer reference.
ULONG LiveEventObjects();

}  // namespace sim::user
