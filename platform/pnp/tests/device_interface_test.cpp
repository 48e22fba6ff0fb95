// Device interfaces and the user-mode I/O view under a tiny driver: registration and state, what
// the device setup API lists, and opening, controlling and closing interface paths.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/io_control.h"
#include "sim/pnp_manager.h"
#include "sim/user_io.h"
#include "sim/user_process.h"

namespace {

// {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}
const GUID kTestCategory = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
// No device here registers this category, so it shows that PresentInterfaces filters by category.
const GUID kOtherCategory = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// The kernel link for kTestCategory with reference string Control on the test PDO. It is made of
// the instance identifier with each backslash turned into #, then the category GUID in lower case,
// then the reference string.
const std::u16string kLink = u"\\??\\USB#VID_1234&PID_5678#SN01#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\Control";
const std::u16string kUserLink = u"\\\\?\\USB#VID_1234&PID_5678#SN01#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

// What the test driver saw of one IRP.
struct Seen {
    UCHAR major;
    PFILE_OBJECT file;
    // The device object the file object names, which the tests expect to be the PDO rather than
    // the driver's own device.
    PDEVICE_OBJECT fileDevice;
    std::u16string fileName;
    KPROCESSOR_MODE mode;
    ULONG code;
    ULONG inLength;
    ULONG outLength;
    std::vector<UCHAR> systemBuffer;  // max(in, out) bytes as the driver found them
    // False when the I/O manager gave no system buffer, as it does not for METHOD_NEITHER or when
    // both lengths are zero.
    bool hasSystemBuffer;
    // The raw input pointer of a METHOD_NEITHER request, compared against the caller's own array.
    PVOID type3Input;
    PVOID userBuffer;
    ULONG mdlBytes;  // 0 without an MDL
};

// The request that maps two pages of the driver's pool into the caller's process; the reply is
// the address there.
constexpr ULONG kMapIntoCaller = 0x222100;
constexpr ULONG kMappedBytes = 2 * PAGE_SIZE;
constexpr ULONG kMappedTag = 0x2070614D;  // "Map "

// Dispatch routines get no context of their own, so all of the test driver's state is one global
// that SetUp resets before each test.
struct TestDriver {
    std::vector<Seen> seen;
    // The status every IRP_MJ_CREATE completes with, which lets a test refuse opens.
    NTSTATUS createStatus = STATUS_SUCCESS;
    // The status and Information that every ordinary device control completes with; the mapping
    // request ignores both.
    NTSTATUS replyStatus = STATUS_SUCCESS;
    ULONG_PTR replyInformation = 0;
    // The mapping of kMapIntoCaller, undone at the handle's cleanup when unmapAtCleanup is set.
    PVOID mappedBlock = nullptr;
    PMDL mappedMdl = nullptr;
    PVOID mappedAddress = nullptr;
    bool unmapAtCleanup = true;
    ULONG mappingsAtCleanup = 0;  // in the process the cleanup ran in, before it unmapped
} g_driver;

// Allocates nonpaged pool, describes it with an MDL and maps those pages in user mode into
// whichever process is current. The user address goes back through the system buffer. No Seen
// entry is recorded for this request.
NTSTATUS MapIntoCaller(PIRP irp) {
    g_driver.mappedBlock = ExAllocatePoolWithTag(NonPagedPoolNx, kMappedBytes, kMappedTag);
    g_driver.mappedMdl = IoAllocateMdl(g_driver.mappedBlock, kMappedBytes, FALSE, FALSE, nullptr);
    // The MDL's page list must be built before its pages can be mapped.
    MmBuildMdlForNonPagedPool(g_driver.mappedMdl);
    g_driver.mappedAddress =
        MmMapLockedPagesSpecifyCache(g_driver.mappedMdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    memcpy(irp->AssociatedIrp.SystemBuffer, &g_driver.mappedAddress, sizeof(PVOID));
    irp->IoStatus.Status = STATUS_SUCCESS;
    // An Information of sizeof(PVOID) makes the I/O manager copy that many bytes of the system
    // buffer to the caller's output.
    irp->IoStatus.Information = sizeof(PVOID);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Undoes MapIntoCaller in reverse order: unmap from the process, free the MDL, then free the pool.
// Clearing mappedMdl makes any later cleanup a no-op. With unmapAtCleanup false the mapping is
// left in place for the process end to catch.
void UnmapAtCleanup() {
    if (g_driver.mappedMdl == nullptr || !g_driver.unmapAtCleanup) return;
    MmUnmapLockedPages(g_driver.mappedAddress, g_driver.mappedMdl);
    IoFreeMdl(g_driver.mappedMdl);
    ExFreePoolWithTag(g_driver.mappedBlock, kMappedTag);
    g_driver.mappedMdl = nullptr;
}

// lower is the device IoAttachDeviceToDeviceStack returned, where PassDown sends IRPs. link is the
// string IoRegisterDeviceInterface allocated, which is freed at IRP_MN_REMOVE_DEVICE.
struct TestExtension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

TestExtension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<TestExtension*>(device->DeviceExtension); }

std::u16string Text(const UNICODE_STRING& string) {
    // Length is in bytes, so it is divided by sizeof(WCHAR). A null buffer gives an empty string
    // instead of constructing one from null.
    return string.Buffer == nullptr ? std::u16string() : std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    // Skipping this stack location lets the lower driver see the same parameters. The IRP belongs
    // to the lower driver once IoCallDriver is called.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

// The interface is enabled at start and disabled at surprise removal and removal, so user mode
// lists it only in between.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    TestExtension* extension = ExtensionOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        IoSetDeviceInterfaceState(&extension->link, TRUE);
        return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&extension->link, FALSE);
        return PassDown(device, irp);
    // The link is disabled and freed first, and the IRP goes down while still attached. lower is
    // copied out before the device object, which holds the extension, is deleted last.
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&extension->link, FALSE);
        RtlFreeUnicodeString(&extension->link);
        PDEVICE_OBJECT lower = extension->lower;
        const NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(device, irp);
    }
}

