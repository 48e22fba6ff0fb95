// Jack descriptions of the filter's bridge pins, from the connector state of their terminals on
// a virtual release 2.0 device.
#include <gtest/gtest.h>

#include <memory>

#include "audio/filter_descriptor.h"
#include "audio/tests/standard_devices.h"
#include "core/audio_node_properties.h"
#include "sim/property_request.h"

namespace {

using audiotest::Bytes;
using audiotest::Join;
namespace v2 = audiotest::v2;

// The control bitmap given to the speaker and headset terminals; the microphone terminal gets
// none, so it has no connector control to read.
constexpr USHORT kConnectorReadable = 0x0004;  // bmControls: connector control read-only
// Selector under which the speaker's connector reply is registered with the test behaviour.
constexpr UCHAR kConnectorSelector = 2;
// Request code of the speaker's connector reply, together with kConnectorSelector.
constexpr UCHAR kCur = 1;
constexpr UCHAR kSpeaker = 3;     // OT with a connector control
constexpr UCHAR kMicrophone = 4;  // IT without one
constexpr UCHAR kHeadset = 6;     // IT with a connector control the device does not answer

// Pin indices follow the order in which m_pins is filled. kPinCount is both the size of the pin
// array and the first index past it, which RequestsThatNameNoPin uses as a pin that does not
// exist.
enum Pin : ULONG { kPlaybackStream, kSpeakerPin, kMicrophonePin, kCaptureStream, kHeadsetPin, kPinCount };

// IT 1 (USB streaming) -> OT 3 (speaker, connector); IT 4 (microphone) -> OT 5 (USB streaming);
// IT 6 (headset) -> nowhere. Pins follow the terminals, as the description numbers them.
class JackDevice {
public:
    // The harness shares m_behavior, so a later SetSpeakerPlugged changes what the running device
    // answers without building a new device.
    JackDevice() : m_behavior(audiotest::Release2Behavior()) {
        // Each terminal names the clock source 0x28 that is declared first. Both output terminals
        // name their source terminal: 1 for the speaker, kMicrophone for the streaming output. The
        // headset input feeds no output terminal.
        Bytes entities = Join({v2::ClockSource(0x28), v2::InputTerminal(1, audiotest::kUsbTerminalStreaming, 0x28, 2),
                               v2::OutputTerminal(kSpeaker, audiotest::kSpeakerTerminal, 1, 0x28, kConnectorReadable),
                               v2::InputTerminal(kMicrophone, audiotest::kMicrophoneTerminal, 0x28, 2),
                               v2::OutputTerminal(5, audiotest::kUsbTerminalStreaming, kMicrophone, 0x28),
                               v2::InputTerminal(kHeadset, 0x0402, 0x28, 2, kConnectorReadable)});
        audiotest::Release2Options device;
        // The header's length argument counts 9 header bytes plus every entity byte. For example,
        // 100 bytes of entities give a length of 109.
        device.controlBlock = Join({v2::Header(ULONG(9 + entities.size())), entities});
        // Registered before the harness starts, so the device answers its first connector read as
        // plugged.
        SetSpeakerPlugged(true);
        m_harness = std::make_unique<audiotest::AudioHarness>(audiotest::Release2Device(device), m_behavior);
        m_harness->Start();

        // Sized once, before m_filter.Pins takes the address of its first element. Resizing later
        // could move the storage and leave the filter pointing at freed memory.
        m_pins.resize(kPinCount);
        // Fills in only what the jack handler reads from a pin: direction of communication, the
        // terminal entity, the pin's own index and the pin marker.
        const auto pin = [&](Pin number, ULONG terminal, KSPIN_COMMUNICATION communication) {
            m_pins[number].pin.KsPinDescriptor.Communication = communication;
            m_pins[number].entity = m_harness->Audio().FindEntity(terminal);
            m_pins[number].number = number;
            m_pins[number].isPin = 1;
        };
        pin(kPlaybackStream, 1, KSPIN_COMMUNICATION_SINK);
        pin(kSpeakerPin, kSpeaker, KSPIN_COMMUNICATION_BRIDGE);
        pin(kMicrophonePin, kMicrophone, KSPIN_COMMUNICATION_BRIDGE);
        pin(kCaptureStream, 5, KSPIN_COMMUNICATION_SINK);
        pin(kHeadsetPin, kHeadset, KSPIN_COMMUNICATION_BRIDGE);
        // Pins points at the pin member of the first FilterElement and PinSize is a whole
        // FilterElement, so stepping k times PinSize from Pins reaches the pin member of element
        // k.
        m_filter.PinSize = sizeof(FilterElement);
        m_filter.PinCount = kPinCount;
        m_filter.Pins = &m_pins[0].pin;
    }

