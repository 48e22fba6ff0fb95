// The private control channel: file objects opened with the reference string "\asio".
#pragma once

#include "kernel_platform.h"

// Create, close, cleanup and device control on a "\asio" file object.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS DispatchAsioRequest(PDEVICE_OBJECT deviceObject, PIRP irp);