// Every major comes here. PnP and power go down the stack, and everything else is recorded in
// g_driver.seen and completed here, so only PnP and power ever reach the bus.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP) return DispatchPnp(device, irp);
    if (stack->MajorFunction == IRP_MJ_POWER) return PassDown(device, irp);
    Seen seen{};
    seen.major = stack->MajorFunction;
    seen.file = stack->FileObject;
    seen.fileDevice = stack->FileObject != nullptr ? stack->FileObject->DeviceObject : nullptr;
    seen.fileName = stack->FileObject != nullptr ? Text(stack->FileObject->FileName) : u"";
    seen.mode = irp->RequestorMode;
    // For a create only the major, file object, name and mode are recorded before it completes
    // with createStatus.
    if (seen.major == IRP_MJ_CREATE) {
        g_driver.seen.push_back(seen);
        return Complete(irp, g_driver.createStatus);
    }
    // Cleanup, close, read, write and any other non-control major simply succeed; cleanup also
    // undoes a mapping.
    if (seen.major != IRP_MJ_DEVICE_CONTROL) {
        g_driver.seen.push_back(seen);
        if (seen.major == IRP_MJ_CLEANUP) UnmapAtCleanup();
        return Complete(irp, STATUS_SUCCESS);
    }
    seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
    // The mapping request returns before it is recorded, so tests that map see no device control
    // entry.
    if (seen.code == kMapIntoCaller) return MapIntoCaller(irp);
    seen.inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    seen.outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    seen.type3Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    seen.userBuffer = irp->UserBuffer;
    seen.mdlBytes = irp->MdlAddress != nullptr ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    seen.hasSystemBuffer = buffer != nullptr;
    // The low two bits of the code select the transfer method; 0x222000 & 3 is 0, which is
    // METHOD_BUFFERED.
    if ((seen.code & 3) == METHOD_BUFFERED && buffer != nullptr) {
        // Reads and writes the whole buffer the method promises: the sanitizers catch a short one.
        const ULONG size = seen.inLength > seen.outLength ? seen.inLength : seen.outLength;
        seen.systemBuffer.assign(buffer, buffer + size);
        for (ULONG i = 0; i < seen.outLength; ++i) buffer[i] = UCHAR(0x80 + i);
    }
    g_driver.seen.push_back(seen);
    return Complete(irp, g_driver.replyStatus, g_driver.replyInformation);
}

