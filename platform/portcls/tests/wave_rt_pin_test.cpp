// Pins on a WaveRT filter as the system opens, drives and closes them, against the fake
// miniport: format negotiation before the stream exists, instance limits, the buffer and its
// events, the state walk, positions, and what the pin makes of a miniport that breaks the rules.
#include <gtest/gtest.h>

#include "fake_wave_rt_miniport.h"
#include "km/io.h"
#include "sim/death_test.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace {

using sim::portcls::kMiniportContractViolation;
using sim::portcls::WaveRtPin;
using Transition = std::pair<KSSTATE, KSSTATE>;

// Builds the data format for wanted and opens pinId on the filter's port. The status goes to the
// caller, and the pin is null when the open fails.
std::unique_ptr<WaveRtPin> Open(fake::FakeFilter& filter, ULONG pinId, const sim::portcls::ClientFormat& wanted,
                                NTSTATUS* status) {
    std::unique_ptr<WaveRtPin> pin;
    const std::vector<UCHAR> format = sim::portcls::MakeDataFormat(wanted);
    *status = sim::portcls::OpenPin(filter.Port(), pinId, sim::portcls::AsDataFormat(format), &pin);
    return pin;
}

// Opens the render pin as 16-bit PCM at 48000 Hz and expects success.
std::unique_ptr<WaveRtPin> OpenRender(fake::FakeFilter& filter) {
    NTSTATUS status;
    std::unique_ptr<WaveRtPin> pin = Open(filter, fake::kRenderPin, sim::portcls::Pcm16(48000), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return pin;
}

TEST(WaveRtPinOpen, AsksTheMiniportToIntersectBeforeItCreatesTheStream) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    ASSERT_NE(pin, nullptr);
    // The miniport's call log must show the intersection before NewStream, so the format is
    // settled before any stream exists.
    EXPECT_EQ(filter.miniport.calls, (std::vector<std::string>{"DataRangeIntersection", "NewStream"}));
    EXPECT_FALSE(pin->IsCapture());
    EXPECT_EQ(pin->State(), KSSTATE_STOP);
    // nBlockAlign is the bytes per frame: 4 is two channels of 16-bit samples.
    EXPECT_EQ(pin->WaveFormat().nBlockAlign, 4);
}

