// Test-facing view of the dispatcher's wait queue: lets a test signal an object only once the
// threads it means to release are blocked on it, instead of guessing with a delay.
#pragma once

#include "km/types.h"

namespace sim::dispatcher {

// Threads blocked in a wait that includes `object` (and not yet released).
ULONG WaitersOn(PVOID object);

}  // namespace sim::dispatcher
