// The clock's time, its simulated threads and blocked waits, and the move of virtual time from
// event to event.
#include "clock_scheduler.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "km/irql.h"
#include "sim/clock.h"
#include "sim/runtime.h"
#include "thread_state.h"

namespace sim::clock {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kEpochDifference = 116444736000000000LL;
// A real-time sleep is cut into pieces of at most an hour, so the conversion cannot overflow.
constexpr LONGLONG kLongestRealSleep = 36000000000LL;

struct ClockState {
    std::mutex lock;
    // Written under the lock, read without it by every time query.
    std::atomic<bool> isVirtual{false};
    std::atomic<LONGLONG> virtualNow{0};
    std::atomic<LONGLONG> realOffset{0};  // real time: the steady clock plus this
    std::atomic<LONGLONG> systemBase{0};  // virtual time: system time is this plus the clock
    // Guarded by the lock.
    ULONG registered = 0;
    ULONG running = 0;        // registered threads not blocked in a simulation wait
    ULONGLONG activity = 1;   // counts releases of simulated threads and moves of time
    ThreadRecord* threads = nullptr;
    Waiter* blocked = nullptr;
};

ClockState& State() {
    // Never destroyed: the runtime's threads wait in it until the process ends.
    static ClockState* state = new ClockState;
    return *state;
}

thread_local ThreadRecord* t_thread = nullptr;

LONGLONG SteadyNow() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

LONGLONG RealSystemNow() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kEpochDifference;
}

template <class Link>
void Unlink(Waiter*& head, Waiter& waiter, Link next) {
    for (Waiter** at = &head; *at != nullptr; at = &((*at)->*next)) {
        if (*at == &waiter) {
            *at = waiter.*next;
            return;
        }
    }
}

// Lock held. The waiter's thread runs again from now on; a release that lets a simulated
// thread act (a signal, a due time) counts as activity, a release to check a condition does
// not, so that checking cannot keep time from moving.
void Release(ClockState& state, Waiter& waiter, WaitResult result, bool activity) {
    if (!waiter.pending) return;
    waiter.pending = false;
    waiter.result = result;
    Unlink(state.blocked, waiter, &Waiter::nextBlocked);
    if (waiter.queue != nullptr) Unlink(QueueList::Head(*waiter.queue), waiter, &Waiter::nextInQueue);
    if (waiter.thread != nullptr && !waiter.thread->running) {
        waiter.thread->running = true;
        ++state.running;
    }
    if (activity) ++state.activity;
    waiter.releasedAt = state.activity;
    waiter.wake.notify_one();
}

[[noreturn]] void ReportDeadlock(ClockState& state) {
    fprintf(stderr,
            "*** SIMULATION DEADLOCK at virtual interrupt time %lld: every simulated thread waits, nothing is "
            "pending and no wait has a time-out\n",
            static_cast<long long>(state.virtualNow.load()));
    for (const ThreadRecord* thread = state.threads; thread != nullptr; thread = thread->next) {
        fprintf(stderr, "    %s: blocked in %s\n", thread->name.c_str(),
                thread->waiting != nullptr ? thread->waiting->what : "(running)");
    }
    fflush(stderr);
    abort();
}

// A RunUntil's condition not checked since something last happened; null for none.
Waiter* UncheckedCondition(const ClockState& state) {
    for (Waiter* waiter = state.blocked; waiter != nullptr; waiter = waiter->nextBlocked) {
        if (waiter->checksCondition && waiter->checkedAt != state.activity) return waiter;
    }
    return nullptr;
}

