// The port class stand-in under a minimal adapter driver: device creation, start, power
// management, WaveRT ports and subdevices.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel_platform.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "sim/portcls_control.h"
#include "sim/registry_control.h"
#include "sim/user_io.h"

namespace {

// A COM object standing in for an adapter: counts references and records power calls.
class FakeAdapter final : public IAdapterPowerManagement {
public:
    // Unlike a static adapter, this one counts. Each interface handed out adds a reference, and
    // references starts at 1 for the test's own hold, so a count back at 1 means every other taker
    // has released.
    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IAdapterPowerManagement)) {
            *object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override { changes.push_back(state.DeviceState); }
    // Each query is recorded even when refused; refuseQueries turns the answer into
    // STATUS_DEVICE_BUSY.
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE state) override {
        queries.push_back(state.DeviceState);
        return refuseQueries ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override {
        // Only SurpriseRemovalOK is written here. The Removable flag checked later comes from the
        // bus below and is not changed by this method.
        capabilities->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }

    std::atomic<ULONG> references{1};
    std::vector<DEVICE_POWER_STATE> changes;
    std::vector<DEVICE_POWER_STATE> queries;
    bool refuseQueries = false;
};

// A WaveRT miniport that records its Init and hands out a settable description. It keeps its
// port uncounted, so that the port's own references can be checked.
class FakeMiniport final : public IMiniportWaveRT {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IMiniport) ||
            IsEqualGUIDAligned(id, IID_IMiniportWaveRT)) {
            *object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
    STDMETHODIMP_(ULONG) Release() override { return --references; }
    // Hands out its own member, so a test can change PinCount and the rest before Init and the
    // port sees the change.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* out) override {
        *out = &description;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Records the call and its arguments before looking at initResult, so a failed Init still
    // shows what the port passed. The bound port is kept only on success.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT boundPort) override {
        ++inits;
        initAdapter = adapter;
        initResources = resources;
        if (!NT_SUCCESS(initResult)) return initResult;
        port = boundPort;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_SUCCESS; }

    std::atomic<ULONG> references{1};
    PCFILTER_DESCRIPTOR description{};
    NTSTATUS initResult = STATUS_SUCCESS;
    ULONG inits = 0;
    PUNKNOWN initAdapter = nullptr;
    PRESOURCELIST initResources = nullptr;
    PPORTWAVERT port = nullptr;
};

// The start callback takes no context, so SetUp points these at the fixture's fakes before the
// driver is loaded.
FakeAdapter* g_adapter;
FakeMiniport* g_miniport;

// The test device is given no resources. The steps run in order (power registration, port
// creation, Init, subdevice registration) and stop at the first failure. The local port reference
// is released after Init and registration, whatever their result.
NTSTATUS StartTestDevice(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources) {
    EXPECT_EQ(resources->NumberOfEntries(), 0u);
    NTSTATUS status = PcRegisterAdapterPowerManagement(g_adapter, device);
    if (!NT_SUCCESS(status)) return status;
    PPORT port;
    status = PcNewPort(&port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) return status;
    status = port->Init(device, nullptr, g_miniport, g_adapter, nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, const_cast<PWCHAR>(u"Wave"), port);
    port->Release();
    return status;
}

NTSTATUS AddTestDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The extension asks for 32 bytes beyond the framework's own part.
    return PcAddAdapterDevice(driver, pdo, StartTestDevice, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE + 32);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddTestDevice);
}

