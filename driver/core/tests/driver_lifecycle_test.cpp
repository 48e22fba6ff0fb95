// The driver on the simulated plug and play manager: loading, devices, removal, unloading.
#include <gtest/gtest.h>

#include "core/device_extension.h"
#include "core/driver_globals.h"
#include "core/driver_settings.h"
#include "core/pool_allocation.h"
#include "sim/io_control.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "sim/portcls_control.h"
#include "sim/registry_control.h"
#include "sim/version.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

const std::string kService = "BRK7AUDIO";

class DriverLifecycle : public testing::Test {
protected:
    void SetUp() override {
        sim::registry::Clear();
        sim::registry::CreateKey(Parameters());
    }
    void TearDown() override { sim::SetNtDdiVersion(NTDDI_WIN10); }

    static std::string Parameters() { return sim::pnp::Manager::ServiceKeyPath(kService) + "\\Parameters"; }

    sim::pnp::Manager m_pnp{kService};
};

TEST_F(DriverLifecycle, LoadsStartsAndUnloadsReturningEveryAllocation) {
    const ULONG frameworkUnloads = sim::portcls::FrameworkUnloadCalls();
    ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_GT(sim::pool::OutstandingWithTag(kDriverPoolTag).blocks, 0u) << "the settings object";

    sim::pnp::DeviceNode& device = m_pnp.AddPhysicalDevice("USB\\VID_1234&PID_5678\\0001");
    ASSERT_EQ(m_pnp.AddDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.lastPhysicalDevice, device.physicalDevice);
    ASSERT_EQ(m_pnp.Start(device), STATUS_SUCCESS);
    DeviceExtension* extension = DeviceExtensionOf(device.functionalDevice);
    EXPECT_EQ(extension->initialized, 1);
    EXPECT_EQ(extension->removed, 0);
    EXPECT_EQ(extension->adapter, nullptr);

    EXPECT_EQ(m_pnp.Remove(device), STATUS_SUCCESS);
    m_pnp.Unload();  // bug-checks on leaked pool, handles, IRPs or device objects
    EXPECT_EQ(sim::portcls::FrameworkUnloadCalls(), frameworkUnloads + 1);
    EXPECT_EQ(g_driver.settings, nullptr);
}

TEST_F(DriverLifecycle, DriverWideStateFollowsTheWindowsVersion) {
    struct Case {
        ULONG version;
        POOL_TYPE pool;
        ULONG priority;
    };
    const Case cases[] = {
        {NTDDI_WIN10, NonPagedPoolNx, 0x40000010},
        {NTDDI_WIN8, NonPagedPoolNx, 0x40000010},
        {NTDDI_WIN7, NonPagedPool, 16},
    };
    for (const Case& c : cases) {
        sim::SetNtDdiVersion(c.version);
        sim::pnp::Manager pnp(kService);
        ASSERT_EQ(pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
        EXPECT_EQ(g_driver.poolType, c.pool) << std::hex << c.version;
        EXPECT_EQ(g_driver.mdlMappingPriority, c.priority) << std::hex << c.version;
        EXPECT_EQ(g_driver.performance.param1, 1u);
        EXPECT_EQ(g_driver.performance.param2, 8u);
        EXPECT_EQ(g_driver.performance.param3, 1u);
        EXPECT_EQ(g_driver.performance.param4, 8u);
        pnp.Unload();
    }
}

// Each failure leaves nothing behind: LoadDriver bug-checks on any pool block or handle left.
TEST_F(DriverLifecycle, DriverEntryFailsCleanly) {
    struct Case {
        const char* what;
        void (*arrange)();
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"settings object cannot be allocated",
         [] { sim::pool::FailAllocation(kDriverPoolTag); }, STATUS_INSUFFICIENT_RESOURCES},
        {"no Parameters key",
         [] { sim::registry::DeleteKey(Parameters()); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"WaveFormat is a string",
         [] { sim::registry::SetValue(Parameters(), "WaveFormat", REG_SZ, {'3', 0, 0, 0}); },
         STATUS_NO_MATCH},
        {"WaveFormat is a DWORD of eight bytes",
         [] { sim::registry::SetValue(Parameters(), "WaveFormat", REG_DWORD, {3, 0, 0, 0, 0, 0, 0, 0}); },
         STATUS_NO_MATCH},
        {"WaveFormat is binary of four bytes",
         [] { sim::registry::SetValue(Parameters(), "WaveFormat", REG_BINARY, {3, 0, 0, 0}); },
         STATUS_NO_MATCH},
        {"the framework refuses the driver",
         [] { sim::portcls::FailNextInitializeAdapterDriver(STATUS_DEVICE_DATA_ERROR); },
         STATUS_DEVICE_DATA_ERROR},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange();
        sim::pnp::Manager pnp(kService);
        EXPECT_EQ(pnp.LoadDriver(DriverEntry), c.expected) << c.what;
        EXPECT_FALSE(pnp.Loaded()) << c.what;
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u) << c.what;
        sim::pool::ClearInjectedFailure();
    }
}

