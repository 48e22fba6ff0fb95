// A clock that moves only when a test moves it. Each Advance runs the listeners (the test's
// device moves there), lets every waiting thread see the new time, and returns once all of them
// are waiting again: a test steps a device and its client in lockstep and asserts on what
// happened, whatever the machine's load.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "sim/stream_clock.h"

namespace sim::audio {

class ManualClock final : public StreamClock {
public:
    LONGLONG Now() override;
    int Wait(PKEVENT* events, ULONG count, LONGLONG deadline) override;
    void AddWaiter() override;
    void RemoveWaiter() override;

    // Called with the new time on every Advance, before any waiter sees it.
    void OnAdvance(std::function<void(LONGLONG now)> listener);
    // Moves the time on by `step` (100-ns units). False when the waiters did not all wait again
    // within a generous real-time guard: a client that hangs fails the test instead of stalling it.
    bool Advance(LONGLONG step);

private:
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_settled;
    LONGLONG m_now = 0;
    ULONGLONG m_generation = 0;  // counts the advances
    ULONG m_waiters = 0;         // threads that wait on this clock
    ULONG m_settledWaiters = 0;  // of them, those waiting after seeing the current generation
    std::set<PKEVENT> m_ticks;   // one per thread inside Wait: set to wake it for a new time
    std::vector<std::function<void(LONGLONG)>> m_listeners;
};

}  // namespace sim::audio
