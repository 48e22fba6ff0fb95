// The driver on the simulated plug and play manager: loading, devices, removal, unloading.
#include <gtest/gtest.h>

#include "base/driver_globals.h"
#include "convert/conversion_level.h"
#include "core/device_lifecycle.h"
#include "driver_on_bus.h"
#include "base/driver_settings.h"
#include "base/pool_allocation.h"
#include "sim/io_control.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "sim/portcls_control.h"
#include "sim/registry_control.h"
#include "sim/version.h"

#include <iterator>

namespace {

using coretest::kService;

class DriverLifecycle : public testing::Test {
protected:
    // Clearing first matters because the registry is shared across tests; the table-driven tests
    // call SetUp again for each row to get the same starting point.
    void SetUp() override {
        sim::registry::Clear();
        sim::registry::CreateKey(Parameters());
    }
    // Restores the default simulated version so a test that changes it, like the version table
    // below, does not pass its choice on to later tests.
    void TearDown() override { sim::SetNtDdiVersion(NTDDI_WIN10); }

    static std::string Parameters() { return sim::pnp::Manager::ServiceKeyPath(kService) + "\\Parameters"; }

    // Built for each test but loaded only by tests that call LoadDriver on it; tests that load
    // more than once build their own manager.
    sim::pnp::Manager m_pnp{kService};
};

// Each row loads the driver under one simulated version and checks the pool type and mapping
// priority it picks; the four performance parameters are expected to be the same for every
// version.
TEST_F(DriverLifecycle, DriverWideStateFollowsTheWindowsVersion) {
    struct Case {
        ULONG version;
        POOL_TYPE pool;
        ULONG priority;
    };
    // Windows 8 and 10 share the no-execute pool and one priority, while Windows 7 gets plain
    // nonpaged pool and priority 16.
    const Case cases[] = {
        {NTDDI_WIN10, NonPagedPoolNx, 0x40000010},
        {NTDDI_WIN8, NonPagedPoolNx, 0x40000010},
        {NTDDI_WIN7, NonPagedPool, 16},
    };
    for (const Case& c : cases) {
        // Set before the manager is built and the driver loaded, since DriverEntry reads the
        // version while filling g_driver.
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

// Preselects SSE2 so the check shows DriverEntry replaces an earlier choice with the level the
// processor reports.
TEST_F(DriverLifecycle, DriverEntryChoosesTheProcessorsConversionLevel) {
    SelectConversionLevel(kConversionLevelSse2);
    ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(SelectedConversionLevel(), ProcessorConversionLevel());
}

// Each failure leaves nothing behind: LoadDriver bug-checks on any pool block or handle left.
TEST_F(DriverLifecycle, DriverEntryFailsCleanly) {
    // what labels the row in failure messages, arrange injects the fault before loading, and
    // expected is the status LoadDriver must return.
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
        // Resets the registry for each row so a deleted key or odd value from an earlier row does
        // not carry over.
        SetUp();
        c.arrange();
        sim::pnp::Manager pnp(kService);
        EXPECT_EQ(pnp.LoadDriver(DriverEntry), c.expected) << c.what;
        // A failed DriverEntry must leave the driver unloaded with no pool block outstanding.
        EXPECT_FALSE(pnp.Loaded()) << c.what;
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u) << c.what;
        // Cleared for each row so the failure injected for one row does not remain for the next.
        sim::pool::ClearInjectedFailure();
    }
}

// Each row gives the stored WaveFormat or none, the value put in effect, what the registry holds
// afterwards and how many writes it took; only 1 and 3 are kept as stored.
TEST_F(DriverLifecycle, WaveFormatIsSettledAtDriverEntry) {
    struct Case {
        const char* what;
        std::optional<ULONG> stored;
        ULONG inEffect;
        std::optional<ULONG> storedAfter;
        ULONG writes;
    };
    // For example a stored 2 is not kept, so DriverEntry uses 3 and writes 3 back once; an absent
    // value also gives 3 but stays absent with no write.
    const Case cases[] = {
        {"absent reads as float without a write", std::nullopt, 3, std::nullopt, 0},
        {"integer stays", 1u, 1, 1u, 0},
        {"float stays", 3u, 3, 3u, 0},
        {"2 becomes float and is written back", 2u, 3, 3u, 1},
        {"0 becomes float and is written back", 0u, 3, 3u, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        // An empty optional leaves the value out of the registry, giving the absent case.
        if (c.stored) sim::registry::SetDword(Parameters(), "WaveFormat", *c.stored);
        sim::pnp::Manager pnp(kService);
        ASSERT_EQ(pnp.LoadDriver(DriverEntry), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(g_driver.settings->WaveFormat(), c.inEffect) << c.what;
        EXPECT_EQ(sim::registry::GetDword(Parameters(), "WaveFormat"), c.storedAfter) << c.what;
        // WriteCount separates a value that was already right from one rewritten; the rows expect
        // a write only where the stored value changed.
        EXPECT_EQ(sim::registry::WriteCount(Parameters(), "WaveFormat"), c.writes) << c.what;
        pnp.Unload();
    }
}

// With the key write-protected, writing back the replacement for 7 fails, yet loading still
// succeeds with 3 in effect while the registry keeps 7.
TEST_F(DriverLifecycle, AFailedWaveFormatWriteBackIsIgnored) {
    sim::registry::SetDword(Parameters(), "WaveFormat", 7);
    sim::registry::SetWriteProtected(Parameters(), true);
    ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.settings->WaveFormat(), 3u);
    EXPECT_EQ(sim::registry::GetDword(Parameters(), "WaveFormat"), 7u);
}

// One started device of the implicit-data profile; DriverOnBus loads the driver when it is
// constructed.
class StartedDevice : public testing::Test {
protected:
    void SetUp() override {
        m_driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
        ASSERT_EQ(m_driver.Start(), STATUS_SUCCESS);
    }
    DeviceExtension* Extension() { return m_driver.Extension(); }

    // Sends a request on `file` and returns its completion status.
    NTSTATUS Send(FILE_OBJECT& file, UCHAR majorFunction) {
        // Aimed at the physical device object with `file` in its stack location, so create,
        // cleanup and close all see the same file object.
        sim::io::Request request(m_driver.Node().physicalDevice, majorFunction);
        request.Stack()->FileObject = &file;
        return request.Send().status;
    }

    coretest::DriverOnBus m_driver;
    sim::pnp::Manager& m_pnp = m_driver.Pnp();
};

TEST_F(StartedDevice, PrivateChannelRequestsAreKeptFromTheFramework) {
    // "\asio" in any letter case opens the private channel, which keeps its handle in the file
    // object; the framework answers every other name and knows no filter by these.
    for (const char16_t* name : {u"\\asio", u"\\ASIO", u"\\Asio", u"\\asio2", u"\\asi", u"asio",
                                 u"\\{13DE0778-6592-4DC4-8702-411E14605AD7}"}) {
        const std::u16string text(name);
        // Only these three exact names should open the channel; longer, shorter or unslashed names
        // and the subdevice GUID must fail with STATUS_OBJECT_NAME_NOT_FOUND.
        const bool channel = text == u"\\asio" || text == u"\\ASIO" || text == u"\\Asio";
        // The buffer must outlive the requests because FileName only points into it; Length counts
        // bytes, with no terminator.
        std::basic_string<WCHAR> buffer(text.begin(), text.end());
        FILE_OBJECT file{};
        file.FileName.Buffer = buffer.data();
        file.FileName.Length = file.FileName.MaximumLength = USHORT(buffer.size() * sizeof(WCHAR));
        EXPECT_EQ(Send(file, IRP_MJ_CREATE), channel ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND)
            << std::string(text.begin(), text.end());
        // FsContext2 is set only for an opened channel, and close must clear it again for every
        // name.
        EXPECT_EQ(file.FsContext2 != nullptr, channel);
        EXPECT_EQ(Send(file, IRP_MJ_CLEANUP), STATUS_SUCCESS);
        EXPECT_EQ(Send(file, IRP_MJ_CLOSE), STATUS_SUCCESS);
        EXPECT_EQ(file.FsContext2, nullptr);
    }
}

// The adapters on the driver-wide settings list, in list order.
std::vector<CAudioAdapter*> ListedAdapters() {
    // Walks from the head's Flink until it returns to the head; an empty list gives an empty
    // vector.
    std::vector<CAudioAdapter*> adapters;
    for (PLIST_ENTRY link = g_driver.settings->m_adapters.Flink; link != &g_driver.settings->m_adapters;
         link = link->Flink) {
        adapters.push_back(CAudioAdapter::FromSettingsLink(link));
    }
    return adapters;
}

TEST_F(StartedDevice, RemovalRequestsMarkTheDeviceOnceAndForGood) {
    CAudioAdapter& adapter = m_driver.Adapter();
    EXPECT_EQ(ListedAdapters(), std::vector<CAudioAdapter*>{&adapter});
    // A power-down to D3 and back is sent first to show that only removal requests set the mark.
    EXPECT_EQ(m_pnp.SetDevicePower(m_driver.Node(), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp.SetDevicePower(m_driver.Node(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 0) << "power changes are no removal";
    EXPECT_FALSE(adapter.IsRemoved());

    // The query-remove sets the mark: removed becomes 1 and the adapter leaves the settings list.
    EXPECT_EQ(m_pnp.QueryRemove(m_driver.Node()), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 1);
    EXPECT_TRUE(adapter.IsRemoved());
    EXPECT_TRUE(ListedAdapters().empty());
    // Cancelling the query-remove unmarks nothing and does not put the adapter back on the list.
    EXPECT_EQ(m_pnp.CancelRemove(m_driver.Node()), STATUS_SUCCESS);
    EXPECT_EQ(Extension()->removed, 1) << "a cancelled query-remove leaves the device marked";
    EXPECT_TRUE(adapter.IsRemoved());
    // Though marked and unlisted, the adapter stays on the extension until the device is actually
    // removed.
    EXPECT_EQ(Extension()->adapter, &adapter) << "the adapter stays until the device goes";
}

// Two started devices share the list; surprise removal of the first must leave the second listed
// and unmarked.
TEST(DeviceRemoval, SurpriseRemovalTakesOnlyThatDeviceOffTheList) {
    coretest::DriverOnBus driver;
    for (const char* profile : {"hs-implicit-data-2.0", "hs-async-dac-2.0"}) {
        const size_t index = driver.Plug(coretest::Profile(profile));
        ASSERT_EQ(driver.Start(index), STATUS_SUCCESS) << profile;
    }
    CAudioAdapter* first = &driver.Adapter(0);
    CAudioAdapter* second = &driver.Adapter(1);
    EXPECT_EQ(ListedAdapters(), (std::vector<CAudioAdapter*>{first, second}));

    // The USB device is disconnected before the surprise removal, as when hardware is already gone
    // by the time plug and play reports it.
    driver.Usb(0).Disconnect();
    EXPECT_EQ(driver.Pnp().SurpriseRemove(driver.Node(0)), STATUS_SUCCESS);
    EXPECT_EQ(driver.Extension(0)->removed, 1);
    EXPECT_TRUE(first->IsRemoved());
    EXPECT_FALSE(second->IsRemoved());
    EXPECT_EQ(ListedAdapters(), std::vector<CAudioAdapter*>{second});

    // The removal that follows finds the device marked already and leaves the list alone.
    EXPECT_EQ(driver.Pnp().Remove(driver.Node(0)), STATUS_SUCCESS);
    // After the full removal the node has no functional device object, and the list still holds
    // only the second adapter.
    EXPECT_EQ(driver.Node(0).functionalDevice, nullptr);
    EXPECT_EQ(ListedAdapters(), std::vector<CAudioAdapter*>{second});
    EXPECT_EQ(driver.Extension(1)->removed, 0);
}

// Both devices are added before either starts, and both start orders are tried; each adapter must
// report its own device's vendor, product and speed.
TEST(DeviceStart, DevicesAddedBeforeEitherStartsEachDriveTheirOwnHardware) {
    const char* profiles[] = {"fs-adaptive-1.0", "hs-async-dac-2.0"};
    for (const bool startSecondFirst : {false, true}) {
        coretest::DriverOnBus driver;
        for (const char* profile : profiles) driver.Plug(coretest::Profile(profile));
        ASSERT_EQ(driver.Add(0), STATUS_SUCCESS);
        ASSERT_EQ(driver.Add(1), STATUS_SUCCESS);
        // The first pass starts 0 then 1; the second starts 1 then 0.
        const size_t order[] = {startSecondFirst ? 1u : 0u, startSecondFirst ? 0u : 1u};
        for (size_t index : order) ASSERT_EQ(driver.StartAdded(index), STATUS_SUCCESS) << profiles[index];
        for (size_t index : {0u, 1u}) {
            const sim::audio::AudioProfile profile = coretest::Profile(profiles[index]);
            CUSBAudioCL& usb = driver.Adapter(index).UsbAudio();
            EXPECT_EQ(usb.VendorId(), profile.vendorId) << profiles[index];
            EXPECT_EQ(usb.ProductId(), profile.productId) << profiles[index];
            // Only the second profile is high speed.
            EXPECT_EQ(usb.IsHighSpeed(), index == 1) << profiles[index];
        }
    }
}

TEST(DeviceStart, EveryCatalogueDeviceStartsUnderTheNameOfItsRateAndLeavesNoPool) {
    // Output-only devices whose playback has its own clock have no fixed rate; the others
    // start at the default 44100 Hz.
    struct Case {
        const char* profile;
        ULONG rate;
    };
    const Case cases[] = {
        {"hs-async-dac-2.0", 0},        {"hs-implicit-data-2.0", 44100},      {"hs-unusable-feedback-2.0", 44100},
        {"fs-adaptive-1.0", 44100},     {"hs-dsd-dac-2.0", 0},                {"hs-multichannel-2.0", 44100},
        {"hs-clock-never-valid-2.0", 0}, {"hs-slow-lock-2.0", 0},             {"hs-framed-playback-vendor", 0},
        {"hs-vendor-class-duplex", 44100}, {"hs-bursty-capture-2.0", 44100}, {"hs-dac-with-dfu-2.0", 0},
        {"hs-headset-with-hid-2.0", 44100},
    };
    // Keeps the table in step with the catalogue: a profile added without a row fails here.
    ASSERT_EQ(std::size(cases), sim::audio::Catalogue().size()) << "every catalogue device has a row";
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(c.profile));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.profile;
        // Starts at 1 so a call that leaves rate untouched cannot pass for a rate of 0.
        ULONG rate = 1;
        EXPECT_EQ(driver.Interface()->GetSampleRate(&rate), STATUS_SUCCESS) << c.profile;
        EXPECT_EQ(rate, c.rate) << c.profile;
        // For rate 0 the name is the GUID alone, otherwise the GUID, an underscore and the rate,
        // e.g. the GUID followed by "_44100".
        EXPECT_EQ(driver.Subdevices(), std::vector<std::string>{coretest::SubdeviceName(c.rate)}) << c.profile;
        EXPECT_TRUE(sim::portcls::HasPowerManagement(driver.Fdo())) << c.profile;
        // Exactly two blocks under the adapter tag, the adapter and the miniport, while the device
        // runs.
        EXPECT_EQ(sim::pool::OutstandingWithTag(kAdapterPoolTag).blocks, 2u) << c.profile << ": adapter and miniport";

        EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS) << c.profile;
        driver.Pnp().Unload();  // bug-checks on leaked pool, handles, IRPs or device objects
        EXPECT_EQ(sim::pool::Outstanding().blocks, 0u) << c.profile;
    }
}

TEST(DeviceStart, ADeviceAtARateWithoutANameStartsWithoutASubdevice) {
    coretest::DriverOnBus driver;
    // The first clock source offers exactly these three rates, so the 22050 stored next is one the
    // device accepts.
    driver.Plug(coretest::WithClockRates("hs-implicit-data-2.0", {22050, 44100, 48000}));
    sim::registry::SetDword(driver.HardwareKey(), "SampleRate", 22050);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    ULONG rate = 0;
    EXPECT_EQ(driver.Interface()->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 22050u);
    // 22050 has no subdevice name, so start succeeds with none registered, yet power management is
    // still set up.
    EXPECT_TRUE(driver.Subdevices().empty());
    EXPECT_TRUE(sim::portcls::HasPowerManagement(driver.Fdo()));
}

// Each failure returns its status and leaves nothing behind once the device is removed.
TEST(DeviceStart, AFailedStartLeavesNothingBehind) {
    // Each row injects one fault into start-device; afterwards no subdevice, power management,
    // extension adapter, listed adapter or adapter pool block may remain, and removal and unload
    // must still work.
    struct Case {
        const char* what;
        void (*arrange)(coretest::DriverOnBus& driver);
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no memory for the adapter", [](coretest::DriverOnBus&) { sim::pool::FailAllocation(kAdapterPoolTag); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"SampleRate is a string",
         [](coretest::DriverOnBus& driver) {
             // A string type for SampleRate is refused with STATUS_NO_MATCH, whatever its text.
             sim::registry::SetValue(driver.HardwareKey(), "SampleRate", REG_SZ, {'4', 0, '8', 0, 0, 0});
         },
         STATUS_NO_MATCH},
        {"SampleRate is absent and cannot be stored",
         [](coretest::DriverOnBus& driver) {
             // The hardware key exists without SampleRate, and write protection makes storing a
             // default fail with STATUS_ACCESS_DENIED.
             sim::registry::CreateKey(driver.HardwareKey());
             sim::registry::SetWriteProtected(driver.HardwareKey(), true);
         },
         STATUS_ACCESS_DENIED},
        {"the framework refuses power management after Init listed the adapter",
         [](coretest::DriverOnBus&) { sim::portcls::FailNextAdapterPowerRegistration(STATUS_DEVICE_DATA_ERROR); },
         STATUS_DEVICE_DATA_ERROR},
        {"the device stalls its configuration descriptor",
         [](coretest::DriverOnBus& driver) {
             // Only requests matching the predicate stall, so the failure lands on the
             // configuration descriptor read.
             driver.Usb().StallControl([](const sim::usb::SetupPacket& setup) {
                 return setup.bRequest == 6 && (setup.wValue >> 8) == 2;  // GET_DESCRIPTOR(CONFIGURATION)
             });
         },
         STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        // A fresh bus and driver for each row; the constructor clears the registry, so one row's
        // changes do not reach the next.
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
        c.arrange(driver);
        EXPECT_EQ(driver.Start(), c.expected) << c.what;
        // Cleared right after Start so an injected failure does not stay armed for the removal and
        // unload below.
        sim::pool::ClearInjectedFailure();
        EXPECT_TRUE(driver.Subdevices().empty()) << c.what;
        EXPECT_FALSE(sim::portcls::HasPowerManagement(driver.Fdo())) << c.what;
        EXPECT_EQ(driver.Extension()->adapter, nullptr) << c.what;
        EXPECT_EQ(sim::pool::OutstandingWithTag(kAdapterPoolTag).blocks, 0u) << c.what;
        EXPECT_TRUE(ListedAdapters().empty()) << c.what;
        EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS) << c.what;
        driver.Pnp().Unload();
    }
}

// A device that was added but never started must still remove cleanly and let the driver unload.
TEST_F(DriverLifecycle, ADeviceThatNeverStartedCanBeRemoved) {
    ASSERT_EQ(m_pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    // Created by the manager alone, with no bus device behind it, which is enough since the device
    // never starts.
    sim::pnp::DeviceNode& device = m_pnp.AddPhysicalDevice("USB\\VID_1234&PID_5678\\0002");
    ASSERT_EQ(m_pnp.AddDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp.Remove(device), STATUS_SUCCESS);
    m_pnp.Unload();
}

}  // namespace
