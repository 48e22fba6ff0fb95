// Device power changes with a pin running, through the framework as a registered subdevice has
// it: going down, the stream pauses and the miniport and stream hear of it before the adapter;
// coming back, the adapter powers up first and the stream runs again.
#include <gtest/gtest.h>

#include "fake_wave_rt_miniport.h"
#include "sim/pnp_manager.h"
#include "sim/portcls_control.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace {

// StartDevice gets no context from the test, so the stack miniport reaches the driver callbacks
// through this pointer, which is set before the driver loads.
fake::FakeWaveRtMiniport* g_miniport;

// Logs its power changes into the miniport's call list, so that one list shows the order.
class LoggingAdapter final : public IAdapterPowerManagement {
public:
    STDMETHODIMP QueryInterface(REFIID id, PVOID* object) override {
        if (!IsEqualGUIDAligned(id, IID_IUnknown) && !IsEqualGUIDAligned(id, IID_IAdapterPowerManagement)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = this;
        return STATUS_SUCCESS;
    }
    // The adapter is a static object with no lifetime to manage, so neither call counts and both
    // report 1.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override {
        // DEVICE_POWER_STATE values 1 to 4 are D0 to D3, so indexing "?0123" by the state gives
        // its digit. The unspecified state 0 shows as '?'.
        g_miniport->calls.push_back(std::string("adapter power D") + "?0123"[state.DeviceState]);
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
} g_adapter;

// Registers power management first, then makes a WaveRT port bound to the fake miniport and
// registers it as "Wave". The local reference on the port is dropped once PcNewPort has succeeded,
// whether Init and registration succeed or not.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP, PRESOURCELIST) {
    NTSTATUS status = PcRegisterAdapterPowerManagement(&g_adapter, device);
    PPORT port;
    if (NT_SUCCESS(status)) status = PcNewPort(&port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) return status;
    status = port->Init(device, nullptr, static_cast<IMiniportWaveRT*>(g_miniport), &g_adapter, nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, const_cast<PWCHAR>(u"Wave"), port);
    port->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return PcInitializeAdapterDriver(driver, path, AddDevice);
}

TEST(PinPower, RunningStreamsPauseAroundALowPowerState) {
    fake::FakeWaveRtMiniport miniport;
    g_miniport = &miniport;
    sim::pnp::Manager pnp{"PINPOWER"};
    sim::pnp::DeviceNode& node = pnp.AddPhysicalDevice("ROOT\\PINPOWER\\0000");
    ASSERT_EQ(pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(node), STATUS_SUCCESS);
    ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);

    std::unique_ptr<sim::portcls::WaveRtPin> pin;
    const std::vector<UCHAR> format = sim::portcls::MakeDataFormat(sim::portcls::Pcm16(48000));
    PUNKNOWN port = sim::portcls::SubdevicePort(node.functionalDevice, "Wave");
    ASSERT_EQ(sim::portcls::OpenPin(port, fake::kRenderPin, sim::portcls::AsDataFormat(format), &pin), STATUS_SUCCESS);
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Clearing here leaves in the list only what the two power transitions cause.
    miniport.calls.clear();

    ASSERT_EQ(pnp.SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(pin->State(), KSSTATE_PAUSE);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS) << "the client's RUN waits for power";
    EXPECT_EQ(pin->State(), KSSTATE_PAUSE);
    ASSERT_EQ(pnp.SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(pin->State(), KSSTATE_RUN);
    // The numbers after SetState are KSSTATE values, 2 for PAUSE and 3 for RUN. Going down, the
    // stream pauses and the miniport and then the stream hear of D3 before the adapter. Coming up,
    // the adapter goes first. The client's RUN during D3 yields a single SetState 3 after D0.
    const std::vector<std::string> expected = {
        "stream SetState 2", "miniport power D3", "stream power D3", "adapter power D3",
        "adapter power D0",  "miniport power D0", "stream power D0", "stream SetState 3",
    };
    EXPECT_EQ(miniport.calls, expected);
    // The first pin is closed so that the second round starts with a pin opened while the device
    // is already in D3.
    pin.reset();

    // A pin opened while the device sleeps waits at PAUSE too.
    ASSERT_EQ(pnp.SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(sim::portcls::OpenPin(port, fake::kRenderPin, sim::portcls::AsDataFormat(format), &pin), STATUS_SUCCESS);
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(pin->State(), KSSTATE_PAUSE);
    ASSERT_EQ(pnp.SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(pin->State(), KSSTATE_RUN);
    pin.reset();
    EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
}

}  // namespace
