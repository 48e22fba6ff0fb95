// Small checks the engine's directions share.
#pragma once

#include "kernel_platform.h"

inline bool IsEventSet(KEVENT* event) { return KeReadStateEvent(event) != 0; }

// The statuses with which a transfer tells that the device has left the bus: the direction
// stops instead of restarting.
inline bool IsDeviceGoneStatus(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING;
}