// Creates an unnamed device with a TestExtension, registers the interface on the PDO and attaches
// above it. It then clears DO_DEVICE_INITIALIZING, which Manager::AddDevice checks. If
// registration fails, the device is deleted before anything is attached.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(TestExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    TestExtension* extension = ExtensionOf(device);
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"Control");
    // The interface is registered on the PDO; a later case shows that registering on the driver's
    // own device object is refused.
    status = IoRegisterDeviceInterface(physicalDevice, &kTestCategory, &reference, &extension->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    extension->lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

// There is nothing to undo at unload, because each device object and link is freed at
// IRP_MN_REMOVE_DEVICE.
void Unload(PDRIVER_OBJECT) {}

// Installs AddDevice, Unload and Dispatch for every major, and allocates nothing, so it always
// succeeds.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) dispatch = Dispatch;
    return STATUS_SUCCESS;
}

class DeviceInterfaces : public testing::Test {
protected:
    void SetUp() override {
        // Resets the driver state left by an earlier test before the driver loads.
        g_driver = TestDriver{};
        // m_device already exists here because member initializers run before SetUp.
        ASSERT_EQ(m_pnp.LoadDriver(TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.AddDevice(m_device), STATUS_SUCCESS);
    }
    void Start() { ASSERT_EQ(m_pnp.Start(m_device), STATUS_SUCCESS); }
    // Valid only between AddDevice and removal, while functionalDevice points at the driver's
    // device.
    UNICODE_STRING& Link() { return ExtensionOf(m_device.functionalDevice)->link; }

    sim::pnp::Manager m_pnp{"IFTEST"};
    // Initialized after m_pnp because it is declared after it. The node lives in m_pnp's list, so
    // the reference stays valid until the fixture is destroyed, and that destructor removes and
    // unloads.
    sim::pnp::DeviceNode& m_device = m_pnp.AddPhysicalDevice("USB\\VID_1234&PID_5678\\SN01", "Test Interface");
};

TEST_F(DeviceInterfaces, LinksAreBuiltLikeWindowsAndOnlyEnabledOnesArePresent) {
    EXPECT_EQ(Text(Link()), kLink);
    // After AddDevice the link exists, but it stays hidden until IRP_MN_START_DEVICE enables it.
    EXPECT_TRUE(sim::user::PresentInterfaces(kTestCategory).empty()) << "registered, not yet enabled";

    Start();
    const std::vector<sim::user::DeviceInterfaceInfo> present = sim::user::PresentInterfaces(kTestCategory);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].path, kUserLink + u"\\Control");
    EXPECT_EQ(present[0].instanceId, u"USB\\VID_1234&PID_5678\\SN01");
    EXPECT_EQ(present[0].description, u"Test Interface");
    EXPECT_EQ(present[0].service, u"IFTEST");
    EXPECT_TRUE(sim::user::PresentInterfaces(kOtherCategory).empty());

    // Registering again hands out the same link and keeps its state.
    UNICODE_STRING again{};
    // A reference string that differs only in case finds the existing link, which keeps the case
    // of the first registration.
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"CONTROL");
    ASSERT_EQ(IoRegisterDeviceInterface(m_device.physicalDevice, &kTestCategory, &reference, &again), STATUS_SUCCESS);
    EXPECT_EQ(Text(again), kLink);
    // The interface is already enabled, so enabling it again reports STATUS_OBJECT_NAME_EXISTS
    // instead of failing.
    EXPECT_EQ(IoSetDeviceInterfaceState(&again, TRUE), STATUS_OBJECT_NAME_EXISTS);
    // again is a separate allocation, so freeing it leaves the extension's link intact.
    RtlFreeUnicodeString(&again);
    EXPECT_EQ(again.Buffer, nullptr);

    EXPECT_EQ(m_pnp.SurpriseRemove(m_device), STATUS_SUCCESS);
    EXPECT_TRUE(sim::user::PresentInterfaces(kTestCategory).empty());
}

