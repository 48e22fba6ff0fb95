// 32-bit registry values as the driver stores them: REG_DWORD with exactly four bytes of data.
#pragma once

#include "kernel_platform.h"

// STATUS_OBJECT_NAME_NOT_FOUND when the value is absent; STATUS_NO_MATCH when it exists with
// another type or size; otherwise the status of the registry call.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS ReadDwordValue(HANDLE key, PCWSTR name, ULONG* value);

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS WriteDwordValue(HANDLE key, PCWSTR name, ULONG value);
