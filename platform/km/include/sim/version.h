// Test-facing control of the Windows version the simulation reports.
#pragma once

#include "km/types.h"

namespace sim {
// RtlIsNtDdiVersionAvailable answers for this version (default NTDDI_WIN10).
void SetNtDdiVersion(ULONG version);
}
