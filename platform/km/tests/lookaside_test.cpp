/*
 * Checks the two lookaside list types against the simulated pool. Each behaviour test walks the
 * kKinds table, whose function pointers let one loop drive either list through initialise,
 * allocate, free and destroy on a single AnyList. Pool usage is read back by tag through
 * sim::pool, so caching shows as blocks that stay outstanding after a free and vanish at delete. A
 * second test passes its own allocate and free routines and counts their calls through globals. A
 * death test checks that misuse ends in a bug check with a given code and message.
 */
#include <gtest/gtest.h>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"

namespace {

constexpr ULONG kTag = sim::pool::Tag("Look");
// Entry size for every list. The tag count expects exactly blocks times this many bytes, for
// example 16 × 96 = 1536.
constexpr SIZE_T kEntrySize = 96;
// Must exceed what a list caches, since the first test asserts that fewer than this many blocks
// stay cached after all are freed.
constexpr int kMoreThanTheCacheHolds = 16;

// The two kinds of list behind one interface, so that each behaviour is checked for both.
struct ListKind {
    const char* name;
    void (*initialise)(void* list);
    PVOID (*allocate)(void* list);
    void (*free)(void* list, PVOID entry);
    void (*destroy)(void* list);
};

// The entries are captureless lambdas, so they convert to the ListKind function pointers. The Ex
// initialiser checks its status with EXPECT_EQ because its slot returns nothing.
const ListKind kKinds[] = {
    {"NPAGED_LOOKASIDE_LIST",
     [](void* list) {
         ExInitializeNPagedLookasideList(static_cast<PNPAGED_LOOKASIDE_LIST>(list), nullptr,
                                         nullptr, POOL_NX_ALLOCATION, kEntrySize, kTag, 0);
     },
     [](void* list) {
         return ExAllocateFromNPagedLookasideList(static_cast<PNPAGED_LOOKASIDE_LIST>(list));
     },
     [](void* list, PVOID entry) {
         ExFreeToNPagedLookasideList(static_cast<PNPAGED_LOOKASIDE_LIST>(list), entry);
     },
     [](void* list) { ExDeleteNPagedLookasideList(static_cast<PNPAGED_LOOKASIDE_LIST>(list)); }},
    {"LOOKASIDE_LIST_EX",
     [](void* list) {
         EXPECT_EQ(ExInitializeLookasideListEx(static_cast<PLOOKASIDE_LIST_EX>(list), nullptr,
                                               nullptr, NonPagedPoolNx, 0, kEntrySize, kTag, 0),
                   STATUS_SUCCESS);
     },
     [](void* list) {
         return ExAllocateFromLookasideListEx(static_cast<PLOOKASIDE_LIST_EX>(list));
     },
     [](void* list, PVOID entry) {
         ExFreeToLookasideListEx(static_cast<PLOOKASIDE_LIST_EX>(list), entry);
     },
     [](void* list) { ExDeleteLookasideListEx(static_cast<PLOOKASIDE_LIST_EX>(list)); }},
};

// Storage large enough for either list type, so the loop can hand one object to whichever kind it
// is testing.
union AnyList {
    NPAGED_LOOKASIDE_LIST npaged;
    LOOKASIDE_LIST_EX ex;
};

TEST(Lookaside, EntriesComeFromTaggedPoolAndAllReturnToPoolByDelete) {
    for (const ListKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        AnyList list;
        kind.initialise(&list);
        PVOID entries[kMoreThanTheCacheHolds];
        for (PVOID& entry : entries) {
            entry = kind.allocate(&list);
            ASSERT_NE(entry, nullptr);
            // Writes the full entry size, so each entry must really hold kEntrySize bytes.
            memset(entry, 0x5A, kEntrySize);
        }
        EXPECT_EQ(sim::pool::OutstandingWithTag(kTag).blocks, SIZE_T(kMoreThanTheCacheHolds));
        EXPECT_EQ(sim::pool::OutstandingWithTag(kTag).bytes, kMoreThanTheCacheHolds * kEntrySize);

        for (PVOID entry : entries) kind.free(&list, entry);
        // After all sixteen frees, the blocks still outstanding under the tag are the ones the
        // list kept; the rest went back to the pool.
        const SIZE_T cached = sim::pool::OutstandingWithTag(kTag).blocks;
        EXPECT_GT(cached, 0u) << "freed entries are cached";
        EXPECT_LT(cached, SIZE_T(kMoreThanTheCacheHolds)) << "the cache is bounded";

        // With the cache non-empty, this allocation takes a cached entry, so the outstanding count
        // stays at cached rather than rising by one.
        PVOID reused = kind.allocate(&list);
        EXPECT_EQ(sim::pool::OutstandingWithTag(kTag).blocks, cached) << "served from the cache";
        kind.free(&list, reused);

        // Deleting the list frees the cached entries too, which brings the tag back to zero
        // blocks.
        kind.destroy(&list);
        EXPECT_EQ(sim::pool::OutstandingWithTag(kTag).blocks, 0u);
    }
}

struct CustomRoutines {
    int allocations = 0;
    int frees = 0;
};
// These are globals because the routines are captureless lambdas passed as function pointers and
// cannot reach the test's locals.
CustomRoutines g_routines;
PLOOKASIDE_LIST_EX g_expectedList;

TEST(Lookaside, ExListCallsItsRoutinesWithTheList) {
    g_routines = {};
    LOOKASIDE_LIST_EX list;
    // Set before initialising, so both routines can check that their owner argument is this list.
    g_expectedList = &list;
    ASSERT_EQ(ExInitializeLookasideListEx(
                  &list,
                  [](POOL_TYPE type, SIZE_T bytes, ULONG tag, PLOOKASIDE_LIST_EX owner) {
                      EXPECT_EQ(owner, g_expectedList);
                      ++g_routines.allocations;
                      return ExAllocatePoolWithTag(type, bytes, tag);
                  },
                  [](PVOID entry, PLOOKASIDE_LIST_EX owner) {
                      EXPECT_EQ(owner, g_expectedList);
                      ++g_routines.frees;
                      ExFreePool(entry);
                  },
                  NonPagedPoolNx, 0, kEntrySize, kTag, 0),
              STATUS_SUCCESS);
    PVOID entries[kMoreThanTheCacheHolds];
    // The list starts empty, so each of the 16 allocations goes through the custom allocate
    // routine.
    for (PVOID& entry : entries) entry = ExAllocateFromLookasideListEx(&list);
    for (PVOID entry : entries) ExFreeToLookasideListEx(&list, entry);
    // Entries the cache could not hold were freed by the routine during the frees, and the cached
    // ones are freed here, so the free count reaches 16 only after this call.
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(g_routines.allocations, kMoreThanTheCacheHolds);
    EXPECT_EQ(g_routines.frees, kMoreThanTheCacheHolds);
}

using LookasideDeathTest = testing::Test;

TEST_F(LookasideDeathTest, MisuseIsABugCheck) {
    NPAGED_LOOKASIDE_LIST list;
    // Allocating from a list after it was deleted.
    EXPECT_BUGCHECK(
        {
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 0);
            ExDeleteNPagedLookasideList(&list);
            ExAllocateFromNPagedLookasideList(&list);
        },
        "0x000000C4", "was deleted");
    // The last argument, the depth, must be 0; here it is 8.
    EXPECT_BUGCHECK(
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 8),
        "0x000000C4", "Depth 8; the parameter is reserved");
    // Pool memory that never went through an initialiser is not accepted as a list.
    EXPECT_BUGCHECK(
        {
            void* never = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof list, kTag);
            ExAllocateFromNPagedLookasideList(static_cast<PNPAGED_LOOKASIDE_LIST>(never));
        },
        "0x000000C4", "was never initialised");
    LOOKASIDE_LIST_EX ex;
    EXPECT_BUGCHECK(
        ExInitializeLookasideListEx(&ex, nullptr, nullptr, NonPagedPoolNx,
                                    EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL, kEntrySize, kTag, 0),
        "0x000000C4", "without exceptions the simulation supports");
}

}  // namespace
