// MDLs. The page array holds made-up page numbers (the virtual page); locking, mapping and
// page ownership are recorded so that the driver's use of them can be checked. A mapping into
// user space is a second view of the same pages (shared_pages.h) at an address of its own in
// the calling thread's process (sim/user_process.h), as on Windows.
#include "km/mdl.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "km/irql.h"
#include "km/pool.h"
#include "pool_pages.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"
#include "user_process_internal.h"

namespace {

// One tag is for the MDL structures and one for the blocks behind MmAllocatePagesForMdlEx pages.
// Each free passes the tag the block was allocated with.
constexpr ULONG kMdlTag = sim::pool::Tag("Mdl ");
constexpr ULONG kPagesTag = sim::pool::Tag("MdlP");

using sim::user::internal::ProcessState;

// One mapping of an MDL into a process: a view of the pool pages that hold the MDL's buffer.
struct UserMapping {
    PMDL mdl;
    PVOID address;  // what the driver was given: the view plus the buffer's place in the pages
    // The pool pages the buffer lies in; the view covers exactly these.
    sim::pages::Region pages;
    // Start of the view, needed to unmap it. address lies past it by the buffer's offset within
    // the pages.
    void* view;
    // The process the view was made in; unmapping from any other process stops the run.
    const ProcessState* process;
};

// Mappings into user space and pages owned by MDLs, which the MDL itself has no room for.
struct MdlRecords {
    std::mutex lock;  // taken with no other runtime lock held
    std::vector<UserMapping> userMappings;
    std::set<std::pair<PMDL, PVOID>> unmappedViews;  // user mappings undone, until the MDL goes
    std::map<PMDL, PVOID> ownedPages;  // MmAllocatePagesForMdlEx: the pool block behind the pages
};

// Never deleted, so the records outlive static destruction.
MdlRecords& Records() {
    static MdlRecords* records = new MdlRecords;
    return *records;
}

// Counts this MDL's live user mappings. One MDL can be mapped several times, and each mapping is a
// separate view.
ULONG UserMappings(PMDL mdl) {
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    ULONG count = 0;
    for (const UserMapping& mapping : records.userMappings) count += mapping.mdl == mdl ? 1 : 0;
    return count;
}

// Called when the MDL is freed. Otherwise a later MDL allocated at the same address would have its
// first unmaps reported as second ones.
void ForgetUnmappedViews(PMDL mdl) {
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    for (auto at = records.unmappedViews.begin(); at != records.unmappedViews.end();) {
        at = at->first == mdl ? records.unmappedViews.erase(at) : std::next(at);
    }
}

// A view of the pages that hold the MDL's buffer in the calling thread's process.
PVOID MapIntoProcess(PMDL mdl, const char* call) {
    // A null process means the thread belongs to the system process.
    const ProcessState* process = sim::user::internal::CurrentProcess();
    if (process == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), 0, 0,
                      "%s of MDL %p into user space from a thread of the system process, which has no "
                      "user address space",
                      call, static_cast<void*>(mdl));
    }
    PVOID const buffer = MmGetMdlVirtualAddress(mdl);
    sim::pages::Region pages;
    // PagesOf fails when the buffer shares its pages with other pool data, which a view would
    // expose to the process.
    if (!sim::pool_internal::PagesOf(buffer, mdl->ByteCount, &pages)) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), ULONG_PTR(buffer), mdl->ByteCount,
                      "%s of MDL %p (%p, %u bytes) into user space: the buffer does not lie in pool pages "
                      "of its own (a block below a page shares its pages with other kernel data, which "
                      "the process would see)",
                      call, static_cast<void*>(mdl), buffer, mdl->ByteCount);
    }
    void* const view = sim::pages::MapView(pages);
    // A failed view returns null and records nothing.
    if (view == nullptr) return nullptr;
    // Counts the view with the pool; UnmapFromProcess counts it back down.
    sim::pool_internal::CountView(pages.base, true);
    // The view begins where pages.base does, so the buffer's offset within its pages is added. For
    // example, a buffer at pages.base + 0x40 mapped at view V is returned as V + 0x40.
    PVOID const address = static_cast<UCHAR*>(view) + (static_cast<UCHAR*>(buffer) - static_cast<UCHAR*>(pages.base));
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    records.userMappings.push_back({mdl, address, pages, view, process});
    return address;
}

