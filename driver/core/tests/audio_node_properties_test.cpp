// Volume level and mute of the feature-unit nodes, answered against a virtual release 2.0
// device: the values the device stores, the basic-support replies and every refusal.
#include <gtest/gtest.h>

#include <memory>

#include "audio/filter_descriptor.h"
#include "audio/tests/standard_devices.h"
#include "core/audio_node_properties.h"
#include "sim/property_request.h"

namespace {

using audiotest::AudioHarness;
using audiotest::Bytes;
using audiotest::Join;
namespace v2 = audiotest::v2;

constexpr UCHAR kPlaybackUnit = 2;  // master mute and volume, volume on channels 1 and 2
constexpr UCHAR kCaptureUnit = 6;   // master mute and volume only
// USB Audio 2.0 codes: mute is control selector 1 and volume is selector 2; CUR and RANGE are
// requests 1 and 2.
constexpr UCHAR kVolumeSelector = 2;
constexpr UCHAR kMuteSelector = 1;
constexpr UCHAR kCur = 1, kRange = 2;
// bmaControls gives each control two bits. 0x3 makes mute (bits 1..0) readable and writable, 0xC
// does the same for volume (bits 3..2), and 0x4 makes volume read-only.
constexpr ULONG kMuteRW = 0x3, kVolumeRW = 0xC, kVolumeReadOnly = 0x4;
// Channel instance that names every channel of the node.
constexpr ULONG kAllChannels = 0xFFFFFFFF;
// Silence as a KS level is the lowest LONG; the device stores silence as 0x8000.
constexpr LONG kSilence = LONG(0x80000000);
// Device volume is in 1/256 dB, so one device unit is 256 KS units: -6 dB is -393216 here and
// 0xFA00 on the device.
constexpr LONG kDecibel = 65536;  // KS levels are 1/65536 dB

// Nodes of the hand-built description.
enum Node : ULONG {
    kDacNode,             // converter node: no unit
    kPlaybackMute,        // unit 2
    kPlaybackVolume,      // unit 2
    kTerminalNode,        // points at an input terminal, not at a feature unit
    kCaptureMute,         // unit 6
    kCaptureVolume,       // unit 6
    kNodeCount,
};

// The two little-endian bytes of a 16-bit value, as CUR and RANGE carry them; e.g. SHORT(0xFD00)
// gives {0x00, 0xFD}.
Bytes Word(SHORT value) { return {UCHAR(USHORT(value)), UCHAR(USHORT(value) >> 8)}; }
Bytes VolumeRange(SHORT minimum, SHORT maximum, SHORT resolution) {
    // A RANGE reply with one subrange: the count 1, then the minimum, maximum and resolution, two
    // bytes each.
    return Join({Word(1), Word(minimum), Word(maximum), Word(resolution)});
}

struct DeviceOptions {
    // Controls of unit 2's channel 2. Making its volume read-only lets a set on all channels fail
    // partway through.
    ULONG channel2Controls = kVolumeRW;
    bool channel2Answers = true;  // the device knows channel 2's volume
};

// The device: IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker); IT 4 (microphone) -> FU 6 -> OT 5
// (USB streaming). Channel 1 of unit 2 runs from -127 to 0 dB in 1 dB steps, channel 2 from -60
// to +6 dB in 0.5 dB steps.
class NodeDevice {
public:
    explicit NodeDevice(const DeviceOptions& options = {}) : m_behavior(audiotest::Release2Behavior()) {
        // Clock source 0x28 drives every terminal. Each feature unit lists the master's controls
        // first and then one entry per logical channel, so unit 2 has two channels and unit 6 has
        // none.
        Bytes entities = Join({v2::ClockSource(0x28), v2::InputTerminal(1, audiotest::kUsbTerminalStreaming, 0x28, 2),
                               v2::FeatureUnit(kPlaybackUnit, 1,
                                               {kMuteRW | kVolumeRW, kVolumeRW, options.channel2Controls}),
                               v2::OutputTerminal(3, audiotest::kSpeakerTerminal, kPlaybackUnit, 0x28),
                               v2::InputTerminal(4, audiotest::kMicrophoneTerminal, 0x28, 2),
                               v2::FeatureUnit(kCaptureUnit, 4, {kMuteRW | kVolumeRW}),
                               v2::OutputTerminal(5, audiotest::kUsbTerminalStreaming, kCaptureUnit, 0x28)});
        audiotest::Release2Options device;
        // The header's total length covers its own 9 bytes plus every entity.
        device.controlBlock = Join({v2::Header(ULONG(9 + entities.size())), entities});

        // -0x7F00 to 0 by 0x100 is -127 to 0 dB in 1 dB steps; channel 2's -0x3C00 to 0x0600 by
        // 0x80 is -60 to +6 dB in 0.5 dB steps.
        SetVolumeControl(kPlaybackUnit, 0, kRange, VolumeRange(-0x7F00, 0, 0x100));
        SetVolumeControl(kPlaybackUnit, 1, kRange, VolumeRange(-0x7F00, 0, 0x100));
        // Without a range for channel 2, a basic-support request fails when it reaches that
        // channel.
        if (options.channel2Answers) SetVolumeControl(kPlaybackUnit, 2, kRange, VolumeRange(-0x3C00, 0x0600, 0x80));
        // Every volume and mute starts at 0, so any other stored value shows what a request wrote.
        for (UCHAR channel = 0; channel <= 2; ++channel) SetVolumeControl(kPlaybackUnit, channel, kCur, Word(0));
        SetVolumeControl(kCaptureUnit, 0, kRange, VolumeRange(-0x7F00, 0, 0x100));
        SetVolumeControl(kCaptureUnit, 0, kCur, Word(0));
        m_behavior->SetControl(1, kCur, kPlaybackUnit, kMuteSelector, 0, {0});
        m_behavior->SetControl(1, kCur, kCaptureUnit, kMuteSelector, 0, {0});

        // The controls are stored before the harness starts, so the device can answer them from
        // the start on.
        m_harness = std::make_unique<AudioHarness>(audiotest::Release2Device(device), m_behavior);
        m_harness->Start();

        m_nodes.resize(kNodeCount);
        // Entity 0 means no entity. Any other number is looked up among the entities of the
        // started function, which is why this runs after Start.
        const auto node = [&](Node number, ULONG entity) {
            m_nodes[number].number = number;
            m_nodes[number].entity = entity == 0 ? nullptr : m_harness->Audio().FindEntity(entity);
        };
        node(kDacNode, 0);
        node(kPlaybackMute, kPlaybackUnit);
        node(kPlaybackVolume, kPlaybackUnit);
        node(kTerminalNode, 1);
        node(kCaptureMute, kCaptureUnit);
        node(kCaptureVolume, kCaptureUnit);
        // NodeSize is the whole FilterElement, so the node array strides over full elements and
        // not only over their node descriptors.
        m_filter.NodeSize = sizeof(FilterElement);
        m_filter.NodeCount = kNodeCount;
        // Points into m_nodes, which is not resized after this, so the pointer stays valid as long
        // as the object lives.
        m_filter.Nodes = &m_nodes[0].node;
    }

