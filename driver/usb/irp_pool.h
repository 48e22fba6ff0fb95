// A pool of IRPs the driver allocated for one target device: filled at start, grown when a
// transfer finds it empty, never shrunk until it is freed. IRPs sit in a free list under an
// in-stack queued spin lock; a taken IRP is the caller's until it is returned.
#pragma once

#include "kernel_platform.h"

class CIrpPool {
public:
    CIrpPool();
    CIrpPool(const CIrpPool&) = delete;
    CIrpPool& operator=(const CIrpPool&) = delete;

    // Allocates `count` IRPs of `stackSize` locations; one that cannot be allocated is skipped
    // and the pool is simply smaller. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Fill(CHAR stackSize, ULONG count);
    // The first free IRP, reinitialised with status success; a new IRP when none is free; null
    // when none can be allocated. IRQL <= DISPATCH_LEVEL.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    PIRP Take();
    // Puts a taken IRP back at the tail. IRQL <= DISPATCH_LEVEL.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void Return(PIRP irp);
    // Frees every IRP in the free list: all taken IRPs must have been returned.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void FreeAll();

private:
    _IRQL_requires_max_(DISPATCH_LEVEL)
    PIRP PopFree();

    KSPIN_LOCK m_lock;  // guards m_free
    LIST_ENTRY m_free;  // linked through Tail.Overlay.ListEntry, which the owner of an IRP may use
    CHAR m_stackSize;
};