// Undoes a user mapping of the MDL at `address`; false when there is none.
bool UnmapFromProcess(PMDL mdl, PVOID address, const char* call) {
    // Looks up the mapping by both MDL and address and copies it out under the lock.
    UserMapping mapping;
    {
        MdlRecords& records = Records();
        std::lock_guard<std::mutex> guard(records.lock);
        auto found = records.userMappings.begin();
        while (found != records.userMappings.end() && !(found->mdl == mdl && found->address == address)) ++found;
        if (found == records.userMappings.end()) return false;
        mapping = *found;
        if (mapping.process != sim::user::internal::CurrentProcess()) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), ULONG_PTR(address), 0,
                          "%s of the user mapping %p of MDL %p outside the process it was made in: the "
                          "unmapping would remove that range from whatever process runs now",
                          call, address, static_cast<void*>(mdl));
        }
        records.userMappings.erase(found);
        // Remembered so that unmapping the same address again is reported as a double unmap, not
        // as a wrong address.
        records.unmappedViews.insert({mdl, address});
    }
    // The record is already gone when the view is removed, and the removal happens outside the
    // lock, from the copy.
    sim::RequireIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages of a user-space mapping");
    sim::pages::UnmapView(mapping.view, mapping.pages.bytes);
    sim::pool_internal::CountView(mapping.pages.base, false);
    return true;
}

bool WasUnmappedView(PMDL mdl, PVOID address) {
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    return records.unmappedViews.count({mdl, address}) != 0;
}

bool OwnsPages(PMDL mdl) {
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    return records.ownedPages.count(mdl) != 0;
}

// format receives the call name first and then the MDL pointer. The MDL and its flags become the
// BugCheck parameters.
[[noreturn]] void MdlViolation(PMDL mdl, const char* format, const char* call) {
    sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), USHORT(mdl->MdlFlags), 0,
                  format, call, static_cast<void*>(mdl));
}

void RequireNoUserMapping(PMDL mdl, const char* call) {
    if (const ULONG mappings = UserMappings(mdl)) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), mappings, 0,
                      "%s of MDL %p, which is still mapped into user space %u time(s): "
                      "MmUnmapLockedPages first",
                      call, static_cast<void*>(mdl), mappings);
    }
}

// Writes one made-up page number for each page the buffer spans, counting up from StartVa's
// virtual page. With 4096-byte pages, a buffer at 0x10F00 of 0x200 bytes spans two pages, so the
// array gets 0x10 and 0x11.
void FillPageArray(PMDL mdl) {
    const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    const PFN_NUMBER first = ULONG_PTR(mdl->StartVa) >> PAGE_SHIFT;
    for (ULONG i = 0; i < pages; ++i) MmGetMdlPfnArray(mdl)[i] = first + i;
}

// An MDL for [virtualAddress, +length) from pool, or null when pool is exhausted.
PMDL NewMdl(PVOID virtualAddress, ULONG length, const char* call) {
    // The header is followed by one PFN_NUMBER for each spanned page. A total above 0xFFFF stops
    // the run instead of returning a smaller MDL.
    const SIZE_T size =
        sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(virtualAddress, length) * sizeof(PFN_NUMBER);
    if (size > 0xFFFF) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(virtualAddress), length, 0,
                      "%s of %u bytes: more than one MDL can describe", call, length);
    }
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kMdlTag));
    if (mdl == nullptr) return nullptr;
    // Zeroing leaves MdlFlags empty and MappedSystemVa null, which is the state the lock, build
    // and map calls expect.
    memset(mdl, 0, size);
    mdl->Size = CSHORT(size);
    // StartVa plus ByteOffset gives back virtualAddress, which is what MmGetMdlVirtualAddress
    // returns.
    mdl->StartVa = PAGE_ALIGN(virtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(virtualAddress);
    mdl->ByteCount = length;
    return mdl;
}