TEST_F(DriverLifecycle, WaveFormatIsSettledAtDriverEntry) {
    struct Case {
        const char* what;
        std::optional<ULONG> stored;
        ULONG inEffect;
        std::optional<ULONG> storedAfter;
        ULONG writes;
    };
    const Case cases[] = {
        {"absent reads as float without a write", std::nullopt, 3, std::nullopt, 0},
        {"integer stays", 1u, 1, 1u, 0},
        {"float stays", 3u, 3, 3u, 0},
        {"2 becomes float and is written back", 2u, 3, 3u, 1},
        {"0 becomes float and is written back", 0u, 3, 3u, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.stored) sim::registry::SetDword(Parameters(), "WaveFormat", *c.stored);
        sim::pnp::Manager pnp(kService);
        ASSERT_EQ(pnp.LoadDriver(DriverEntry), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(g_driver.settings->WaveFormat(), c.inEffect) << c.what;
        EXPECT_EQ(sim::registry::GetDword(Parameters(), "WaveFormat"), c.storedAfter) << c.what;
        EXPECT_EQ(sim::registry::WriteCount(Parameters(), "WaveFormat"), c.writes) << c.what;
        pnp.Unload();
    }
}

TEST_F(DriverLifecycle, AFailedWaveFormatWriteBackIsIgnored) {
    sim::registry::SetDword(Parameters(), "WaveFormat", 7);
    sim::registry::SetWriteProtected(Parameters(), true);
    ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.settings->WaveFormat(), 3u);
    EXPECT_EQ(sim::registry::GetDword(Parameters(), "WaveFormat"), 7u);
}

class StartedDevice : public DriverLifecycle {
protected:
    void SetUp() override {
        DriverLifecycle::SetUp();
        ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.AddDevice(m_device), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.Start(m_device), STATUS_SUCCESS);
    }
    DeviceExtension* Extension() const { return DeviceExtensionOf(m_device.functionalDevice); }

    // Sends a request on a file object with the given name and returns its completion status.
    NTSTATUS SendOnFile(const char16_t* name, UCHAR majorFunction) {
        FILE_OBJECT file{};
        std::basic_string<WCHAR> text(name, name + std::char_traits<char16_t>::length(name));
        file.FileName.Buffer = text.data();
        file.FileName.Length = file.FileName.MaximumLength = USHORT(text.size() * sizeof(WCHAR));
        sim::io::Request request(m_device.physicalDevice, majorFunction);
        request.Stack()->FileObject = &file;
        return request.Send().status;
    }

    sim::pnp::DeviceNode& m_device = m_pnp.AddPhysicalDevice("USB\\VID_1234&PID_5678\\0001");
};

TEST_F(StartedDevice, PrivateChannelRequestsAreKeptFromTheFramework) {
    // The framework answers an unknown filter name with "not found"; the private channel
    // refuses every request while the device has no adapter.
    for (const char16_t* name : {u"\\asio", u"\\ASIO", u"\\Asio"}) {
        EXPECT_EQ(SendOnFile(name, IRP_MJ_CREATE), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(SendOnFile(name, IRP_MJ_DEVICE_CONTROL), STATUS_INVALID_DEVICE_REQUEST);
    }
    for (const char16_t* name : {u"\\asio2", u"\\asi", u"asio", u"\\{13DE0778-6592-4DC4-8702-411E14605AD7}"}) {
        EXPECT_EQ(SendOnFile(name, IRP_MJ_CREATE), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(SendOnFile(name, IRP_MJ_CLEANUP), STATUS_SUCCESS);
        EXPECT_EQ(SendOnFile(name, IRP_MJ_CLOSE), STATUS_SUCCESS);
    }
}

TEST_F(StartedDevice, RemovalRequestsSetTheRemovedFlagForGood) {
    EXPECT_EQ(m_pnp.SetDevicePower(m_device, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp.SetDevicePower(m_device, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 0) << "power changes are no removal";
    EXPECT_EQ(m_pnp.QueryRemove(m_device), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 1);
    EXPECT_EQ(m_pnp.CancelRemove(m_device), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 1) << "a cancelled query-remove leaves the device marked";
}

TEST_F(StartedDevice, SurpriseRemovalSetsTheRemovedFlag) {
    EXPECT_EQ(m_pnp.SurpriseRemove(m_device), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 1);
    EXPECT_EQ(m_pnp.Remove(m_device), STATUS_SUCCESS);
    EXPECT_EQ(m_device.functionalDevice, nullptr);
}

TEST_F(DriverLifecycle, ADeviceThatNeverStartedCanBeRemoved) {
    ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    sim::pnp::DeviceNode& device = m_pnp.AddPhysicalDevice("USB\\VID_1234&PID_5678\\0002");
    ASSERT_EQ(m_pnp.AddDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp.Remove(device), STATUS_SUCCESS);
    m_pnp.Unload();
}

}  // namespace
