// The port's page calls as a miniport's stream uses them: where the pages lie, what a short
// allocation looks like, and the bug checks for pages freed twice, freed while mapped, unmapped
// when not mapped, or left behind when the pin closes.
#include <gtest/gtest.h>

#include "fake_wave_rt_miniport.h"
#include "sim/death_test.h"
#include "sim/portcls_control.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace {

using sim::portcls::WaveRtPin;

// The highest physical address a caller allows when it passes this as the limit. A page at p lies
// below 4 GB when p + PAGE_SIZE - 1 <= kBelow4GB, which is the check the first test makes for each
// page.
constexpr ULONGLONG kBelow4GB = 0xFFFFFFFF;

// Wraps a plain number as the PHYSICAL_ADDRESS the page calls take for their bounds; QuadPart is
// signed, hence the cast.
PHYSICAL_ADDRESS Address(ULONGLONG value) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = LONGLONG(value);
    return address;
}

// Opens the render pin with 16-bit PCM at 48000 Hz. A failed open is only recorded by EXPECT_EQ
// and the null pin is returned, so callers check it themselves, as SetUp does.
std::unique_ptr<WaveRtPin> OpenRender(fake::FakeFilter& filter) {
    std::unique_ptr<WaveRtPin> pin;
    const std::vector<UCHAR> format = sim::portcls::MakeDataFormat(sim::portcls::Pcm16(48000));
    EXPECT_EQ(sim::portcls::OpenPin(filter.Port(), fake::kRenderPin, sim::portcls::AsDataFormat(format), &pin),
              STATUS_SUCCESS);
    return pin;
}

// The physical addresses of an MDL's pages, through the port's own calls.
std::vector<ULONGLONG> PageAddresses(PPORTWAVERTSTREAM stream, PMDL mdl) {
    // Asks the port for the page count on each pass and collects one address per page, in the
    // MDL's page order; a four-page MDL gives four entries.
    std::vector<ULONGLONG> addresses;
    for (ULONG i = 0; i < stream->GetPhysicalPagesCount(mdl); ++i) {
        addresses.push_back(ULONGLONG(stream->GetPhysicalPageAddress(mdl, i).QuadPart));
    }
    return addresses;
}

// True when each page starts exactly PAGE_SIZE after the one before. With 4096-byte pages,
// {0x20000000, 0x20001000} passes and {0x20000000, 0x20003000} fails; empty and one-page lists
// pass.
bool Contiguous(const std::vector<ULONGLONG>& pages) {
    for (size_t i = 1; i < pages.size(); ++i) {
        if (pages[i] != pages[i - 1] + PAGE_SIZE) return false;
    }
    return true;
}

// A pin whose stream the test drives through the port's page calls directly.
class PortStreamPages : public testing::Test {
protected:
    // ASSERT_NE stops SetUp before the stream is read when the open failed. The port stream is
    // taken from the last stream the fake miniport created, which is this pin's.
    void SetUp() override {
        pin = OpenRender(filter);
        ASSERT_NE(pin, nullptr);
        stream = filter.miniport.lastStream->PortStream();
    }

    // Unmaps before freeing, because freeing pages that are still mapped is a bug check. Pass null
    // for pages that were never mapped, since unmapping those is a bug check too.
    void Release(PMDL mdl, PVOID mapping) {
        if (mapping != nullptr) stream->UnmapAllocatedPages(mapping, mdl);
        stream->FreePagesFromMdl(mdl);
    }

    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin;
    PPORTWAVERTSTREAM stream = nullptr;
};

