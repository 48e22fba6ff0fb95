// Lookaside lists: fixed-size allocations from pool with a small per-list cache of freed entries.
#pragma once

#include "km/types.h"

struct _LOOKASIDE_LIST_EX;

typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
typedef VOID (*PFREE_FUNCTION)(PVOID buffer);
typedef PVOID (*PALLOCATE_FUNCTION_EX)(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag,
                                       struct _LOOKASIDE_LIST_EX* lookaside);
typedef VOID (*PFREE_FUNCTION_EX)(PVOID buffer, struct _LOOKASIDE_LIST_EX* lookaside);

// The part both kinds of list share.
typedef struct _GENERAL_LOOKASIDE_POOL {
    SINGLE_LIST_ENTRY ListHead;  // cached free entries
    USHORT Depth;                // most entries the cache holds
    USHORT CachedEntries;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    union {
        PALLOCATE_FUNCTION_EX AllocateEx;
        PALLOCATE_FUNCTION Allocate;
    };
    union {
        PFREE_FUNCTION_EX FreeEx;
        PFREE_FUNCTION Free;
    };
    ULONG State;  // initialised, deleted, or neither
} GENERAL_LOOKASIDE_POOL, *PGENERAL_LOOKASIDE_POOL;

typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE_POOL L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

typedef struct _LOOKASIDE_LIST_EX {
    GENERAL_LOOKASIDE_POOL L;
} LOOKASIDE_LIST_EX, *PLOOKASIDE_LIST_EX;

#define POOL_NX_ALLOCATION 0x00000200UL
#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL 0x00000001UL
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002UL

extern "C" {
// flags: 0 or POOL_NX_ALLOCATION; depth is reserved and must be 0.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);
// Frees the cached entries; entries still allocated remain the caller's to free to pool.
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);

// flags: 0 or EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE; depth is reserved and must be 0.
NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PALLOCATE_FUNCTION_EX allocate,
                                     PFREE_FUNCTION_EX free, POOL_TYPE poolType, ULONG flags,
                                     SIZE_T size, ULONG tag, USHORT depth);
PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX lookaside);
void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PVOID entry);
void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX lookaside);
}
