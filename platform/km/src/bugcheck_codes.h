// Bug check codes the runtime raises beyond the common ones in km/irql.h. Drivers never name
// these, so they stay inside the runtime.
#pragma once

#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009UL
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000CUL
#define REFERENCE_BY_POINTER 0x00000018UL
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001EUL
#define THREAD_TERMINATE_HELD_MUTEX 0x4000008AUL
// Parameter 1: 0 a timer, 1 a DPC; then the object, the start and end of the memory freed.
#define TIMER_OR_DPC_INVALID 0x000000C7UL

// Parameter 1 of DRIVER_VERIFIER_DETECTED_VIOLATION for a thread acquiring a lock it holds.
#define VERIFIER_SELF_DEADLOCK 0x1000UL