TEST_F(DeviceInterfaces, RegistrationRefusesWhatWindowsRefuses) {
    // This driver object is not the manager's, and the manager never gave the device made on it an
    // instance identity.
    DRIVER_OBJECT foreignDriver{};
    PDEVICE_OBJECT anonymous;
    ASSERT_EQ(IoCreateDevice(&foreignDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &anonymous), STATUS_SUCCESS);
    struct Case {
        const char* what;
        PDEVICE_OBJECT device;
        const char16_t* reference;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"the driver's own device object", m_device.functionalDevice, u"Control", STATUS_INVALID_DEVICE_REQUEST},
        {"a device without an instance identifier", anonymous, u"Control", STATUS_INVALID_DEVICE_REQUEST},
        {"a reference string with a path separator", m_device.physicalDevice, u"Con\\trol", STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, c.reference);
        UNICODE_STRING link{};
        EXPECT_EQ(IoRegisterDeviceInterface(c.device, &kTestCategory, &reference, &link), c.expected) << c.what;
        // A refused registration leaves the caller's string empty.
        EXPECT_EQ(link.Buffer, nullptr) << c.what;
    }
    IoDeleteDevice(anonymous);
    // A well-formed link that was never registered cannot be enabled.
    UNICODE_STRING unknown = RTL_CONSTANT_STRING(u"\\??\\ROOT#NONE#0000#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceInterfaces, OpeningResolvesTheLinkAndPassesTheRestAsTheFileName) {
    struct Case {
        std::u16string path;
        NTSTATUS expected;
        std::u16string fileName;
    };
    // The same link in lower case, showing that links resolve without regard to case.
    const std::u16string lower = u"\\\\?\\usb#vid_1234&pid_5678#sn01#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";
    const Case cases[] = {
        {lower + u"\\asio", STATUS_SUCCESS, u"\\asio"},
        {kUserLink + u"\\ASIO", STATUS_SUCCESS, u"\\ASIO"},
        {kUserLink + u"\\Control", STATUS_SUCCESS, u"\\Control"},
        {kUserLink, STATUS_SUCCESS, u""},
        {kUserLink + u"x\\asio", STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {u"\\\\?\\USB#VID_1234&PID_5678#SN02#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\asio", STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {u"USB#VID_1234&PID_5678#SN01#{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}\\asio", STATUS_OBJECT_NAME_NOT_FOUND, u""},
    };
    std::unique_ptr<sim::user::File> file;
    // Before start the interface is disabled, so even a correct path is not found.
    EXPECT_EQ(sim::user::OpenFile(lower + u"\\asio", &file), STATUS_OBJECT_NAME_NOT_FOUND) << "not enabled yet";
    Start();
    for (const Case& c : cases) {
        const std::string what(c.path.begin(), c.path.end());
        g_driver.seen.clear();
        ASSERT_EQ(sim::user::OpenFile(c.path, &file), c.expected) << what;
        // A path that does not resolve sends no IRP to the driver and yields no file.
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(file, nullptr) << what;
            EXPECT_TRUE(g_driver.seen.empty()) << what;
            continue;
        }
        ASSERT_EQ(g_driver.seen.size(), 1u) << what;
        const Seen& create = g_driver.seen[0];
        EXPECT_EQ(create.major, IRP_MJ_CREATE) << what;
        EXPECT_EQ(create.fileName, c.fileName) << what;
        EXPECT_EQ(create.file, file->Object()) << what;
        // The file object names the PDO the interface was registered on, not the driver's own
        // device.
        EXPECT_EQ(create.fileDevice, m_device.physicalDevice) << what;
        EXPECT_EQ(create.mode, UserMode) << what;
        sim::user::CloseFile(std::move(file));
    }
}

TEST_F(DeviceInterfaces, AFailedCreateLeavesNoHandle) {
    Start();
    g_driver.createStatus = STATUS_ACCESS_DENIED;
    std::unique_ptr<sim::user::File> file;
    EXPECT_EQ(sim::user::OpenFile(kUserLink + u"\\asio", &file), STATUS_ACCESS_DENIED);
    EXPECT_EQ(file, nullptr);
    // With no handle created there is nothing to clean up or close.
    ASSERT_EQ(g_driver.seen.size(), 1u) << "no cleanup or close follows a failed create";
    EXPECT_EQ(g_driver.seen[0].major, IRP_MJ_CREATE);
}

TEST_F(DeviceInterfaces, ClosingSendsCleanupThenCloseOnTheSameFileObject) {
    Start();
    // Explicit CloseFile and plain destruction of the File must both produce cleanup then close;
    // seen[0] is the create.
    for (bool explicitClose : {true, false}) {
        g_driver.seen.clear();
        std::unique_ptr<sim::user::File> file;
        ASSERT_EQ(sim::user::OpenFile(kUserLink + u"\\asio", &file), STATUS_SUCCESS);
        PFILE_OBJECT object = file->Object();
        if (explicitClose) {
            sim::user::CloseFile(std::move(file));
        } else {
            file.reset();
        }
        ASSERT_EQ(g_driver.seen.size(), 3u);
        EXPECT_EQ(g_driver.seen[1].major, IRP_MJ_CLEANUP);
        EXPECT_EQ(g_driver.seen[2].major, IRP_MJ_CLOSE);
        for (const Seen& seen : g_driver.seen) EXPECT_EQ(seen.file, object);
    }
}

TEST_F(DeviceInterfaces, BufferedRequestsShareOneSystemBuffer) {
    Start();
    std::unique_ptr<sim::user::File> file;
    ASSERT_EQ(sim::user::OpenFile(kUserLink + u"\\asio", &file), STATUS_SUCCESS);
    constexpr UCHAR kCanary = 0x5A;
    struct Case {
        const char* what;
        ULONG inLength;
        ULONG outLength;
        NTSTATUS status;
        ULONG_PTR information;
        ULONG_PTR reported;  // what DeviceIoControl returns
        ULONG copied;        // bytes of the reply that reach the caller
    };
    // A successful reply or a warning reports Information unchanged but copies at most the output
    // length. For example, a claim of 12 bytes against an output of 4 reports 12 and copies 4. An
    // error reports 0 and copies nothing.
    const Case cases[] = {
        {"short input, longer output", 3, 8, STATUS_SUCCESS, 8, 8, 8},
        {"long input, short output", 8, 2, STATUS_SUCCESS, 2, 2, 2},
        {"fewer bytes returned than room", 0, 8, STATUS_SUCCESS, 5, 5, 5},
        {"a driver claiming more than the output", 0, 4, STATUS_SUCCESS, 12, 12, 4},
        {"a warning still returns its data", 0, 6, STATUS_BUFFER_OVERFLOW, 6, 6, 6},
        {"an error returns nothing", 4, 6, STATUS_INVALID_PARAMETER, 6, 0, 0},
        {"no buffers at all", 0, 0, STATUS_SUCCESS, 0, 0, 0},
    };
    for (const Case& c : cases) {
        g_driver.seen.clear();
        g_driver.replyStatus = c.status;
        g_driver.replyInformation = c.information;
        std::vector<UCHAR> in(c.inLength);
        for (ULONG i = 0; i < c.inLength; ++i) in[i] = UCHAR(1 + i);
        // Four canary bytes past the output length catch any copy beyond what the caller allowed.
        std::vector<UCHAR> out(c.outLength + 4, kCanary);
        const sim::user::IoResult result = sim::user::DeviceIoControl(
            *file, 0x222000, in.empty() ? nullptr : in.data(), c.inLength, out.data(), c.outLength);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.information, c.reported) << c.what;
        ASSERT_EQ(g_driver.seen.size(), 1u) << c.what;
        const Seen& seen = g_driver.seen[0];
        EXPECT_EQ(seen.code, 0x222000u) << c.what;
        EXPECT_EQ(seen.inLength, c.inLength) << c.what;
        EXPECT_EQ(seen.outLength, c.outLength) << c.what;
        // The system buffer exists only when at least one length is non-zero.
        EXPECT_EQ(seen.hasSystemBuffer, c.inLength + c.outLength != 0) << c.what;
        // The driver sees the input followed by zeros, so input 3 and output 8 gives 1, 2, 3 and
        // then five zeros.
        std::vector<UCHAR> expectedSystem(std::max(c.inLength, c.outLength), 0);
        std::copy(in.begin(), in.end(), expectedSystem.begin());
        EXPECT_EQ(seen.systemBuffer, expectedSystem) << c.what << ": input, then zeros";
        for (ULONG i = 0; i < c.outLength + 4; ++i) {
            const UCHAR expected = i < c.copied ? UCHAR(0x80 + i) : kCanary;
            EXPECT_EQ(out[i], expected) << c.what << ", byte " << i;
        }
    }
}

