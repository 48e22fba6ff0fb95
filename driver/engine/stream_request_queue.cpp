/*
 * Keeps a spin-locked FIFO of buffer regions, each held in an entry taken from the shared
 * lookaside list. Append adds a region at the tail, and Consume hands regions from the head to a
 * callback, advancing each entry's cursor as bytes are taken. Fully taken entries, and all entries
 * on Flush, go back to the lookaside list. Initialize must run before any other member.
 */
#include "engine/stream_request_queue.h"

void StreamRequestQueue::Initialize(PLOOKASIDE_LIST_EX entries) {
    KeInitializeSpinLock(&m_lock);
    InitializeListHead(&m_requests);
    m_entries = entries;
}

NTSTATUS StreamRequestQueue::Append(PVOID address, ULONG bytes) {
    auto* entry = static_cast<Entry*>(ExAllocateFromLookasideListEx(m_entries));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    entry->cursor = static_cast<PUCHAR>(address);
    entry->remaining = bytes;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    InsertTailList(&m_requests, &entry->link);
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_SUCCESS;
}

void StreamRequestQueue::Flush() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    while (!IsListEmpty(&m_requests)) {
        ExFreeToLookasideListEx(m_entries, CONTAINING_RECORD(RemoveHeadList(&m_requests), Entry, link));
    }
    KeReleaseSpinLock(&m_lock, irql);
}

ULONG StreamRequestQueue::Consume(ULONG bytes, RegionConsumer consumer, PVOID context) {
    ULONG taken = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    while (taken < bytes && !IsListEmpty(&m_requests)) {
        Entry* entry = CONTAINING_RECORD(m_requests.Flink, Entry, link);
        // The smaller of what is still wanted and what the entry holds. With 100 bytes wanted and
        // 60 remaining, 60 are offered, and the next entry is offered the other 40.
        const ULONG wanted = bytes - taken < entry->remaining ? bytes - taken : entry->remaining;
        // An entry with nothing left is never handed to the consumer; it counts as exhausted and
        // is freed just below.
        const ULONG took = wanted == 0 ? 0 : consumer(context, entry->cursor, wanted);
        entry->cursor += took;
        entry->remaining -= took;
        taken += took;
        // Only a fully taken entry leaves the list; a partly taken one keeps its advanced cursor
        // for the next call.
        if (entry->remaining == 0) {
            RemoveEntryList(&entry->link);
            ExFreeToLookasideListEx(m_entries, entry);
        } else if (took < wanted) {
            break;  // the consumer has no room for more
        }
    }
    // The consumer runs with the spin lock held, so it must work at DISPATCH_LEVEL and must not
    // call back into this queue.
    KeReleaseSpinLock(&m_lock, irql);
    return taken;
}

bool StreamRequestQueue::IsEmpty() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    const bool empty = IsListEmpty(&m_requests) != FALSE;
    KeReleaseSpinLock(&m_lock, irql);
    return empty;
}
