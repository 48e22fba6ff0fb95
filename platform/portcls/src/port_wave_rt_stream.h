// The port's side of one WaveRT stream (IPortWaveRTStream): the pages of the cyclic buffer come
// from here, and every MDL it hands out is tracked until the miniport frees it. Freeing an MDL
// twice or one it never handed out, freeing pages that are still mapped, mapping them twice,
// unmapping what is not mapped and pages still allocated when the stream goes are bug checks,
// as Driver Verifier makes them.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

class PortWaveRtStream final : public IPortWaveRTStream {
public:
    // `pinId` names the pin in messages.
    explicit PortWaveRtStream(ULONG pinId) : m_pinId(pinId) {}

    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // The last release bug-checks when pages are still allocated.
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) override;
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                                      SIZE_T totalBytes) override;
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL memoryDescriptorList, MEMORY_CACHING_TYPE cacheType) override;
    STDMETHODIMP_(void) UnmapAllocatedPages(PVOID baseAddress, PMDL memoryDescriptorList) override;
    STDMETHODIMP_(void) FreePagesFromMdl(PMDL memoryDescriptorList) override;
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL memoryDescriptorList) override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL memoryDescriptorList, ULONG index) override;

    // Whether `mdl` is one this stream handed out and has not seen freed.
    bool Owns(PMDL mdl);
    // Bug-checks when the miniport still holds pages from this stream; `when` names the moment.
    void RequireNoPages(const char* when);

private:
    struct PageRecord {
        PMDL mdl;
        PVOID mapping;  // MapAllocatedPages' address; null while unmapped
    };

    ~PortWaveRtStream() = default;
    // Gives the MDL's pages physical addresses: `stride` 1 for contiguous pages, 2 to keep them
    // apart. False when they cannot all lie within [lowAddress, highAddress].
    static bool PlacePages(PMDL mdl, ULONGLONG lowAddress, ULONGLONG highAddress, ULONG stride);
    PMDL Allocate(ULONGLONG lowAddress, ULONGLONG highAddress, SIZE_T totalBytes, bool contiguous, const char* call);
    // The live record of `mdl`; bug-checks with what went wrong when there is none.
    PageRecord& RequireLive(PMDL mdl, const char* call);

    const ULONG m_pinId;
    std::atomic<ULONG> m_references{1};
    std::mutex m_lock;  // guards the two lists
    std::vector<PageRecord> m_live;
    std::vector<PMDL> m_freed;  // MDLs freed through this stream, to name a second free
};

}  // namespace sim::portcls
