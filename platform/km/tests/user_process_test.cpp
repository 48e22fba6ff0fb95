// Simulated processes: user event handles referenced by a driver with the checks Windows makes,
// and driver memory mapped into a process as a second view of the same pages, which must be
// undone in that process before it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernel_platform.h"
#include "kernel_waits.h"
#include "sim/death_test.h"
#include "sim/pool_control.h"
#include "sim/user_event.h"
#include "sim/wait_control.h"
#include "sim/user_process.h"

namespace {

using namespace std::chrono_literals;

constexpr ULONG kTag = sim::pool::Tag("UMap");
// These are the rights a driver needs to wait on and set an event. The cases below show that a
// handle lacking EVENT_MODIFY_STATE is refused when they are requested.
constexpr ACCESS_MASK kDriverAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

struct ReferenceCase {
    const char* what;
    HANDLE handle;
    ACCESS_MASK access;
    POBJECT_TYPE type;
    NTSTATUS expected;
};

TEST(UserEvents, ADriverReferencesAUserEventOnlyThroughAValidHandleOfTheRightTypeAndAccess) {
    const HANDLE event = sim::user::CreateEvent(true, false);
    ASSERT_NE(event, nullptr);
    HANDLE waitOnly = nullptr;
    // The duplicate carries only SYNCHRONIZE, for the access-denied cases.
    ASSERT_EQ(sim::user::DuplicateHandle(event, SYNCHRONIZE, &waitOnly), STATUS_SUCCESS);
    HANDLE closed = sim::user::CreateEvent(false, false);
    // The handle is closed at once, so its value stays as a stale handle.
    ASSERT_EQ(sim::user::CloseHandle(closed), STATUS_SUCCESS);
    HANDLE kernelHandle = nullptr;
    // This handle comes from the kernel table; referencing it with UserMode must not find it.
    ASSERT_EQ(PsCreateSystemThread(&kernelHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    // A handle the other process holds and this one does not: the tables number independently.
    HANDLE otherProcessEvent = nullptr;
    sim::user::Process other("other program");
    {
        sim::user::ProcessScope scope(other);
        // Creation repeats until the other process's handle value differs from every handle of
        // this process. A STATUS_INVALID_HANDLE result can then come only from the per-process
        // lookup, not from an equal value.
        do {
            otherProcessEvent = sim::user::CreateEvent(true, false);
        } while (otherProcessEvent == event || otherProcessEvent == waitOnly || otherProcessEvent == closed);
    }

    const ReferenceCase cases[] = {
        {"the event with the access a driver needs", event, kDriverAccess, *ExEventObjectType, STATUS_SUCCESS},
        {"no handle", nullptr, kDriverAccess, *ExEventObjectType, STATUS_INVALID_HANDLE},
        {"a closed handle", closed, kDriverAccess, *ExEventObjectType, STATUS_INVALID_HANDLE},
        {"a handle of another process", otherProcessEvent, kDriverAccess, *ExEventObjectType, STATUS_INVALID_HANDLE},
        {"a kernel handle from user mode", kernelHandle, kDriverAccess, *PsThreadType, STATUS_INVALID_HANDLE},
        {"the event as a thread", event, kDriverAccess, *PsThreadType, STATUS_OBJECT_TYPE_MISMATCH},
        {"a handle without EVENT_MODIFY_STATE", waitOnly, kDriverAccess, *ExEventObjectType, STATUS_ACCESS_DENIED},
        {"a handle without it, asked for less", waitOnly, SYNCHRONIZE, *ExEventObjectType, STATUS_SUCCESS},
    };
    for (const ReferenceCase& c : cases) {
        // The output is preset to a non-null value, so the check that failure clears it to nullptr
        // means something.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, c.access, c.type, UserMode, &object, nullptr), c.expected) << c.what;
        if (NT_SUCCESS(c.expected)) {
            // Each successful reference is dropped at once, so only the handles keep the event
            // alive for the closes below.
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr) << c.what;
        }
    }
    EXPECT_EQ(sim::user::SetEvent(waitOnly), STATUS_ACCESS_DENIED) << "the program is held to the same rights";
    EXPECT_EQ(sim::user::CloseHandle(waitOnly), STATUS_SUCCESS);
    EXPECT_EQ(sim::user::CloseHandle(event), STATUS_SUCCESS);
    EXPECT_EQ(sim::user::CloseHandle(closed), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
}

TEST(UserEvents, TheDriversReferenceSignalsTheProgramAndOutlivesItsHandle) {
    // The baseline lets the later counts ignore events left alive by other tests.
    const ULONG eventsBefore = sim::user::LiveEventObjects();
    const HANDLE event = sim::user::CreateEvent(false, false);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(event, kDriverAccess, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    std::atomic<NTSTATUS> woken{STATUS_PENDING};
    std::thread program([&] { woken = sim::user::WaitForSingleObject(event, 10s); });
    while (woken == STATUS_PENDING && sim::dispatcher::WaitersOn(object) == 0) std::this_thread::yield();
    KeSetEvent(static_cast<PRKEVENT>(object), 8, FALSE);
    program.join();
    EXPECT_EQ(woken.load(), STATUS_SUCCESS);
    // Satisfying the wait reset the event, so a second short wait times out.
    EXPECT_EQ(sim::user::WaitForSingleObject(event, 1ms), STATUS_TIMEOUT) << "a synchronization event resets";

    ASSERT_EQ(sim::user::CloseHandle(event), STATUS_SUCCESS);
    // The program's only handle is closed, yet the driver's reference still counts the object as
    // one live event.
    EXPECT_EQ(sim::user::LiveEventObjects(), eventsBefore + 1) << "the driver's reference keeps the event";
    // The event can still be set through the pointer after its handle is gone. Dropping the last
    // reference then brings the count back to the baseline.
    KeSetEvent(static_cast<PRKEVENT>(object), 8, FALSE);
    ObDereferenceObject(object);
    EXPECT_EQ(sim::user::LiveEventObjects(), eventsBefore);
}

// Two pages of pool with an MDL for the non-paged pool they are.
class ProcessMapping : public testing::Test {
protected:
    // MmBuildMdlForNonPagedPool fills the MDL's page entries for the block and must run before any
    // mapping through m_mdl.
    void SetUp() override {
        m_block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kBytes, kTag));
        ASSERT_NE(m_block, nullptr);
        m_mdl = IoAllocateMdl(m_block, kBytes, FALSE, FALSE, nullptr);
        ASSERT_NE(m_mdl, nullptr);
        MmBuildMdlForNonPagedPool(m_mdl);
    }
    // The MDL is freed before the pool it describes. The null checks cover a SetUp that stopped at
    // a failed ASSERT.
    void TearDown() override {
        if (m_mdl != nullptr) IoFreeMdl(m_mdl);
        if (m_block != nullptr) ExFreePoolWithTag(m_block, kTag);
    }
    // The mapping goes into whichever process is current, so callers choose one with ProcessScope.
    // It uses UserMode, no requested address, cached and no-execute.
    PUCHAR MapIntoCurrentProcess() {
        return static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(m_mdl, UserMode, MmCached, nullptr, FALSE,
                                                                HighPagePriority | MdlMappingNoExecute));
    }

    static constexpr ULONG kBytes = 2 * PAGE_SIZE;
    PUCHAR m_block = nullptr;
    PMDL m_mdl = nullptr;
};

TEST_F(ProcessMapping, IsTheSameMemoryAtAnAddressOfTheProcessUntilUnmappedThere) {
    // A mapping into a process needs pool pages of the block's own; the 256-byte death case below
    // shows a smaller block is refused.
    EXPECT_EQ(ULONG_PTR(m_block) % PAGE_SIZE, 0u) << "a block of a page or more has pages of its own";
    sim::user::Process program("mapping program");
    PUCHAR user = nullptr;
    {
        sim::user::ProcessScope scope(program);
        user = MapIntoCurrentProcess();
        ASSERT_NE(user, nullptr);
    }
    EXPECT_NE(user, m_block) << "one block, two addresses";
    // The mapping is counted against the process that was current when it was made, not against
    // the default process.
    EXPECT_EQ(program.Mappings(), 1u);
    EXPECT_EQ(sim::user::DefaultProcess().Mappings(), 0u);
    // Writes at the last byte and at the first byte cover both pages of the two-page view.
    m_block[kBytes - 1] = 0x42;
    EXPECT_EQ(user[kBytes - 1], 0x42) << "what the driver writes, the program reads";
    user[0] = 0x17;
    EXPECT_EQ(m_block[0], 0x17) << "and the other way round";
    {
        sim::user::ProcessScope scope(program);
        // The unmap must run in the same process; doing it outside is a bug check, as the second
        // death case shows.
        MmUnmapLockedPages(user, m_mdl);
    }
    EXPECT_EQ(program.Mappings(), 0u);
    // No mapping is left, so ending the process passes.
    program.Terminate();
}

using ProcessMappingDeathTest = ProcessMapping;

// The four cases are ending a process with a mapping, unmapping outside the mapping's process,
// mapping a block without pages of its own, and freeing pool whose pages are still mapped.
TEST_F(ProcessMappingDeathTest, MappingsThatWindowsWouldPunishAreBugChecks) {
    EXPECT_BUGCHECK(
        {
            sim::user::Process program("leaving program");
            sim::user::ProcessScope scope(program);
            MapIntoCurrentProcess();
            program.Terminate();
        },
        "0x00000076", "process \"leaving program\" ended with 1 mapping\\(s\\) of driver memory");
    EXPECT_BUGCHECK(
        {
            sim::user::Process program("mapping program");
            PUCHAR user = nullptr;
            {
                sim::user::ProcessScope scope(program);
                user = MapIntoCurrentProcess();
            }
            MmUnmapLockedPages(user, m_mdl);
        },
        "0x000000C4", "outside the process it was made in");
    EXPECT_BUGCHECK(
        {
            PUCHAR small = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 256, kTag));
            PMDL mdl = IoAllocateMdl(small, 256, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        },
        "0x000000C4", "does not lie in pool pages of its own");
    // Without a ProcessScope this maps into the current default process, and the pool free then
    // finds the pages still mapped once.
    EXPECT_BUGCHECK(
        {
            MapIntoCurrentProcess();
            ExFreePoolWithTag(m_block, kTag);
        },
        "0x000000C4", "whose pages are still mapped into a process 1 time");
}

TEST(UserHandlesDeathTest, AProgramsHandleReferencedWithKernelModeIsABugCheck) {
    const HANDLE event = sim::user::CreateEvent(true, false);
    PVOID object = nullptr;
    // A user handle referenced with KernelMode would skip the access check its rights impose, so
    // the runtime makes it a bug check.
    EXPECT_BUGCHECK(ObReferenceObjectByHandle(event, kDriverAccess, *ExEventObjectType, KernelMode, &object, nullptr),
                    "0x000000C4", "user handle 0x[0-9a-f]+ with AccessMode KernelMode");
    // EXPECT_DEATH runs its statement in a child process, so the handle is still open here and the
    // close succeeds.
    EXPECT_EQ(sim::user::CloseHandle(event), STATUS_SUCCESS);
}

}  // namespace
