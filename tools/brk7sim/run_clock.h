// Which clock a run's simulation reads: the one place that chooses it. The real clock (the wall
// clock drives the bus frames) is the only one the simulation has now; the virtual clock, which
// jumps from event to event, is chosen here once the simulation offers it.
#pragma once

#include <chrono>

#include "sim/usb_bus.h"

namespace brk7sim {

enum class RunClock { Real };

inline const char* RunClockName(RunClock clock) {
    switch (clock) {
    case RunClock::Real:
        break;
    }
    return "real";
}

// The bus of a run on `clock`.
inline sim::usb::BusOptions BusOptionsFor(RunClock clock) { return sim::usb::BusOptions{}; }

// How long the run's own threads wait between looks at the simulation.
inline std::chrono::milliseconds PollInterval(RunClock clock) { return std::chrono::milliseconds(2); }

}  // namespace brk7sim
