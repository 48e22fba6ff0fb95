// The timer queue as the verifier's checks see it.
#pragma once

#include <cstddef>

#include "km/timer.h"

namespace sim::timer {

// A set timer that lies in [begin, begin + bytes) or whose DPC does; null for none. The caller
// holds the dispatcher lock.
const KTIMER* SetTimerInLocked(const void* begin, size_t bytes);

}  // namespace sim::timer
