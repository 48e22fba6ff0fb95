// The adapter's interfaces on started catalogue devices: query-interface, pipe reservations,
// processing modes, rates, native DSD and power.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/filter_descriptor.h"
#include "driver_on_bus.h"
#include "base/wave_miniport_control.h"

namespace {

// An interface ID the adapter has no reason to know, for the refusal cases.
const GUID kOtherInterface = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each case starts a fresh device from its profile; only the DSD profile answers IDsdModeControl,
// and IMiniport is refused even there.
TEST(AdapterQueryInterface, HandsOutDsdControlOnlyOnDsdDevices) {
    struct Case {
        const char* profile;
        const GUID* id;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"hs-async-dac-2.0", &IID_IUnknown, STATUS_SUCCESS},
        {"hs-async-dac-2.0", &IID_IAudioAdapter, STATUS_SUCCESS},
        {"hs-async-dac-2.0", &IID_IAdapterPowerManagement, STATUS_SUCCESS},
        {"hs-async-dac-2.0", &IID_IDsdModeControl, STATUS_INVALID_PARAMETER},
        {"hs-async-dac-2.0", &kOtherInterface, STATUS_INVALID_PARAMETER},
        {"hs-dsd-dac-2.0", &IID_IDsdModeControl, STATUS_SUCCESS},
        {"hs-dsd-dac-2.0", &IID_IMiniport, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(c.profile));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.profile;
        // Seeded with a non-null value so a refused query is seen to clear the pointer.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(driver.Interface()->QueryInterface(*c.id, &object), c.expected) << c.profile;
        if (NT_SUCCESS(c.expected)) {
            ASSERT_NE(object, nullptr);
            // Every face leads back to the same object and its one count.
            PVOID adapter = nullptr;
            ASSERT_EQ(static_cast<PUNKNOWN>(object)->QueryInterface(IID_IAudioAdapter, &adapter), STATUS_SUCCESS);
            EXPECT_EQ(adapter, static_cast<PVOID>(driver.Interface())) << c.profile;
            static_cast<PUNKNOWN>(adapter)->Release();
            static_cast<PUNKNOWN>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr) << c.profile;
        }
    }
}

// One scripted call: a release, or an acquisition with the status it must return; expected is
// ignored for releases.
struct PipeStep {
    bool release;
    BOOLEAN capture;
    BOOLEAN playback;
    BOOLEAN dsd;
    NTSTATUS expected;  // for acquisitions
};

// dsd defaults to FALSE so most steps read as plain acquisitions.
constexpr PipeStep Acquire(BOOLEAN capture, BOOLEAN playback, NTSTATUS expected, BOOLEAN dsd = FALSE) {
    return {false, capture, playback, dsd, expected};
}
constexpr PipeStep Release(BOOLEAN capture, BOOLEAN playback) { return {true, capture, playback, FALSE, 0}; }