void RequireProcessorMode(KPROCESSOR_MODE mode, const char* call) {
    if (mode != KernelMode && mode != UserMode) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mode), 0, 0,
                      "%s with AccessMode %d", call, int(mode));
    }
}

}  // namespace

extern "C" {

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    sim::RequireArgument(virtualAddress, "IoAllocateMdl", "VirtualAddress");
    if (irp != nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(irp), 0, 0,
                      "IoAllocateMdl with an Irp: the simulation supports only a null Irp; "
                      "set Irp->MdlAddress yourself");
    }
    if (length == 0) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(virtualAddress), 0, 0,
                      "IoAllocateMdl with Length 0");
    }
    return NewMdl(virtualAddress, length, "IoAllocateMdl");
}

void IoFreeMdl(PMDL mdl) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    sim::RequireArgument(mdl, "IoFreeMdl", "Mdl");
    // The checks run in this order: owned pages, then user mappings, then locked pages. The report
    // therefore names the first step the caller is missing.
    if (OwnsPages(mdl)) {
        MdlViolation(mdl,
                     "%s of MDL %p from MmAllocatePagesForMdlEx: free its pages with "
                     "MmFreePagesFromMdl and the MDL with ExFreePool",
                     "IoFreeMdl");
    }
    RequireNoUserMapping(mdl, "IoFreeMdl");
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
        MdlViolation(mdl, "%s of MDL %p, whose pages are still locked: MmUnlockPages first",
                     "IoFreeMdl");
    }
    ForgetUnmappedViews(mdl);
    ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    sim::RequireArgument(mdl, "MmBuildMdlForNonPagedPool", "MemoryDescriptorList");
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA)) {
        MdlViolation(mdl, "%s on MDL %p, which is locked or mapped: it describes pageable memory",
                     "MmBuildMdlForNonPagedPool");
    }
    // A non-paged build uses the buffer itself as its system address and never locks.
    // MmProbeAndLockPages refuses an MDL with this flag, so an MDL takes only one of the two
    // paths.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    FillPageArray(mdl);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation) {
    // User-space buffers are pageable: locking them is for APC_LEVEL and below.
    sim::RequireIrqlAtMost(accessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL,
                           "MmProbeAndLockPages");
    sim::RequireArgument(mdl, "MmProbeAndLockPages", "MemoryDescriptorList");
    RequireProcessorMode(accessMode, "MmProbeAndLockPages");
    if (operation != IoReadAccess && operation != IoWriteAccess && operation != IoModifyAccess) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), operation, 0,
                      "MmProbeAndLockPages with Operation %d", int(operation));
    }
    // Locking twice, or locking a non-paged build, stops the run.
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
        MdlViolation(mdl, "%s on MDL %p, which is already locked or built for non-paged pool",
                     "MmProbeAndLockPages");
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    // Both write and modify access mark the MDL for writing, and MmUnlockPages clears the mark.
    if (operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
    FillPageArray(mdl);
}

