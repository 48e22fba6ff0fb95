// Lookaside lists. Entries come from the list's allocate routine or the pool with the list's
// tag; freed entries are cached up to the list's depth and go back to pool when it is full or
// when the list is deleted.
#include "km/lookaside.h"

#include <mutex>

#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "sim/runtime.h"

namespace {

constexpr USHORT kDepth = 4;  // the kernel's minimum depth; the simulation does not tune it
constexpr ULONG kInitialised = 0x4C6B6153;  // GENERAL_LOOKASIDE_POOL::State
constexpr ULONG kDeleted = 0x44656C21;

// Selects the callbacks an entry goes through: Allocate and Free for the NPaged list, AllocateEx
// and FreeEx for the Ex list. Either kind falls back to the pool when its pointer is null.
enum class Kind { kNPaged, kEx };

// The lock is allocated and never deleted, so it stays usable while static objects are being
// destroyed.
std::mutex& CacheLock() {  // guards every list's cache; taken with no other runtime lock held
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The paged pool types are odd (PagedPool is 1, NonPagedPool is 0), so the low bit picks the IRQL
// limit in RequireUsable.
bool IsPagedPool(POOL_TYPE type) { return (type & 1) != 0; }

// Shared setup for both list kinds. It zeroes the whole structure, callbacks and counters
// included, so callers must set their callbacks after it. It marks the list with kInitialised so
// later calls can tell it apart from a deleted or untouched list.
void Initialise(GENERAL_LOOKASIDE_POOL* list, POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth,
                const char* call) {
    sim::RequireArgument(list, call, "Lookaside");
    if (depth != 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(list), depth, 0,
                      "%s with Depth %u; the parameter is reserved and must be 0", call, depth);
    }
    // Size is stored as a ULONG, so an entry must be 1 to 0xFFFFFFFF bytes.
    if (size == 0 || size > 0xFFFFFFFFu) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(list), size, 0,
                      "%s with entry size %zu", call, size_t(size));
    }
    *list = GENERAL_LOOKASIDE_POOL{};
    list->ListHead.Next = nullptr;
    list->Depth = kDepth;
    list->Type = type;
    list->Tag = tag;
    // A cached entry holds the link to the next one.
    list->Size = ULONG(size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size);
    list->State = kInitialised;
}

void RequireUsable(const GENERAL_LOOKASIDE_POOL* list, const char* call) {
    sim::RequireArgument(list, call, "Lookaside");
    if (list->State != kInitialised) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(list), list->State, 0,
                      "%s on %p, which %s", call, static_cast<const void*>(list),
                      list->State == kDeleted ? "was deleted" : "was never initialised");
    }
    // A list of paged entries may be used only at APC_LEVEL or below; a non-paged list allows
    // DISPATCH_LEVEL.
    sim::RequireIrqlAtMost(IsPagedPool(list->Type) ? APC_LEVEL : DISPATCH_LEVEL, call);
}

// Pops the most recently freed entry under the cache lock. Every call counts in TotalAllocates,
// and a miss also counts in AllocateMisses. The lock is released before the allocate routine or
// the pool is called, so neither ever runs under it.
PVOID Allocate(GENERAL_LOOKASIDE_POOL* list, Kind kind, const char* call) {
    RequireUsable(list, call);
    {
        std::lock_guard<std::mutex> guard(CacheLock());
        ++list->TotalAllocates;
        if (PSINGLE_LIST_ENTRY entry = list->ListHead.Next) {
            list->ListHead.Next = entry->Next;
            --list->CachedEntries;
            return entry;
        }
        ++list->AllocateMisses;
    }
    // The Ex routine also receives the list itself, cast to its Ex type.
    if (kind == Kind::kEx && list->AllocateEx != nullptr) {
        return list->AllocateEx(list->Type, list->Size, list->Tag,
                                reinterpret_cast<PLOOKASIDE_LIST_EX>(list));
    }
    if (kind == Kind::kNPaged && list->Allocate != nullptr) {
        return list->Allocate(list->Type, list->Size, list->Tag);
    }
    // With no routine for this kind, the list's pool type, size and tag are used, and whatever the
    // pool returns is passed on.
    return ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
}

void ReturnToPool(GENERAL_LOOKASIDE_POOL* list, Kind kind, PVOID entry) {
    if (kind == Kind::kEx && list->FreeEx != nullptr) {
        list->FreeEx(entry, reinterpret_cast<PLOOKASIDE_LIST_EX>(list));
    } else if (kind == Kind::kNPaged && list->Free != nullptr) {
        list->Free(entry);
    } else {
        ExFreePoolWithTag(entry, list->Tag);
    }
}