TEST(WaveRtPinOpen, RefusesFormatsTheMiniportOrTheFilterRefuses) {
    struct Case {
        const char* what;
        ULONG pinId;
        sim::portcls::ClientFormat wanted;
        NTSTATUS intersectionAnswer;
        ULONG refusedRate;
        NTSTATUS expected;
    };
    // Each case configures a fresh fake. intersectionAnswer is what the miniport's
    // DataRangeIntersection returns, and refusedRate is a sample rate it turns down, 0 for none.
    // STATUS_NOT_IMPLEMENTED leaves the check to the framework, which is how the 96 kHz case
    // reaches the framework's own range check.
    const Case cases[] = {
        {"the miniport's intersection refuses the rate", fake::kRenderPin, sim::portcls::Pcm16(48000), STATUS_SUCCESS,
         48000, STATUS_NO_MATCH},
        {"no range offers 8-bit playback",
         fake::kRenderPin,
         {sim::portcls::SampleType::Pcm, 2, 48000, 8, 8, true},
         STATUS_SUCCESS,
         0,
         STATUS_NO_MATCH},
        {"the intersection fails outright", fake::kRenderPin, sim::portcls::Pcm16(48000), STATUS_INSUFFICIENT_RESOURCES,
         0, STATUS_INSUFFICIENT_RESOURCES},
        {"the framework's own check finds 96 kHz outside every range", fake::kRenderPin, sim::portcls::Pcm16(96000),
         STATUS_NOT_IMPLEMENTED, 0, STATUS_NO_MATCH},
        {"a bridge pin takes no client", fake::kBridgePin, sim::portcls::Pcm16(48000), STATUS_SUCCESS, 0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"the filter has no pin 7", 7, sim::portcls::Pcm16(48000), STATUS_SUCCESS, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        fake::FakeFilter filter;
        filter.miniport.intersectionAnswer = c.intersectionAnswer;
        filter.miniport.refusedRate = c.refusedRate;
        NTSTATUS status;
        EXPECT_EQ(Open(filter, c.pinId, c.wanted, &status), nullptr) << c.what;
        EXPECT_EQ(status, c.expected) << c.what;
        // Whatever the refusal, NewStream must never have been called: a refused format creates no
        // stream.
        EXPECT_EQ(std::count(filter.miniport.calls.begin(), filter.miniport.calls.end(), "NewStream"), 0) << c.what;
    }
}

TEST(WaveRtPinOpen, TakesEveryExclusiveFormatAnOfferingRangeIntersectsToItself) {
    // Each format is opened on its own filter, because the render pin takes one instance at a
    // time, as the instance-count test shows.
    const sim::portcls::ClientFormat formats[] = {
        sim::portcls::Pcm16(44100),          sim::portcls::Pcm16(48000, false), sim::portcls::Pcm24Packed(48000),
        sim::portcls::Pcm24In32(48000),      sim::portcls::Pcm32(44100, false), sim::portcls::Float32(48000),
        sim::portcls::Float32(44100, false),
    };
    for (const sim::portcls::ClientFormat& wanted : formats) {
        fake::FakeFilter filter;
        NTSTATUS status;
        EXPECT_NE(Open(filter, fake::kRenderPin, wanted, &status), nullptr) << wanted.containerBits << " bits";
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
    fake::FakeFilter framework;  // the framework's range check when the miniport leaves it
    // With STATUS_NOT_IMPLEMENTED from the miniport, the framework matches the format against the
    // pin's ranges itself. Here packed 24-bit at 44100 Hz on the capture pin passes that check.
    framework.miniport.intersectionAnswer = STATUS_NOT_IMPLEMENTED;
    NTSTATUS status;
    EXPECT_NE(Open(framework, fake::kCapturePin, sim::portcls::Pcm24Packed(44100), &status), nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST(WaveRtPinOpen, EnforcesThePinsInstanceCount) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> first = OpenRender(filter);
    NTSTATUS status;
    // A second render pin while the first is still open is refused with
    // STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(Open(filter, fake::kRenderPin, sim::portcls::Pcm16(48000), &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // Pins returned into EXPECT statements are temporaries, closed at the end of that statement.
    // So this capture pin and the reopened render pin below hold no instance afterwards.
    EXPECT_NE(Open(filter, fake::kCapturePin, sim::portcls::Pcm16(48000), &status), nullptr) << "another pin's count";
    first.reset();
    EXPECT_NE(OpenRender(filter), nullptr) << "the closed instance is free again";

    // Changes the fake's limit for the render pin to two instances.
    filter.miniport.SetInstances(fake::kRenderPin, 2);
    std::unique_ptr<WaveRtPin> second = OpenRender(filter);
    EXPECT_NE(second, nullptr);
}

TEST(WaveRtPinOpen, AMalformedIntersectionResultIsAViolation) {
    fake::FakeFilter filter;
    filter.miniport.flagAttributesOnResult = true;  // flagged as followed by attributes, none written
    NTSTATUS status;
    // Both opening a pin and negotiating on its own check the intersection result, and both report
    // the malformed one as kMiniportContractViolation.
    EXPECT_EQ(Open(filter, fake::kRenderPin, sim::portcls::Pcm16(48000), &status), nullptr);
    EXPECT_EQ(status, kMiniportContractViolation);
    std::vector<UCHAR> format;
    KSDATARANGE_AUDIO anything = filter.miniport.renderPcm;
    EXPECT_EQ(sim::portcls::NegotiateFormat(filter.Port(), fake::kRenderPin, anything, &format),
              kMiniportContractViolation);
}

TEST(WaveRtPinOpen, NegotiationGivesTheFirstRangesWidestFormat) {
    fake::FakeFilter filter;
    // The request allows up to 8 channels, 8 to 32 bits and 8000 to 192000 Hz. The expected answer
    // is still two channels at 48000 Hz with 32 bits: the widest format of the pin's first range,
    // not the request's extremes.
    KSDATARANGE_AUDIO wide = filter.miniport.renderPcm;
    wide.MaximumChannels = 8;
    wide.MinimumBitsPerSample = 8;
    wide.MaximumBitsPerSample = 32;
    wide.MinimumSampleFrequency = 8000;
    wide.MaximumSampleFrequency = 192000;
    std::vector<UCHAR> format;
    ASSERT_EQ(sim::portcls::NegotiateFormat(filter.Port(), fake::kRenderPin, wide, &format), STATUS_SUCCESS);
    const WAVEFORMATEX& wave = sim::portcls::WaveFormatIn(format);
    EXPECT_EQ(wave.nChannels, 2);
    EXPECT_EQ(wave.wBitsPerSample, 32);
    EXPECT_EQ(wave.nSamplesPerSec, 48000u);
    EXPECT_TRUE(filter.miniport.lastStream == nullptr) << "negotiation creates no stream";
}

TEST(WaveRtPinBuffer, AllocatesMapsForTheClientAndRegistersEventsOnlyWithNotification) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    ASSERT_NE(pin, nullptr);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // Three notifications are refused with STATUS_INVALID_PARAMETER, while two are accepted below.
    // Before any buffer exists, both event registration and position queries get
    // STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(pin->AllocateBuffer(9600, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->RegisterNotificationEvent(&event), STATUS_INVALID_DEVICE_REQUEST) << "no buffer yet";
    KSAUDIO_POSITION position;
    EXPECT_EQ(pin->GetPosition(&position), STATUS_INVALID_DEVICE_REQUEST);

    // 9600 bytes at 4 bytes per frame is 2400 frames, 50 ms at 48000 Hz.
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    EXPECT_EQ(pin->BufferBytes(), 9600u);
    ASSERT_NE(pin->ClientBuffer(), nullptr);
    pin->ClientBuffer()[9599] = 0x11;  // the client writes the whole buffer
    // The notification count asked for reaches the stream as given.
    EXPECT_EQ(filter.miniport.lastStream->NotificationCount(), 2u);
    // A pin holds one buffer, so a second request is refused even with the same size.
    EXPECT_EQ(pin->AllocateBuffer(9600, 2), STATUS_INVALID_DEVICE_REQUEST) << "one buffer per pin";
    EXPECT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    EXPECT_EQ(filter.miniport.lastStream->RegisteredEvents(), 1u);
    KSRTAUDIO_HWLATENCY latency;
    ASSERT_EQ(pin->GetHwLatency(&latency), STATUS_SUCCESS);
    // 64 is the FIFO size the fake stream reports.
    EXPECT_EQ(latency.FifoSize, 64u);

    // A buffer allocated with zero notifications takes no events, so registration is refused on
    // that pin.
    fake::FakeFilter plain;
    std::unique_ptr<WaveRtPin> other = OpenRender(plain);
    ASSERT_EQ(other->AllocateBuffer(4800, 0), STATUS_SUCCESS);
    EXPECT_EQ(other->RegisterNotificationEvent(&event), STATUS_INVALID_DEVICE_REQUEST) << "allocated without";
}

TEST(WaveRtPinBuffer, IsAllocatedOnlyInStop) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    // Once the pin has left STOP, here for ACQUIRE, a buffer request gets
    // STATUS_INVALID_DEVICE_STATE.
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(pin->AllocateBuffer(9600, 0), STATUS_INVALID_DEVICE_STATE);
}

TEST(WaveRtPinState, WalksOneStepAtATimeInTheSystemsOrder) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    fake::FakeWaveRtStream* stream = filter.miniport.lastStream;
    // The pin never asks the stream for a jump. STOP to RUN is walked through ACQUIRE and PAUSE,
    // and RUN back to STOP through PAUSE and ACQUIRE. The four requests give the nine steps listed
    // below: three, three, two and one.
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    const std::vector<Transition> expected = {
        {KSSTATE_STOP, KSSTATE_ACQUIRE}, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}, {KSSTATE_PAUSE, KSSTATE_RUN},
        {KSSTATE_RUN, KSSTATE_PAUSE},    {KSSTATE_PAUSE, KSSTATE_ACQUIRE}, {KSSTATE_ACQUIRE, KSSTATE_STOP},
        {KSSTATE_STOP, KSSTATE_ACQUIRE}, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}, {KSSTATE_PAUSE, KSSTATE_ACQUIRE},
    };
    EXPECT_EQ(stream->transitions, expected);
    EXPECT_TRUE(pin->Violations().empty());
}

