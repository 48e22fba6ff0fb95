/*
 * Checks memory descriptor lists against the simulated memory manager. The MdlTest fixture
 * allocates a pool block and describes, with one MDL, a buffer that starts kOffset bytes into it;
 * both are freed after each test. The tests keep the order the calls require: build the MDL for
 * non-paged pool or probe and lock its pages before mapping, and unmap user views before unlocking
 * or freeing. Table-driven death tests break that order or pass bad arguments and expect a bug
 * check whose message names the fault. Pool counts by tag show where the MDL and its pages come
 * from.
 */
#include <gtest/gtest.h>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"

namespace {

constexpr ULONG kTag = sim::pool::Tag("Buff");
// Three pages and a bit, so the buffer always spans at least four pages.
constexpr ULONG kLength = 3 * PAGE_SIZE + 100;
constexpr ULONG kOffset = 40;  // the buffer does not start on a page boundary

class MdlTest : public testing::Test {
protected:
    void SetUp() override {
        m_block =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kOffset + kLength, kTag));
        // The buffer's offset in its page depends on where the block landed, so the tests compare
        // offsets with BYTE_OFFSET instead of assuming a value.
        m_buffer = m_block + kOffset;
        m_mdl = IoAllocateMdl(m_buffer, kLength, FALSE, FALSE, nullptr);
        ASSERT_NE(m_mdl, nullptr);
    }
    void TearDown() override {
        // m_mdl stays null if the assertion in SetUp failed; the pool block is freed either way.
        if (m_mdl != nullptr) IoFreeMdl(m_mdl);
        ExFreePoolWithTag(m_block, kTag);
    }
    PUCHAR m_block = nullptr;
    PUCHAR m_buffer = nullptr;
    PMDL m_mdl = nullptr;
};

TEST_F(MdlTest, DescribesItsBufferAndComesFromPool) {
    EXPECT_EQ(MmGetMdlVirtualAddress(m_mdl), m_buffer);
    EXPECT_EQ(MmGetMdlByteCount(m_mdl), kLength);
    EXPECT_EQ(MmGetMdlByteOffset(m_mdl), BYTE_OFFSET(m_buffer));
    // The MDL itself is a pool block under its own tag.
    EXPECT_EQ(sim::pool::OutstandingWithTag(sim::pool::Tag("Mdl ")).blocks, 1u);
    // Size must hold the header plus one page frame number per spanned page. For example, with
    // 4096-byte pages and a buffer starting 40 bytes into a page, 40 + 12388 bytes span 4 pages.
    EXPECT_GE(SIZE_T(USHORT(m_mdl->Size)),
              sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(m_buffer, kLength) * sizeof(PFN_NUMBER));
}

TEST_F(MdlTest, NonPagedPoolMdlHasItsBufferAsSystemAddress) {
    // Non-paged pool needs no locking: building the MDL is enough for both mappings below.
    MmBuildMdlForNonPagedPool(m_mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(m_mdl, NormalPagePriority | MdlMappingNoExecute),
              m_buffer);
    auto* user = static_cast<PUCHAR>(
        MmMapLockedPagesSpecifyCache(m_mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, m_buffer) << "the process sees the buffer at an address of its own";
    EXPECT_EQ(BYTE_OFFSET(user), BYTE_OFFSET(m_buffer)) << "at the same place in its page";
    // Written through the kernel address and then read through the user view.
    m_buffer[kLength - 1] = 0x24;
    EXPECT_EQ(user[kLength - 1], 0x24) << "one memory, two views";
    MmUnmapLockedPages(user, m_mdl);
}

TEST_F(MdlTest, LockedPagesMapIntoSystemAndUserSpaceUntilUnmappedOrUnlocked) {
    // Locking first is what lets both the system mapping and the user mapping of this MDL go
    // ahead.
    MmProbeAndLockPages(m_mdl, KernelMode, IoWriteAccess);
    EXPECT_TRUE(m_mdl->MdlFlags & MDL_PAGES_LOCKED);
    auto* system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m_mdl, NormalPagePriority));
    ASSERT_EQ(system, m_buffer);
    // A second request returns the existing system mapping rather than making a new one.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(m_mdl, NormalPagePriority), system) << "mapped once";
    PVOID user =
        MmMapLockedPagesSpecifyCache(m_mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    system[kLength - 1] = 0x42;
    EXPECT_EQ(static_cast<PUCHAR>(user)[kLength - 1], 0x42) << "one memory, two views";
    // The user view has to go before the unlock; the fault table shows that an unlock with a user
    // mapping still in place is refused.
    MmUnmapLockedPages(user, m_mdl);
    MmUnlockPages(m_mdl);  // also releases the system mapping
    EXPECT_FALSE(m_mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
}

TEST(MdlPages, AllocatedPagesAreZeroedWholePagesUntilFreed) {
    constexpr ULONG kPagesTag = sim::pool::Tag("MdlP");
    PHYSICAL_ADDRESS low{};
    PHYSICAL_ADDRESS high;
    // All bits set, so the allowed physical range has no upper limit.
    high.QuadPart = -1;
    PHYSICAL_ADDRESS skip{};
    // A request for 2 pages plus one byte is rounded up to 3 whole pages, and the MDL starts on a
    // page boundary.
    PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, 2 * PAGE_SIZE + 1, MmCached,
                                       MM_ALLOCATE_FULLY_REQUIRED);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 3 * PAGE_SIZE);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 0u);
    EXPECT_GT(sim::pool::OutstandingWithTag(kPagesTag).blocks, 0u);
    auto* pages = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(
        mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(ULONG_PTR(pages) % PAGE_SIZE, 0u);
    // Every byte of all three pages must read zero, not only the 2 * PAGE_SIZE + 1 bytes
    // requested.
    for (ULONG i = 0; i < MmGetMdlByteCount(mdl); ++i) ASSERT_EQ(pages[i], 0) << "byte " << i;
    MmUnmapLockedPages(pages, mdl);
    // Frees the pages, which brings the page tag count to zero, but not the MDL itself, which
    // ExFreePool frees afterwards.
    MmFreePagesFromMdl(mdl);
    EXPECT_EQ(sim::pool::OutstandingWithTag(kPagesTag).blocks, 0u);
    ExFreePool(mdl);
}