    // The connector CUR reply: connected channels, channel configuration, channel names.
    void SetSpeakerPlugged(bool plugged) {
        // An all-zero reply is read as unplugged: ConnectionFollowsTheTerminalsConnector expects
        // IsConnected 0 and presence detection 1 after this is set to false.
        m_behavior->SetControl(1, kCur, kSpeaker, kConnectorSelector, 0,
                               plugged ? Bytes{2, 3, 0, 0, 0, 0} : Bytes{0, 0, 0, 0, 0, 0});
    }
    // The handler reads the pin's communication on every request, so changing it here changes the
    // next reply.
    void SetCommunication(Pin pin, KSPIN_COMMUNICATION communication) {
        m_pins[pin].pin.KsPinDescriptor.Communication = communication;
    }
    // Counts every control request the device has logged so far. ValueSizesAndSets compares two
    // readings to show that its requests reached the device zero times.
    size_t RequestsSeen() const { return m_harness->Device().ControlLog().size(); }
    const PCFILTER_DESCRIPTOR* Filter() const { return &m_filter; }

private:
    std::shared_ptr<audiotest::TestAudioBehavior> m_behavior;
    std::unique_ptr<audiotest::AudioHarness> m_harness;
    std::vector<FilterElement> m_pins;
    PCFILTER_DESCRIPTOR m_filter{};
};

// A request on the filter: the instance is the pin.
struct JackRequest : sim::portcls::PropertyRequest {
    // The property item allows GET and BASICSUPPORT. The request targets the filter node and
    // carries the pin index as its instance.
    JackRequest(ULONG property, ULONG verb, ULONG pin, ULONG valueSize)
        : PropertyRequest(KSPROPSETID_Jack, property, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                          KSFILTER_NODE, verb, valueSize) {
        SetInstance(pin);
    }
    NTSTATUS Send(const JackDevice& device) { return HandleJackRequest(device.Filter(), &request); }
};

// A 36-byte get: a multiple-item header with size and count, followed by the 28-byte jack
// description. EXPECT failures do not stop the caller, which reads the returned buffer through
// At(byte offset).
JackRequest GetDescription(const JackDevice& device, ULONG pin) {
    JackRequest get(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, pin, 36);
    EXPECT_EQ(get.Send(device), STATUS_SUCCESS) << "pin " << pin;
    EXPECT_EQ(get.request.ValueSize, 36u);
    return get;
}

// A 16-byte get: size 16 and count 1, then the device state at offset 8 and presence detection at
// offset 12.
JackRequest GetDescription2(const JackDevice& device, ULONG pin) {
    JackRequest get(KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET, pin, 16);
    EXPECT_EQ(get.Send(device), STATUS_SUCCESS) << "pin " << pin;
    EXPECT_EQ(get.request.ValueSize, 16u);
    return get;
}

TEST(JackProperties, DescriptionOfAFrontStereoJack) {
    JackDevice device;
    const JackRequest reply = GetDescription(device, kSpeakerPin);
    // Nine ULONGs at offsets 0 to 32. The header gives a size of 36 and a count of 1; the
    // connection flag is the last field, at offset 32.
    const ULONG expected[] = {36, 1, KSAUDIO_SPEAKER_STEREO, 0, 0, 2 /* front */, 0 /* primary box */,
                              0 /* jack */, 1 /* connected */};
    for (size_t field = 0; field < std::size(expected); ++field) {
        EXPECT_EQ(reply.At(4 * field), expected[field]) << "field " << field;
    }
    // Bytes the handler does not write read back as 0xCCCCCCCC, so this shows the reply stops at
    // 36 bytes.
    EXPECT_EQ(reply.At(36), 0xCCCCCCCCu) << "nothing beyond the reply";
}

TEST(JackProperties, ConnectionFollowsTheTerminalsConnector) {
    JackDevice device;
    struct Case {
        const char* what;
        Pin pin;
        bool speakerPlugged;
        ULONG isConnected;
        ULONG presenceDetection;
    };
    // Only a connector control that answers gives presence detection. A missing control, or one
    // the device does not answer, falls back to connected with no presence detection.
    const Case cases[] = {
        {"jack plugged in", kSpeakerPin, true, 1, 1},
        {"jack pulled", kSpeakerPin, false, 0, 1},
        {"no connector control: taken as connected", kMicrophonePin, true, 1, 0},
        {"connector the device does not answer", kHeadsetPin, true, 1, 0},
    };
    for (const Case& c : cases) {
        // Only the speaker's reply depends on this. For the microphone and headset pins the value
        // is set but has no effect.
        device.SetSpeakerPlugged(c.speakerPlugged);
        EXPECT_EQ(GetDescription(device, c.pin).At(32), c.isConnected) << c.what;
        const JackRequest second = GetDescription2(device, c.pin);
        EXPECT_EQ(second.At(0), 16u) << c.what;
        EXPECT_EQ(second.At(4), 1u) << c.what;
        // The description2 reply keeps device state at 0 in every case, plugged or not.
        EXPECT_EQ(second.At(8), 0u) << c.what << ": device state";
        EXPECT_EQ(second.At(12), c.presenceDetection) << c.what;
    }
}

TEST(JackProperties, OnlyPinsFacingTheOutsideHaveJacks) {
    JackDevice device;
    struct Case {
        KSPIN_COMMUNICATION communication;
        NTSTATUS status;
    };
    // Only pins with no communication or bridge communication have a jack. Sink, source and both
    // are refused with a ValueSize of 0. The last case restores the bridge setting for the check
    // below.
    const Case cases[] = {{KSPIN_COMMUNICATION_NONE, STATUS_SUCCESS},
                          {KSPIN_COMMUNICATION_SINK, STATUS_INVALID_DEVICE_REQUEST},
                          {KSPIN_COMMUNICATION_SOURCE, STATUS_INVALID_DEVICE_REQUEST},
                          {KSPIN_COMMUNICATION_BOTH, STATUS_INVALID_DEVICE_REQUEST},
                          {KSPIN_COMMUNICATION_BRIDGE, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        device.SetCommunication(kSpeakerPin, c.communication);
        for (ULONG property : {ULONG(KSPROPERTY_JACK_DESCRIPTION), ULONG(KSPROPERTY_JACK_DESCRIPTION2)}) {
            const ULONG replyBytes = property == KSPROPERTY_JACK_DESCRIPTION ? 36 : 16;
            JackRequest get(property, KSPROPERTY_TYPE_GET, kSpeakerPin, replyBytes);
            EXPECT_EQ(get.Send(device), c.status) << c.communication;
            if (c.status != STATUS_SUCCESS) {
                EXPECT_EQ(get.request.ValueSize, 0u);
            }
        }
    }
    // The playback streaming pin is a sink, so it is refused like the sink case above.
    JackRequest streaming(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, kPlaybackStream, 36);
    EXPECT_EQ(streaming.Send(device), STATUS_INVALID_DEVICE_REQUEST);
}

TEST(JackProperties, RequestsThatNameNoPin) {
    JackDevice device;
    // kPinCount is one past the last pin.
    JackRequest outside(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, kPinCount, 36);
    EXPECT_EQ(outside.Send(device), STATUS_INVALID_DEVICE_REQUEST);
    JackRequest shortInstance(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, kSpeakerPin, 36);
    // Three bytes are too few to hold a ULONG pin index.
    shortInstance.request.InstanceSize = 3;
    EXPECT_EQ(shortInstance.Send(device), STATUS_INVALID_DEVICE_REQUEST);
    // Refused even for basic support: a request without an instance is rejected before the verb is
    // looked at.
    JackRequest noInstance(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_BASICSUPPORT, kSpeakerPin, 40);
    noInstance.request.Instance = nullptr;
    EXPECT_EQ(noInstance.Send(device), STATUS_INVALID_DEVICE_REQUEST);
    JackRequest noFilter(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, kSpeakerPin, 36);
    EXPECT_EQ(HandleJackRequest(nullptr, &noFilter.request), STATUS_INVALID_DEVICE_REQUEST);
    // Property id 3 is neither of the two jack descriptions.
    JackRequest otherProperty(3, KSPROPERTY_TYPE_GET, kSpeakerPin, 36);
    EXPECT_EQ(otherProperty.Send(device), STATUS_INVALID_DEVICE_REQUEST);
    // A null filter is an invalid device request, but a null request is an invalid parameter.
    EXPECT_EQ(HandleJackRequest(device.Filter(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST(JackProperties, BasicSupportIsTheGenericGetOnlyAnswer) {
    JackDevice device;
    struct Case {
        ULONG bufferBytes;
        NTSTATUS status;
        ULONG returned;
    };
    // Basic support on description2 answers in two sizes: 4 bytes when 4 to 39 fit, 40 bytes once
    // 40 fit. For example, 39 bytes return 4 and 64 bytes return 40. Fewer than 4 bytes returns
    // nothing, with buffer too small.
    for (const Case& c : {Case{3, STATUS_BUFFER_TOO_SMALL, 0}, Case{4, STATUS_SUCCESS, 4}, Case{39, STATUS_SUCCESS, 4},
                          Case{40, STATUS_SUCCESS, 40}, Case{64, STATUS_SUCCESS, 40}}) {
        JackRequest basic(KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_BASICSUPPORT, kMicrophonePin, c.bufferBytes);
        ASSERT_EQ(basic.Send(device), c.status) << c.bufferBytes;
        ASSERT_EQ(basic.request.ValueSize, c.returned) << c.bufferBytes;
        if (c.returned >= 4) {
            // The first ULONG of either answer is checked as 0x201.
            EXPECT_EQ(basic.At(0), 0x201u);
        }
        if (c.returned == 40) {
            EXPECT_EQ(basic.At(4), 40u) << "DescriptionSize";
            for (size_t offset = 8; offset < 40; offset += 4) EXPECT_EQ(basic.At(offset), 0u) << offset;
        }
        // The byte right after the answer must stay untouched, including when a 64-byte buffer
        // gets 40 bytes.
        if (c.returned < 64) {
            EXPECT_EQ(basic.At(c.returned), 0xCCCCCCCCu) << c.bufferBytes;
        }
    }
}

TEST(JackProperties, ValueSizesAndSets) {
    JackDevice device;
    // Taken after construction, so only the requests below are counted.
    const size_t requests = device.RequestsSeen();
    struct Case {
        ULONG property;
        ULONG valueSize;
        NTSTATUS status;
        ULONG returned;
    };
    // A zero size asks for the size, which is reported with buffer overflow (36 or 16). One byte
    // short is too small, and a larger buffer is refused as unsuccessful. None of these write the
    // value.
    const Case cases[] = {
        {KSPROPERTY_JACK_DESCRIPTION, 0, STATUS_BUFFER_OVERFLOW, 36},
        {KSPROPERTY_JACK_DESCRIPTION, 35, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_JACK_DESCRIPTION, 37, STATUS_UNSUCCESSFUL, 0},
        {KSPROPERTY_JACK_DESCRIPTION2, 0, STATUS_BUFFER_OVERFLOW, 16},
        {KSPROPERTY_JACK_DESCRIPTION2, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_JACK_DESCRIPTION2, 36, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        JackRequest get(c.property, KSPROPERTY_TYPE_GET, kSpeakerPin, c.valueSize);
        EXPECT_EQ(get.Send(device), c.status) << c.property << " " << c.valueSize;
        EXPECT_EQ(get.request.ValueSize, c.returned) << c.property << " " << c.valueSize;
        EXPECT_EQ(get.At(0), 0xCCCCCCCCu) << "nothing written";
    }
    // A set succeeds yet leaves the buffer untouched.
    JackRequest set(KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_SET, kSpeakerPin, 36);
    EXPECT_EQ(set.Send(device), STATUS_SUCCESS);
    EXPECT_EQ(set.At(0), 0xCCCCCCCCu) << "a set writes nothing";
    // Size and verb checks come before any connector read, so none of these requests reach the
    // device.
    EXPECT_EQ(device.RequestsSeen(), requests) << "no connector read for any of these";
}

}  // namespace