TEST(WaveRtPinState, ProbesFindAStreamThatAcceptsTransitionsTheSystemNeverMakes) {
    struct Case {
        bool acceptIllegal;
        NTSTATUS expected;
        size_t violations;
    };
    // ProbeTransition asks the stream for STOP to RUN in one step. A stream that refuses it
    // returns STATUS_INVALID_PARAMETER with no violation. One that accepts it is a contract
    // violation, and the pin then reports the RUN state the stream claims. A single step from
    // there, RUN to PAUSE or STOP to ACQUIRE, passes either way.
    for (const Case& c : {Case{false, STATUS_INVALID_PARAMETER, 0}, Case{true, kMiniportContractViolation, 1}}) {
        fake::FakeFilter filter;
        filter.miniport.faults.acceptIllegalTransitions = c.acceptIllegal;
        std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
        EXPECT_EQ(pin->ProbeTransition(KSSTATE_RUN), c.expected) << "STOP -> RUN";
        EXPECT_EQ(pin->Violations().size(), c.violations);
        EXPECT_EQ(pin->State(), c.acceptIllegal ? KSSTATE_RUN : KSSTATE_STOP) << "the state the stream claims";
        EXPECT_EQ(pin->ProbeTransition(c.acceptIllegal ? KSSTATE_PAUSE : KSSTATE_ACQUIRE), STATUS_SUCCESS)
            << "single steps are fine";
    }
}

