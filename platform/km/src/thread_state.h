// Per-thread state of the simulated kernel (internal to the runtime).
#pragma once

#include "km/types.h"

namespace sim {

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    ULONG spinLocksHeld = 0;     // spin locks acquired and not yet released by this thread
    ULONG mutexesHeld = 0;       // kernel mutexes owned (recursive acquisitions count once each)
    ULONG criticalRegions = 0;   // KeEnterCriticalRegion depth
    ULONG_PTR id = 0;            // unique, non-zero; used as spin lock and mutex owner value
};

ThreadState& CurrentThread();

}  // namespace sim
