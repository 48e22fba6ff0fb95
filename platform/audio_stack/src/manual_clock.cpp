/*
 * Simulated time that moves only when Advance is called, for clients that block in Wait instead of
 * sleeping in real time. Wait sleeps on the client's events plus its own tick event, kept in
 * m_ticks. Advance moves the time, runs the OnAdvance listeners and sets every tick. It then
 * blocks until each waiter counted by AddWaiter has come back to wait in the new generation, or
 * until kSettleGuard runs out. m_lock guards all of this state.
 */
#include "sim/manual_clock.h"

#include <chrono>
#include <cstdio>

namespace sim::audio {
namespace {

// Real time a waiter sleeps between looks at the clock, and real time Advance gives the waiters
// to wait again: only a hung client takes that long.
constexpr LONGLONG kWaitSlice = -10'000'000;  // 1 s, relative
constexpr auto kSettleGuard = std::chrono::seconds(60);

}  // namespace

LONGLONG ManualClock::Now() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_now;
}

void ManualClock::AddWaiter() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_waiters;
}

void ManualClock::RemoveWaiter() {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_waiters;
    // Fewer waiters can satisfy an Advance that is already blocked, so it is woken to compare the
    // counts again.
    m_settled.notify_all();
}

void ManualClock::OnAdvance(std::function<void(LONGLONG)> listener) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listeners.push_back(std::move(listener));
}

int ManualClock::Wait(PKEVENT* events, ULONG count, LONGLONG deadline) {
    KEVENT tick;
    KeInitializeEvent(&tick, SynchronizationEvent, FALSE);
    // There is room for two client events and the tick, so `count` must not exceed 2.
    PVOID objects[3] = {};
    for (ULONG i = 0; i < count; ++i) objects[i] = events[i];
    objects[count] = &tick;
    ULONGLONG counted = ~0ull;  // the generation this call counted itself settled in
    std::unique_lock<std::mutex> guard(m_lock);
    m_ticks.insert(&tick);
    int result = kDeadline;
    for (;;) {
        if (m_now >= deadline) break;
        // Counting itself only on the first pass after each Advance lets a late tick or a
        // timed-out slice loop again without counting twice.
        if (counted != m_generation) {
            counted = m_generation;
            ++m_settledWaiters;
            m_settled.notify_all();
        }
        guard.unlock();
        LARGE_INTEGER slice;
        slice.QuadPart = kWaitSlice;
        const NTSTATUS status =
            KeWaitForMultipleObjects(count + 1, objects, WaitAny, Executive, KernelMode, FALSE, &slice, nullptr);
        guard.lock();
        if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + NTSTATUS(count)) {
            result = int(status - STATUS_WAIT_0);
            break;
        }
    }
    // A waiter that returns is no longer settled in this generation, so Advance waits until it
    // calls Wait again or RemoveWaiter.
    if (counted == m_generation) --m_settledWaiters;
    m_ticks.erase(&tick);
    return result;
}

bool ManualClock::Advance(LONGLONG step) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_now += step;
    ++m_generation;
    m_settledWaiters = 0;
    // Listeners run with m_lock held, so they must not call members that take it.
    for (const auto& listener : m_listeners) listener(m_now);
    for (PKEVENT tick : m_ticks) KeSetEvent(tick, 0, FALSE);
    const bool settled = m_settled.wait_for(guard, kSettleGuard, [&] { return m_settledWaiters >= m_waiters; });
    if (!settled) {
        fprintf(stderr, "ManualClock: %u of %u waiters did not wait again\n", m_waiters - m_settledWaiters, m_waiters);
    }
    return settled;
}

}  // namespace sim::audio