    void SetVolumeControl(UCHAR unit, UCHAR channel, UCHAR request, Bytes value) {
        m_behavior->SetControl(1, request, unit, kVolumeSelector, channel, std::move(value));
    }
    // An absent control reads back as empty bytes, which never equals a Word.
    Bytes StoredVolume(UCHAR channel, UCHAR unit = kPlaybackUnit) const {
        return m_behavior->Control(1, kCur, unit, kVolumeSelector, channel).value_or(Bytes{});
    }
    Bytes StoredMute(UCHAR unit = kPlaybackUnit) const {
        return m_behavior->Control(1, kCur, unit, kMuteSelector, 0).value_or(Bytes{});
    }
    void SetStoredMute(UCHAR value) { m_behavior->SetControl(1, kCur, kPlaybackUnit, kMuteSelector, 0, {value}); }
    // Control requests the device has seen so far; comparing counts shows that a refusal never
    // reached the device.
    size_t RequestsSeen() const { return m_harness->Device().ControlLog().size(); }
    const PCFILTER_DESCRIPTOR* Filter() const { return &m_filter; }

private:
    std::shared_ptr<audiotest::TestAudioBehavior> m_behavior;
    std::unique_ptr<AudioHarness> m_harness;
    std::vector<FilterElement> m_nodes;
    PCFILTER_DESCRIPTOR m_filter{};
};

// A request on a node: the instance is the channel.
struct NodeRequest : sim::portcls::PropertyRequest {
    // The item allows get, set and basic support, so the verb alone decides what the handler does.
    // The value buffer defaults to one LONG.
    NodeRequest(ULONG property, ULONG node, ULONG verb, ULONG channel, ULONG valueSize = sizeof(LONG))
        : PropertyRequest(KSPROPSETID_Audio, property,
                          PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, node,
                          verb, valueSize) {
        // The instance carries the KS channel number.
        SetInstance(channel);
    }
    NTSTATUS Send(const NodeDevice& device) { return HandleAudioNodeRequest(device.Filter(), &request); }
    void SetLevel(LONG level) { Put(0, level); }
    LONG Level() const { return At<LONG>(0); }
};

NTSTATUS SetLevel(const NodeDevice& device, ULONG channel, LONG level, ULONG node = kPlaybackVolume) {
    NodeRequest set(KSPROPERTY_AUDIO_VOLUMELEVEL, node, KSPROPERTY_TYPE_SET, channel);
    set.SetLevel(level);
    return set.Send(device);
}

TEST(AudioNodeVolume, SetLevelsAreRoundedToTheChannelStepAndClamped) {
    NodeDevice device;
    struct Case {
        const char* what;
        ULONG channel;  // KS channel; USB channel + 1
        LONG level;
        SHORT stored;
    };
    // -216269 is -3.3 dB (3.3 × 65536 ≈ 216268.8). To the nearest 1 dB step that is -3 dB, or
    // 0xFD00; to the nearest 0.5 dB step it is -3.5 dB, or 0xFC80.
    const Case cases[] = {
        {"-3.3 dB in 1 dB steps", 0, -216269, SHORT(0xFD00)},
        {"exactly -6 dB", 0, -6 * kDecibel, SHORT(0xFA00)},
        {"-0.5 dB: the half goes away from zero", 0, -kDecibel / 2, SHORT(0xFF00)},
        {"just above -0.5 dB rounds to 0", 0, -kDecibel / 2 + 1, 0},
        {"below the minimum", 0, -200 * kDecibel, -0x7F00},
        {"the lowest finite level does not overflow", 0, kSilence + 1, -0x7F00},
        {"above the maximum", 0, 1 * kDecibel, 0},
        {"silence is not clamped", 0, kSilence, SHORT(0x8000)},
        {"+0.25 dB in 0.5 dB steps: away from zero", 1, kDecibel / 4, 0x0080},
        {"just below +0.25 dB", 1, kDecibel / 4 - 1, 0},
        {"-3.3 dB in 0.5 dB steps", 1, -216269, SHORT(0xFC80)},
        {"the highest level clamps to +6 dB", 1, 0x7FFFFFFF, 0x0600},
    };
    // All cases write to the same device. Stored values are read per USB channel, which is one
    // above the KS channel.
    for (const Case& c : cases) {
        EXPECT_EQ(SetLevel(device, c.channel, c.level), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(device.StoredVolume(UCHAR(c.channel + 1)), Word(c.stored)) << c.what;
    }
    // The master, USB channel 0, is never written by a set on a channel.
    EXPECT_EQ(device.StoredVolume(0), Word(0)) << "the master volume is no channel of the node";
}

TEST(AudioNodeVolume, AllChannelsAreSetEachWithinItsOwnRange) {
    NodeDevice device;
    ASSERT_EQ(SetLevel(device, kAllChannels, kSilence), STATUS_SUCCESS);
    // Silence is written as 0x8000 on both channels, even though it lies outside either range.
    EXPECT_EQ(device.StoredVolume(1), Word(SHORT(0x8000)));
    EXPECT_EQ(device.StoredVolume(2), Word(SHORT(0x8000)));
    EXPECT_EQ(device.StoredVolume(0), Word(0));

    ASSERT_EQ(SetLevel(device, kAllChannels, -216269), STATUS_SUCCESS);
    EXPECT_EQ(device.StoredVolume(1), Word(SHORT(0xFD00)));
    EXPECT_EQ(device.StoredVolume(2), Word(SHORT(0xFC80)));

    // Unit 6 has no channels besides the master, so no KS channel on it is in range.
    EXPECT_EQ(SetLevel(device, kAllChannels, 0, kCaptureVolume), STATUS_INVALID_PARAMETER)
        << "a unit without channels";
}

TEST(AudioNodeVolume, ARefusedChannelEndsASetOfAllChannels) {
    DeviceOptions options;
    options.channel2Controls = kVolumeReadOnly;
    NodeDevice device(options);
    // Channels are set in order. The read-only channel 2 fails after channel 1 was already written
    // with -2 dB (0xFE00).
    EXPECT_EQ(SetLevel(device, kAllChannels, -2 * kDecibel), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device.StoredVolume(1), Word(SHORT(0xFE00))) << "channel 1 came first";
    EXPECT_EQ(device.StoredVolume(2), Word(0));
}

TEST(AudioNodeVolume, AChannelWithoutAStepIsSilenced) {
    NodeDevice device;
    // With resolution 0 there is no step to round to, and the test expects silence rather than a
    // level.
    device.SetVolumeControl(kPlaybackUnit, 1, kRange, VolumeRange(-0x7F00, 0, 0));
    ASSERT_EQ(SetLevel(device, 0, -6 * kDecibel), STATUS_SUCCESS);
    EXPECT_EQ(device.StoredVolume(1), Word(SHORT(0x8000)));
}

TEST(AudioNodeVolume, GetReportsTheDeviceLevel) {
    NodeDevice device;
    struct Case {
        ULONG channel;
        SHORT stored;
        LONG level;
    };
    for (const Case& c : {Case{0, SHORT(0xFD00), -3 * kDecibel}, Case{1, 0x0300, 3 * kDecibel},
                          Case{0, SHORT(0x8000), kSilence}, Case{1, 0x0040, kDecibel / 4}}) {
        // Get converts back by multiplying by 256: 0x0300 is 3 dB, 0x0040 is a quarter of a dB,
        // and 0x8000 is silence.
        device.SetVolumeControl(kPlaybackUnit, UCHAR(c.channel + 1), kCur, Word(c.stored));
        NodeRequest get(KSPROPERTY_AUDIO_VOLUMELEVEL, kPlaybackVolume, KSPROPERTY_TYPE_GET, c.channel);
        ASSERT_EQ(get.Send(device), STATUS_SUCCESS) << c.stored;
        EXPECT_EQ(get.Level(), c.level) << c.stored;
        EXPECT_EQ(get.request.ValueSize, sizeof(LONG));
    }
}

TEST(AudioNodeVolume, ChannelsOutsideTheNodeAreRefusedBeforeTheDevice) {
    NodeDevice device;
    // Taken after start, so only requests caused by these cases would change the count.
    const size_t requests = device.RequestsSeen();
    struct Case {
        ULONG verb;
        ULONG channel;
    };
    // The node has KS channels 0 and 1. Channel 2 is past the end, all channels is refused on get,
    // and 0xFFFFFFFE is refused on set.
    for (const Case& c : {Case{KSPROPERTY_TYPE_GET, 2}, Case{KSPROPERTY_TYPE_GET, kAllChannels},
                          Case{KSPROPERTY_TYPE_SET, 2}, Case{KSPROPERTY_TYPE_SET, 0xFFFFFFFE}}) {
        NodeRequest request(KSPROPERTY_AUDIO_VOLUMELEVEL, kPlaybackVolume, c.verb, c.channel);
        request.SetLevel(0);
        EXPECT_EQ(request.Send(device), STATUS_INVALID_PARAMETER) << c.verb << " " << c.channel;
        // A refusal returns no value bytes.
        EXPECT_EQ(request.request.ValueSize, 0u);
    }
    EXPECT_EQ(device.RequestsSeen(), requests);
}

TEST(AudioNodeMute, EveryChannelNamesTheMasterMute) {
    NodeDevice device;
    // Mute lives on the master, so a set on KS channel 1 is stored in USB channel 0.
    NodeRequest set(KSPROPERTY_AUDIO_MUTE, kPlaybackMute, KSPROPERTY_TYPE_SET, 1);
    set.SetLevel(TRUE);
    ASSERT_EQ(set.Send(device), STATUS_SUCCESS);
    EXPECT_EQ(device.StoredMute(), Bytes{1});

    NodeRequest get(KSPROPERTY_AUDIO_MUTE, kPlaybackMute, KSPROPERTY_TYPE_GET, 0);
    ASSERT_EQ(get.Send(device), STATUS_SUCCESS);
    EXPECT_EQ(get.Level(), TRUE);
    EXPECT_EQ(get.request.ValueSize, sizeof(LONG));

    NodeRequest unmute(KSPROPERTY_AUDIO_MUTE, kPlaybackMute, KSPROPERTY_TYPE_SET, kAllChannels);
    unmute.SetLevel(FALSE);
    ASSERT_EQ(unmute.Send(device), STATUS_SUCCESS);
    EXPECT_EQ(device.StoredMute(), Bytes{0});

    // 7 is neither 0 nor 1, yet it reads back as muted.
    device.SetStoredMute(7);
    NodeRequest any(KSPROPERTY_AUDIO_MUTE, kPlaybackMute, KSPROPERTY_TYPE_GET, kAllChannels);
    ASSERT_EQ(any.Send(device), STATUS_SUCCESS);
    EXPECT_EQ(any.Level(), TRUE) << "any non-zero mute byte is muted";

    NodeRequest capture(KSPROPERTY_AUDIO_MUTE, kCaptureMute, KSPROPERTY_TYPE_SET, kAllChannels);
    // 42 is stored as 1, so any nonzero level sets the mute byte to 1.
    capture.SetLevel(42);
    ASSERT_EQ(capture.Send(device), STATUS_SUCCESS) << "a unit without channels has its master";
    EXPECT_EQ(device.StoredMute(kCaptureUnit), Bytes{1});

    for (ULONG channel : {2u, 0xFFFFFFFEu}) {
        NodeRequest outside(KSPROPERTY_AUDIO_MUTE, kPlaybackMute, KSPROPERTY_TYPE_SET, channel);
        outside.SetLevel(FALSE);
        EXPECT_EQ(outside.Send(device), STATUS_INVALID_PARAMETER) << channel;
        // The stored 7 is still there, so the refused sets wrote nothing.
        EXPECT_EQ(device.StoredMute(), Bytes{7});
    }
}

TEST(AudioNodeBasicSupport, VolumeReplyFollowsTheBufferSize) {
    NodeDevice device;
    struct Case {
        ULONG bufferBytes;
        NTSTATUS status;
        ULONG returned;
    };
    // Sizes in between get the largest whole part that fits. 4 bytes hold AccessFlags alone, 40
    // the KSPROPERTY_DESCRIPTION, and 88 that plus a 16-byte members header and two 16-byte
    // stepped ranges.
    const Case cases[] = {{3, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4},  {39, STATUS_SUCCESS, 4},
                          {40, STATUS_SUCCESS, 40},          {87, STATUS_SUCCESS, 40}, {88, STATUS_SUCCESS, 88},
                          {150, STATUS_SUCCESS, 88}};
    for (const Case& c : cases) {
        NodeRequest basic(KSPROPERTY_AUDIO_VOLUMELEVEL, kPlaybackVolume, KSPROPERTY_TYPE_BASICSUPPORT, 0,
                          c.bufferBytes);
        ASSERT_EQ(basic.Send(device), c.status) << c.bufferBytes;
        ASSERT_EQ(basic.request.ValueSize, c.returned) << c.bufferBytes;
        // The byte just past the reply still reads 0xCC, so nothing was written beyond ValueSize.
        EXPECT_EQ(basic.At<UCHAR>(c.returned), 0xCC) << c.bufferBytes << ": nothing beyond the reply";
        if (c.returned == 0) continue;
        // 0x203 is GET, SET and BASICSUPPORT together.
        EXPECT_EQ(basic.At<ULONG>(0), 0x203u);
        if (c.returned < 40) continue;
        EXPECT_EQ(basic.At<ULONG>(4), 88u) << "DescriptionSize is the full reply's";
        EXPECT_TRUE(IsEqualGUIDAligned(basic.At<GUID>(8), KSPROPTYPESETID_General));
        EXPECT_EQ(basic.At<ULONG>(24), 3u) << "VT_I4";
        EXPECT_EQ(basic.At<ULONG>(28), 0u);
        EXPECT_EQ(basic.At<ULONG>(32), 1u) << "MembersListCount";
        EXPECT_EQ(basic.At<ULONG>(36), 0u);
        if (c.returned < 88) continue;
        EXPECT_EQ(basic.At<ULONG>(40), ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        // MembersSize 16 is the size of one KSPROPERTY_STEPPING_LONG.
        EXPECT_EQ(basic.At<ULONG>(44), 16u);
        EXPECT_EQ(basic.At<ULONG>(48), 2u) << "one member per channel";
        EXPECT_EQ(basic.At<ULONG>(52), ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
        // Channel 1, then channel 2: delta, reserved, minimum, maximum.
        EXPECT_EQ(basic.At<ULONG>(56), ULONG(kDecibel));
        EXPECT_EQ(basic.At<ULONG>(60), 0u);
        EXPECT_EQ(basic.At<LONG>(64), -127 * kDecibel);
        EXPECT_EQ(basic.At<LONG>(68), 0);
        // Channel 2's 0x80 step is half a dB, which is 32768 in KS units.
        EXPECT_EQ(basic.At<ULONG>(72), ULONG(kDecibel / 2));
        EXPECT_EQ(basic.At<ULONG>(76), 0u);
        EXPECT_EQ(basic.At<LONG>(80), -60 * kDecibel);
        EXPECT_EQ(basic.At<LONG>(84), 6 * kDecibel);
    }
}

TEST(AudioNodeBasicSupport, MuteReplyStepsFromZeroToOnePerChannel) {
    NodeDevice device;
    // Same layout as volume, but the type is VT_BOOL and each of the two channels steps by 1 from
    // 0 to 1.
    NodeRequest basic(KSPROPERTY_AUDIO_MUTE, kPlaybackMute, KSPROPERTY_TYPE_BASICSUPPORT, 0, 88);
    ASSERT_EQ(basic.Send(device), STATUS_SUCCESS);
    ASSERT_EQ(basic.request.ValueSize, 88u);
    EXPECT_EQ(basic.At<ULONG>(0), 0x203u);
    EXPECT_EQ(basic.At<ULONG>(4), 88u);
    EXPECT_EQ(basic.At<ULONG>(24), 11u) << "VT_BOOL";
    EXPECT_EQ(basic.At<ULONG>(48), 2u);
    for (size_t member : {56u, 72u}) {
        EXPECT_EQ(basic.At<ULONG>(member), 1u);
        EXPECT_EQ(basic.At<ULONG>(member + 4), 0u);
        EXPECT_EQ(basic.At<LONG>(member + 8), 0);
        EXPECT_EQ(basic.At<LONG>(member + 12), 1);
    }

    NodeRequest masterOnly(KSPROPERTY_AUDIO_MUTE, kCaptureMute, KSPROPERTY_TYPE_BASICSUPPORT, 0, 100);
    ASSERT_EQ(masterOnly.Send(device), STATUS_SUCCESS);
    // 56 bytes are the description and the members header with no members; the rest of the
    // 100-byte buffer is not filled.
    EXPECT_EQ(masterOnly.request.ValueSize, 56u);
    EXPECT_EQ(masterOnly.At<ULONG>(48), 0u) << "no channels, no members";
}

TEST(AudioNodeBasicSupport, AFailedRangeReadEndsTheReplyWithItsStatus) {
    DeviceOptions options;
    options.channel2Answers = false;
    NodeDevice device(options);
    // Channel 2 has no RANGE, so its read fails. ValueSize still says 88, and channel 1's member
    // before it is already filled in.
    NodeRequest basic(KSPROPERTY_AUDIO_VOLUMELEVEL, kPlaybackVolume, KSPROPERTY_TYPE_BASICSUPPORT, 0, 88);
    const NTSTATUS status = basic.Send(device);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(basic.request.ValueSize, 88u);
    EXPECT_EQ(basic.At<LONG>(64), -127 * kDecibel) << "channel 1 was answered";
}

TEST(AudioNodeRequests, NodesWithoutAFeatureUnit) {
    NodeDevice device;
    struct Case {
        const char* what;
        const PCFILTER_DESCRIPTOR* filter;
        ULONG node;
        NTSTATUS getOrSet;
        NTSTATUS basicSupport;
    };
    // Get and set refuse a node without a feature unit as a bad parameter, while basic support
    // gives STATUS_UNSUCCESSFUL. A request not aimed at a node (KSFILTER_NODE) is unsuccessful for
    // every verb.
    const Case cases[] = {
        {"converter node", device.Filter(), kDacNode, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
        {"node of a terminal", device.Filter(), kTerminalNode, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
        {"beyond the node count", device.Filter(), kNodeCount, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
        {"no description", nullptr, kPlaybackVolume, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
        {"no node", device.Filter(), KSFILTER_NODE, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        for (ULONG property : {ULONG(KSPROPERTY_AUDIO_VOLUMELEVEL), ULONG(KSPROPERTY_AUDIO_MUTE)}) {
            NodeRequest get(property, c.node, KSPROPERTY_TYPE_GET, 0);
            EXPECT_EQ(HandleAudioNodeRequest(c.filter, &get.request), c.getOrSet) << c.what;
            NodeRequest set(property, c.node, KSPROPERTY_TYPE_SET, 0);
            EXPECT_EQ(HandleAudioNodeRequest(c.filter, &set.request), c.getOrSet) << c.what;
            NodeRequest basic(property, c.node, KSPROPERTY_TYPE_BASICSUPPORT, 0, 88);
            EXPECT_EQ(HandleAudioNodeRequest(c.filter, &basic.request), c.basicSupport) << c.what;
        }
    }
}

TEST(AudioNodeRequests, OtherPropertiesAreRefused) {
    NodeDevice device;
    // Property 5 of the audio set is not one the handler answers.
    NodeRequest bass(5, kPlaybackVolume, KSPROPERTY_TYPE_GET, 0);
    EXPECT_EQ(bass.Send(device), STATUS_UNSUCCESSFUL);
    NodeRequest otherSet(KSPROPERTY_AUDIO_VOLUMELEVEL, kPlaybackVolume, KSPROPERTY_TYPE_GET, 0);
    // The volume property's id under another property set is still refused.
    otherSet.item.Set = &KSPROPSETID_Jack;
    EXPECT_EQ(otherSet.Send(device), STATUS_UNSUCCESSFUL);
    // A missing request counts as a bad parameter, unlike a property the handler does not answer.
    EXPECT_EQ(HandleAudioNodeRequest(device.Filter(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST(AudioNodeRequests, ValueAndInstanceSizesAreCheckedBeforeTheDevice) {
    NodeDevice device;
    const size_t requests = device.RequestsSeen();
    struct Case {
        const char* what;
        ULONG valueSize;
        ULONG instanceSize;
        bool noValue;
        NTSTATUS status;
        ULONG returned;
    };
    // A ValueSize of 0 is a size query, answered with STATUS_BUFFER_OVERFLOW and the needed 4
    // bytes even without an instance or value buffer. Any other value must be exactly one LONG in
    // a present buffer, with a four-byte instance.
    const Case cases[] = {
        {"size query", 0, 4, false, STATUS_BUFFER_OVERFLOW, 4},
        {"size query without an instance", 0, 0, true, STATUS_BUFFER_OVERFLOW, 4},
        {"short value", 3, 4, false, STATUS_BUFFER_TOO_SMALL, 0},
        {"short instance", 4, 3, false, STATUS_BUFFER_TOO_SMALL, 0},
        {"long value", 8, 4, false, STATUS_UNSUCCESSFUL, 0},
        {"no value buffer", 4, 4, true, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        for (ULONG property : {ULONG(KSPROPERTY_AUDIO_VOLUMELEVEL), ULONG(KSPROPERTY_AUDIO_MUTE)}) {
            for (ULONG verb : {ULONG(KSPROPERTY_TYPE_GET), ULONG(KSPROPERTY_TYPE_SET)}) {
                NodeRequest request(property, property == KSPROPERTY_AUDIO_MUTE ? kPlaybackMute : kPlaybackVolume, verb,
                                    0, c.valueSize);
                // Only InstanceSize changes; the instance bytes still name channel 0.
                request.request.InstanceSize = c.instanceSize;
                if (c.noValue) request.request.Value = nullptr;
                EXPECT_EQ(request.Send(device), c.status) << c.what;
                EXPECT_EQ(request.request.ValueSize, c.returned) << c.what;
            }
        }
    }
    // No case reached the device, and the mute byte is still 0.
    EXPECT_EQ(device.RequestsSeen(), requests);
    EXPECT_EQ(device.StoredMute(), Bytes{0});
}

}  // namespace
