/*
 * Hands out simulated physical pages for a WaveRT stream's buffers and checks how the miniport
 * uses them. Each allocation is recorded as live with its mapping; freeing moves the MDL to a
 * freed list, so a second free is told apart from an MDL the stream never gave out. Pages must be
 * allocated, mapped, unmapped and freed in that order, and misuse ends in a verifier bug check.
 * The last release requires that no live pages remain.
 */
#include "port_wave_rt_stream.h"

#include <algorithm>

#include "km/irql.h"
#include "km/pool.h"
#include "sim/portcls_control.h"
#include "sim/runtime.h"

namespace sim::portcls {
namespace {

// Physical memory as the simulation hands it out: addresses below 16 MB belong to firmware and
// the kernel image; a request that allows addresses above 4 GB gets its pages there, so that a
// miniport that forgets to limit its pages for 32-bit hardware sees addresses it cannot use.
constexpr ULONGLONG kLowMemoryStart = 0x01000000;
// Requests whose upper bound reaches this address are placed from here up to kHighMemoryEnd; all
// others are placed from kLowMemoryStart and stay below it.
constexpr ULONGLONG kFourGigabytes = 0x100000000;
constexpr ULONGLONG kHighMemoryEnd = 0x1000000000;  // 64 GB of memory

// Page numbers are handed out once and never reused: the addresses only need to be distinct.
struct PhysicalMemory {
    std::mutex lock;
    // Next free address in each region; advances past each placement and never goes back.
    ULONGLONG nextLow = kLowMemoryStart;
    ULONGLONG nextHigh = kFourGigabytes;
};

PhysicalMemory& Memory() {
    // Created once and never deleted, so it stays usable however late it is called.
    static PhysicalMemory* memory = new PhysicalMemory;
    return *memory;
}

// Test hooks: the next allocation fails outright, or the next scattered allocation is cut to a
// byte limit.
std::atomic<bool> g_failNextAllocation{false};
std::atomic<SIZE_T> g_nextAllocationLimit{0};

// Pages spanned by the MDL's virtual range: with 4096-byte pages, 5000 bytes starting on a page
// boundary span two pages.
ULONG PagesOf(PMDL mdl) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl)); }

// Bug check parameters are 0x1100, the MDL and the pin.
[[noreturn]] void Violation(PMDL mdl, ULONG pinId, const char* call, const char* what) {
    sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1100, ULONG_PTR(mdl), pinId, 0,
                  "IPortWaveRTStream::%s of pin %u: %s", call, pinId, what);
}

}  // namespace

void FailNextPageAllocation() { g_failNextAllocation = true; }

void LimitNextPageAllocation(SIZE_T bytes) { g_nextAllocationLimit = bytes; }

// Takes a reference on success and clears the output for any other interface.
STDMETHODIMP PortWaveRtStream::QueryInterface(REFIID interfaceId, PVOID* object) {
    sim::RequireArgument(object, "IPortWaveRTStream::QueryInterface", "Object");
    if (!IsEqualGUIDAligned(interfaceId, IID_IUnknown) && !IsEqualGUIDAligned(interfaceId, IID_IPortWaveRTStream)) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    *object = static_cast<IPortWaveRTStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) PortWaveRtStream::AddRef() { return ++m_references; }

// Before deleting, the last release bug checks if the miniport still holds pages from this stream.
STDMETHODIMP_(ULONG) PortWaveRtStream::Release() {
    const ULONG left = --m_references;
    if (left == 0) {
        RequireNoPages("its last release");
        delete this;
    }
    return left;
}

// Overwrites the MDL's page numbers with addresses from the chosen region. Example with 4096-byte
// pages, stride 1, three pages, low region fresh: first is 0x01000000, end 0x01003000, and the
// pages get frame numbers 0x1000, 0x1001, 0x1002. With stride 2 they get 0x1000, 0x1002, 0x1004,
// leaving a gap page after each.
bool PortWaveRtStream::PlacePages(PMDL mdl, ULONGLONG lowAddress, ULONGLONG highAddress, ULONG stride) {
    const ULONG pages = PagesOf(mdl);
    PhysicalMemory& memory = Memory();
    std::lock_guard<std::mutex> guard(memory.lock);
    const bool high = highAddress >= kFourGigabytes;
    ULONGLONG& next = high ? memory.nextHigh : memory.nextLow;
    // The low bound is rounded up to a page: 0x1234 becomes 0x2000, used only if it is above the
    // next free address.
    const ULONGLONG first = std::max(next, (lowAddress + PAGE_SIZE - 1) & ~ULONGLONG(PAGE_SIZE - 1));
    const ULONGLONG end = first + ULONGLONG(pages) * stride * PAGE_SIZE;  // one past the last page used
    const ULONGLONG limit = std::min(highAddress, (high ? kHighMemoryEnd : kFourGigabytes) - 1);
    // The last byte of the last page used must fit under the limit; with stride 2 the trailing gap
    // page is not counted.
    if (end - (stride - 1) * PAGE_SIZE - 1 > limit) return false;
    for (ULONG i = 0; i < pages; ++i) {
        MmGetMdlPfnArray(mdl)[i] = PFN_NUMBER((first >> PAGE_SHIFT) + ULONGLONG(i) * stride);
    }
    // The region only advances on success, so a refused placement uses no addresses.
    next = end;
    return true;
}