// Also releases the system mapping, as the kernel does; a user mapping must be gone already.
void MmUnlockPages(PMDL mdl) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    sim::RequireArgument(mdl, "MmUnlockPages", "MemoryDescriptorList");
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        MdlViolation(mdl, "%s of MDL %p, whose pages are not locked", "MmUnlockPages");
    }
    // MDLs from MmAllocatePagesForMdlEx start out locked, but their pages go back only through
    // MmFreePagesFromMdl.
    if (OwnsPages(mdl)) {
        MdlViolation(mdl,
                     "%s of MDL %p from MmAllocatePagesForMdlEx: its pages are released "
                     "with MmFreePagesFromMdl",
                     "MmUnlockPages");
    }
    RequireNoUserMapping(mdl, "MmUnlockPages");
    // Unlocking also drops the system mapping, so no MmUnmapLockedPages call is needed after it.
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode,
                                   MEMORY_CACHING_TYPE cacheType, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority) {
    const char* call = "MmMapLockedPagesSpecifyCache";
    sim::RequireIrqlAtMost(accessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL, call);
    sim::RequireArgument(mdl, call, "MemoryDescriptorList");
    RequireProcessorMode(accessMode, call);
    if (cacheType != MmNonCached && cacheType != MmCached && cacheType != MmWriteCombined) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), cacheType, 0,
                      "%s with CacheType %d", call, int(cacheType));
    }
    // The no-write and no-execute bits are removed before the check. For example,
    // NormalPagePriority | MdlMappingNoExecute passes as NormalPagePriority, while a value outside
    // the three priorities stops the run.
    const ULONG basePriority = priority & ~(MdlMappingNoWrite | MdlMappingNoExecute);
    if (basePriority != LowPagePriority && basePriority != NormalPagePriority &&
        basePriority != HighPagePriority) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), priority, 0,
                      "%s with Priority 0x%X, which is no MM_PAGE_PRIORITY with mapping flags",
                      call, priority);
    }
    if (requestedAddress != nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl),
                      ULONG_PTR(requestedAddress), 0,
                      "%s with a RequestedAddress: the simulation supports only null", call);
    }
    // Only locked pages or a non-paged build can be mapped.
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
        MdlViolation(mdl, "%s of MDL %p, whose pages are neither locked nor non-paged pool", call);
    }
    PVOID const address = MmGetMdlVirtualAddress(mdl);
    // Each user-mode call makes a new view, so one MDL can hold several user mappings, and each is
    // unmapped on its own.
    if (accessMode == UserMode) return MapIntoProcess(mdl, call);
    // A non-paged build already has its system address, so repeated calls return it and change
    // nothing.
    if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) return mdl->MappedSystemVa;
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MdlViolation(mdl, "%s of MDL %p into system space a second time", call);
    }
    // The system mapping is the buffer's own address. The flag stops a second map and lets
    // MmUnmapLockedPages check the unmap.
    mdl->MappedSystemVa = address;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return address;
}

