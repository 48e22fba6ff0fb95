// Clock, rate, feature-unit and stream-mode requests of CUSBAudioCL against a device's entities.
#include "audio/audio_clock.h"
#include "audio/audio_feature_unit.h"
#include "audio/audio_terminal.h"
#include "standard_devices.h"

namespace audiotest {
namespace {

using sim::usb::Speed;

// Both streams run from selector 0x30 with inputs 0x28 and 0x29.
Bytes SelectorControlBlock() {
    // Clock sources 0x28 and 0x29 both feed selector 0x30, and every terminal names 0x30 as its
    // clock, so a rate change on either stream has to go through the selector.
    Bytes entities = Join({v2::ClockSource(0x28), v2::ClockSource(0x29), v2::ClockSelector(0x30, {0x28, 0x29}),
                           v2::InputTerminal(1, kUsbTerminalStreaming, 0x30, 2),
                           v2::OutputTerminal(3, kSpeakerTerminal, 1, 0x30),
                           v2::InputTerminal(4, kMicrophoneTerminal, 0x30, 2),
                           v2::OutputTerminal(5, kUsbTerminalStreaming, 4, 0x30)});
    // wTotalLength counts the 9-byte header plus the entity bytes that follow it.
    return Join({v2::Header(ULONG(9 + entities.size())), entities});
}

sim::usb::DeviceSpec SelectorDevice() {
    Release2Options options;
    options.controlBlock = SelectorControlBlock();
    // Only the control block is replaced; the streaming interfaces stay those of the standard
    // release 2.0 device, which link to terminals 1 and 5.
    return Release2Device(options);
}

TEST(DeviceClock, SelectorSwitchesToTheSourceThatRunsTheRate) {
    auto behavior = std::make_shared<TestAudioBehavior>(true);
    // Source 0x28 runs only 44100 and 0x29 runs 48000 and 96000; each triple is read as minimum,
    // maximum and resolution.
    behavior->SetClock(0x28, 44100, {{44100, 44100, 0}});
    behavior->SetClock(0x29, 48000, {{48000, 48000, 0}, {96000, 96000, 0}});
    // The selector starts on its first input, source 0x28.
    behavior->SetControl(1, 1, 0x30, 1, 0, {1});
    AudioHarness harness(SelectorDevice(), behavior);
    harness.Start();
    CUSBAudioCL& audio = harness.Audio();
    // 96000 is accepted although the selector sits on 0x28, which runs only 44100, so support is
    // judged over the sources the selector can reach; 88200 is offered by neither source.
    EXPECT_EQ(audio.IsDeviceSampleRateSupported(96000), STATUS_SUCCESS);
    EXPECT_EQ(audio.IsDeviceSampleRateSupported(88200), STATUS_INVALID_PARAMETER);

    // Setting 96000 moves the selector to the source that runs it and writes the rate to that
    // source alone.
    EXPECT_EQ(audio.SetDeviceSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(audio.CurrentSampleRate(), 96000u);
    EXPECT_EQ(behavior->Control(1, 1, 0x30, 1, 0), Bytes{2}) << "selector on its second input";
    // Rates are stored in four little-endian bytes: 0x00017700 is 96000, and 0x0000AC44 below is
    // 44100.
    EXPECT_EQ(behavior->Control(1, 1, 0x29, 1, 0), (Bytes{0x00, 0x77, 0x01, 0x00}));
    EXPECT_EQ(behavior->Control(1, 1, 0x28, 1, 0), (Bytes{0x44, 0xAC, 0x00, 0x00})) << "first source untouched";

    // 32000 lies in neither source's ranges, so the set fails.
    EXPECT_EQ(audio.SetDeviceSampleRate(32000), STATUS_UNSUCCESSFUL) << "no source runs it";
    EXPECT_EQ(audio.CurrentSampleRate(), 32000u) << "the rate is recorded whatever the outcome";

    struct Validity {
        Bytes selected;
        bool source29Valid;
        bool stable;
    };
    // Each case sets the selector's current input and source 0x29's validity, then asks about
    // stream 0. Input 2 follows 0x29's validity. Input 1 reaches 0x28, whose validity keeps the
    // behavior's default and reads as stable. Inputs 0 and 3 name no source of this two-input
    // selector, so they read as unstable even with 0x29 valid.
    const Validity cases[] = {{{2}, true, true}, {{2}, false, false}, {{1}, false, true}, {{0}, true, false},
                              {{3}, true, false}};
    for (const Validity& c : cases) {
        behavior->SetControl(1, 1, 0x30, 1, 0, c.selected);
        // Control selector 2 is the validity control: 1 for valid, 0 for invalid.
        behavior->SetControl(1, 1, 0x29, 2, 0, {UCHAR(c.source29Valid ? 1 : 0)});
        EXPECT_EQ(audio.IsClockStable(0), c.stable) << int(c.selected[0]) << " " << c.source29Valid;
    }
}

TEST(DeviceClock, ValidityOfAClockSource) {
    struct Case {
        const char* what;
        UCHAR controls;  // bmControls of clock 0x28
        std::optional<Bytes> validity;
        bool stable;
        size_t requests;
    };
    // bmControls 0x07 makes the validity control readable alongside the frequency control; 0x03
    // leaves validity absent. In that case the stream counts as stable without any request, even
    // though the stored value says invalid.
    const Case cases[] = {
        {"valid", 0x07, Bytes{1}, true, 1},
        {"invalid", 0x07, Bytes{0}, false, 1},
        {"validity request stalls", 0x07, std::nullopt, false, 1},
        {"validity not readable: valid without asking", 0x03, Bytes{0}, true, 0},
    };
    for (const Case& c : cases) {
        Bytes entities = Join({v2::ClockSource(0x28, c.controls), v2::InputTerminal(1, kUsbTerminalStreaming, 0x28, 2),
                               v2::OutputTerminal(3, kSpeakerTerminal, 1, 0x28),
                               v2::InputTerminal(4, kMicrophoneTerminal, 0x28, 2),
                               v2::OutputTerminal(5, kUsbTerminalStreaming, 4, 0x28)});
        Release2Options options;
        options.controlBlock = Join({v2::Header(ULONG(9 + entities.size())), entities});
        auto behavior = std::make_shared<TestAudioBehavior>(true);
        // With no stored value the behavior has nothing to answer, so the validity request stalls,
        // and a stall reads as unstable.
        if (c.validity) behavior->SetControl(1, 1, 0x28, 2, 0, *c.validity);
        AudioHarness harness(Release2Device(options), behavior);
        harness.Start();
        // Clearing the log after start leaves only the requests made by the IsClockStable call
        // below, and the requests column counts those.
        harness.Device().ClearRequestLog();
        // Index 1 is the capture stream. With a single clock, it depends on 0x28 just as playback
        // does.
        EXPECT_EQ(harness.Audio().IsClockStable(1), c.stable) << c.what;
        EXPECT_EQ(ClassRequests(harness.Device()).size(), c.requests) << c.what;
    }
}

TEST(DeviceClock, ATerminalWithoutItsClockRefusesRateWork) {
    // The playback terminal names clock 0x40, which does not exist; its link failed but, not
    // being the last entity's, did not fail the start.
    Release2Options options;
    options.controlBlock = StandardControlBlock2(0x40, 0x28);
    AudioHarness harness(Release2Device(options), Release2Behavior());
    harness.Start();
    CUSBAudioCL& audio = harness.Audio();
    // Index 0 is the playback stream, whose clock link failed. It reads as unstable, and the
    // format, rate and clamp queries on it are refused. Index 1 still has 0x28.
    EXPECT_FALSE(audio.IsClockStable(0));
    EXPECT_TRUE(audio.IsClockStable(1));
    EXPECT_EQ(audio.IsFormatSupported(0, kFormatTagPcm, 2, 24, 48000, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    // The device-wide rate set fails here because the playback stream has no clock.
    EXPECT_EQ(audio.SetDeviceSampleRate(48000), STATUS_UNSUCCESSFUL);
    ULONG minimum = 44100, maximum = 96000;
    EXPECT_EQ(audio.ClampRateRange(0, &minimum, &maximum), STATUS_INVALID_PARAMETER);
}

TEST(DeviceClock, Release1RatesComeFromTheFormatDescriptors) {
    // Both alternate settings share adaptive data endpoint 0x01 with 392-byte packets and no synch
    // endpoint.
    const auto endpoint = [] { return std::vector<sim::usb::EndpointSpec>{AudioEndpoint(0x01, kIsoAdaptiveData, 392, 0)}; };
    // Alternate 1 offers 16-bit stereo at three discrete rates. Alternate 2 offers 24-bit stereo,
    // and its trailing true turns {8000, 32000} into a continuous range.
    const auto spec = DeviceOf(
        Speed::Full, {ControlInterface(0, StandardControlBlock1()),
                      StreamingInterfaceSpec(1, {{Join({v1::General(1), v1::FormatTypeI(2, 2, 16, {44100, 48000, 96000})}),
                                                  endpoint()},
                                                 {Join({v1::General(1), v1::FormatTypeI(2, 3, 24, {8000, 32000}, true)}),
                                                  endpoint()}})});
    AudioHarness harness(spec, Release1Behavior());
    harness.Start();
    CUSBAudioCL& audio = harness.Audio();
    struct Rate {
        ULONG rate;
        NTSTATUS expected;
    };
    // 16000 is accepted because it falls inside alternate 2's continuous 8000..32000; 88200 is in
    // no list or range.
    for (const Rate& c : {Rate{96000, STATUS_SUCCESS}, Rate{16000, STATUS_SUCCESS}, Rate{88200, STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(audio.IsDeviceSampleRateSupported(c.rate), c.expected) << c.rate;
    }
    EXPECT_EQ(audio.SetDeviceSampleRate(48000), STATUS_UNSUCCESSFUL) << "release 1.0 sets rates per endpoint";
    // A release 1.0 stream has no clock entity and reads as stable.
    EXPECT_TRUE(audio.IsClockStable(0));

    struct Clamp {
        ULONG minimum, maximum;
        ULONG clampedMinimum, clampedMaximum;
    };
    const Clamp clamps[] = {
        {45000, 100000, 48000, 96000},
        {100, 7000, 7000, 100},          // nothing offered: comes back inverted
        {10000, 40000, 40000, 32000},    // the continuous range's lower limit is below the request
    };
    // Each case narrows the bounds in place to the offered rates. For 45000..100000, the discrete
    // 48000 and 96000 are the lowest and highest rates inside. For 10000..40000, the continuous
    // range caps the maximum at 32000, while the minimum stays at the requested 40000.
    for (const Clamp& c : clamps) {
        ULONG minimum = c.minimum, maximum = c.maximum;
        EXPECT_EQ(audio.ClampRateRange(0, &minimum, &maximum), STATUS_SUCCESS);
        EXPECT_EQ(minimum, c.clampedMinimum) << c.minimum << ".." << c.maximum;
        EXPECT_EQ(maximum, c.clampedMaximum) << c.minimum << ".." << c.maximum;
    }
    // The capabilities span both alternates: 2 channels, 16 to 24 bits, and rates from the
    // continuous range's 8000 up to the discrete 96000.
    ULONG channels, minimumBits, maximumBits, minimumRate, maximumRate;
    ASSERT_EQ(audio.GetStreamCapabilities(0, &channels, &minimumBits, &maximumBits, &minimumRate, &maximumRate),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(minimumBits, 16u);
    EXPECT_EQ(maximumBits, 24u);
    EXPECT_EQ(minimumRate, 8000u);
    EXPECT_EQ(maximumRate, 96000u);
    // The device has a single streaming interface, so stream index 1 is out of range.
    EXPECT_EQ(audio.GetStreamCapabilities(1, &channels, &minimumBits, &maximumBits, &minimumRate, &maximumRate),
              STATUS_INVALID_PARAMETER);
}

TEST(DeviceClock, Release2CapabilitiesAndClamping) {
    // The clock offers 32000..192000 in 16000 steps plus a single 44100, and the reported rate
    // bounds are 32000..192000.
    AudioHarness harness(Release2Device(), Release2Behavior({{32000, 192000, 16000}, {44100, 44100, 0}}));
    harness.Start();
    ULONG channels, minimumBits, maximumBits, minimumRate, maximumRate;
    ASSERT_EQ(harness.Audio().GetStreamCapabilities(0, &channels, &minimumBits, &maximumBits, &minimumRate,
                                                    &maximumRate),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(minimumBits, 16u);
    EXPECT_EQ(maximumBits, 32u);
    EXPECT_EQ(minimumRate, 32000u);
    EXPECT_EQ(maximumRate, 192000u);
    // The request 40000..100000 comes back widened to the whole first subrange rather than cut to
    // it.
    ULONG minimum = 40000, maximum = 100000;
    EXPECT_EQ(harness.Audio().ClampRateRange(0, &minimum, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 32000u) << "the first subrange is taken whatever the bounds";
    EXPECT_EQ(maximum, 192000u);
    // A null bound pointer is rejected.
    EXPECT_EQ(harness.Audio().ClampRateRange(0, nullptr, &maximum), STATUS_INVALID_PARAMETER);
}

TEST(FeatureUnitOnDevice, MuteAndVolumeRequests) {
    auto behavior = Release2Behavior();
    // Feature unit 2: master mute and volume read/write, channels 1 and 2 volume read/write.
    behavior->SetControl(1, 1, 2, 1, 0, {0});
    // Channel 1's volume starts as bytes 00 F6, read little-endian as 0xF600, which is -0x0A00.
    behavior->SetControl(1, 1, 2, 2, 1, {0x00, 0xF6});
    // This is a range reply: a two-subrange count, then for each subrange three little-endian
    // words of minimum, maximum and resolution. The first subrange, -0x7F00..0 in steps of 0x0100,
    // is what GetVolumeRange reports.
    Bytes range = {2, 0};
    for (SHORT v : {SHORT(-0x7F00), SHORT(0), SHORT(0x0100), SHORT(-0x100), SHORT(0x100), SHORT(0x80)}) {
        PutWord(range, USHORT(v));
    }
    // The range reply is stored under request code 2, while current values sit under code 1.
    behavior->SetControl(1, 2, 2, 2, 1, range);
    AudioHarness harness(Release2Device(), behavior);
    harness.Start();
    CUSBAudioEntity* entity = harness.Audio().FindEntity(2);
    ASSERT_NE(entity, nullptr);
    CUSBAudioFeatureUnit* unit = entity->AsFeatureUnit();
    ASSERT_NE(unit, nullptr);

    // Master mute is channel 0, and setting it writes one byte to the unit's mute control.
    EXPECT_EQ(SetMute(unit, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(behavior->Control(1, 1, 2, 1, 0), Bytes{1});
    UCHAR mute = 0;
    EXPECT_EQ(GetMute(unit, 0, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute, 1);
    SHORT volume = 0;
    EXPECT_EQ(GetVolume(unit, 1, &volume), STATUS_SUCCESS);
    EXPECT_EQ(volume, SHORT(-0x0A00));
    // -0x0300 goes out as bytes 00 FD, that is 0xFD00.
    EXPECT_EQ(SetVolume(unit, 1, -0x0300), STATUS_SUCCESS);
    EXPECT_EQ(behavior->Control(1, 1, 2, 2, 1), (Bytes{0x00, 0xFD}));
    SHORT minimum, maximum, resolution;
    EXPECT_EQ(GetVolumeRange(unit, 1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(minimum, SHORT(-0x7F00));
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(resolution, 0x0100);

    // Clearing the log first lets the next check show that the refusal comes before any request is
    // sent.
    harness.Device().ClearRequestLog();
    EXPECT_EQ(SetMute(unit, 1, 1), STATUS_NOT_SUPPORTED) << "channel 1 has no mute";
    EXPECT_TRUE(harness.Device().ControlLog().empty());
}

TEST(FeatureUnitOnDevice, Release1MasterMuteAndVolume) {
    auto behavior = Release1Behavior();
    // Release 1.0 keeps separate request codes for current (0x81), minimum (0x82), maximum (0x83)
    // and resolution (0x84) instead of a single range reply.
    behavior->SetControl(1, 0x81, 2, 1, 0, {0});
    behavior->SetControl(1, 0x81, 2, 2, 0, {0, 0});
    behavior->SetControl(1, 0x82, 2, 2, 0, {0x00, 0xC0});
    behavior->SetControl(1, 0x83, 2, 2, 0, {0x00, 0x00});
    behavior->SetControl(1, 0x84, 2, 2, 0, {0x80, 0x00});
    AudioHarness harness(Release1Device(), behavior);
    harness.Start();
    CUSBAudioFeatureUnit* unit = harness.Audio().FindEntity(2)->AsFeatureUnit();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(SetMute(unit, 0, 1), STATUS_SUCCESS);
    // -0x1000 is written as bytes 00 F0.
    EXPECT_EQ(SetVolume(unit, 0, -0x1000), STATUS_SUCCESS);
    EXPECT_EQ(behavior->Control(1, 0x81, 2, 1, 0), Bytes{1});
    EXPECT_EQ(behavior->Control(1, 0x81, 2, 2, 0), (Bytes{0x00, 0xF0}));
    SHORT minimum, maximum, resolution;
    EXPECT_EQ(GetVolumeRange(unit, 0, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    // The range is assembled from three separate replies: 0xC000 is -0x4000, and bytes 80 00 give
    // 0x80.
    EXPECT_EQ(minimum, SHORT(-0x4000));
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(resolution, 0x80);
    const auto requests = ClassRequests(harness.Device());
    ASSERT_GE(requests.size(), 3u);
    // The first class request is the mute write: class request to an interface, host to device
    // (0x21), SET_CUR (0x01), control 1 on channel 0 (0x0100), entity 2 on interface 0 (0x0200),
    // one byte.
    EXPECT_EQ(requests[0], (sim::usb::SetupPacket{0x21, 0x01, 0x0100, 0x0200, 1}));
}

TEST(StreamMode, SentToEveryStreamingInterfaceAndReapplied) {
    AudioHarness harness(Release2Device(), Release2Behavior());
    harness.Start();
    CUSBAudioCL& audio = harness.Audio();
    // The stream mode starts at 0.
    EXPECT_EQ(audio.GetStreamMode(), 0);
    ASSERT_EQ(audio.SetStreamMode(1), STATUS_SUCCESS);
    EXPECT_EQ(audio.GetStreamMode(), 1);
    ASSERT_EQ(audio.ReapplyStreamMode(), STATUS_SUCCESS);
    using Mode = std::pair<UCHAR, USHORT>;
    // Each entry pairs an interface number with the mode sent. Setting the mode and then
    // reapplying it each send mode 1 to interface 1 and then to interface 2.
    EXPECT_EQ(harness.Behavior().StreamModes(), (std::vector<Mode>{{1, 1}, {2, 1}, {1, 1}, {2, 1}}));

    // The second interface refuses: the first keeps the new mode, the failure is returned.
    harness.Device().StallControl([](const sim::usb::SetupPacket& s) { return s.bmRequestType == 0x41 && s.wIndex == 2; });
    EXPECT_FALSE(NT_SUCCESS(audio.SetStreamMode(0)));
    // The stored mode of each stream shows that playback took 0 while capture kept 1.
    EXPECT_EQ(audio.PlaybackStream()->streamMode, 0);
    EXPECT_EQ(audio.CaptureStream()->streamMode, 1);
}

}  // namespace
}  // namespace audiotest
