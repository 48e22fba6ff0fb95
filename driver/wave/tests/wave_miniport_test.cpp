// The WaveRT miniport at filter level, against a recording adapter and a stand-in port: its
// faces, Init and its unwinding, destruction, detaching from the engine, dropping its
// registration, and the calls it forwards or answers itself.
#include <gtest/gtest.h>

#include <cstring>

#include "base/pool_allocation.h"
#include "sim/pool_control.h"
#include "wave/wave_miniport.h"
#include "wave_test_objects.h"

namespace {

using Calls = std::vector<std::string>;

// A GUID that none of the miniport's faces answers to.
const GUID kOtherInterface = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// A miniport as the creation routine hands it out; released at the end of the test.
class MiniportTest : public testing::Test {
protected:
    // Looping tests also call this to give each case a fresh miniport, releasing any earlier one
    // first. The IUnknown from creation is cast through IWaveMiniportControl to reach the class.
    void SetUp() override {
        if (m_miniport != nullptr) Release();
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateWaveRTMiniport(&unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
        m_miniport = static_cast<CWaveRTMiniport*>(static_cast<IWaveMiniportControl*>(unknown));
    }
    void TearDown() override {
        if (m_miniport != nullptr) Release();
    }
    void Release() {
        static_cast<IWaveMiniportControl*>(m_miniport)->Release();
        m_miniport = nullptr;
    }
    // Passes the recording adapter, no resource list, and the fake port.
    NTSTATUS Init() { return m_miniport->Init(&m_adapter, nullptr, &m_port); }

    wavetest::RecordingAdapter m_adapter;
    wavetest::FakePort m_port;
    CWaveRTMiniport* m_miniport = nullptr;
};

// Each accepted ID must return the matching base pointer of the same object. The 1 preloaded into
// object shows that a refusal writes nullptr.
TEST_F(MiniportTest, HandsOutItsFacesAndRefusesTheRest) {
    IWaveMiniportControl* primary = m_miniport;
    struct Case {
        const GUID* id;
        NTSTATUS expected;
        PVOID face;
    };
    const Case cases[] = {
        {&IID_IUnknown, STATUS_SUCCESS, primary},
        {&IID_IMiniport, STATUS_SUCCESS, primary},
        {&IID_IMiniportWaveRT, STATUS_SUCCESS, primary},
        {&IID_IWaveMiniportControl, STATUS_SUCCESS, primary},
        {&IID_IPowerNotify, STATUS_SUCCESS, static_cast<IPowerNotify*>(m_miniport)},
        {&IID_IMiniportAudioSignalProcessing, STATUS_SUCCESS, static_cast<IMiniportAudioSignalProcessing*>(m_miniport)},
        {&IID_IPinCount, STATUS_INVALID_PARAMETER, nullptr},
        {&IID_IAudioAdapter, STATUS_INVALID_PARAMETER, nullptr},
        {&kOtherInterface, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(primary->QueryInterface(*c.id, &object), c.expected);
        EXPECT_EQ(object, c.face);
        if (object != nullptr) {
            // A face handed out holds a reference: two releases bring the count back to 0.
            EXPECT_EQ(static_cast<PUNKNOWN>(object)->Release(), 1u);
        }
    }
    // One outstanding block under the adapter tag is the live miniport. After the test's own
    // release, none remains.
    EXPECT_EQ(sim::pool::OutstandingWithTag(kAdapterPoolTag).blocks, 1u);
    Release();
    EXPECT_EQ(sim::pool::OutstandingWithTag(kAdapterPoolTag).blocks, 0u) << "the last release frees it";
}

// With allocation under the tag failing, creation returns STATUS_INSUFFICIENT_RESOURCES and leaves
// no block outstanding.
TEST(MiniportCreation, FailsCleanlyWithoutMemory) {
    sim::pool::FailAllocation(kAdapterPoolTag);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(CreateWaveRTMiniport(&unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::pool::OutstandingWithTag(kAdapterPoolTag).blocks, 0u);
}

// Init calls the adapter in this order. It takes one reference on the adapter and one on the port,
// locks the rate that GetSampleRate reported, and starts at D0. The description it returns is the
// record the adapter built into.
TEST_F(MiniportTest, InitBuildsTheDescriptionLocksTheRateAndJoinsTheAdapter) {
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(m_adapter.calls, (Calls{"BuildFilterDescriptor", "GetSampleRate", "SetMiniport"}));
    EXPECT_EQ(m_adapter.miniport, static_cast<IWaveMiniportControl*>(m_miniport));
    EXPECT_EQ(m_adapter.references, 2u);
    EXPECT_EQ(m_port.references, 2u);
    EXPECT_EQ(m_miniport->Adapter(), static_cast<IAudioAdapter*>(&m_adapter));
    EXPECT_EQ(m_miniport->LockedRate(), 48000u);
    EXPECT_EQ(m_miniport->PowerState(), ULONG(PowerDeviceD0));
    EXPECT_TRUE(m_miniport->Link().IsReady());
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(m_miniport->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PVOID>(description), static_cast<PVOID>(m_adapter.builtInto)) << "its own record";
    EXPECT_EQ(description->PinCount, wavetest::RecordingAdapter::kBuiltPinCount);
    EXPECT_EQ(WaveMiniportAdapter(static_cast<IWaveMiniportControl*>(m_miniport)), &m_adapter);

    // The last release unregisters from the adapter before freeing the description, and returns
    // both references.
    m_adapter.calls.clear();
    Release();
    EXPECT_EQ(m_adapter.calls, (Calls{"ClearMiniport", "FreeFilterDescriptor"}));
    EXPECT_EQ(m_adapter.miniport, nullptr);
    EXPECT_EQ(m_adapter.references, 1u);
    EXPECT_EQ(m_port.references, 1u);
}

// Each failure point unwinds what came before. ClearMiniport and FreeFilterDescriptor run even
// when BuildFilterDescriptor itself failed. An adapter object lacking the interface fails before
// any call, and in every case the references return to 1 and the link stays unready.
TEST_F(MiniportTest, AFailedInitGivesEverythingBackAndNeverBecomesReady) {
    struct Case {
        const char* what;
        void (*arrange)(wavetest::RecordingAdapter& adapter);
        NTSTATUS expected;
        Calls calls;
    };
    const Case cases[] = {
        {"the adapter object is not the driver's", [](wavetest::RecordingAdapter& a) { a.offersInterface = false; },
         STATUS_INVALID_PARAMETER, {}},
        {"no description", [](wavetest::RecordingAdapter& a) { a.buildResult = STATUS_INSUFFICIENT_RESOURCES; },
         STATUS_INSUFFICIENT_RESOURCES, {"BuildFilterDescriptor", "ClearMiniport", "FreeFilterDescriptor"}},
        {"no rate", [](wavetest::RecordingAdapter& a) { a.sampleRateResult = STATUS_DEVICE_NOT_READY; },
         STATUS_DEVICE_NOT_READY,
         {"BuildFilterDescriptor", "GetSampleRate", "ClearMiniport", "FreeFilterDescriptor"}},
        {"the adapter refuses the miniport",
         [](wavetest::RecordingAdapter& a) { a.setMiniportResult = STATUS_INVALID_PARAMETER; },
         STATUS_INVALID_PARAMETER,
         {"BuildFilterDescriptor", "GetSampleRate", "SetMiniport", "ClearMiniport", "FreeFilterDescriptor"}},
    };
    for (const Case& c : cases) {
        // SetUp releases the previous case's miniport. The adapter is reset after Release, so the
        // next case starts with default results.
        SetUp();
        c.arrange(m_adapter);
        EXPECT_EQ(Init(), c.expected) << c.what;
        EXPECT_EQ(m_adapter.calls, c.calls) << c.what;
        EXPECT_EQ(m_adapter.references, 1u) << c.what;
        EXPECT_EQ(m_port.references, 1u) << c.what;
        EXPECT_EQ(m_miniport->Adapter(), nullptr) << c.what;
        EXPECT_EQ(m_miniport->Port(), nullptr) << c.what;
        EXPECT_FALSE(m_miniport->Link().IsReady()) << c.what;
        EXPECT_EQ(m_miniport->Link().Open(0), STATUS_DELETE_PENDING) << c.what;
        EXPECT_EQ(WaveMiniportAdapter(static_cast<IWaveMiniportControl*>(m_miniport)), nullptr) << c.what;
        m_adapter.calls.clear();
        Release();
        EXPECT_TRUE(m_adapter.calls.empty()) << c.what << ": destruction has nothing left to give back";
        m_adapter = wavetest::RecordingAdapter();
    }
}

// Playback reached kStarted and capture only kOpened. Detach stops and closes playback, then
// releases the pipes of both directions, and afterwards the link refuses Open. A second detach
// finds every state closed and makes no call.
TEST_F(MiniportTest, DetachEngineUndoesBothDirectionsAndEndsTheLink) {
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EngineLink& link = m_miniport->Link();
    ASSERT_EQ(link.Open(1), STATUS_SUCCESS);
    ASSERT_EQ(link.Open(0), STATUS_SUCCESS);
    ASSERT_EQ(link.SetFormat(0, 1, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(link.Start(0, 1920), STATUS_SUCCESS);
    m_adapter.calls.clear();

    m_miniport->DetachEngine();
    EXPECT_EQ(m_adapter.calls,
              (Calls{"StopStream 0", "ClosePipe 0", "ReleasePipes playback", "ReleasePipes capture"}));
    EXPECT_EQ(link.State(0), ULONG(EngineLink::kClosed));
    EXPECT_EQ(link.State(1), ULONG(EngineLink::kClosed));
    EXPECT_EQ(link.Open(0), STATUS_DELETE_PENDING);
    m_miniport->DetachEngine();
    EXPECT_EQ(m_adapter.calls.size(), 4u) << "a second detach has nothing to undo";
}

// On success the port reference and the Port pointer are dropped, so a second drop gets
// STATUS_INVALID_DEVICE_STATE. A port without the unregister interface, or one that refuses, keeps
// both. The port receives the device and its own IUnknown.
TEST_F(MiniportTest, DropRegistrationGoesThroughThePortsUnregisterInterface) {
    struct Case {
        const char* what;
        bool offersUnregister;
        NTSTATUS unregisterResult;
        NTSTATUS expected;
        bool portKept;
    };
    const Case cases[] = {
        {"unregistered", true, STATUS_SUCCESS, STATUS_SUCCESS, false},
        {"the port cannot unregister", false, STATUS_SUCCESS, STATUS_NOT_SUPPORTED, true},
        {"the port refuses", true, STATUS_NOT_FOUND, STATUS_NOT_FOUND, true},
    };
    for (const Case& c : cases) {
        SetUp();
        // The port is replaced before Init so each case's port starts at one reference with its
        // own settings.
        m_port = wavetest::FakePort();
        m_port.offersUnregister = c.offersUnregister;
        m_port.unregisterResult = c.unregisterResult;
        ASSERT_EQ(Init(), STATUS_SUCCESS) << c.what;
        DEVICE_OBJECT device{};
        EXPECT_EQ(m_miniport->DropRegistration(&device), c.expected) << c.what;
        EXPECT_EQ(m_port.references, c.portKept ? 2u : 1u) << c.what;
        EXPECT_EQ(m_miniport->Port() != nullptr, c.portKept) << c.what;
        if (c.offersUnregister) {
            EXPECT_EQ(m_port.unregisteredDevice, &device) << c.what;
            EXPECT_EQ(m_port.unregisteredUnknown, static_cast<PUNKNOWN>(static_cast<IPortWaveRT*>(&m_port))) << c.what;
        }
        if (!c.portKept) {
            EXPECT_EQ(m_miniport->DropRegistration(&device), STATUS_INVALID_DEVICE_STATE) << c.what << ": dropped";
        }
        Release();
        EXPECT_EQ(m_port.references, 1u) << c.what;
    }
}

TEST_F(MiniportTest, AnswersDescriptionsPowerAndModes) {
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    DEVICE_DESCRIPTION description;
    memset(&description, 0xCC, sizeof description);
    EXPECT_EQ(m_miniport->GetDeviceDescription(&description), STATUS_SUCCESS);
    EXPECT_TRUE(description.Master);
    EXPECT_TRUE(description.ScatterGather);
    EXPECT_TRUE(description.Dma32BitAddresses);
    EXPECT_FALSE(description.Dma64BitAddresses);
    EXPECT_EQ(description.InterfaceType, PCIBus);
    EXPECT_EQ(description.MaximumLength, 0xFFFFFFFFu);
    EXPECT_EQ(description.DmaChannel, 0u);
    // A null description pointer still reports success.
    EXPECT_EQ(m_miniport->GetDeviceDescription(nullptr), STATUS_SUCCESS);

    struct PowerCase {
        ULONG notified;
        ULONG kept;
    };
    // The sequence starts at D3, so a refused value shows as no change. 0 and 5 lie outside D0 to
    // D3 and are ignored, while D1 and D0 are taken.
    const PowerCase powers[] = {{PowerDeviceD3, PowerDeviceD3}, {0, PowerDeviceD3}, {5, PowerDeviceD3},
                                {PowerDeviceD3, PowerDeviceD3}, {PowerDeviceD1, PowerDeviceD1}, {PowerDeviceD0, PowerDeviceD0}};
    for (const PowerCase& p : powers) {
        POWER_STATE state;
        state.DeviceState = DEVICE_POWER_STATE(p.notified);
        m_miniport->PowerChangeNotify(state);
        EXPECT_EQ(m_miniport->PowerState(), p.kept) << "after " << p.notified;
    }

    // GetModes passes the pin, buffer and count pointer to the adapter unchanged and returns the
    // adapter's status.
    m_adapter.modesResult = STATUS_BUFFER_TOO_SMALL;
    GUID modes[1];
    ULONG count = 0;
    EXPECT_EQ(m_miniport->GetModes(3, modes, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_adapter.modesPin, 3u);
    EXPECT_EQ(m_adapter.modesBuffer, modes);
    EXPECT_EQ(m_adapter.modesCount, &count);
}

// With no stream, each engine-side entry does nothing for playback, capture or 0x80. The buffer
// keeps its fill, BeginStreamAccess is refused, and GetStreamPosition returns
// STATUS_INVALID_PARAMETER, all without adapter calls.
TEST_F(MiniportTest, WithoutStreamsTheEngineSideDoesNothing) {
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    m_adapter.calls.clear();
    for (UCHAR direction : {UCHAR(0), UCHAR(1), UCHAR(0x80)}) {
        UCHAR buffer[16];
        memset(buffer, 0x5A, sizeof buffer);
        m_miniport->FillSilence(direction, buffer, sizeof buffer);
        EXPECT_EQ(buffer[0], 0x5A);
        EXPECT_EQ(buffer[15], 0x5A);
        m_miniport->AdvancePosition(direction, 64);
        m_miniport->TransferBytes(direction, 64);
        EXPECT_FALSE(m_miniport->BeginStreamAccess(direction));
        KSAUDIO_POSITION position{};
        EXPECT_EQ(m_miniport->GetStreamPosition(direction, &position), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(m_adapter.calls.empty());
}

// nullptr comes back for null, for an object that is not a miniport, and for a miniport before
// Init. The lookup leaves no reference, so one Release frees the new miniport.
TEST(WaveMiniportAdapter, OnlyAnInitialisedMiniportNamesItsAdapter) {
    wavetest::RecordingAdapter foreign;
    EXPECT_EQ(WaveMiniportAdapter(nullptr), nullptr);
    EXPECT_EQ(WaveMiniportAdapter(&foreign), nullptr);
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateWaveRTMiniport(&unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
    EXPECT_EQ(WaveMiniportAdapter(unknown), nullptr);
    EXPECT_EQ(unknown->Release(), 0u) << "the lookup left no reference behind";
}

}  // namespace