TEST(WaveRtPinState, AStepDownRefusedAtCloseIsAViolationAndTheCloseGoesOn) {
    fake::FakeFilter filter;
    // refuseStop makes the stream refuse the last step down, ACQUIRE to STOP.
    filter.miniport.faults.refuseStop = true;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The steps from RUN to PAUSE and from PAUSE to ACQUIRE go through, and ACQUIRE to STOP fails,
    // so the pin stays at ACQUIRE.
    EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pin->State(), KSSTATE_ACQUIRE) << "the walk stops at the refused step";
    // The close meets the refused step again and records it as the one violation. It still
    // releases the stream, as streamsDestroyed shows.
    EXPECT_EQ(pin->Close(), kMiniportContractViolation);
    EXPECT_EQ(pin->Violations().size(), 1u);
    EXPECT_EQ(filter.miniport.streamsDestroyed.load(), 1u) << "the stream was released all the same";
}

TEST(WaveRtPinPosition, IsHeldToTheBuffer) {
    struct Case {
        LONGLONG offset;
        NTSTATUS expected;
    };
    // positionOffset shifts what the fake reports. After Advance(400) the position is 400. An
    // offset of 9600 gives 10000, past the 9600-byte buffer, and -401 gives -1, before its start;
    // both are contract violations.
    for (const Case& c :
         {Case{0, STATUS_SUCCESS}, Case{9600, kMiniportContractViolation}, Case{-401, kMiniportContractViolation}}) {
        fake::FakeFilter filter;
        filter.miniport.faults.positionOffset = c.offset;
        std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
        ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        filter.miniport.lastStream->Advance(400);
        KSAUDIO_POSITION position{};
        EXPECT_EQ(pin->GetPosition(&position), c.expected) << c.offset;
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(position.PlayOffset, 400);
        }
    }
}

TEST(WaveRtPinRegisters, PassOnTheMiniportsRefusalAndCheckWhatItHandsOut) {
    // A register request made before the buffer exists is refused. After allocation, a fake that
    // offers no registers answers STATUS_NOT_IMPLEMENTED, which the pin passes on. One that offers
    // 16-bit registers gets a violation per call, two in all, for the position and clock
    // registers.
    for (bool offered : {false, true}) {
        fake::FakeFilter filter;
        filter.miniport.faults.sixteenBitRegisters = offered;
        std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
        KSRTAUDIO_HWREGISTER reg{};
        EXPECT_EQ(pin->GetPositionRegister(&reg), STATUS_INVALID_DEVICE_REQUEST) << "asked before the buffer";
        ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
        const NTSTATUS expected = offered ? kMiniportContractViolation : STATUS_NOT_IMPLEMENTED;
        EXPECT_EQ(pin->GetPositionRegister(&reg), expected);
        EXPECT_EQ(pin->GetClockRegister(&reg), expected);
        EXPECT_EQ(pin->Violations().size(), offered ? 2u : 0u) << "a 16-bit register";
    }
}