using MdlDeathTest = MdlTest;

struct MdlFault {
    const char* name;
    void (*fault)(PMDL mdl);
    const char* code;
    const char* regex;
};

// Maps into user space with the arguments every fault case uses.
PVOID MapUser(PMDL mdl) {
    return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                        NormalPagePriority);
}

// Each lambda gets the fixture's fresh MDL and runs inside EXPECT_DEATH, in a child process, so
// its locks and mappings never reach the next case.
const MdlFault kMdlFaults[] = {
    {"unlock of unlocked pages", [](PMDL mdl) { MmUnlockPages(mdl); }, "0x000000C4",
     "whose pages are not locked"},
    {"map of pages neither locked nor non-paged", [](PMDL mdl) { MapUser(mdl); }, "0x000000C4",
     "neither locked nor non-paged pool"},
    {"double unmap",
     [](PMDL mdl) {
         MmBuildMdlForNonPagedPool(mdl);
         PVOID user = MapUser(mdl);
         MmUnmapLockedPages(user, mdl);
         // The second unmap of the same address.
         MmUnmapLockedPages(user, mdl);
     },
     "0x000000C4", "which is not mapped \\(unmapped twice\\?\\)"},
    {"unmap of another address",
     [](PMDL mdl) {
         MmBuildMdlForNonPagedPool(mdl);
         // One byte past the mapped address is not an address that the mapping returned.
         MmUnmapLockedPages(static_cast<PUCHAR>(MapUser(mdl)) + 1, mdl);
     },
     "0x000000C4", "which is no mapping of MDL"},
    {"free with a user mapping",
     [](PMDL mdl) {
         MmBuildMdlForNonPagedPool(mdl);
         // The mapping is left in place, so the free finds it.
         MapUser(mdl);
         IoFreeMdl(mdl);
     },
     "0x000000C4", "IoFreeMdl of MDL 0x[0-9a-f]+, which is still mapped into user space 1 time"},
    {"unlock with a user mapping",
     [](PMDL mdl) {
         MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
         MapUser(mdl);
         MmUnlockPages(mdl);
     },
     "0x000000C4", "MmUnlockPages of MDL 0x[0-9a-f]+, which is still mapped into user space"},
    {"free of locked pages",
     [](PMDL mdl) {
         MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
         IoFreeMdl(mdl);
     },
     "0x000000C4", "whose pages are still locked"},
    {"second system mapping",
     [](PMDL mdl) {
         MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
         // Two system mappings of one locked MDL; the second is refused.
         for (int i = 0; i < 2; ++i) {
             MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                          NormalPagePriority);
         }
     },
     "0x000000C4", "into system space a second time"},
    {"user mapping at DISPATCH_LEVEL",
     [](PMDL mdl) {
         MmBuildMdlForNonPagedPool(mdl);
         sim::ScopedIrql dispatch(DISPATCH_LEVEL);
         MapUser(mdl);
     },
     "0x0000000A", "MmMapLockedPagesSpecifyCache called at IRQL 2"},
};

TEST_F(MdlDeathTest, MisuseOfLocksAndMappingsIsABugCheck) {
    for (const MdlFault& fault : kMdlFaults) {
        SCOPED_TRACE(fault.name);
        EXPECT_DEATH(fault.fault(m_mdl),
                     std::string("BUGCHECK ") + fault.code + "[^\n]*" + fault.regex);
    }
}

TEST_F(MdlDeathTest, BadMappingArgumentsAreABugCheck) {
    struct Case {
        const char* name;
        KPROCESSOR_MODE mode;
        MEMORY_CACHING_TYPE cache;
        ULONG priority;
        const char* regex;
    };
    const Case cases[] = {
        {"priority", KernelMode, MmCached, NormalPagePriority + 1, "Priority 0x11"},
        {"cache type", KernelMode, MEMORY_CACHING_TYPE(3), NormalPagePriority, "CacheType 3"},
        {"access mode", KPROCESSOR_MODE(5), MmCached, NormalPagePriority, "AccessMode 5"},
    };
    // Built for non-paged pool first, so each case fails only on its own argument.
    MmBuildMdlForNonPagedPool(m_mdl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            MmMapLockedPagesSpecifyCache(m_mdl, c.mode, c.cache, nullptr, FALSE, c.priority),
            std::string("BUGCHECK 0x000000C4[^\n]*") + c.regex);
    }
}

TEST_F(MdlDeathTest, AttachingToAnIrpIsNotSupported) {
    // Any non-null Irp pointer is refused.
    EXPECT_BUGCHECK(IoAllocateMdl(m_buffer, kLength, FALSE, FALSE, reinterpret_cast<PIRP>(m_block)),
                    "0x000000C4", "supports only a null Irp");
}

}  // namespace