// Lock held (by `guard`). Called whenever the last running simulated thread blocks or ends:
// first every RunUntil whose condition was not checked since something last happened has it
// checked; then time moves to the earliest due time, and the waits due then are released.
// `mayCheck`: the calling thread checks conditions itself (outside the lock, counted as
// running meanwhile, so that nothing moves) instead of switching to each waiting thread.
void Schedule(ClockState& state, std::unique_lock<std::mutex>& guard, bool mayCheck) {
    while (state.isVirtual.load(std::memory_order_relaxed) && state.running == 0) {
        if (Waiter* unchecked = UncheckedCondition(state)) {
            if (!mayCheck) {
                for (; unchecked != nullptr; unchecked = UncheckedCondition(state)) {
                    Release(state, *unchecked, WaitResult::Woken, false);
                }
                return;
            }
            // The waiter stays pending, so its thread and its condition stay where they are.
            const ULONGLONG stamp = state.activity;
            ++state.running;
            guard.unlock();
            const bool holds = (*unchecked->condition)();
            guard.lock();
            --state.running;
            unchecked->checkedAt = stamp;
            if (holds) Release(state, *unchecked, WaitResult::Woken, true);
            continue;
        }
        LONGLONG earliest = kNever;
        for (const Waiter* waiter = state.blocked; waiter != nullptr; waiter = waiter->nextBlocked) {
            if (waiter->due < earliest) earliest = waiter->due;
        }
        if (earliest == kNever) {
            if (state.registered != 0) ReportDeadlock(state);
            return;
        }
        if (earliest > state.virtualNow.load(std::memory_order_relaxed)) {
            state.virtualNow.store(earliest, std::memory_order_release);
            ++state.activity;
        }
        for (Waiter* waiter = state.blocked; waiter != nullptr;) {
            Waiter* const next = waiter->nextBlocked;
            if (waiter->due <= earliest) Release(state, *waiter, WaitResult::TimedOut, true);
            waiter = next;
        }
    }
}

bool MayCheckConditions() { return sim::CurrentThread().irql == PASSIVE_LEVEL; }

WaitResult BlockWaiter(Waiter& waiter, void* lock, void (*unlock)(void*), void (*relock)(void*),
                       HangGuard hangGuard) {
    ClockState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    if (waiter.due != kNever && waiter.due <= Now()) return WaitResult::TimedOut;
    waiter.nextBlocked = state.blocked;
    state.blocked = &waiter;
    if (waiter.queue != nullptr) {
        waiter.nextInQueue = QueueList::Head(*waiter.queue);
        QueueList::Head(*waiter.queue) = &waiter;
    }
    if (waiter.thread != nullptr) {
        waiter.thread->running = false;
        --state.running;
        waiter.thread->waiting = &waiter;
    }
    // The caller's lock goes only now: whoever changes the condition under it and then
    // notifies finds this wait queued.
    if (unlock != nullptr) unlock(lock);
    Schedule(state, guard, MayCheckConditions());
    while (waiter.pending) {
        if (state.isVirtual.load(std::memory_order_relaxed)) {
            if (hangGuard == kNoHangGuard) {
                waiter.wake.wait(guard);
            } else if (waiter.wake.wait_until(guard, hangGuard) == std::cv_status::timeout) {
                Release(state, waiter, WaitResult::HangGuard, true);
            }
            continue;
        }
        const LONGLONG remaining = waiter.due == kNever ? kNever : waiter.due - Now();
        if (remaining <= 0) {
            Release(state, waiter, WaitResult::TimedOut, true);
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const LONGLONG sleep = remaining < kLongestRealSleep ? remaining : kLongestRealSleep;
        auto until = start + std::chrono::nanoseconds(sleep * 100);
        if (hangGuard < until) until = hangGuard;
        waiter.wake.wait_until(guard, until);
        if (waiter.pending && std::chrono::steady_clock::now() >= hangGuard) {
            Release(state, waiter, WaitResult::HangGuard, true);
        }
    }
    if (waiter.thread != nullptr) waiter.thread->waiting = nullptr;
    guard.unlock();
    if (relock != nullptr) relock(lock);
    return waiter.result;
}

Waiter NewWaiter(WaitQueue* queue, LONGLONG due, const char* what) {
    return Waiter(queue, t_thread, due, what, false, 0, nullptr);
}

// Lock held: a mode change sends every blocked wait round its loop again under the new rules.
void RewakeAll(ClockState& state) {
    for (Waiter* waiter = state.blocked; waiter != nullptr; waiter = waiter->nextBlocked) waiter->wake.notify_one();
}

void Forget(ClockState& state, std::unique_lock<std::mutex>& guard, ThreadRecord* record) {
    for (ThreadRecord** at = &state.threads; *at != nullptr; at = &(*at)->next) {
        if (*at == record) {
            *at = record->next;
            break;
        }
    }
    --state.registered;
    if (record->running) --state.running;
    delete record;
    Schedule(state, guard, false);
}

}  // namespace

