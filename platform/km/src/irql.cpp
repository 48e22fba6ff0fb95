/*
 * Keeps a simulated IRQL for each thread in a thread-local ThreadState that is created on first
 * use, and checks kernel calls against it. When a caller is at the wrong level or passes a null
 * argument, the run stops through BugCheck. The Require and Check helpers only read the level.
 * SetCurrentIrql, ScopedIrql and the exported Ke routines change it, and the Ke routines and
 * ScopedIrql refuse to move the level the wrong way.
 */
#include "km/irql.h"

#include <atomic>

#include "sim/runtime.h"
#include "thread_state.h"

namespace sim {

// Each thread builds its ThreadState on its first call. Ids come from one counter shared by all
// threads, so the first thread to call gets 1 and the next gets 2.
ThreadState& CurrentThread() {
    static std::atomic<ULONG_PTR> nextId{1};
    thread_local ThreadState state = [] {
        ThreadState fresh;
        fresh.id = nextId.fetch_add(1);
        return fresh;
    }();
    return state;
}

void SetCurrentIrql(KIRQL irql) { CurrentThread().irql = irql; }

void RequireIrqlAtMost(KIRQL maxIrql, const char* call) {
    const KIRQL current = CurrentThread().irql;
    if (current > maxIrql) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, current, maxIrql, 0,
                 "%s called at IRQL %u; it requires IRQL <= %u", call, current, maxIrql);
    }
}

void RequireIrql(KIRQL irql, const char* call) {
    const KIRQL current = CurrentThread().irql;
    if (current != irql) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, current, irql, 0,
                 "%s called at IRQL %u; it requires IRQL == %u", call, current, irql);
    }
}

void RequireArgument(const void* pointer, const char* call, const char* argument) {
    if (pointer == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                 "%s called with a null %s", call, argument);
    }
}

void CheckPagedCode(const char* function) {
    const KIRQL current = CurrentThread().irql;
    if (current > APC_LEVEL) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, current, APC_LEVEL, 0,
                 "pageable code %s runs at IRQL %u", function, current);
    }
}

// Only raises the level. The destructor restores the saved level, so nested scopes must end in
// reverse order.
ScopedIrql::ScopedIrql(KIRQL irql) : m_previous(CurrentThread().irql) {
    if (irql < m_previous) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, m_previous, irql, 0,
                 "ScopedIrql lowers IRQL from %u to %u", m_previous, irql);
    }
    CurrentThread().irql = irql;
}

ScopedIrql::~ScopedIrql() { CurrentThread().irql = m_previous; }

// Keeps the id, so the thread stays distinct from others after the reset.
void ResetCurrentThread() {
    ThreadState& state = CurrentThread();
    const ULONG_PTR id = state.id;
    state = ThreadState{};
    state.id = id;
}

}  // namespace sim

extern "C" {

KIRQL KeGetCurrentIrql() { return sim::CurrentThread().irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    // Checked before the level changes, so a null OldIrql stops the run with the IRQL untouched.
    sim::RequireArgument(oldIrql, "KeRaiseIrql", "OldIrql");
    const KIRQL current = sim::CurrentThread().irql;
    if (newIrql < current) {
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, current, newIrql, 0,
                      "KeRaiseIrql to %u from the higher IRQL %u", newIrql, current);
    }
    *oldIrql = current;
    sim::CurrentThread().irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    const KIRQL current = sim::CurrentThread().irql;
    if (newIrql > current) {
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, current, newIrql, 0,
                      "KeLowerIrql to %u from the lower IRQL %u", newIrql, current);
    }
    sim::CurrentThread().irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

}  // extern "C"