class PortClass : public testing::Test {
protected:
    void SetUp() override {
        g_adapter = &m_adapter;
        g_miniport = &m_miniport;
        ASSERT_EQ(m_pnp.LoadDriver(TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.AddDevice(m_device), STATUS_SUCCESS);
        ASSERT_EQ(m_pnp.Start(m_device), STATUS_SUCCESS);
    }

    // Members are destroyed in reverse order, so the fakes outlive the manager; m_device must
    // follow m_pnp because its initializer calls into it.
    FakeAdapter m_adapter;
    FakeMiniport m_miniport;
    sim::pnp::Manager m_pnp{"PCTEST"};
    sim::pnp::DeviceNode& m_device = m_pnp.AddPhysicalDevice("ROOT\\PCTEST\\0000");
};

TEST_F(PortClass, StartRegistersTheSubdevicePortAndPowerManagement) {
    PDEVICE_OBJECT fdo = m_device.functionalDevice;
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(fdo->DriverObject, m_pnp.Driver());
    EXPECT_EQ(sim::portcls::RegisteredSubdevices(fdo), std::vector<std::string>{"Wave"});
    EXPECT_TRUE(sim::portcls::HasPowerManagement(fdo));
    const sim::portcls::PortBinding binding = sim::portcls::BindingOf(sim::portcls::SubdevicePort(fdo, "Wave"));
    EXPECT_EQ(binding.miniport, static_cast<PUNKNOWN>(&m_miniport));
    EXPECT_EQ(binding.adapter, static_cast<PUNKNOWN>(&m_adapter));
    EXPECT_EQ(binding.deviceObject, fdo);
    // Our reference, the power registration's and the port's.
    EXPECT_EQ(m_adapter.references.load(), 3u);
    // The miniport holds the test's reference and the port's.
    EXPECT_EQ(m_miniport.references.load(), 2u);
}

TEST_F(PortClass, RemovalReleasesEveryReferenceAndDeletesTheDevice) {
    EXPECT_EQ(m_pnp.Remove(m_device), STATUS_SUCCESS);
    // After removal each count is back to the test's own reference, and the driver object lists no
    // device.
    EXPECT_EQ(m_adapter.references.load(), 1u);
    EXPECT_EQ(m_miniport.references.load(), 1u);
    EXPECT_EQ(m_pnp.Driver()->DeviceObject, nullptr);
    // Unloads are compared with the count before, not with a fixed number, so unloads from other
    // tests do not matter.
    const ULONG unloads = sim::portcls::FrameworkUnloadCalls();
    m_pnp.Unload();
    EXPECT_EQ(sim::portcls::FrameworkUnloadCalls(), unloads + 1);
}

TEST_F(PortClass, PowerRequestsReachTheAdapter) {
    EXPECT_EQ(m_pnp.QueryDevicePower(m_device, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp.SetDevicePower(m_device, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(m_pnp.SetDevicePower(m_device, PowerDeviceD0), STATUS_SUCCESS);
    m_adapter.refuseQueries = true;
    // After this query, the lists show both queries but only the two changes that were set, so a
    // refused D2 query changes nothing.
    EXPECT_EQ(m_pnp.QueryDevicePower(m_device, PowerDeviceD2), STATUS_DEVICE_BUSY);
    EXPECT_EQ(m_adapter.queries, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD2}));
    EXPECT_EQ(m_adapter.changes, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));

    DEVICE_CAPABILITIES capabilities;
    EXPECT_EQ(m_pnp.QueryCapabilities(m_device, &capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(capabilities.Removable, 1u) << "the bus below answered first";
}

TEST_F(PortClass, SubdeviceNamesAreUniqueAndOpenable) {
    PDEVICE_OBJECT fdo = m_device.functionalDevice;
    PPORT port;
    // A new, never initialized port is enough to test names.
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    // An existing name collides, while a new name is accepted for the same port.
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWCHAR>(u"Wave"), port), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWCHAR>(u"Wave_48000"), port), STATUS_SUCCESS);
    port->Release();
    // The names are listed in the order they were registered.
    EXPECT_EQ(sim::portcls::RegisteredSubdevices(fdo), (std::vector<std::string>{"Wave", "Wave_48000"}));
}

