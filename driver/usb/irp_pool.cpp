/*
 * Fill parks its IRPs through Return, and Take pops the head under the lock or falls back to a
 * fresh IRP of the stack size Fill recorded. FreeAll drains only what is in the list.
 */
#include "irp_pool.h"

CIrpPool::CIrpPool() : m_lock(0), m_free{}, m_stackSize(0) {
    KeInitializeSpinLock(&m_lock);
    InitializeListHead(&m_free);
}

void CIrpPool::Fill(CHAR stackSize, ULONG count) {
    PAGED_CODE();
    m_stackSize = stackSize;
    for (ULONG i = 0; i < count; ++i) {
        PIRP irp = IoAllocateIrp(stackSize, FALSE);
        if (irp != nullptr) Return(irp);
    }
}

PIRP CIrpPool::Take() {
    PIRP irp = PopFree();
    if (irp != nullptr) {
        // A recycled IRP still holds its last request's state, and IoReuseIrp resets it; a fresh
        // one from IoAllocateIrp needs no reset.
        IoReuseIrp(irp, STATUS_SUCCESS);
        return irp;
    }
    // Grows for good: completion returns the new IRP to the list like any other.
    return IoAllocateIrp(m_stackSize, FALSE);
}

void CIrpPool::Return(PIRP irp) {
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&m_lock, &lockHandle);
    InsertTailList(&m_free, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lockHandle);
}

void CIrpPool::FreeAll() {
    while (PIRP irp = PopFree()) IoFreeIrp(irp);
}

PIRP CIrpPool::PopFree() {
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&m_lock, &lockHandle);
    if (!IsListEmpty(&m_free)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&m_free), IRP, Tail.Overlay.ListEntry);
    }
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    return irp;
}
