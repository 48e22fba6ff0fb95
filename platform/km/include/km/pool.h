// Executive pool. Every block carries a four-character tag; the simulation records each block so
// that a leak at driver unload, a double free or a free of foreign memory is a bug check.
#pragma once

#include "km/types.h"

extern "C" {
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);
}