// Each case plays its steps on a fresh device, then checks under the pipe-user lock whether anyone
// still holds the pipes. On the output-only profile a second playback acquisition is busy until
// the first is released; on the profile with capture, acquisitions are counted, so three succeed
// and three releases leave nobody. A DSD holder shuts out every later acquisition, DSD or not, and
// a DSD acquisition fails while a plain user holds the pipes.
TEST(PipeReservation, FollowsTheDirectionsAndTheDsdHolder) {
    struct Case {
        const char* what;
        const char* profile;
        std::vector<PipeStep> steps;
        bool usersLeft;
    };
    // In the last case, if the extra release had left the count at -1, the acquisition after it
    // would bring it to 0 and the next one would succeed instead of returning STATUS_DEVICE_BUSY.
    const Case cases[] = {
        {"output-only: one playback user",
         "hs-async-dac-2.0",
         {Acquire(FALSE, TRUE, STATUS_SUCCESS), Acquire(FALSE, TRUE, STATUS_DEVICE_BUSY),
          Release(FALSE, TRUE), Acquire(FALSE, TRUE, STATUS_SUCCESS)},
         true},
        {"with capture: users are counted",
         "hs-implicit-data-2.0",
         {Acquire(FALSE, TRUE, STATUS_SUCCESS), Acquire(FALSE, TRUE, STATUS_SUCCESS),
          Acquire(TRUE, TRUE, STATUS_SUCCESS), Release(TRUE, TRUE), Release(FALSE, TRUE), Release(FALSE, TRUE)},
         false},
        {"nobody after a DSD holder",
         "hs-dsd-dac-2.0",
         {Acquire(FALSE, TRUE, STATUS_SUCCESS, TRUE), Acquire(FALSE, TRUE, STATUS_DEVICE_BUSY),
          Acquire(TRUE, FALSE, STATUS_DEVICE_BUSY), Acquire(FALSE, TRUE, STATUS_DEVICE_BUSY, TRUE),
          Release(FALSE, TRUE), Acquire(FALSE, TRUE, STATUS_SUCCESS)},
         true},
        {"no DSD after a user",
         "hs-implicit-data-2.0",
         {Acquire(TRUE, FALSE, STATUS_SUCCESS), Acquire(FALSE, TRUE, STATUS_DEVICE_BUSY, TRUE),
          Release(TRUE, FALSE), Acquire(FALSE, TRUE, STATUS_SUCCESS, TRUE)},
         true},
        {"releases never go below zero",
         "hs-async-dac-2.0",
         {Release(TRUE, TRUE), Acquire(FALSE, TRUE, STATUS_SUCCESS), Release(FALSE, TRUE), Release(FALSE, TRUE),
          Acquire(FALSE, TRUE, STATUS_SUCCESS), Acquire(FALSE, TRUE, STATUS_DEVICE_BUSY), Release(FALSE, TRUE)},
         false},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(c.profile));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.what;
        IAudioAdapter* adapter = driver.Interface();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const PipeStep& step = c.steps[i];
            if (step.release) {
                adapter->ReleasePipes(step.capture, step.playback);
            } else {
                EXPECT_EQ(adapter->AcquirePipes(step.capture, step.playback, step.dsd), step.expected)
                    << c.what << ", step " << i;
            }
        }
        CAudioAdapter& object = driver.Adapter();
        // HasPipeUsersLocked expects the caller to hold the pipe-user lock, so every check is
        // bracketed by LockPipeUsers and UnlockPipeUsers.
        object.LockPipeUsers();
        EXPECT_EQ(object.HasPipeUsersLocked(), c.usersLeft) << c.what;
        object.UnlockPipeUsers();
    }
}

// The client-present flag alone makes the pipes look used, with no acquisition at all. The
// exclusive claim is separate: a second take fails until the first is given back.
TEST(PipeReservation, AnAsioClientCountsAsAUser) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    adapter.SetAsioClientPresent(true);
    adapter.LockPipeUsers();
    EXPECT_TRUE(adapter.HasPipeUsersLocked());
    adapter.UnlockPipeUsers();
    adapter.SetAsioClientPresent(false);
    adapter.LockPipeUsers();
    EXPECT_FALSE(adapter.HasPipeUsersLocked());
    adapter.UnlockPipeUsers();

    EXPECT_TRUE(adapter.TryTakeAsioExclusive());
    EXPECT_FALSE(adapter.TryTakeAsioExclusive());
    adapter.GiveBackAsioExclusive();
    EXPECT_TRUE(adapter.TryTakeAsioExclusive());
}

// The format change reads the client-present flag under the pipe-user mutex: while someone holds
// that mutex the flag cannot change under them.
TEST(PipeReservation, TheAsioClientFlagWaitsForThePipeUserMutex) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    adapter.LockPipeUsers();
    // The thread's SetAsioClientPresent must block on the pipe-user mutex the test holds.
    std::thread client([&] { adapter.SetAsioClientPresent(true); });
    // Long enough for an unsynchronised write to land; the flag must still read clear.
    for (int poll = 0; poll < 50; ++poll) {
        EXPECT_FALSE(adapter.HasPipeUsersLocked()) << "written while the pipe users were locked";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Unlocking lets the blocked write go through; join waits for it before the flag is checked
    // again.
    adapter.UnlockPipeUsers();
    client.join();
    adapter.LockPipeUsers();
    EXPECT_TRUE(adapter.HasPipeUsersLocked());
    adapter.UnlockPipeUsers();
    // Cleared again so no client is left when the driver is torn down.
    adapter.SetAsioClientPresent(false);
}