// Pushes the entry onto the cache unless the cache already holds Depth entries. The link
// overwrites the entry's first bytes, so its contents are not kept. With Depth 4, the fifth free
// in a row without an allocation goes back to pool and counts as a FreeMiss.
void Free(GENERAL_LOOKASIDE_POOL* list, Kind kind, PVOID entry, const char* call) {
    RequireUsable(list, call);
    sim::RequireArgument(entry, call, "Entry");
    {
        std::lock_guard<std::mutex> guard(CacheLock());
        ++list->TotalFrees;
        if (list->CachedEntries < list->Depth) {
            auto* link = static_cast<PSINGLE_LIST_ENTRY>(entry);
            link->Next = list->ListHead.Next;
            list->ListHead.Next = link;
            ++list->CachedEntries;
            return;
        }
        ++list->FreeMisses;
    }
    ReturnToPool(list, kind, entry);
}

// Takes the whole chain and empties the cache under the lock. It then returns each entry outside
// the lock, choosing the routine the same way Free does.
void Delete(GENERAL_LOOKASIDE_POOL* list, Kind kind, const char* call) {
    RequireUsable(list, call);
    PSINGLE_LIST_ENTRY cached;
    {
        std::lock_guard<std::mutex> guard(CacheLock());
        cached = list->ListHead.Next;
        list->ListHead.Next = nullptr;
        list->CachedEntries = 0;
    }
    while (cached != nullptr) {
        PSINGLE_LIST_ENTRY next = cached->Next;
        ReturnToPool(list, kind, cached);
        cached = next;
    }
    // Once marked, any later use reports that the list was deleted rather than never initialised.
    list->State = kDeleted;
}

}  // namespace

extern "C" {

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth) {
    const char* call = "ExInitializeNPagedLookasideList";
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, call);
    if ((flags & ~POOL_NX_ALLOCATION) != 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(lookaside), flags, 0,
                      "%s with Flags 0x%X; the simulation supports 0 and POOL_NX_ALLOCATION", call,
                      flags);
    }
    sim::RequireArgument(lookaside, call, "Lookaside");
    Initialise(&lookaside->L, (flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool, size,
               tag, depth, call);
    // Set after Initialise, which zeroes them; a null routine means the pool is used instead.
    lookaside->L.Allocate = allocate;
    lookaside->L.Free = free;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
    // Each public entry point differs only in its Kind and call name, and the name appears in
    // every report.
    sim::RequireArgument(lookaside, "ExAllocateFromNPagedLookasideList", "Lookaside");
    return Allocate(&lookaside->L, Kind::kNPaged, "ExAllocateFromNPagedLookasideList");
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
    sim::RequireArgument(lookaside, "ExFreeToNPagedLookasideList", "Lookaside");
    Free(&lookaside->L, Kind::kNPaged, entry, "ExFreeToNPagedLookasideList");
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
    sim::RequireArgument(lookaside, "ExDeleteNPagedLookasideList", "Lookaside");
    Delete(&lookaside->L, Kind::kNPaged, "ExDeleteNPagedLookasideList");
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PALLOCATE_FUNCTION_EX allocate,
                                     PFREE_FUNCTION_EX free, POOL_TYPE poolType, ULONG flags,
                                     SIZE_T size, ULONG tag, USHORT depth) {
    const char* call = "ExInitializeLookasideListEx";
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, call);
    // Allocate never raises; whether or not this flag is set, a failed allocation hands back
    // whatever the routine or pool returned.
    if ((flags & ~EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE) != 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(lookaside), flags, 0,
                      "%s with Flags 0x%X; without exceptions the simulation supports 0 and "
                      "EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE",
                      call, flags);
    }
    sim::RequireArgument(lookaside, call, "Lookaside");
    Initialise(&lookaside->L, poolType, size, tag, depth, call);
    lookaside->L.AllocateEx = allocate;
    lookaside->L.FreeEx = free;
    // Always succeeds, because every problem found above stops the run instead of returning a
    // status.
    return STATUS_SUCCESS;
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX lookaside) {
    sim::RequireArgument(lookaside, "ExAllocateFromLookasideListEx", "Lookaside");
    return Allocate(&lookaside->L, Kind::kEx, "ExAllocateFromLookasideListEx");
}

void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PVOID entry) {
    sim::RequireArgument(lookaside, "ExFreeToLookasideListEx", "Lookaside");
    Free(&lookaside->L, Kind::kEx, entry, "ExFreeToLookasideListEx");
}

void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX lookaside) {
    sim::RequireArgument(lookaside, "ExDeleteLookasideListEx", "Lookaside");
    Delete(&lookaside->L, Kind::kEx, "ExDeleteLookasideListEx");
}

}  // extern "C"