// A user mapping is undone in the process it was made in; the system mapping is the buffer's
// own address.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    const char* call = "MmUnmapLockedPages";
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, call);
    sim::RequireArgument(baseAddress, call, "BaseAddress");
    sim::RequireArgument(mdl, call, "MemoryDescriptorList");
    // A user mapping is tried first. Only when none matches is the address treated as the system
    // mapping.
    if (UnmapFromProcess(mdl, baseAddress, call)) return;
    // An address that was a user view and has already been unmapped is reported as a double unmap
    // before the system address is checked.
    if (WasUnmappedView(mdl, baseAddress)) {
        MdlViolation(mdl, "%s of MDL %p, which is not mapped (unmapped twice?)", call);
    }
    if (baseAddress != MmGetMdlVirtualAddress(mdl)) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(mdl), ULONG_PTR(baseAddress),
                      0, "%s of %p, which is no mapping of MDL %p (mapped at %p)", call,
                      baseAddress, static_cast<void*>(mdl), MmGetMdlVirtualAddress(mdl));
    }
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        MdlViolation(mdl, "%s of MDL %p, which is not mapped (unmapped twice?)", call);
    }
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    sim::RequireArgument(mdl, "MmGetSystemAddressForMdlSafe", "Mdl");
    // An existing system address is returned without further checks. Otherwise the MDL goes
    // through a kernel-mode map, which stops the run for an MDL that is neither locked nor built
    // for non-paged pool.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                             PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes,
                             MEMORY_CACHING_TYPE cacheType, ULONG flags) {
    const char* call = "MmAllocatePagesForMdlEx";
    // Without MM_ALLOCATE_NO_WAIT the call may wait, so it is limited to APC_LEVEL.
    sim::RequireIrqlAtMost((flags & MM_ALLOCATE_NO_WAIT) ? DISPATCH_LEVEL : APC_LEVEL, call);
    constexpr ULONG kKnownFlags = MM_DONT_ZERO_ALLOCATION | MM_ALLOCATE_FROM_LOCAL_NODE_ONLY |
                                  MM_ALLOCATE_FULLY_REQUIRED | MM_ALLOCATE_NO_WAIT;
    // The upper bound keeps the size, once rounded up to whole pages, within the ULONG that NewMdl
    // takes.
    if ((flags & ~kKnownFlags) != 0 || totalBytes == 0 || totalBytes > 0xFFFFFFFFu - PAGE_SIZE) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, totalBytes, flags, 0,
                      "%s of %zu bytes with Flags 0x%X", call, size_t(totalBytes), flags);
    }
    // Rounds up to whole pages, then allocates one byte less than an extra page so that an aligned
    // run of those pages fits inside the block. With 4096-byte pages, 5000 bytes become 8192 and
    // the block is 12287 bytes. The first page boundary in the block then leaves room for the 8192
    // bytes.
    const SIZE_T bytes = (totalBytes + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1);
    PVOID const block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes + PAGE_SIZE - 1, kPagesTag);
    if (block == nullptr) return nullptr;
    PVOID const pages = PAGE_ALIGN(static_cast<PUCHAR>(block) + PAGE_SIZE - 1);
    // Only the aligned pages are zeroed, not the slack before them.
    if (!(flags & MM_DONT_ZERO_ALLOCATION)) memset(pages, 0, bytes);
    PMDL mdl = NewMdl(pages, ULONG(bytes), call);
    if (mdl == nullptr) {
        ExFreePoolWithTag(block, kPagesTag);
        return nullptr;
    }
    // The MDL starts locked and not as a non-paged build, so it can be mapped into system or user
    // space right away.
    mdl->MdlFlags = MDL_PAGES_LOCKED;
    FillPageArray(mdl);
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    // The block's own start is stored here, because the MDL records only the aligned pages inside
    // it.
    records.ownedPages[mdl] = block;
    return mdl;
}

void MmFreePagesFromMdl(PMDL mdl) {
    const char* call = "MmFreePagesFromMdl";
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, call);
    sim::RequireArgument(mdl, call, "MemoryDescriptorList");
    // Both user and system mappings must be undone first.
    RequireNoUserMapping(mdl, call);
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MdlViolation(mdl, "%s of MDL %p, which is still mapped into system space", call);
    }
    PVOID block;
    {
        MdlRecords& records = Records();
        std::lock_guard<std::mutex> guard(records.lock);
        const auto found = records.ownedPages.find(mdl);
        if (found == records.ownedPages.end()) {
            MdlViolation(mdl, "%s of MDL %p, which owns no pages from MmAllocatePagesForMdlEx",
                         call);
        }
        block = found->second;
        records.ownedPages.erase(found);
    }
    // The MDL itself stays allocated, with ByteCount 0 and no locked flag, and is left for the
    // caller to free.
    ExFreePoolWithTag(block, kPagesTag);
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
    mdl->ByteCount = 0;
}

}  // extern "C"

namespace sim::user::internal {

// Counts the user mappings still recorded for the process, across all MDLs.
ULONG MappingsIn(const ProcessState* process) {
    MdlRecords& records = Records();
    std::lock_guard<std::mutex> guard(records.lock);
    ULONG count = 0;
    for (const UserMapping& mapping : records.userMappings) count += mapping.process == process ? 1 : 0;
    return count;
}

}  // namespace sim::user::internal