TEST_F(PortStreamPages, LieWithinTheAddressesTheCallerAllowed) {
    // 3 * PAGE_SIZE + 100 is rounded up to whole pages: with 4096-byte pages, 12388 bytes become
    // four pages, 16384 bytes.
    PMDL low = stream->AllocatePagesForMdl(Address(kBelow4GB), 3 * PAGE_SIZE + 100);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(low), 4 * PAGE_SIZE) << "whole pages";
    const std::vector<ULONGLONG> lowPages = PageAddresses(stream, low);
    ASSERT_EQ(lowPages.size(), 4u);
    for (ULONGLONG page : lowPages) EXPECT_LE(page + PAGE_SIZE - 1, kBelow4GB);
    EXPECT_FALSE(Contiguous(lowPages)) << "scattered pages are not promised to be contiguous";

    // A limit of 0x7FFFFFFFFFFF allows any address, and the test expects such a caller to get a
    // page above 4 GB.
    PMDL anywhere = stream->AllocatePagesForMdl(Address(0x7FFFFFFFFFFF), PAGE_SIZE);
    ASSERT_NE(anywhere, nullptr);
    EXPECT_GT(PageAddresses(stream, anywhere).front(), kBelow4GB) << "memory above 4 GB goes to who allows it";

    PMDL contiguous = stream->AllocateContiguousPagesForMdl(Address(0x20000000), Address(0x3FFFFFFF), 5 * PAGE_SIZE);
    ASSERT_NE(contiguous, nullptr);
    const std::vector<ULONGLONG> block = PageAddresses(stream, contiguous);
    EXPECT_TRUE(Contiguous(block));
    EXPECT_GE(block.front(), 0x20000000u);
    EXPECT_LE(block.back() + PAGE_SIZE - 1, 0x3FFFFFFFu);
    // The bounds 0 and 0xFFFFF cover only the first megabyte, so this allocation is expected to
    // return null.
    EXPECT_EQ(stream->AllocateContiguousPagesForMdl(Address(0), Address(0xFFFFF), PAGE_SIZE), nullptr)
        << "no memory below 1 MB for drivers";

    PVOID mapping = stream->MapAllocatedPages(low, MmCached);
    ASSERT_NE(mapping, nullptr);
    // Writing the last byte of the fourth page shows the mapping spans all four pages.
    static_cast<PUCHAR>(mapping)[4 * PAGE_SIZE - 1] = 1;
    Release(low, mapping);
    Release(anywhere, nullptr);
    Release(contiguous, nullptr);
}

TEST_F(PortStreamPages, ComeBackShortOrNotAtAllWhenMemoryIsShort) {
    // The limit applies to the next allocation only. 10000 bytes would need three pages but one
    // comes back, and the MDL's byte count is what tells the caller so.
    sim::portcls::LimitNextPageAllocation(PAGE_SIZE);
    PMDL shortMdl = stream->AllocatePagesForMdl(Address(kBelow4GB), 10000);
    ASSERT_NE(shortMdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(shortMdl), PAGE_SIZE);
    // The injected failure also lasts one allocation, so the call after the null one gets all
    // three pages.
    sim::portcls::FailNextPageAllocation();
    EXPECT_EQ(stream->AllocatePagesForMdl(Address(kBelow4GB), 10000), nullptr);
    PMDL full = stream->AllocatePagesForMdl(Address(kBelow4GB), 10000);
    ASSERT_NE(full, nullptr) << "the pressure was for one allocation";
    EXPECT_EQ(MmGetMdlByteCount(full), 3 * PAGE_SIZE);
    Release(shortMdl, nullptr);
    Release(full, nullptr);
}

// With trustShortPages the fake miniport uses the one-page MDL as if it held the three pages asked
// for. The pin reports a contract violation naming the 4096 bytes and keeps no client buffer. A
// later allocation then succeeds, showing the refused pages were released.
TEST(PortStreamBuffer, AMiniportThatTrustsAShortAllocationIsRefused) {
    fake::FakeFilter filter;
    filter.miniport.faults.trustShortPages = true;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    sim::portcls::LimitNextPageAllocation(PAGE_SIZE);
    EXPECT_EQ(pin->AllocateBuffer(3 * PAGE_SIZE, 2), sim::portcls::kMiniportContractViolation);
    ASSERT_EQ(pin->Violations().size(), 1u);
    EXPECT_NE(pin->Violations()[0].find("MDL describes only 4096 bytes"), std::string::npos) << pin->Violations()[0];
    EXPECT_EQ(pin->ClientBuffer(), nullptr);
    EXPECT_EQ(pin->AllocateBuffer(3 * PAGE_SIZE, 2), STATUS_SUCCESS) << "the refused buffer was given back";
}

