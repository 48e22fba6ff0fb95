// The WaveRT stream's requests of one direction: regions of its cyclic buffer, queued by the
// miniport's stream at its own pace and consumed by the direction's source or sink as packets
// move. Entries come from a lookaside list the adapter owns and shares between both queues.
#pragma once

#include "kernel_platform.h"

class StreamRequestQueue {
public:
    // Where a consumer is handed each queued region, in order: it takes up to `bytes` bytes at
    // `address` and reports how many it took.
    using RegionConsumer = ULONG (*)(PVOID context, PUCHAR address, ULONG bytes);

    // `entries`: a lookaside list of RequestEntryBytes() blocks, alive as long as the queue.
    // Any IRQL <= DISPATCH_LEVEL, as every member.
    void Initialize(PLOOKASIDE_LIST_EX entries);
    static constexpr ULONG RequestEntryBytes();

    // Appends a region; without an entry the request is dropped (STATUS_INSUFFICIENT_RESOURCES).
    NTSTATUS Append(PVOID address, ULONG bytes);
    // Gives every entry back.
    void Flush();
    // Hands the queued regions to `consumer` in order until `bytes` bytes are taken or the
    // queue runs dry; exhausted entries go back to the list. Returns the bytes taken.
    ULONG Consume(ULONG bytes, RegionConsumer consumer, PVOID context);
    bool IsEmpty();

private:
    struct Entry {
        LIST_ENTRY link;
        PUCHAR cursor;
        ULONG remaining;
    };

    KSPIN_LOCK m_lock;     // guards m_requests
    LIST_ENTRY m_requests;  // Entry::link, oldest first
    PLOOKASIDE_LIST_EX m_entries;
};

constexpr ULONG StreamRequestQueue::RequestEntryBytes() { return sizeof(Entry); }