LONGLONG Now() {
    ClockState& state = State();
    if (state.isVirtual.load(std::memory_order_acquire)) return state.virtualNow.load(std::memory_order_acquire);
    return SteadyNow() + state.realOffset.load(std::memory_order_acquire);
}

bool IsVirtual() { return State().isVirtual.load(std::memory_order_acquire); }

LONGLONG SystemNow() {
    ClockState& state = State();
    if (state.isVirtual.load(std::memory_order_acquire)) {
        return state.systemBase.load(std::memory_order_acquire) + state.virtualNow.load(std::memory_order_acquire);
    }
    return RealSystemNow();
}

LONGLONG After(LONGLONG interval) {
    const LONGLONG now = Now();
    return interval > kNever - now ? kNever : now + interval;
}

WaitResult WaitQueue::Block(void* lock, void (*unlock)(void*), void (*relock)(void*), LONGLONG due, const char* what,
                            HangGuard hangGuard) {
    Waiter waiter = NewWaiter(this, due, what);
    return BlockWaiter(waiter, lock, unlock, relock, hangGuard);
}

void WaitQueue::NotifyAll() {
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    while (m_first != nullptr) Release(state, *m_first, WaitResult::Woken, true);
}

// Nothing notifies a sleep: only its due time ends it.
void SleepUntil(LONGLONG due, const char* what) {
    Waiter waiter = NewWaiter(nullptr, due, what);
    BlockWaiter(waiter, nullptr, nullptr, nullptr, kNoHangGuard);
}

WaitResult BlockForCheck(Waiter& waiter) {
    return BlockWaiter(waiter, nullptr, nullptr, nullptr, kNoHangGuard);
}

Waiter CheckWaiter(LONGLONG due, ULONGLONG checkedAt, const std::function<bool()>& condition) {
    return Waiter(nullptr, t_thread, due, "sim::clock::RunUntil", true, checkedAt, &condition);
}

ThreadRecord* AnnounceThread(const char* name) {
    auto* record = new ThreadRecord;
    record->name = name;
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    record->next = state.threads;
    state.threads = record;
    ++state.registered;
    ++state.running;
    ++state.activity;
    return record;
}

void EnterThread(ThreadRecord* record) { t_thread = record; }

void LeaveThread() {
    ThreadRecord* const record = t_thread;
    t_thread = nullptr;
    if (record != nullptr) LeaveAnnounced(record);
}

void LeaveAnnounced(ThreadRecord* record) {
    ClockState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    Forget(state, guard, record);
}

void EnableVirtualTime() {
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.isVirtual.load(std::memory_order_relaxed)) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "sim::clock::VirtualClock created while another one is alive");
    }
    const LONGLONG now = SteadyNow() + state.realOffset.load(std::memory_order_relaxed);
    state.virtualNow.store(now, std::memory_order_release);
    state.systemBase.store(RealSystemNow() - now, std::memory_order_release);
    state.isVirtual.store(true, std::memory_order_release);
    ++state.activity;
    RewakeAll(state);
}

void DisableVirtualTime() {
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The real clock goes on from where virtual time stood, never back.
    const LONGLONG ahead = state.virtualNow.load(std::memory_order_relaxed) - SteadyNow();
    if (ahead > state.realOffset.load(std::memory_order_relaxed)) {
        state.realOffset.store(ahead, std::memory_order_release);
    }
    state.isVirtual.store(false, std::memory_order_release);
    RewakeAll(state);
}

std::thread StartSimulatedThread(const char* name, std::function<void()> body) {
    ThreadRecord* const record = AnnounceThread(name);
    try {
        return std::thread([record, body = std::move(body)] {
            EnterThread(record);
            body();
            LeaveThread();
        });
    } catch (...) {
        LeaveAnnounced(record);
        throw;
    }
}

// The thread's own registration count is only touched by the thread itself.
SimulatedThread::SimulatedThread(const char* name) {
    if (t_thread != nullptr) {
        ++t_thread->registrations;
        return;
    }
    EnterThread(AnnounceThread(name));
}

SimulatedThread::~SimulatedThread() {
    if (--t_thread->registrations == 0) LeaveThread();
}

}  // namespace sim::clock
