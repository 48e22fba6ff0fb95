// The streaming requests of the private channel: prepare, start, stop and unprepare move a
// handle through states 2 to 4; the others steer the running stream. The table in
// asio_requests.cpp has checked the handle's state and the buffer lengths.
#pragma once

#include "kernel_platform.h"

#include "control/asio_requests.h"

class CAsioHandle;
class PrivateChannelHost;

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PrepareStreaming(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS StartStreaming(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS StopStreaming(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UnprepareStreaming(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS OpenFifoGates(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS GetStreamPosition(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SetClientPosition(AsioRequest* request);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS GetResetFlag(AsioRequest* request);

// Stops the device's ASIO streaming if it runs, leaving every handle's state as it is (a
// sample-rate change). PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
void StopAsioStreaming(PrivateChannelHost* host);

// Cleanup's part for a streaming handle: a running handle stops (state 3), a prepared one
// unprepares (state 2). PASSIVE_LEVEL, in the process that prepared.
_IRQL_requires_max_(PASSIVE_LEVEL)
void UnwindStreaming(CAsioHandle* handle);
