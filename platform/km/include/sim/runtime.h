// Test-facing controls of the kernel simulation runtime. Nothing in driver/ includes this file.
#pragma once

#include <optional>

#include "km/types.h"

namespace sim {

// Ends the process the way a bug check ends Windows: one line naming the code, the four
// parameters and what was violated, then abort(). Tests that expect one use death tests.
[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                           const char* format, ...) SIM_PRINTF_FORMAT(6, 7);

// Bug-checks with IRQL_NOT_LESS_OR_EQUAL unless the current IRQL is at most maxIrql.
void RequireIrqlAtMost(KIRQL maxIrql, const char* call);
// Bug-checks unless the current IRQL is exactly irql.
void RequireIrql(KIRQL irql, const char* call);
// Bug-checks when pointer is null: the kits forbid it for this argument.
void RequireArgument(const void* pointer, const char* call, const char* argument);

// The IRQL of the calling thread, as the runtime's own threads and tests set it.
void SetCurrentIrql(KIRQL irql);

// Raises the calling thread to an IRQL for a scope, as an interrupt or DPC would.
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL irql);
    ~ScopedIrql();
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL m_previous;
};

// The clock resolution the driver has raised with ExSetTimerResolution and not released yet
// (100-ns units); nothing when it has none raised.
std::optional<ULONG> RequestedTimerResolution();

// Receives every DbgPrintEx line, formatted and without its line break, whether or not
// BRK7_TRACE sends it to stderr as well. Null removes the sink. Set it while no driver code
// runs; it is called on the printing thread.
using DebugPrintSink = void (*)(void* context, ULONG level, const char* line);
void SetDebugPrintSink(DebugPrintSink sink, void* context);

// Runs `step(context)` once on the calling thread at its next spin lock acquisition, before the
// lock is taken: a test puts another thread's work at exactly that point of the code under test
// instead of hoping a race lands there.
void BeforeNextSpinLockAcquire(void (*step)(void* context), void* context);

// Makes the calling thread a fresh thread at PASSIVE_LEVEL, holding no spin locks or mutexes.
// A test that expects a bug check resets nothing: the process is gone.
void ResetCurrentThread();

}  // namespace sim
