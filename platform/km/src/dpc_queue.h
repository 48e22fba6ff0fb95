// The DPC queue as the timer thread uses it.
#pragma once

#include <cstddef>

#include "km/dpc.h"

namespace sim::dpc {

void RequireInitialized(const KDPC* dpc, const char* call);

// KeInsertQueueDpc for a caller that holds the dispatcher lock.
BOOLEAN InsertLocked(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);

// A queued DPC whose KDPC lies in [begin, begin + bytes); null for none. Caller holds the lock.
const KDPC* QueuedDpcInLocked(const void* begin, size_t bytes);

}  // namespace sim::dpc
