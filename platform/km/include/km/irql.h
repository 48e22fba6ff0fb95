// Interrupt request levels, bug checks and paged-code checks.
//
// The simulation keeps one IRQL per thread. Every kernel call checks the level its documentation
// allows and bug-checks otherwise, as Driver Verifier would; a bug check ends the process with a
// message naming the call, so a test that expects one is a death test.
#pragma once

#include "km/types.h"

// Bug check codes the simulation raises.
#define IRQL_NOT_LESS_OR_EQUAL                      0x0000000AUL
#define APC_INDEX_MISMATCH                          0x00000001UL
#define SPIN_LOCK_NOT_OWNED                         0x00000010UL
#define THREAD_NOT_MUTEX_OWNER                      0x00000011UL
#define MUTEX_LEVEL_NUMBER_VIOLATION                0x0000000DUL
#define INVALID_PROCESS_ATTACH_ATTEMPT              0x00000005UL
#define MULTIPLE_IRP_COMPLETE_REQUESTS              0x00000044UL
#define NO_MORE_IRP_STACK_LOCATIONS                 0x00000035UL
#define BAD_POOL_CALLER                             0x000000C2UL
#define DRIVER_VERIFIER_DETECTED_VIOLATION          0x000000C4UL
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0x000000CEUL
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL               0x000000D1UL
#define IRQL_GT_ZERO_AT_SYSTEM_SERVICE              0x0000004AUL
#define INVALID_DATA_ACCESS_TRAP                    0x00000004UL
#define MANUALLY_INITIATED_CRASH                    0x000000E2UL

extern "C" {
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
}

// Checks that the caller may touch pageable code or data.
#define PAGED_CODE() ::sim::CheckPagedCode(__func__)
// Marks a function as pageable; the host build has no sections to page.
#define PAGED_FN

namespace sim {
void CheckPagedCode(const char* function);
}
