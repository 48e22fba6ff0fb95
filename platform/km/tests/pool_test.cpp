/*
 * Checks the simulated pool's accounting and its refusals. Allocations are counted in blocks and
 * bytes, in total and per tag, until they are freed, and sim::pool can make one tagged allocation
 * fail. Death tests show that a double free, a foreign or wrongly tagged free, a paged allocation
 * at DISPATCH_LEVEL and a block left outstanding at a checkpoint each end in a bug check naming
 * the fault.
 */
#include <gtest/gtest.h>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "sim/runtime.h"

namespace {

constexpr ULONG kTag = sim::pool::Tag("Test");

TEST(Pool, AllocationsAreCountedUntilFreed) {
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 16, sim::pool::Tag("Othr"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sim::pool::Outstanding().blocks, 2u);
    // 64 + 16 = 80 bytes over both tags; the per-tag count for kTag sees only the 64.
    EXPECT_EQ(sim::pool::Outstanding().bytes, 80u);
    EXPECT_EQ(sim::pool::OutstandingWithTag(kTag).bytes, 64u);
    ExFreePoolWithTag(a, kTag);
    ExFreePool(b);
    EXPECT_EQ(sim::pool::Outstanding().blocks, 0u);
}

TEST(Pool, InjectedFailureFiresOnceForItsTagAfterTheSkippedAllocations) {
    // Skips one kTag allocation and fails the next one only. Other tags neither fail nor count
    // towards the skip, so first succeeds, second fails and third succeeds again.
    sim::pool::FailAllocation(kTag, 1);
    void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, sim::pool::Tag("Othr"));
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    void* third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePool(other);
    ExFreePool(first);
    ExFreePool(third);
}

TEST(Pool, DeleteReturnsPoolBlocksToThePool) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag);
    ::operator delete(block);
    EXPECT_EQ(sim::pool::Outstanding().blocks, 0u);
}

using PoolDeathTest = testing::Test;

TEST_F(PoolDeathTest, DoubleFreeIsABugCheck) {
    EXPECT_BUGCHECK(
        {
            void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePool(block);
            ExFreePool(block);
        },
        "0x000000C2", "already freed");
}

TEST_F(PoolDeathTest, FreeingForeignMemoryIsABugCheck) {
    // Static storage, never taken from the pool.
    static int notPool;
    EXPECT_BUGCHECK(ExFreePool(&notPool), "0x000000C2", "not a pool block");
}

TEST_F(PoolDeathTest, WrongTagOnFreeIsABugCheck) {
    EXPECT_BUGCHECK(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag),
                                      sim::pool::Tag("Else")),
                    "0x000000C2", "with tag 'Else'");
}

TEST_F(PoolDeathTest, PagedAllocationAtDispatchLevelIsABugCheck) {
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            ExAllocatePoolWithTag(PagedPool, 8, kTag);
        },
        "0x0000000A", "ExAllocatePoolWithTag called at IRQL 2");
}

TEST_F(PoolDeathTest, LeakAtACheckpointIsABugCheckListingTheBlock) {
    // The block is left outstanding so that the checkpoint lists it by tag and size.
    EXPECT_BUGCHECK(
        {
            ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
            sim::pool::RequireNoOutstanding("driver unload");
        },
        "0x000000C4", "driver unload: 1 blocks: 'Test' 24 bytes");
}

}  // namespace