// A miniport whose filter has a streaming pin, a bridge pin and a second streaming pin, in the
// element stride of the driver's own descriptions.
class DescribedMiniport final : public IWaveMiniportControl {
public:
    // Pins 0 and 2 are streaming sinks and pin 1 is a bridge. PinSize is sizeof(FilterElement) and
    // Pins points at the first element's pin member, so code that steps through the pins by
    // PinSize lands on each FilterElement in turn.
    DescribedMiniport() {
        const KSPIN_COMMUNICATION kinds[] = {KSPIN_COMMUNICATION_SINK, KSPIN_COMMUNICATION_BRIDGE,
                                             KSPIN_COMMUNICATION_SINK};
        for (ULONG i = 0; i < 3; ++i) m_pins[i].pin.KsPinDescriptor.Communication = kinds[i];
        m_description.PinSize = sizeof(FilterElement);
        m_description.PinCount = 3;
        m_description.Pins = &m_pins[0].pin;
    }
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Fixed counts: the object lives on the test's stack, so the adapter's AddRef and Release must
    // not free it.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = &m_description;
        return STATUS_SUCCESS;
    }
    // The test never streams, so everything past the description is a stub that fails or does
    // nothing.
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(void) FillSilence(UCHAR, PVOID, ULONG) override {}
    STDMETHODIMP_(void) AdvancePosition(UCHAR, ULONG) override {}
    STDMETHODIMP_(BOOLEAN) BeginStreamAccess(UCHAR) override { return FALSE; }
    STDMETHODIMP_(void) EndStreamAccess(UCHAR) override {}
    STDMETHODIMP_(void) DetachEngine() override {}
    STDMETHODIMP_(void) TransferBytes(UCHAR, ULONG) override {}
    STDMETHODIMP_(NTSTATUS) DropRegistration(PDEVICE_OBJECT) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetStreamPosition(UCHAR, PKSAUDIO_POSITION) override { return STATUS_NOT_IMPLEMENTED; }

private:
    FilterElement m_pins[3] = {};
    PCFILTER_DESCRIPTOR m_description = {};
};