// A miniport that reads the MDL's byte count gets a buffer of that shorter size, one page here.
TEST(PortStreamBuffer, AMiniportThatChecksTheAllocationGetsTheShorterBuffer) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    sim::portcls::LimitNextPageAllocation(PAGE_SIZE);
    EXPECT_EQ(pin->AllocateBuffer(3 * PAGE_SIZE, 2), STATUS_SUCCESS);
    EXPECT_EQ(pin->BufferBytes(), PAGE_SIZE);
}

using PortStreamPagesDeathTest = PortStreamPages;

// Each EXPECT_BUGCHECK runs its block in a death-test child, so pages a block leaves allocated go
// with that child. The last case builds an MDL with IoAllocateMdl over a static array, which the
// stream never handed out.
TEST_F(PortStreamPagesDeathTest, MisusedPagesAreBugChecks) {
    EXPECT_BUGCHECK(
        {
            PMDL mdl = stream->AllocatePagesForMdl(Address(kBelow4GB), PAGE_SIZE);
            stream->FreePagesFromMdl(mdl);
            stream->FreePagesFromMdl(mdl);
        },
        "0x000000C4", "FreePagesFromMdl of pin 0: the MDL's pages were freed already");
    EXPECT_BUGCHECK(
        {
            PMDL mdl = stream->AllocatePagesForMdl(Address(kBelow4GB), PAGE_SIZE);
            stream->MapAllocatedPages(mdl, MmCached);
            stream->FreePagesFromMdl(mdl);
        },
        "0x000000C4", "the pages are still mapped");
    EXPECT_BUGCHECK(
        {
            PMDL mdl = stream->AllocatePagesForMdl(Address(kBelow4GB), PAGE_SIZE);
            stream->UnmapAllocatedPages(MmGetMdlVirtualAddress(mdl), mdl);
        },
        "0x000000C4", "the pages are not mapped");
    EXPECT_BUGCHECK(
        {
            PMDL mdl = stream->AllocatePagesForMdl(Address(kBelow4GB), PAGE_SIZE);
            stream->MapAllocatedPages(mdl, MmCached);
            stream->MapAllocatedPages(mdl, MmCached);
        },
        "0x000000C4", "the pages are mapped already");
    EXPECT_BUGCHECK(
        {
            static UCHAR foreign[PAGE_SIZE];
            PMDL mdl = IoAllocateMdl(foreign, sizeof foreign, FALSE, FALSE, nullptr);
            stream->GetPhysicalPagesCount(mdl);
        },
        "0x000000C4", "holds no pages allocated through this stream");
}

// Each case sets one flag of fake::StreamFaults through a pointer to member, then opens a pin,
// allocates three pages and closes it. The close is where the stream gives its pages back. The
// messages are regular expressions, so parentheses are escaped; 12288 bytes is 3 * PAGE_SIZE with
// 4096-byte pages.
TEST(PortStreamBufferDeathTest, AStreamThatFreesItsBufferWrongIsABugCheck) {
    struct Case {
        bool fake::StreamFaults::*fault;
        const char* message;
    };
    const Case cases[] = {
        {&fake::StreamFaults::leakPages, "still holds 1 MDL\\(s\\) of 12288 bytes"},
        {&fake::StreamFaults::freeTwice, "freed already"},
        {&fake::StreamFaults::freeMapped, "still mapped"},
    };
    for (const Case& c : cases) {
        EXPECT_BUGCHECK(
            {
                fake::FakeFilter filter;
                filter.miniport.faults.*c.fault = true;
                std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
                pin->AllocateBuffer(3 * PAGE_SIZE, 0);
                pin->Close();
            },
            "0x000000C4", c.message);
    }
}

}  // namespace
