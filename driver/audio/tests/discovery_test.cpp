// Discovery: the audio control interface, the entity model, the streaming interfaces and the
// streams, on virtual devices of both class releases, including descriptor sets that break
// the rules.
#include <functional>

#include "audio/audio_device_rows.h"
#include "audio/audio_terminal.h"
#include "standard_devices.h"

namespace audiotest {
namespace {

using sim::usb::Speed;

TEST(Discovery, Release2ModelOfAPlaybackAndCaptureInterface) {
    // The standard release 2.0 device has playback terminals 1 and 3, capture terminals 4 and 5,
    // one feature unit and a clock source.
    AudioHarness harness(Release2Device(), Release2Behavior());
    harness.Start();
    CUSBAudioCL& audio = harness.Audio();
    EXPECT_TRUE(audio.IsRelease2());
    // There are four terminals and one unit; clock entities are not counted as units.
    EXPECT_EQ(audio.Entities().CountTerminals(), 4u);
    EXPECT_EQ(audio.Entities().CountUnits(true), 1u) << "the feature unit; clocks are no units";
    // Streaming interfaces 1 and 2 are found. Playback links to input terminal 1 and capture to
    // output terminal 5, the terminals their general descriptors name.
    ASSERT_EQ(audio.StreamingInterfaceCount(), 2);
    StreamingInterface* playback = audio.PlaybackStream();
    StreamingInterface* capture = audio.CaptureStream();
    ASSERT_NE(playback, nullptr);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(playback->interfaceNumber, 1);
    EXPECT_EQ(capture->interfaceNumber, 2);
    EXPECT_EQ(playback->terminal->GetId(), 1u);
    EXPECT_EQ(capture->terminal->GetId(), 5u);
    EXPECT_EQ(playback->terminal->GetClockSourceId(), 0x28u);
    // The counts include alternate 0, which has no data endpoint: three settings on playback and
    // two on capture.
    EXPECT_EQ(playback->alternateCount, 3u);
    EXPECT_EQ(capture->alternateCount, 2u);
    // alternates is indexed by setting number, so [1] is the first setting that streams. It holds
    // data endpoint 0x01, feedback endpoint 0x81 and its class-specific descriptors.
    const AlternateSetting& first = playback->alternates[1];
    ASSERT_NE(first.dataEndpoint, nullptr);
    ASSERT_NE(first.feedbackEndpoint, nullptr);
    EXPECT_EQ(first.dataEndpoint->bEndpointAddress, 0x01);
    EXPECT_EQ(first.feedbackEndpoint->bEndpointAddress, 0x81);
    EXPECT_NE(first.general, nullptr);
    EXPECT_NE(first.formatType, nullptr);
    EXPECT_NE(first.classEndpoint, nullptr);
    EXPECT_EQ(playback->alternates[0].dataEndpoint, nullptr);
    // The feedback endpoint is usable here, so neither implicit-feedback state is set.
    EXPECT_FALSE(audio.HasImplicitFeedback());
    EXPECT_FALSE(audio.UsesImplicitFeedback());
    // Configured on alternate setting 0: nothing to stream on yet.
    EXPECT_EQ(harness.Device().AlternateSetting(1), UCHAR(0));
    // With alternate 0 selected, no data pipe is open.
    EXPECT_EQ(playback->dataPipe, nullptr);
}

TEST(Discovery, Release1ModelWithSynchEndpoint) {
    // Playback on an asynchronous endpoint that names its synch endpoint 0x81 (9-byte layout).
    Bytes block = StandardControlBlock1();
    // AudioEndpoint takes the address, attributes, packet size and synch endpoint address, with 0
    // meaning no synch endpoint.
    const auto spec = DeviceOf(
        Speed::Full,
        {ControlInterface(0, block),
         StreamingInterfaceSpec(1, {{Join({v1::General(1), v1::FormatTypeI(2, 2, 16, {48000})}),
                                     {AudioEndpoint(0x01, kIsoAsyncData, 196, 0x81, v1::ClassEndpoint(0x01)),
                                      AudioEndpoint(0x81, kIsoRelease1Sync, 3, 0)}}}),
         StreamingInterfaceSpec(2, {{Join({v1::General(5), v1::FormatTypeI(2, 2, 16, {48000})}),
                                     {AudioEndpoint(0x82, kIsoAsyncData, 196, 0)}}})});
    AudioHarness harness(spec, Release1Behavior());
    harness.Start();
    CUSBAudioCL& audio = harness.Audio();
    EXPECT_FALSE(audio.IsRelease2());
    EXPECT_EQ(audio.Entities().CountTerminals(), 4u);
    ASSERT_NE(audio.PlaybackStream(), nullptr);
    ASSERT_NE(audio.CaptureStream(), nullptr);
    // Release 1.0 terminals carry no clock link, so the id reads as kNoSourceId.
    EXPECT_EQ(audio.PlaybackStream()->terminal->GetClockSourceId(), kNoSourceId);
    const AlternateSetting& alternate = audio.PlaybackStream()->alternates[1];
    // The feedback endpoint is found through the data endpoint's synch address 0x81; the capture
    // endpoint names none.
    ASSERT_NE(alternate.feedbackEndpoint, nullptr);
    EXPECT_EQ(alternate.feedbackEndpoint->bEndpointAddress, 0x81);
    EXPECT_EQ(audio.CaptureStream()->alternates[1].feedbackEndpoint, nullptr);
}

// Each case pairs a device with its expected implicit-feedback states. In these cases the flag is
// set only when the playback feedback endpoint is unusable and has been dropped.
struct ImplicitCase {
    const char* what;
    sim::usb::DeviceSpec spec;
    bool release2;
    bool flag;      // HasImplicitFeedback
    bool implicit;  // UsesImplicitFeedback
};

TEST(Discovery, ImplicitFeedbackFollowsAnUnusableFeedbackEndpointAndTheClock) {
    Release2Options unusable;
    unusable.feedbackInterval = 5;  // high speed: beyond one frame
    // This keeps the same unusable interval but puts playback on clock 0x28 and capture on 0x29.
    Release2Options separateClocks = unusable;
    separateClocks.controlBlock = StandardControlBlock2(0x28, 0x29);
    Release2Options implicitData;
    // The capture data endpoint is marked as implicit feedback data, while the playback feedback
    // endpoint stays usable.
    implicitData.captureAttributes = kIsoImplicitData;
    Release2Options noCapture = unusable;
    // Here feedback is unusable and there is no capture stream to take timing from.
    noCapture.withCapture = false;
    // This release 1.0 device's data endpoint names no synch endpoint, and a separate feedback
    // endpoint 0x81 has interval 16.
    const auto release1Unusable = DeviceOf(
        Speed::Full,
        {ControlInterface(0, StandardControlBlock1()),
         StreamingInterfaceSpec(1, {{Join({v1::General(1), v1::FormatTypeI(2, 2, 16, {48000})}),
                                     {AudioEndpoint(0x01, kIsoAsyncData, 196, 0),
                                      Endpoint(0x81, kIsoFeedback, 3, 16)}}}),
         StreamingInterfaceSpec(2, {{Join({v1::General(5), v1::FormatTypeI(2, 2, 16, {48000})}),
                                     {AudioEndpoint(0x82, kIsoAsyncData, 196, 0)}}})});
    // In these cases, implicit feedback is used when the feedback endpoint is unusable and a
    // capture stream shares the playback clock, or when the capture endpoint is marked implicit.
    // Release 1.0, having no clock entities, counts as one clock domain.
    const ImplicitCase cases[] = {
        {"usable feedback endpoint", Release2Device(), true, false, false},
        {"unusable feedback, one clock", Release2Device(unusable), true, true, true},
        {"unusable feedback, two clocks", Release2Device(separateClocks), true, false, false},
        {"unusable feedback, no capture stream", Release2Device(noCapture), true, false, false},
        {"capture data marked implicit feedback", Release2Device(implicitData), true, false, true},
        {"release 1.0: one clock domain", release1Unusable, false, true, true},
    };
    for (const ImplicitCase& c : cases) {
        AudioHarness harness(c.spec, c.release2 ? Release2Behavior() : Release1Behavior());
        // Only discovery runs here; the device is not started.
        ASSERT_EQ(harness.Initialize(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(harness.Audio().HasImplicitFeedback(), c.flag) << c.what;
        EXPECT_EQ(harness.Audio().UsesImplicitFeedback(), c.implicit) << c.what;
        if (c.flag) {
            // A feedback endpoint judged unusable is removed from alternate 1.
            EXPECT_EQ(harness.Audio().PlaybackStream()->alternates[1].feedbackEndpoint, nullptr) << c.what;
        }
    }
}

// The interfaces named by the select-configuration request, in request order.
std::vector<UCHAR> ConfiguredInterfaces(const sim::usb::VirtualDevice& device) {
    std::vector<UCHAR> numbers;
    for (const sim::usb::BusEvent& event : device.RequestLog()) {
        if (event.urbFunction != URB_FUNCTION_SELECT_CONFIGURATION) continue;
        // Each select-configuration event lists its interfaces with their alternate settings, and
        // only the numbers are kept.
        for (const auto& [number, alternate] : event.interfaces) numbers.push_back(number);
    }
    return numbers;
}

// configured lists the interfaces expected in the select-configuration request, and stays empty
// when initialization fails.
struct RowCase {
    const char* what;
    USHORT vendorId;
    USHORT productId;
    UCHAR interfaceClass;
    NTSTATUS initialize;
    std::vector<UCHAR> configured;
};

TEST(Discovery, DeviceRowsChooseTheClassCodeAndTheConfiguredInterfaces) {
    // Vendor and product ids select a device row, which decides the interface class treated as
    // audio and whether every interface is configured. Without a row, vendor class codes are
    // refused and interface 3 is left out. A row device that shows audio class codes is refused.
    const RowCase cases[] = {
        {"ordinary device", 0x1209, 0x7001, kAudioClass, STATUS_SUCCESS, {0, 1, 2}},
        {"vendor-class row", 0x7A3C, 0x0B10, kVendorClass, STATUS_SUCCESS, {0, 1, 2, 3}},
        {"second vendor-class row", 0x0499, 0x1504, kVendorClass, STATUS_SUCCESS, {0, 1, 2, 3}},
        {"audio-class row configuring every interface", 0x20B1, 0x0002, kAudioClass, STATUS_SUCCESS, {0, 1, 2, 3}},
        {"vendor class without a row", 0x1209, 0x7001, kVendorClass, STATUS_NOT_SUPPORTED, {}},
        {"row device with audio class codes", 0x7A3C, 0x0B10, kAudioClass, STATUS_NOT_SUPPORTED, {}},
    };
    for (const RowCase& c : cases) {
        Release2Options options;
        options.vendorId = c.vendorId;
        options.productId = c.productId;
        options.interfaceClass = c.interfaceClass;
        sim::usb::DeviceSpec spec = Release2Device(options);
        // An interface the audio function does not use (a vendor control interface).
        spec.configurations[0].interfaces.push_back({3, {AlternateOf(0, 0xFE, 0x01, {}, {})}});
        AudioHarness harness(spec, Release2Behavior());
        // Failing cases stop at Initialize; the configured interfaces are checked only after a
        // successful Configure.
        ASSERT_EQ(harness.Initialize(), c.initialize) << c.what;
        if (!NT_SUCCESS(c.initialize)) continue;
        // The extra interface never counts as a streaming interface.
        EXPECT_EQ(harness.Audio().StreamingInterfaceCount(), 2) << c.what;
        ASSERT_EQ(harness.Audio().Configure(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(ConfiguredInterfaces(harness.Device()), c.configured) << c.what;
    }
}

// A release 2.0 control block: header with the given total length (0: the entities' own).
Bytes Block2(Bytes entities, ULONG totalLength = 0) {
    // 9 is the release 2.0 header's own length, so the default total covers the header plus the
    // entities.
    return Join({v2::Header(totalLength != 0 ? totalLength : ULONG(9 + entities.size())), entities});
}
// The release 1.0 header is 10 bytes, listing interfaces 1 and 2, and its total length counts
// itself plus the entities.
Bytes Block1(Bytes entities) { return Join({v1::Header(ULONG(10 + entities.size()), {1, 2}), entities}); }

// The standard streams of a release 2.0 device under another control block.
sim::usb::DeviceSpec WithBlock2(Bytes block) {
    Release2Options options;
    options.controlBlock = std::move(block);
    return Release2Device(options);
}

// check, when set, runs further assertions on the model left by Initialize.
struct RuleCase {
    const char* what;
    sim::usb::DeviceSpec spec;
    bool release2;
    NTSTATUS expected;
    std::function<void(CUSBAudioCL&)> check;
};

// These are shared pieces: clock sources 0x28 and 0x29, capture terminals 4 and 5 on clock 0x28,
// and playback input terminal 1.
const Bytes kClocks = Join({v2::ClockSource(0x28), v2::ClockSource(0x29)});
const Bytes kCaptureTerminals =
    Join({v2::InputTerminal(4, kMicrophoneTerminal, 0x28, 2), v2::OutputTerminal(5, kUsbTerminalStreaming, 4, 0x28)});
const Bytes kPlaybackInput = v2::InputTerminal(1, kUsbTerminalStreaming, 0x28, 2);

std::vector<RuleCase> ControlBlockCases() {
    std::vector<RuleCase> cases;
    // This is the rule-abiding block that the length and order cases alter.
    const Bytes standard = Join({kClocks, kPlaybackInput, v2::OutputTerminal(3, kSpeakerTerminal, 1, 0x28),
                                 kCaptureTerminals});
    // One byte too many makes the block reach past its own descriptors, and discovery fails.
    cases.push_back({"header total length one byte past the next interface",
                     WithBlock2(Block2(standard, ULONG(9 + standard.size() + 1))), true, STATUS_NOT_SUPPORTED, {}});
    // A total of 9 + 16 ends after the header and the first 16 entity bytes, so the later entities
    // are never parsed and discovery fails.
    cases.push_back({"header total length shorter than the block: the rest is not parsed",
                     WithBlock2(Block2(standard, 9 + 16)), true, STATUS_NOT_SUPPORTED, {}});
    // A clock source placed ahead of the header fails discovery.
    cases.push_back({"entity before the header", WithBlock2(Join({v2::ClockSource(0x27), Block2(standard)})), true,
                     STATUS_NOT_SUPPORTED, {}});
    {
        Bytes shortHeader = Block2(standard);
        shortHeader[0] = 7;  // cut before wTotalLength's high byte
        // Bytes 7 and 8 are removed so that the next descriptor starts right after the shortened
        // header.
        shortHeader.erase(shortHeader.begin() + 7, shortHeader.begin() + 9);
        cases.push_back({"header too short for its total length", WithBlock2(shortHeader), true,
                         STATUS_NOT_SUPPORTED, {}});
    }
    // The output terminal's bSourceID 9 names nothing.
    const Bytes danglingOutput = v2::OutputTerminal(3, kSpeakerTerminal, 9, 0x28);
    // Whether the broken link fails discovery depends on whether its entity comes last.
    cases.push_back({"dangling output terminal last",
                     WithBlock2(Block2(Join({kClocks, kPlaybackInput, kCaptureTerminals, danglingOutput}))), true,
                     STATUS_NOT_SUPPORTED, {}});
    cases.push_back({"dangling output terminal not last: only the last link counts",
                     WithBlock2(Block2(Join({kClocks, kPlaybackInput, danglingOutput, kCaptureTerminals}))), true,
                     STATUS_SUCCESS, [](CUSBAudioCL& audio) {
                         // Its link stopped at the missing source: it stays, without a clock.
                         ASSERT_NE(audio.FindEntity(3), nullptr);
                         EXPECT_EQ(audio.FindEntity(3)->AsTerminal()->ClockEntity(), nullptr);
                     }});
    // A clock multiplier that ends the block is kept as a placeholder named by its id in decimal,
    // so 0x30 gives Dummy(48).
    cases.push_back({"clock multiplier last becomes a placeholder",
                     WithBlock2(Block2(Join({standard, v2::ClockMultiplier(0x30, 0x28)}))), true, STATUS_SUCCESS,
                     [](CUSBAudioCL& audio) {
                         char name[16];
                         ASSERT_NE(audio.FindEntity(0x30), nullptr);
                         EXPECT_EQ(audio.FindEntity(0x30)->GetName(name, sizeof name), STATUS_SUCCESS);
                         EXPECT_STREQ(name, "Dummy(48)");
                     }});
    // {4, 0x24, 0, 0x40} is a 4-byte class-specific descriptor with subtype 0. Entities before it,
    // such as 5, stay; clock 0x41 after it is never created, yet discovery succeeds.
    cases.push_back({"subtype 0 inside the block ends parsing",
                     WithBlock2(Block2(Join({standard, Bytes{4, 0x24, 0, 0x40}, v2::ClockSource(0x41)}))), true,
                     STATUS_SUCCESS, [](CUSBAudioCL& audio) {
                         EXPECT_NE(audio.FindEntity(5), nullptr);
                         EXPECT_EQ(audio.FindEntity(0x41), nullptr);
                     }});
    // Feature unit 1 takes the id that the playback general descriptor names, so the stream links
    // to a unit instead of a terminal and discovery fails.
    cases.push_back({"stream linked to a feature unit",
                     WithBlock2(Block2(Join({kClocks, v2::FeatureUnit(1, 4, {0, 0}), kCaptureTerminals}))), true,
                     STATUS_NOT_SUPPORTED, {}});
    // Without entity 1, the playback stream links to nothing.
    cases.push_back({"stream linked to no entity", WithBlock2(Block2(Join({kClocks, kCaptureTerminals}))), true,
                     STATUS_NOT_SUPPORTED, {}});

    // These are the release 1.0 pieces: input terminal 1 for playback and terminals 3, 4 and 5.
    const Bytes release1Tail = Join({v1::OutputTerminal(3, kSpeakerTerminal, 1), v1::InputTerminal(4, kMicrophoneTerminal, 2),
                                     v1::OutputTerminal(5, kUsbTerminalStreaming, 4)});
    const Bytes release1Input = v1::InputTerminal(1, kUsbTerminalStreaming, 2);
    // Processing unit 6 is accepted in the middle of the block, but the same unit placed last
    // yields STATUS_NOT_IMPLEMENTED.
    cases.push_back({"release 1.0 processing unit in the middle",
                     Release1Device(Block1(Join({release1Input, v1::ProcessingUnit(6, 1), release1Tail}))), false,
                     STATUS_SUCCESS, {}});
    cases.push_back({"release 1.0 processing unit last",
                     Release1Device(Block1(Join({release1Input, release1Tail, v1::ProcessingUnit(6, 1)}))), false,
                     STATUS_NOT_IMPLEMENTED, {}});
    {
        Bytes release201 = StandardControlBlock1();
        // Bytes 3 and 4 are bcdADC, low byte first; only the version changes from the standard
        // release 1.0 block.
        release201[3] = 0x01;
        release201[4] = 0x02;  // bcdADC 0x0201
        cases.push_back({"bcdADC 0x0201 is read as release 1.0", Release1Device(release201), false, STATUS_SUCCESS,
                         [](CUSBAudioCL& audio) { EXPECT_FALSE(audio.IsRelease2()); }});
    }
    return cases;
}

TEST(Discovery, ControlBlocksThatBreakTheRules) {
    // Each case gets its own harness, and the optional check inspects the model left by
    // Initialize.
    for (const RuleCase& c : ControlBlockCases()) {
        AudioHarness harness(c.spec, c.release2 ? Release2Behavior() : Release1Behavior());
        ASSERT_EQ(harness.Initialize(), c.expected) << c.what;
        if (c.check) c.check(harness.Audio());
    }
}

// Builds an interface with the given setting numbers. Alternate 0 gets no descriptors or
// endpoints; each other setting carries classSpecific and one asynchronous isochronous endpoint of
// 512 bytes at the given address.
sim::usb::InterfaceSpec StreamingWithAlternates(UCHAR number, std::vector<UCHAR> settings, Bytes classSpecific,
                                                UCHAR endpoint) {
    sim::usb::InterfaceSpec spec{number, {}};
    for (UCHAR setting : settings) {
        spec.alternates.push_back(AlternateOf(setting, kAudioClass, kStreamingSubclass,
                                              setting == 0 ? Bytes{} : classSpecific,
                                              setting == 0 ? std::vector<sim::usb::EndpointSpec>{}
                                                           : std::vector<sim::usb::EndpointSpec>{
                                                                 Endpoint(endpoint, kIsoAsyncData, 512, 1)}));
    }
    return spec;
}

TEST(Discovery, StreamingInterfacesThatBreakTheRules) {
    const Bytes playback = Join({v2::General(1, 2), v2::FormatTypeI(4, 24)});
    const Bytes capture = Join({v2::General(5, 2), v2::FormatTypeI(4, 24)});
    const Bytes control = StandardControlBlock2();
    struct Case {
        const char* what;
        std::vector<sim::usb::InterfaceSpec> interfaces;
        NTSTATUS expected;
        std::vector<UCHAR> streamingNumbers;
        std::vector<ULONG> alternateCounts;
        UCHAR captureInterface;  // 0: none
    };
    // bLength 10 ends the general descriptor before bNrChannels.
    Bytes shortGeneral = playback;
    shortGeneral[0] = 10;  // cut before bNrChannels
    // Bytes 10 to 15 are removed so that the format descriptor follows directly.
    shortGeneral.erase(shortGeneral.begin() + 10, shortGeneral.begin() + 16);
    // Streaming interfaces are taken from interface 1 upward while the numbers stay consecutive.
    // Alternates are counted while setting numbers stay consecutive from 0, so 0, 1, 3 gives 2 and
    // 0, 1, 2, 4 gives 3. Alternate 1 must exist and have endpoints and a complete general
    // descriptor.
    const Case cases[] = {
        {"interface numbers 0, 1, 2, 4: the gap ends the streaming interfaces",
         {ControlInterface(0, control), StreamingWithAlternates(1, {0, 1}, playback, 0x01),
          StreamingWithAlternates(2, {0, 1}, capture, 0x82), StreamingWithAlternates(4, {0, 1}, capture, 0x83)},
         STATUS_SUCCESS, {1, 2}, {2, 2}, 2},
        {"alternate settings 0, 1, 3: counting stops at the gap",
         {ControlInterface(0, control), StreamingWithAlternates(1, {0, 1, 3}, playback, 0x01)},
         STATUS_SUCCESS, {1}, {2}, 0},
        {"alternate settings 0, 1, 2, 4", {ControlInterface(0, control), StreamingWithAlternates(1, {0, 1, 2, 4}, playback, 0x01)},
         STATUS_SUCCESS, {1}, {3}, 0},
        {"no alternate setting 1", {ControlInterface(0, control), StreamingWithAlternates(1, {0, 2}, playback, 0x01)},
         STATUS_NOT_SUPPORTED, {}, {}, 0},
        {"alternate setting 1 without endpoints",
         {ControlInterface(0, control),
          {1, {AlternateOf(0, kAudioClass, kStreamingSubclass, {}, {}),
               AlternateOf(1, kAudioClass, kStreamingSubclass, playback, {})}}},
         STATUS_NOT_SUPPORTED, {}, {}, 0},
        {"general descriptor of alternate setting 1 too short",
         {ControlInterface(0, control), StreamingWithAlternates(1, {0, 1}, shortGeneral, 0x01)},
         STATUS_NOT_SUPPORTED, {}, {}, 0},
        {"two capture interfaces: the first is the capture stream",
         {ControlInterface(0, control), StreamingWithAlternates(1, {0, 1}, capture, 0x82),
          StreamingWithAlternates(2, {0, 1}, capture, 0x83)},
         STATUS_SUCCESS, {1, 2}, {2, 2}, 1},
    };
    for (const Case& c : cases) {
        AudioHarness harness(DeviceOf(Speed::High, c.interfaces), Release2Behavior());
        ASSERT_EQ(harness.Initialize(), c.expected) << c.what;
        if (!NT_SUCCESS(c.expected)) continue;
        std::vector<UCHAR> numbers;
        std::vector<ULONG> counts;
        // Streaming interfaces form a list chained through next, in discovery order.
        for (StreamingInterface* s = harness.Audio().StreamingInterfaces(); s != nullptr; s = s->next) {
            numbers.push_back(s->interfaceNumber);
            counts.push_back(s->alternateCount);
        }
        EXPECT_EQ(numbers, c.streamingNumbers) << c.what;
        EXPECT_EQ(counts, c.alternateCounts) << c.what;
        const StreamingInterface* capture = harness.Audio().CaptureStream();
        // With two capture interfaces, the lower-numbered interface 1 becomes the capture stream.
        EXPECT_EQ(capture != nullptr ? capture->interfaceNumber : 0, c.captureInterface) << c.what;
    }
}

}  // namespace
}  // namespace audiotest
