// Critical regions: the calling thread's normal kernel APCs are disabled while it is in one.
// The simulation delivers no APCs; it keeps the count so that unbalanced use is caught.
#include "km/irql.h"
#include "km/sync.h"
#include "sim/runtime.h"
#include "thread_state.h"

extern "C" {

void KeEnterCriticalRegion() {
    sim::RequireIrqlAtMost(APC_LEVEL, "KeEnterCriticalRegion");
    ++sim::CurrentThread().criticalRegions;
}

void KeLeaveCriticalRegion() {
    sim::RequireIrqlAtMost(APC_LEVEL, "KeLeaveCriticalRegion");
    sim::ThreadState& thread = sim::CurrentThread();
    if (thread.criticalRegions == 0) {
        sim::BugCheck(APC_INDEX_MISMATCH, 0, 0, 0, 0,
                      "KeLeaveCriticalRegion without a matching KeEnterCriticalRegion");
    }
    --thread.criticalRegions;
}

}  // extern "C"
