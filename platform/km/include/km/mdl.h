// Memory descriptor lists: a buffer's pages, their lock state and their mappings. The system
// mapping of an MDL is the buffer's own address. A mapping into user space is a second view of
// the same pages at another address, in the process of the calling thread (sim/user_process.h);
// it is made only of pool pages that hold nothing but the buffer's block (a pool block of a page
// or more, as on Windows), and must be undone in that process before the process ends. Every
// mapping is recorded, so that unmapping what is not mapped, unmapping in the wrong process, or
// freeing an MDL that is still mapped or locked is caught.
#pragma once

#include "km/types.h"

#ifndef PAGE_SIZE
#define PAGE_SIZE 0x1000UL
#endif
#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#endif

typedef SHORT CSHORT;
typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _IRP IRP, *PIRP;

// Followed in memory by one PFN_NUMBER for each page the buffer spans.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;  // bytes, with the page array
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;  // of the buffer within the first page
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_WRITE_OPERATION 0x0080

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;

// Flags a driver may add to an MM_PAGE_PRIORITY.
#define MdlMappingNoWrite 0x80000000UL
#define MdlMappingNoExecute 0x40000000UL

// Flags of MmAllocatePagesForMdlEx.
#define MM_DONT_ZERO_ALLOCATION 0x00000001UL
#define MM_ALLOCATE_FROM_LOCAL_NODE_ONLY 0x00000002UL
#define MM_ALLOCATE_FULLY_REQUIRED 0x00000004UL
#define MM_ALLOCATE_NO_WAIT 0x00000008UL

#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, size) \
    ((ULONG)((BYTE_OFFSET(va) + (ULONG_PTR)(size) + PAGE_SIZE - 1) >> PAGE_SHIFT))

extern "C" {
// The simulation supports a null irp only: attaching the MDL to an IRP is the caller's job.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp);
void IoFreeMdl(PMDL mdl);

void MmBuildMdlForNonPagedPool(PMDL mdl);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);

// requestedAddress must be null. A KernelMode mapping is the MDL's system address; a UserMode
// mapping must be undone with MmUnmapLockedPages, in the same process, before the MDL is
// unlocked or freed. Where Windows raises an exception for a user mapping that fails, the
// simulation returns null.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode,
                                   MEMORY_CACHING_TYPE cacheType, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
// The system address of a locked MDL or one built for non-paged pool, mapping it if need be.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// Pages come from the simulated pool, so pages never freed show up as a leak. The MDL itself is
// freed with ExFreePool after MmFreePagesFromMdl.
PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                             PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes,
                             MEMORY_CACHING_TYPE cacheType, ULONG flags);
void MmFreePagesFromMdl(PMDL mdl);
}

inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
    return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
}
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