// Each subdevice is an audio interface of the physical device object, named by its reference
// string; opening the interface path reaches the subdevice's filter.
TEST_F(PortClass, SubdevicesAreAudioInterfacesUntilTheDeviceGoes) {
    // The path joins the instance ID with '#' in place of each backslash, an interface class GUID
    // in braces, and the reference string "Wave".
    const std::u16string path =
        u"\\\\?\\ROOT#PCTEST#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave";
    std::vector<sim::user::DeviceInterfaceInfo> present = sim::user::PresentInterfaces(KSCATEGORY_AUDIO);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].path, path);
    EXPECT_EQ(present[0].instanceId, u"ROOT\\PCTEST\\0000");
    // The service is the name given to the pnp manager.
    EXPECT_EQ(present[0].service, u"PCTEST");

    std::unique_ptr<sim::user::File> filter;
    EXPECT_EQ(sim::user::OpenFile(path, &filter), STATUS_SUCCESS);
    // The handle is closed before filter is reused for the next open.
    sim::user::CloseFile(std::move(filter));
    EXPECT_EQ(sim::user::OpenFile(path + u"_48000", &filter), STATUS_OBJECT_NAME_NOT_FOUND)
        << "the interface exists, the framework knows no such filter";

    // Surprise removal takes the interfaces away before Remove, and the filter path no longer
    // opens.
    EXPECT_EQ(m_pnp.SurpriseRemove(m_device), STATUS_SUCCESS);
    EXPECT_TRUE(sim::user::PresentInterfaces(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(sim::user::OpenFile(path, &filter), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(m_pnp.Remove(m_device), STATUS_SUCCESS);  // the test main checks the links were freed
}

TEST(PortClassCalls, RefuseWhatTheFrameworkRefuses) {
    PPORT port = nullptr;
    // A class GUID that PcNewPort makes no port for.
    const GUID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(PcNewPort(&port, other), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    FakeMiniport miniport;
    DEVICE_OBJECT device{};
    // The adapter may be null.
    EXPECT_EQ(port->Init(&device, nullptr, &miniport, nullptr, nullptr), STATUS_SUCCESS);
    // A second Init is refused and takes no further reference, so the miniport stays at 2: the
    // test's and the first Init's.
    EXPECT_EQ(port->Init(&device, nullptr, &miniport, nullptr, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(miniport.references.load(), 2u);
    port->Release();
    EXPECT_EQ(miniport.references.load(), 1u) << "the port released its miniport";
}

}  // namespace

TEST(WaveRtPortInit, BindsTheMiniportThroughItsInit) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    FakeMiniport miniport;
    FakeAdapter adapter;
    FakeAdapter resources;  // any object: the port passes the list on unread
    DEVICE_OBJECT device{};
    ASSERT_EQ(port->Init(&device, nullptr, &miniport, &adapter, reinterpret_cast<PRESOURCELIST>(&resources)),
              STATUS_SUCCESS);
    EXPECT_EQ(miniport.inits, 1u);
    EXPECT_EQ(miniport.initAdapter, static_cast<PUNKNOWN>(&adapter));
    EXPECT_EQ(miniport.initResources, reinterpret_cast<PRESOURCELIST>(&resources));
    // The miniport gets the port object itself as its bound port.
    EXPECT_EQ(static_cast<PUNKNOWN>(miniport.port), static_cast<PUNKNOWN>(port));
    EXPECT_EQ(miniport.references.load(), 2u);
    // The fake miniport stores the adapter without adding a reference, so the second reference is
    // the port's.
    EXPECT_EQ(adapter.references.load(), 2u);
    port->Release();
    EXPECT_EQ(miniport.references.load(), 1u);
    EXPECT_EQ(adapter.references.load(), 1u);
}

// Each case fails Init in a different way. Afterwards the port must have no binding and every
// count must be back at 1, so nothing taken on the way is kept.
TEST(WaveRtPortInit, RefusesAMiniportItCannotBindAndKeepsNothing) {
    struct Case {
        const char* what;
        bool waveRt;
        NTSTATUS initResult;
        ULONG pinCount;
        NTSTATUS expected;
    };
    // The third description counts 2 pins but leaves Pins null, which the filter description
    // checks report.
    const Case cases[] = {
        {"not a WaveRT miniport", false, STATUS_SUCCESS, 0, STATUS_INVALID_PARAMETER},
        {"the miniport's Init fails", true, STATUS_DEVICE_NOT_READY, 0, STATUS_DEVICE_NOT_READY},
        {"the description counts pins it lacks", true, STATUS_SUCCESS, 2, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
        FakeMiniport waveRt;
        FakeAdapter plain;
        FakeAdapter adapter;
        waveRt.initResult = c.initResult;
        waveRt.description.PinCount = c.pinCount;
        // The plain FakeAdapter answers QueryInterface only for IUnknown and
        // IAdapterPowerManagement, so the port cannot get IMiniportWaveRT from it.
        PUNKNOWN miniport = c.waveRt ? static_cast<PUNKNOWN>(&waveRt) : static_cast<PUNKNOWN>(&plain);
        DEVICE_OBJECT device{};
        EXPECT_EQ(port->Init(&device, nullptr, miniport, &adapter, nullptr), c.expected) << c.what;
        const sim::portcls::PortBinding binding = sim::portcls::BindingOf(port);
        EXPECT_EQ(binding.miniport, nullptr) << c.what;
        EXPECT_EQ(binding.adapter, nullptr) << c.what;
        EXPECT_EQ(waveRt.references.load(), 1u) << c.what;
        EXPECT_EQ(plain.references.load(), 1u) << c.what;
        EXPECT_EQ(adapter.references.load(), 1u) << c.what;
        port->Release();
    }
}

TEST_F(PortClass, UnregisteringASubdeviceFreesItsNameAndItsChildren) {
    PDEVICE_OBJECT fdo = m_device.functionalDevice;
    PUNKNOWN registered = sim::portcls::SubdevicePort(fdo, "Wave");
    ASSERT_NE(registered, nullptr);
    PVOID object = nullptr;
    // The reference taken by QueryInterface keeps the object alive while its registration is
    // dropped, so registered stays usable for the second call below.
    ASSERT_EQ(registered->QueryInterface(IID_IUnregisterSubdevice, &object), STATUS_SUCCESS);
    auto* unregister = static_cast<PUNREGISTERSUBDEVICE>(object);
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo, registered), STATUS_SUCCESS);
    EXPECT_TRUE(sim::portcls::RegisteredSubdevices(fdo).empty());
    EXPECT_EQ(m_miniport.references.load(), 1u) << "the port let go of its miniport";
    EXPECT_EQ(m_adapter.references.load(), 2u) << "ours and the power registration's";
    // A second unregister of the same port finds no registration.
    EXPECT_EQ(unregister->UnregisterSubdevice(fdo, registered), STATUS_NOT_FOUND);
    // Balances the reference QueryInterface added.
    unregister->Release();

    // A new port takes the device under another name, and the old name is free again.
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
    // The fixture's fakes are reused, and this Init takes new references on them.
    ASSERT_EQ(port->Init(fdo, nullptr, &m_miniport, &m_adapter, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWCHAR>(u"Wave_48000"), port), STATUS_SUCCESS);
    // One port may hold two names, and "Wave" is free again after the unregister.
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWCHAR>(u"Wave"), port), STATUS_SUCCESS);
    port->Release();
    EXPECT_EQ(sim::portcls::RegisteredSubdevices(fdo), (std::vector<std::string>{"Wave_48000", "Wave"}));
    // The history keeps every registration in order, including the one since undone.
    EXPECT_EQ(sim::portcls::RegistrationHistory(fdo), (std::vector<std::string>{"Wave", "Wave_48000", "Wave"}));
}
