// Which clock a run's simulation reads: the one place that chooses it. The virtual clock jumps
// from event to event, so a run takes what its threads compute and nothing the host's load does
// can starve the driver; the real clock lets the wall clock drive the bus frames.
#pragma once

#include <chrono>

#include "sim/usb_bus.h"

namespace brk7sim {

enum class RunClock { Virtual, Real };

inline const char* RunClockName(RunClock clock) { return clock == RunClock::Virtual ? "virtual" : "real"; }

// The bus of a run on `clock`: the bus reads whichever clock the simulation runs on.
inline sim::usb::BusOptions BusOptionsFor(RunClock) { return sim::usb::BusOptions{}; }

// How long the run's main thread waits, on the run's clock, between looks at the simulation.
inline std::chrono::milliseconds PollInterval(RunClock) { return std::chrono::milliseconds(2); }

}  // namespace brk7sim