TEST(WaveRtPinClose, StopsUnregistersFreesAndReleasesInTheSystemsOrder) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    KEVENT events[2];
    ASSERT_EQ(pin->AllocateBuffer(9600, 1), STATUS_SUCCESS);
    // Both events are registered on a buffer allocated with one notification; they stay registered
    // until one is taken off below.
    for (KEVENT& event : events) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    }
    fake::FakeWaveRtStream* stream = filter.miniport.lastStream;
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    stream->Advance(9600);  // one pass: the end notifies both events
    EXPECT_EQ(KeReadStateEvent(&events[0]), 1);
    EXPECT_EQ(KeReadStateEvent(&events[1]), 1);
    // The first call removes events[0]; the second finds nothing left to remove.
    EXPECT_EQ(pin->UnregisterNotificationEvent(&events[0]), STATUS_SUCCESS);
    EXPECT_EQ(pin->UnregisterNotificationEvent(&events[0]), STATUS_NOT_FOUND) << "the miniport's answer";

    // Close succeeds with no violations and leaves no client buffer and one destroyed stream. A
    // closed pin refuses any later state change.
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(filter.miniport.streamsDestroyed.load(), 1u);
    EXPECT_EQ(pin->ClientBuffer(), nullptr);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_INVALID_DEVICE_STATE) << "a closed pin";
    EXPECT_TRUE(pin->Violations().empty());
    pin.reset();
    EXPECT_EQ(filter.miniport.references.load(), 2u) << "ours and the port's";
}

TEST(WaveRtPinClose, ClosesTheStreamBeforeAnythingIsLeft) {
    fake::FakeFilter filter;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    ASSERT_EQ(pin->AllocateBuffer(9600, 2), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    fake::FakeWaveRtStream* stream = filter.miniport.lastStream;
    // Counted so that the check below reads only the steps the teardown adds.
    const size_t stepsBefore = stream->transitions.size();
    // Still registered: the event is unregistered on close, after the stream stopped.
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    ASSERT_EQ(pin->RegisterNotificationEvent(&event), STATUS_SUCCESS);
    // The three single steps from RUN down to STOP, compared below with the steps recorded after
    // stepsBefore.
    const std::vector<Transition> down = {
        {KSSTATE_RUN, KSSTATE_PAUSE}, {KSSTATE_PAUSE, KSSTATE_ACQUIRE}, {KSSTATE_ACQUIRE, KSSTATE_STOP}};
    stream->AddRef();  // kept for the check below
    // Dropping the pin without Close must still walk the stream down one step at a time and
    // unregister the event.
    pin.reset();
    EXPECT_EQ(std::vector<Transition>(stream->transitions.begin() + stepsBefore, stream->transitions.end()), down);
    EXPECT_EQ(stream->RegisteredEvents(), 0u);
    // Gives back the reference taken before the pin went away.
    stream->Release();
}

// An open pin is a file object on the filter's device: the device object outlives it. Closing
// lets go of the port and the miniport, so a closed pin that a client keeps holds nothing of a
// device that is then removed.
TEST(WaveRtPinDeathTest, AnOpenPinKeepsTheDeviceObjectAndAClosedOneNothing) {
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT device = nullptr;
    // Creates an unnamed device on a zeroed driver object for the filter to sit on.
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    fake::FakeFilter filter(device);
    // The miniport's reference count before any pin exists. An open pin raises it, and a closed
    // pin must bring it back to this value.
    const ULONG miniportReferences = filter.miniport.references;
    std::unique_ptr<WaveRtPin> pin = OpenRender(filter);
    ASSERT_NE(pin, nullptr);
    EXPECT_GT(filter.miniport.references, miniportReferences);
    // Deleting the device while the pin is open is a bug check. It runs in a death-test child, so
    // the device is still there for the steps after it.
    EXPECT_BUGCHECK(IoDeleteDevice(device), "0x000000C9", "file object\\(s\\) on it are still referenced");
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(filter.miniport.references, miniportReferences);
    // After Close the pin holds nothing of the device, so deleting it now goes through.
    IoDeleteDevice(device);
}

}  // namespace
