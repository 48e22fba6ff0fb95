// Handles and object references.
#pragma once

#include "km/status.h"

extern "C" {
NTSTATUS ZwClose(HANDLE handle);
}
