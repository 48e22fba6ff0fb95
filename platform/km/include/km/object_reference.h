// References to kernel objects by pointer: what a handle stands for, held independently of it.
#pragma once

#include "km/status.h"

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

extern "C" {
// The simulation supports a null handleInformation only.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
}
