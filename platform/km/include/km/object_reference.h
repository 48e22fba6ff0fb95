// References to kernel objects by pointer: what a handle stands for, held independently of it.
#pragma once

#include "km/status.h"

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

// Access rights a handle grants.
#define SYNCHRONIZE 0x00100000UL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#define EVENT_QUERY_STATE 0x0001UL
#define EVENT_MODIFY_STATE 0x0002UL
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3UL)

extern "C" {
extern POBJECT_TYPE* ExEventObjectType;

// A handle of the calling thread's process (sim/user_process.h) is looked up there and needs
// AccessMode UserMode, which also checks the access it grants; a kernel handle needs KernelMode.
// Referencing a process's handle with KernelMode is a bug check, as under Driver Verifier.
// The simulation supports a null handleInformation only.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
}
