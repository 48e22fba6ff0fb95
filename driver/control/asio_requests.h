// The requests of the private control channel: one table row per request code with the handle
// state it needs, its minimum buffer lengths and its handler.
#pragma once

#include "kernel_platform.h"

class CAsioHandle;

// One METHOD_BUFFERED request. Input and reply share the system buffer, which holds
// max(inLength, outLength) bytes; every length comes from the caller and is untrusted.
struct AsioRequest {
    CAsioHandle* handle;
    PUCHAR buffer;
    ULONG inLength;
    ULONG outLength;
    ULONG_PTR information;  // reply bytes; set only by a handler that produced a reply
};

// Refuses a request that would change state once the device is gone (STATUS_DELETE_PENDING),
// then checks the handle state, then the buffer lengths, then runs the request. The caller
// holds the channel's gate and the adapter's private-request mutex. Unknown codes:
// STATUS_INVALID_DEVICE_REQUEST.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS RunAsioRequest(ULONG code, AsioRequest* request);

// Cleanup of a handle: gives back whatever its state holds, ending in kAsioHandleOpened (a
// closed or merely opened handle stays as it is). Same locks as RunAsioRequest.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnwindAsioHandle(CAsioHandle* handle);