TEST(ProcessingModes, TheRawModeOnStreamingPinsOnly) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    IAudioAdapter* adapter = driver.Interface();
    DescribedMiniport miniport;
    // A null miniport is refused before the real one is set.
    EXPECT_EQ(adapter->SetMiniport(nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(adapter->SetMiniport(&miniport), STATUS_SUCCESS);

    struct Case {
        const char* what;
        ULONG pin;
        bool buffer;
        ULONG countIn;
        NTSTATUS expected;
        ULONG countOut;
        bool raw;  // the buffer's first entry is the raw mode afterwards
    };
    // With a null buffer only the count comes back (1, the raw mode). A buffer with room for two
    // gets the raw mode in its first entry and the count 1; a buffer with room for none fails with
    // STATUS_BUFFER_TOO_SMALL but still reports the 1 needed. The bridge pin has no modes, and pin
    // 3 lies past PinCount 3.
    const Case cases[] = {
        {"streaming pin, count asked", 0, false, 0, STATUS_SUCCESS, 1, false},
        {"streaming pin, room for two", 2, true, 2, STATUS_SUCCESS, 1, true},
        {"streaming pin, buffer with count 0", 0, true, 0, STATUS_BUFFER_TOO_SMALL, 1, false},
        {"bridge pin", 1, true, 4, STATUS_NOT_SUPPORTED, 0, false},
        {"no such pin", 3, true, 4, STATUS_INVALID_PARAMETER, 0, false},
    };
    for (const Case& c : cases) {
        // Zeroed on each pass so the raw check sees only what this call wrote.
        GUID modes[2] = {};
        ULONG count = c.countIn;
        EXPECT_EQ(adapter->GetProcessingModes(c.pin, c.buffer ? modes : nullptr, &count), c.expected) << c.what;
        EXPECT_EQ(count, c.countOut) << c.what;
        EXPECT_EQ(IsEqualGUIDAligned(modes[0], AUDIO_SIGNALPROCESSINGMODE_RAW), c.raw) << c.what;
    }
    // A null count pointer is refused outright.
    EXPECT_EQ(adapter->GetProcessingModes(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);

    // Without a miniport there is no filter, and no pin.
    adapter->ClearMiniport(&miniport);
    // Seeded with 5 to show that the failing call still clears the count.
    ULONG count = 5;
    EXPECT_EQ(adapter->GetProcessingModes(0, nullptr, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
}

// Each profile's range is read after start; a null minimum pointer is refused.
TEST(RateQueries, ComeFromThePlaybackPathAndTheDirectionsClocks) {
    struct Case {
        const char* profile;
        ULONG minimum;
        ULONG maximum;
    };
    const Case cases[] = {
        {"hs-implicit-data-2.0", 44100, 96000},
        {"hs-dsd-dac-2.0", 44100, 768000},
        {"fs-adaptive-1.0", 8000, 48000},  // the playback path's discrete list and continuous range
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(c.profile));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.profile;
        ULONG minimum = 0;
        ULONG maximum = 0;
        EXPECT_EQ(driver.Interface()->GetRateRange(&minimum, &maximum), STATUS_SUCCESS) << c.profile;
        EXPECT_EQ(minimum, c.minimum) << c.profile;
        EXPECT_EQ(maximum, c.maximum) << c.profile;
        EXPECT_EQ(driver.Interface()->GetRateRange(nullptr, &maximum), STATUS_INVALID_PARAMETER) << c.profile;
    }

    // Narrowed to the playback path's listed rates {32000, 44100, 48000} and 8000..48000.
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("fs-adaptive-1.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    ULONG minimum = 30000;
    ULONG maximum = 46000;
    // ClampRateRange moves each end to a rate the playback path lists: 30000 rises to 32000, the
    // lowest listed rate at or above it, and 46000 falls to 44100, the highest at or below it.
    EXPECT_EQ(driver.Interface()->ClampRateRange(kPlaybackDirection, &minimum, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 32000u);
    EXPECT_EQ(maximum, 44100u);
}

TEST(PendingRate, IsValidatedAgainstTheDevice) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-dsd-dac-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    // Nothing is pending right after start.
    EXPECT_EQ(adapter.PendingSampleRate(), 0u);
    EXPECT_EQ(adapter.SetPendingSampleRate(176400), STATUS_SUCCESS);
    EXPECT_EQ(adapter.PendingSampleRate(), 176400u);
    // An unsupported rate is refused, and the earlier pending rate stays.
    EXPECT_EQ(adapter.SetPendingSampleRate(12345), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter.PendingSampleRate(), 176400u);
}

TEST(DsdMode, IsSentOnlyWhenItChangesAndOnlyToCapableDevices) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-dsd-dac-2.0"));
    driver.Plug(coretest::Profile("hs-async-dac-2.0"));
    // Two devices on one bus, started by index: 0 is the DSD-capable profile and 1 the plain one.
    ASSERT_EQ(driver.Start(0), STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(1), STATUS_SUCCESS);

    PVOID object = nullptr;
    ASSERT_EQ(driver.Interface(0)->QueryInterface(IID_IDsdModeControl, &object), STATUS_SUCCESS);
    IDsdModeControl* dsd = static_cast<IDsdModeControl*>(object);
    EXPECT_TRUE(dsd->IsDsdSupported());
    // Counted after start, since start may already send a stream-mode request when it probes for
    // native DSD.
    const size_t probed = driver.Audio(0).StreamModeRequests().size();
    EXPECT_EQ(dsd->SetDsdMode(0), STATUS_SUCCESS);
    EXPECT_EQ(driver.Audio(0).StreamModeRequests().size(), probed) << "mode 0 is in effect already";
    EXPECT_EQ(dsd->SetDsdMode(1), STATUS_SUCCESS);
    ASSERT_EQ(driver.Audio(0).StreamModeRequests().size(), probed + 1);
    EXPECT_EQ(driver.Audio(0).StreamModeRequests().back().mode, 1);
    // Repeating mode 1 sends nothing more.
    EXPECT_EQ(dsd->SetDsdMode(1), STATUS_SUCCESS);
    EXPECT_EQ(driver.Audio(0).StreamModeRequests().size(), probed + 1);
    dsd->Release();

    CAudioAdapter& plain = driver.Adapter(1);
    EXPECT_FALSE(plain.IsDsdSupported());
    // Without DSD, mode 0 is accepted and mode 1 is refused.
    EXPECT_EQ(plain.SetDsdMode(0), STATUS_SUCCESS);
    EXPECT_EQ(plain.SetDsdMode(1), STATUS_NOT_SUPPORTED);
}

// Stream-mode requests that went to the device, answered or stalled.
size_t StreamModeRequestsOf(coretest::DriverOnBus& driver) {
    size_t count = 0;
    for (const sim::usb::SetupPacket& setup : driver.Usb().ControlLog()) {
        if (setup.bmRequestType == 0x41 && setup.bRequest == 0) ++count;
    }
    return count;
}

// Puts the direction's stream on an operational alternate setting, as a stream start would.
void SelectFormat(CUSBAudioCL& audio, ULONG direction, ULONG bits) {
    ULONG channels = 0;
    ULONG containerBits = 0;
    ULONG bufferBytes = 0;
    ULONG nominalBytes = 0;
    LONG below = 0;
    ULONG above = 0;
    // Implicit-feedback devices need the overload with the nominal size and the below and above
    // bounds; the others take the short form. Both ask for 2 channels at 44100 Hz.
    const NTSTATUS status =
        audio.UsesImplicitFeedback()
            ? audio.SelectStreamingFormat(direction, kFormatTagPcm, 2, bits, 44100, 1, &channels, &containerBits,
                                          &nominalBytes, &below, &above, &bufferBytes)
            : audio.SelectStreamingFormat(direction, kFormatTagPcm, 2, bits, 44100, 1, &channels, &containerBits,
                                          &bufferBytes);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // A nonzero alternate setting means the stream holds bus bandwidth, which the power test
    // expects D0 to give back. These ASSERTs return only from this helper, so the calling test
    // goes on after a failure here.
    ASSERT_NE(audio.GetCurrentAlternate(direction), 0u);
}

// For each profile the streams are put on operational settings, then taken through D0, D3 and back
// to D0. Only the return to D0 puts every streaming interface back on alternate 0 and, on the DSD
// profile, sends the stored stream mode again, which is 0 since nothing changed it.
TEST(AdapterPower, EnteringD0ReturnsTheStreamsToZeroBandwidthAndResendsTheDsdMode) {
    struct Case {
        const char* profile;
        std::vector<ULONG> directions;
        std::vector<UCHAR> interfaces;
        ULONG bits;
        size_t modeRequests;  // stream-mode requests on entering D0
    };
    const Case cases[] = {
        {"hs-dsd-dac-2.0", {kPlaybackDirection}, {1}, 32, 1},
        {"hs-implicit-data-2.0", {kPlaybackDirection, kCaptureDirection}, {1, 2}, 24, 0},
    };
    for (const Case& c : cases) {
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(c.profile));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS) << c.profile;
        CAudioAdapter& adapter = driver.Adapter();
        for (ULONG direction : c.directions) SelectFormat(adapter.UsbAudio(), direction, c.bits);
        // Baseline taken after the format selections, so only the power transitions are counted.
        const size_t modes = StreamModeRequestsOf(driver);

        // Staying in D0 and leaving it change nothing on the device.
        EXPECT_EQ(driver.Pnp().SetDevicePower(driver.Node(), PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(driver.Pnp().SetDevicePower(driver.Node(), PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(adapter.PowerState(), ULONG(PowerDeviceD3)) << c.profile;
        for (UCHAR number : c.interfaces) EXPECT_NE(driver.Usb().AlternateSetting(number), UCHAR(0)) << c.profile;
        EXPECT_EQ(StreamModeRequestsOf(driver), modes) << c.profile;

        EXPECT_EQ(driver.Pnp().SetDevicePower(driver.Node(), PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(adapter.PowerState(), ULONG(PowerDeviceD0)) << c.profile;
        for (UCHAR number : c.interfaces) EXPECT_EQ(driver.Usb().AlternateSetting(number), UCHAR(0)) << c.profile;
        for (ULONG direction : c.directions) EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(direction), 0u);
        EXPECT_EQ(StreamModeRequestsOf(driver), modes + c.modeRequests) << c.profile;
        if (c.modeRequests != 0) {
            EXPECT_EQ(driver.Audio().StreamModeRequests().back().mode, 0) << c.profile << ": the stored mode";
        }

        // The started device also reports surprise removal as acceptable, and a query for D2 is
        // accepted.
        DEVICE_CAPABILITIES capabilities;
        EXPECT_EQ(driver.Pnp().QueryCapabilities(driver.Node(), &capabilities), STATUS_SUCCESS);
        EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
        POWER_STATE query;
        query.DeviceState = PowerDeviceD2;
        EXPECT_EQ(adapter.QueryPowerChangeState(query), STATUS_SUCCESS);
    }
}

}  // namespace