TEST_F(DeviceInterfaces, OtherTransferMethodsHandTheCallersBuffersOver) {
    Start();
    std::unique_ptr<sim::user::File> file;
    ASSERT_EQ(sim::user::OpenFile(kUserLink + u"\\asio", &file), STATUS_SUCCESS);
    UCHAR in[6] = {1, 2, 3, 4, 5, 6};
    UCHAR out[10] = {};
    for (ULONG method : {METHOD_IN_DIRECT, METHOD_OUT_DIRECT, METHOD_NEITHER}) {
        g_driver.seen.clear();
        // The method goes into the low two bits of the code. METHOD_NEITHER hands both pointers
        // over untouched, while the direct methods buffer the input and describe the 10-byte
        // output with an MDL.
        const sim::user::IoResult result = sim::user::DeviceIoControl(*file, 0x222000 | method, in, 6, out, 10);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        ASSERT_EQ(g_driver.seen.size(), 1u);
        const Seen& seen = g_driver.seen[0];
        if (method == METHOD_NEITHER) {
            EXPECT_FALSE(seen.hasSystemBuffer);
            EXPECT_EQ(seen.type3Input, in);
            EXPECT_EQ(seen.userBuffer, out);
            EXPECT_EQ(seen.mdlBytes, 0u);
        } else {
            EXPECT_TRUE(seen.hasSystemBuffer) << "the input is buffered";
            EXPECT_EQ(seen.mdlBytes, 10u) << "the output is described by an MDL";
        }
    }
}

