// The DPC queue as the timer thread uses it.
#pragma once

#include "km/dpc.h"

namespace sim::dpc {

void RequireInitialized(const KDPC* dpc, const char* call);

// KeInsertQueueDpc for a caller that holds the dispatcher lock.
BOOLEAN InsertLocked(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);

}  // namespace sim::dpc
