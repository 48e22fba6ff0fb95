// What tests and tools do with the clock: turn virtual time on, sleep and wait for conditions.
#include <algorithm>
#include <thread>

#include "clock_scheduler.h"
#include "sim/clock.h"

namespace sim::clock {
namespace {

LONGLONG Ticks(Duration duration) {
    const Duration::rep ticks = duration.count() / 100;
    return ticks < 0 ? 0 : LONGLONG(ticks);
}

// Real time: nothing tells when a condition changes, so it is polled.
constexpr auto kRealTimePoll = std::chrono::milliseconds(1);

}  // namespace

VirtualClock::VirtualClock(const char* threadName) : m_start(0), m_thread(threadName) {
    EnableVirtualTime();
    m_start = Now();
}

VirtualClock::~VirtualClock() { DisableVirtualTime(); }

Duration VirtualClock::Elapsed() const { return Duration((Now() - m_start) * 100); }

void SleepFor(Duration duration) { SleepUntil(After(Ticks(duration)), "sim::clock::SleepFor"); }

bool RunUntil(const std::function<bool()>& condition, Duration timeout) {
    const LONGLONG due = After(Ticks(timeout));
    if (!IsVirtual()) {
        while (!condition()) {
            const LONGLONG left = due - Now();
            if (left <= 0) return condition();
            std::this_thread::sleep_for(std::min<Duration>(kRealTimePoll, Duration(left * 100)));
        }
        return true;
    }
    ULONGLONG checkedAt = 0;
    while (!condition()) {
        Waiter waiter = CheckWaiter(due, checkedAt, condition);
        if (BlockForCheck(waiter) == WaitResult::TimedOut) return condition();
        checkedAt = waiter.releasedAt;
    }
    return true;
}

}  // namespace sim::clock