TEST_F(DeviceInterfaces, AProcessThatEndsClosesItsFilesInItsOwnContext) {
    Start();
    sim::user::Process program("mapping program");
    std::unique_ptr<sim::user::File> file;
    PUCHAR mapped = nullptr;
    {
        // While the scope lives, the open handle and the mapping belong to program rather than to
        // the test's own process.
        sim::user::ProcessScope scope(program);
        ASSERT_EQ(sim::user::OpenFile(kUserLink + u"\\asio", &file), STATUS_SUCCESS);
        const sim::user::IoResult result = sim::user::DeviceIoControl(*file, kMapIntoCaller, nullptr, 0, &mapped, sizeof mapped);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(program.OpenHandles(), 1u);
    EXPECT_EQ(program.Mappings(), 1u);
    // A byte written through the driver's pool is read back through the user address, so both name
    // the same pages.
    static_cast<PUCHAR>(g_driver.mappedBlock)[7] = 0x5C;
    EXPECT_EQ(mapped[7], 0x5C) << "the program sees the driver's pages";
    g_driver.seen.clear();

    // The system closes what the program left open; the driver's cleanup runs in the dying
    // process, where its mapping can be undone.
    program.Terminate();
    ASSERT_EQ(g_driver.seen.size(), 2u);
    EXPECT_EQ(g_driver.seen[0].major, IRP_MJ_CLEANUP);
    EXPECT_EQ(g_driver.seen[1].major, IRP_MJ_CLOSE);
    EXPECT_EQ(program.Mappings(), 0u);
    EXPECT_EQ(program.OpenHandles(), 0u);
    // Destroying the File after its process closed it sends no further IRPs.
    file.reset();
    EXPECT_EQ(g_driver.seen.size(), 2u) << "a file its process closed is not closed again";
}

using DeviceInterfacesDeathTest = DeviceInterfaces;

// With unmapAtCleanup false, the cleanup at process end leaves the mapping, and Terminate bug
// checks reporting the one mapping that remains.
TEST_F(DeviceInterfacesDeathTest, ADriverThatKeepsItsMappingPastCleanupIsCaughtAtProcessEnd) {
    Start();
    g_driver.unmapAtCleanup = false;
    EXPECT_BUGCHECK(
        {
            sim::user::Process program("leaving program");
            std::unique_ptr<sim::user::File> file;
            PVOID mapped = nullptr;
            sim::user::ProcessScope scope(program);
            sim::user::OpenFile(kUserLink + u"\\asio", &file);
            sim::user::DeviceIoControl(*file, kMapIntoCaller, nullptr, 0, &mapped, sizeof mapped);
            program.Terminate();
        },
        "0x00000076", "ended with 1 mapping");
}

TEST_F(DeviceInterfacesDeathTest, RemovingADeviceWithAnOpenHandleIsABugCheck) {
    Start();
    std::unique_ptr<sim::user::File> file;
    ASSERT_EQ(sim::user::OpenFile(kUserLink + u"\\asio", &file), STATUS_SUCCESS);
    // Removal with an open handle still referencing a file object on the device must bug check.
    EXPECT_BUGCHECK(m_pnp.Remove(m_device), "0x000000C9", "file object\\(s\\) on it are still referenced");
}

}  // namespace
