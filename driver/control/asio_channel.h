// The private control channel: file objects opened on the device's interface path with "\asio"
// appended. Every other file object belongs to the port class framework's filters.
#pragma once

#include "kernel_platform.h"

// Create, cleanup, close and device control on a "\asio" file object; completes the IRP.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchAsioRequest(PDEVICE_OBJECT deviceObject, PIRP irp);