PMDL PortWaveRtStream::Allocate(ULONGLONG lowAddress, ULONGLONG highAddress, SIZE_T totalBytes, bool contiguous,
                                const char* call) {
    sim::RequireIrql(PASSIVE_LEVEL, call);
    // Zero bytes or an injected failure return null without touching the records.
    if (totalBytes == 0) return nullptr;
    if (g_failNextAllocation.exchange(false)) return nullptr;
    // Only the scattered allocation may come back short; the contiguous one is all or nothing.
    const SIZE_T limit = contiguous ? 0 : g_nextAllocationLimit.exchange(0);
    // Example: a limit of 8192 with a 16384-byte request allocates 8192 bytes; a limit of 0 or one
    // at or above the request changes nothing.
    const SIZE_T bytes = limit != 0 && limit < totalBytes ? limit : totalBytes;
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = LONGLONG(highAddress);
    // The real allocation; its page numbers are then replaced by PlacePages.
    PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, bytes, MmCached, 0);
    if (mdl == nullptr) return nullptr;
    // Scattered pages use stride 2 so no two are adjacent; contiguous ones use stride 1.
    if (!PlacePages(mdl, lowAddress, highAddress, contiguous ? 1 : 2)) {
        MmFreePagesFromMdl(mdl);
        ExFreePool(mdl);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // A new MDL at the address of a freed one is removed from the freed list, so later misuse of
    // it is not reported as a double free.
    m_freed.erase(std::remove(m_freed.begin(), m_freed.end(), mdl), m_freed.end());
    m_live.push_back(PageRecord{mdl, nullptr});
    return mdl;
}

STDMETHODIMP_(PMDL) PortWaveRtStream::AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) {
    return Allocate(0, ULONGLONG(highAddress.QuadPart), totalBytes, false, "IPortWaveRTStream::AllocatePagesForMdl");
}

STDMETHODIMP_(PMDL) PortWaveRtStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS lowAddress,
                                                                    PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) {
    const char* call = "IPortWaveRTStream::AllocateContiguousPagesForMdl";
    // A negative low bound or an inverted range returns null without allocating.
    if (lowAddress.QuadPart < 0 || highAddress.QuadPart < lowAddress.QuadPart) return nullptr;
    return Allocate(ULONGLONG(lowAddress.QuadPart), ULONGLONG(highAddress.QuadPart), totalBytes, true, call);
}

// Callers hold m_lock. The freed list decides the message: a double free, or an MDL this stream
// never allocated.
PortWaveRtStream::PageRecord& PortWaveRtStream::RequireLive(PMDL mdl, const char* call) {
    sim::RequireArgument(mdl, call, "MemoryDescriptorList");
    for (PageRecord& record : m_live) {
        if (record.mdl == mdl) return record;
    }
    const bool freed = std::find(m_freed.begin(), m_freed.end(), mdl) != m_freed.end();
    Violation(mdl, m_pinId, call,
              freed ? "the MDL's pages were freed already" : "the MDL holds no pages allocated through this stream");
}

STDMETHODIMP_(PVOID) PortWaveRtStream::MapAllocatedPages(PMDL memoryDescriptorList, MEMORY_CACHING_TYPE cacheType) {
    const char* call = "MapAllocatedPages";
    sim::RequireIrql(PASSIVE_LEVEL, "IPortWaveRTStream::MapAllocatedPages");
    std::lock_guard<std::mutex> guard(m_lock);
    PageRecord& record = RequireLive(memoryDescriptorList, call);
    // Each MDL may be mapped only once at a time.
    if (record.mapping != nullptr) Violation(memoryDescriptorList, m_pinId, call, "the pages are mapped already");
    record.mapping = MmMapLockedPagesSpecifyCache(memoryDescriptorList, KernelMode, cacheType, nullptr, FALSE,
                                                  NormalPagePriority | MdlMappingNoExecute);
    return record.mapping;
}

