// The simulation's one clock, as tests and tools control it. Interrupt time, the performance
// counter (10 MHz), system time, kernel timers, wait time-outs, delays and every bus frame clock
// read it. Nothing in driver/ includes this file.
//
// Real time (the default): the clock is the host's steady clock. Short smoke runs and the
// ThreadSanitizer build use it; behaviour is what a loaded machine gives.
//
// Virtual time (VirtualClock below): the clock stands still while any simulated thread runs, and
// jumps from event to event only when every simulated thread is blocked in a simulation wait:
// to the earliest due time among those waits. The events are wait time-outs, delays, the timer
// thread's next timer, each bus's next frame (or the microframe a completion or transfer end
// is due) while it streams or has transfers, and the deadlines of SleepFor and RunUntil. A wait
// without time-out adds no event. Pending work holds the clock: a queued DPC, a queued work
// item, a timer that has expired and a bus completion that is due each release the thread that
// runs them, and a released thread counts as running from the moment it was released until it
// blocks again. So a run is as fast as its threads compute, and it is deterministic in virtual
// time: an event happens at its due time whatever the host's load.
//
// Simulated threads: system threads (PsCreateSystemThread), the DPC thread, the timer thread,
// the work-item thread, each bus's thread, and every thread that registers itself with
// SimulatedThread (VirtualClock registers the thread that creates it, usually a test's main
// thread, which dispatches IRPs and starts engines and must wait for virtual time with SleepFor
// or RunUntil). A thread the simulation does not know neither holds the clock while it runs nor
// counts in the deadlock check: register every thread that calls into the simulation while
// time is virtual. A simulated thread that waits on anything else (a std::condition_variable, a
// join, a spin) counts as running and holds the clock still for as long as it waits.
//
// Simulation waits: KeWaitForSingleObject and KeWaitForMultipleObjects (events, mutexes,
// semaphores, timers, threads), KeDelayExecutionThread, fast mutexes, KeFlushQueuedDpcs, the
// I/O manager's and the port class framework's waits for an IRP, the bus's waits
// (sim/usb_bus.h), SleepFor and RunUntil.
//
// Deadlock: every simulated thread blocked, nothing pending and no due time at all. The process
// ends with a line starting "*** SIMULATION DEADLOCK" and one line per blocked thread naming
// it and its wait, instead of hanging.
//
// Hang guards (the I/O manager's 120 s per IRP, the bus's WaitForCompletions and the like) stay
// on the real clock: they catch a thread that never returns, which virtual time cannot.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "km/types.h"

namespace sim::clock {

using Duration = std::chrono::nanoseconds;  // resolution 100 ns

// Interrupt time now, 100-ns units: what KeQueryInterruptTime returns.
LONGLONG Now();
bool IsVirtual();

// Registers the calling thread as a simulated thread for its lifetime (nested registrations of
// one thread count once). `name` appears in deadlock reports.
class SimulatedThread {
public:
    explicit SimulatedThread(const char* name);
    ~SimulatedThread();
    SimulatedThread(const SimulatedThread&) = delete;
    SimulatedThread& operator=(const SimulatedThread&) = delete;
};

// Starts a std::thread that is a simulated thread from this call on, not from its first
// instruction: a thread that registered itself with SimulatedThread would leave a moment in
// which the clock may move on without it. `name` appears in deadlock reports.
std::thread StartSimulatedThread(const char* name, std::function<void()> body);

// Virtual time for its lifetime, from the interrupt time it was created at (time never goes
// back: after it, the real clock goes on from where virtual time stood if that is later). It
// registers the creating thread. Create it before the bus and the driver and destroy it after
// them: in a fixture, declare it as the first member.
//
//     struct Streaming : testing::Test {
//         sim::clock::VirtualClock clock;   // first
//         sim::usb::Bus bus;
//         ...
//     };
//     ASSERT_TRUE(sim::clock::RunUntil([&] { return played() >= 48000 * 600; }, 11min));
//     EXPECT_EQ(clock.Elapsed(), 10min);
//
// Only one at a time; creating a second is a bug check.
class VirtualClock {
public:
    explicit VirtualClock(const char* threadName = "test thread");
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Virtual time since construction.
    Duration Elapsed() const;

private:
    LONGLONG m_start;
    SimulatedThread m_thread;
};

// Blocks the calling thread for `duration` of the clock's time: a simulation wait.
void SleepFor(Duration duration);

// Returns true as soon as `condition` holds, false once `timeout` of the clock's time passed
// without it. In virtual time the caller is blocked in a simulation wait and the condition is
// checked whenever the simulation is about to move time on (every other simulated thread
// blocked), so it is seen true at the virtual moment it became true. To spare a thread switch
// per check, it is checked on the simulated thread whose wait made the simulation quiescent
// when that one is at PASSIVE_LEVEL: it must only read state (under locks of its own if it
// likes) and must not wait. In real time it is polled every millisecond.
bool RunUntil(const std::function<bool()>& condition, Duration timeout);

}  // namespace sim::clock