STDMETHODIMP_(void) PortWaveRtStream::UnmapAllocatedPages(PVOID baseAddress, PMDL memoryDescriptorList) {
    const char* call = "UnmapAllocatedPages";
    sim::RequireIrql(PASSIVE_LEVEL, "IPortWaveRTStream::UnmapAllocatedPages");
    std::lock_guard<std::mutex> guard(m_lock);
    PageRecord& record = RequireLive(memoryDescriptorList, call);
    if (record.mapping == nullptr) Violation(memoryDescriptorList, m_pinId, call, "the pages are not mapped");
    // The address must be exactly the one MapAllocatedPages returned for this MDL.
    if (record.mapping != baseAddress) {
        Violation(memoryDescriptorList, m_pinId, call, "the address is not where MapAllocatedPages mapped the pages");
    }
    MmUnmapLockedPages(baseAddress, memoryDescriptorList);
    record.mapping = nullptr;
}

STDMETHODIMP_(void) PortWaveRtStream::FreePagesFromMdl(PMDL memoryDescriptorList) {
    const char* call = "FreePagesFromMdl";
    sim::RequireIrql(PASSIVE_LEVEL, "IPortWaveRTStream::FreePagesFromMdl");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        PageRecord& record = RequireLive(memoryDescriptorList, call);
        if (record.mapping != nullptr) {
            Violation(memoryDescriptorList, m_pinId, call, "the pages are still mapped: UnmapAllocatedPages first");
        }
        // The record's offset in m_live gives its index, so the found entry itself is erased.
        m_live.erase(m_live.begin() + (&record - m_live.data()));
        m_freed.push_back(memoryDescriptorList);
    }
    // The real pages and the MDL itself are freed outside the lock.
    MmFreePagesFromMdl(memoryDescriptorList);
    ExFreePool(memoryDescriptorList);
}

STDMETHODIMP_(ULONG) PortWaveRtStream::GetPhysicalPagesCount(PMDL memoryDescriptorList) {
    sim::RequireIrql(PASSIVE_LEVEL, "IPortWaveRTStream::GetPhysicalPagesCount");
    std::lock_guard<std::mutex> guard(m_lock);
    RequireLive(memoryDescriptorList, "GetPhysicalPagesCount");
    return PagesOf(memoryDescriptorList);
}

STDMETHODIMP_(PHYSICAL_ADDRESS) PortWaveRtStream::GetPhysicalPageAddress(PMDL memoryDescriptorList, ULONG index) {
    const char* call = "GetPhysicalPageAddress";
    sim::RequireIrql(PASSIVE_LEVEL, "IPortWaveRTStream::GetPhysicalPageAddress");
    std::lock_guard<std::mutex> guard(m_lock);
    RequireLive(memoryDescriptorList, call);
    // Valid indices run from 0 to one less than the page count.
    if (index >= PagesOf(memoryDescriptorList)) {
        Violation(memoryDescriptorList, m_pinId, call, "no page has that index");
    }
    PHYSICAL_ADDRESS address;
    // The frame number shifted back by the page shift gives the page's physical address.
    address.QuadPart = LONGLONG(MmGetMdlPfnArray(memoryDescriptorList)[index]) << PAGE_SHIFT;
    return address;
}

// True only while the MDL is allocated and not yet freed.
bool PortWaveRtStream::Owns(PMDL mdl) {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::any_of(m_live.begin(), m_live.end(), [&](const PageRecord& record) { return record.mdl == mdl; });
}

// Bug check parameters are 0x1101, the first live MDL, the number of live MDLs and their total
// bytes.
void PortWaveRtStream::RequireNoPages(const char* when) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_live.empty()) return;
    SIZE_T bytes = 0;
    for (const PageRecord& record : m_live) bytes += MmGetMdlByteCount(record.mdl);
    sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1101, ULONG_PTR(m_live.front().mdl), m_live.size(), bytes,
                  "pin %u at %s: the miniport still holds %zu MDL(s) of %zu bytes from IPortWaveRTStream "
                  "(leaked buffer pages)",
                  m_pinId, when, m_live.size(), size_t(bytes));
}

}  // namespace sim::portcls
