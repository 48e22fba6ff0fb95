// Matching formats to alternate settings and selecting them on the device: exact matches and
// fallbacks, the release 1.0 format tags and resolutions, the capture rate probe, packet sizes
// and the requests that set the rate.
#include "audio/audio_device_rows.h"
#include "standard_devices.h"

namespace audiotest {
namespace {

using sim::usb::Speed;

// One IsFormatSupported query and its expected answer. In the cases below, direction 0 is playback
// and 1 is capture. channelsOut and containerBitsOut are checked only when the expected status is
// a success.
struct MatchCase {
    const char* what;
    ULONG direction, formatTag, channels, bits, rate;
    NTSTATUS expected;
    ULONG channelsOut, containerBitsOut;
};

void ExpectMatches(AudioHarness& harness, const MatchCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const MatchCase& c = cases[i];
        // Outputs start at zero, so a success that writes nothing still fails the comparison.
        ULONG channels = 0;
        ULONG containerBits = 0;
        EXPECT_EQ(harness.Audio().IsFormatSupported(c.direction, c.formatTag, c.channels, c.bits, c.rate, &channels,
                                                    &containerBits),
                  c.expected)
            << c.what;
        if (!NT_SUCCESS(c.expected)) continue;
        EXPECT_EQ(channels, c.channelsOut) << c.what;
        EXPECT_EQ(containerBits, c.containerBitsOut) << c.what;
    }
}

TEST(FormatMatching, Release2ExactMatchesAndFallbacks) {
    // Alternates 1..3: 2 x 24 in 3 bytes, 4 x 24 in 4 bytes, 2 x 24 in 4 bytes, 2 x 8 PCM8.
    const auto data = [] { return std::vector<sim::usb::EndpointSpec>{Endpoint(0x01, kIsoAsyncData, 512, 1)}; };
    sim::usb::DeviceSpec spec = DeviceOf(
        Speed::High,
        {ControlInterface(0, StandardControlBlock2()),
         StreamingInterfaceSpec(1, {{Join({v2::General(1, 2), v2::FormatTypeI(3, 24)}), data()},
                                    {Join({v2::General(1, 4), v2::FormatTypeI(4, 24)}), data()},
                                    {Join({v2::General(1, 2), v2::FormatTypeI(4, 24)}), data()},
                                    {Join({v2::General(1, 2, 0x02), v2::FormatTypeI(1, 8)}), data()},
                                    {Join({v2::General(1, 2, 0x04), v2::FormatTypeI(4, 32)}), data()}})});
    AudioHarness harness(spec, Release2Behavior());
    harness.Start();
    // 2 x 24 matches the 3-byte setting with a 24-bit container. 4 x 24 needs the 4-byte setting,
    // giving container 32. 16 bits has no exact setting, so the one with most channels in the
    // widest container wins (4 x 32). 8 bits can only land on the one 8-bit setting.
    const MatchCase cases[] = {
        {"2 x 24 matches the first exact setting", 0, kFormatTagPcm, 2, 24, 48000, STATUS_SUCCESS, 2, 24},
        {"4 x 24 in 4-byte subslots", 0, kFormatTagPcm, 4, 24, 48000, STATUS_SUCCESS, 4, 32},
        {"16 bits: most channels in the widest container", 0, kFormatTagPcm, 2, 16, 48000, STATUS_SUCCESS, 4, 32},
        {"8 bits need the PCM8 bit", 0, kFormatTagPcm, 2, 8, 48000, STATUS_SUCCESS, 2, 8},
        {"float", 0, kFormatTagIeeeFloat, 2, 32, 44100, STATUS_SUCCESS, 2, 32},
        {"no A-law setting", 0, kFormatTagALaw, 2, 8, 48000, STATUS_NOT_SUPPORTED, 0, 0},
        {"rate the clock does not offer", 0, kFormatTagPcm, 2, 24, 88200, STATUS_NOT_SUPPORTED, 0, 0},
        {"no capture stream", 1, kFormatTagPcm, 2, 24, 48000, STATUS_INVALID_PARAMETER, 0, 0},
    };
    ExpectMatches(harness, cases, ARRAYSIZE(cases));
    // Matching only queries; the playback interface stays at alternate 0.
    EXPECT_EQ(harness.Audio().GetCurrentAlternate(0), 0u) << "matching selects nothing";
}

// Alternate setting 1's general descriptor says type I with 8 channels, its format type
// descriptor type II (a bit rate and slots, no subslot size): it has no sizes to stream with.
// Matching, capabilities, selection and the filter's ranges all leave it out alike.
TEST(FormatMatching, Release2SettingWhoseDescriptorsDisagreeOnTheTypeIsNotUsed) {
    const auto data = [] { return std::vector<sim::usb::EndpointSpec>{Endpoint(0x01, kIsoAsyncData, 512, 1)}; };
    const Bytes formatTypeII = {8, 0x24, 2, 2, 0x00, 0x02, 0x01, 0x00};
    sim::usb::DeviceSpec spec = DeviceOf(
        Speed::High, {ControlInterface(0, StandardControlBlock2()),
                      StreamingInterfaceSpec(1, {{Join({v2::General(1, 8), formatTypeII}), data()},
                                                 {Join({v2::General(1, 2), v2::FormatTypeI(2, 16)}), data()}})});
    AudioHarness harness(spec, Release2Behavior());
    harness.Start();
    // The 8-channel request names setting 1's channel count, but that setting is unusable, so
    // matching falls back to setting 2's 2 x 16.
    const MatchCase cases[] = {
        {"8 x 16 falls back to the type I setting", 0, kFormatTagPcm, 8, 16, 48000, STATUS_SUCCESS, 2, 16},
    };
    ExpectMatches(harness, cases, ARRAYSIZE(cases));
    ULONG channels = 0;
    ULONG containerBits = 0;
    ASSERT_EQ(harness.Audio().GetMaximumFormat(0, kFormatTagPcm, 48000, &channels, &containerBits), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(containerBits, 16u);
    ULONG minimumBits = 0, maximumBits = 0, minimumRate = 0, maximumRate = 0;
    ASSERT_EQ(harness.Audio().GetStreamCapabilities(0, &channels, &minimumBits, &maximumBits, &minimumRate,
                                                    &maximumRate),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(minimumBits, 16u);
    ULONG bufferBytes = 0;
    // Selecting lands on alternate 2, and the frame is 2 channels x a 2-byte subslot = 4 bytes.
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 8, 16, 48000, 10, &channels, &containerBits,
                                                    &bufferBytes),
              STATUS_SUCCESS);
    EXPECT_EQ(harness.Audio().GetCurrentAlternate(0), 2u);
    EXPECT_EQ(harness.Audio().PlaybackStream()->frameBytes, 4u);

    ULONG count = 0;
    PKSDATARANGE* ranges = nullptr;
    // The caller owns the returned array and frees it with the driver's tag.
    ASSERT_EQ(harness.Audio().BuildDataRanges(harness.Audio().PlaybackStream(), &count, &ranges), STATUS_SUCCESS);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges[0])->MaximumChannels, 2u);
    EXPECT_TRUE(ranges[0]->Flags & KSDATARANGE_ATTRIBUTES) << "one range only, then the attribute list";
    ExFreePoolWithTag(ranges, kDriverPoolTag);
}

TEST(FormatMatching, Release1TagsResolutionsAndRates) {
    const auto endpoint = [] {
        return std::vector<sim::usb::EndpointSpec>{AudioEndpoint(0x01, kIsoAdaptiveData, 392, 0, v1::ClassEndpoint(1))};
    };
    // The settings differ by General's second argument (wFormatTag, named by the cases below).
    // Setting 3 is 32-bit float over a continuous 8000 to 96000 range. Setting 4 is 1 x 16 at
    // 8000. Setting 5 is 2 x 16 at 32000, 44100 or 48000.
    const auto spec = DeviceOf(
        Speed::Full,
        {ControlInterface(0, StandardControlBlock1()),
         StreamingInterfaceSpec(1, {{Join({v1::General(1, 2), v1::FormatTypeI(2, 1, 8, {48000})}), endpoint()},
                                    {Join({v1::General(1, 1), v1::FormatTypeI(2, 1, 8, {48000})}), endpoint()},
                                    {Join({v1::General(1, 3), v1::FormatTypeI(2, 4, 32, {8000, 96000}, true)}),
                                     endpoint()},
                                    {Join({v1::General(1, 4), v1::FormatTypeI(1, 2, 16, {8000})}), endpoint()},
                                    {Join({v1::General(1, 1), v1::FormatTypeI(2, 2, 16, {32000, 44100, 48000})}),
                                     endpoint()}})});
    AudioHarness harness(spec, Release1Behavior());
    harness.Start();
    // When no setting matches exactly, the cases fall back to setting 5 (2 x 16). PCM8 at 44100
    // and 24 bits at 32000 both do so. 96000 is in no PCM list and 192000 lies outside the float
    // range, so both are refused.
    const MatchCase cases[] = {
        {"8 bits on wFormatTag 2 (PCM8)", 0, kFormatTagPcm, 2, 8, 48000, STATUS_SUCCESS, 2, 8},
        {"float on wFormatTag 3 in a continuous range", 0, kFormatTagIeeeFloat, 2, 32, 44100, STATUS_SUCCESS, 2, 32},
        {"float outside the continuous range", 0, kFormatTagIeeeFloat, 2, 32, 192000, STATUS_NOT_SUPPORTED, 0, 0},
        {"wFormatTag 4 (A-law) fails the resolution rule", 0, kFormatTagALaw, 1, 16, 8000, STATUS_NOT_SUPPORTED, 0, 0},
        {"PCM8's single rate is 48000: 44100 falls back", 0, kFormatTagPcm, 2, 8, 44100, STATUS_SUCCESS, 2, 16},
        {"PCM from a discrete list", 0, kFormatTagPcm, 2, 16, 44100, STATUS_SUCCESS, 2, 16},
        {"no 24-bit setting: the best candidate", 0, kFormatTagPcm, 2, 24, 32000, STATUS_SUCCESS, 2, 16},
        {"rate in no list", 0, kFormatTagPcm, 2, 16, 96000, STATUS_NOT_SUPPORTED, 0, 0},
    };
    ExpectMatches(harness, cases, ARRAYSIZE(cases));
}

TEST(FormatMatching, CaptureWithoutFrequencyControlIsAskedForItsRate) {
    struct Case {
        const char* what;
        Bytes captureClassEndpoint;
        ULONG deviceRate;
        ULONG requested;
        NTSTATUS expected;
        bool probed;
    };
    // Per the case names, bit 0x01 of the class endpoint descriptor marks the frequency control.
    // Without it, the driver asks the device its rate and compares that with the request.
    const Case cases[] = {
        {"device runs at the requested rate", v1::ClassEndpoint(0x00), 48000, 48000, STATUS_SUCCESS, true},
        {"device answers another rate", v1::ClassEndpoint(0x00), 48000, 44100, STATUS_NOT_SUPPORTED, true},
        {"no class-specific endpoint descriptor", Bytes{}, 44100, 44100, STATUS_SUCCESS, true},
        {"too short a class-specific endpoint descriptor counts as none", Bytes{3, 0x25, 1}, 48000, 44100,
         STATUS_NOT_SUPPORTED, true},
        {"with the frequency control nothing is asked", v1::ClassEndpoint(0x01), 48000, 44100, STATUS_SUCCESS, false},
    };
    for (const Case& c : cases) {
        // Release1Behavior's argument is the rate the device answers with.
        AudioHarness harness(Release1Device(StandardControlBlock1(), c.captureClassEndpoint),
                             Release1Behavior(c.deviceRate));
        harness.Start();
        // The log is cleared so that only the query's own requests are counted.
        harness.Device().ClearRequestLog();
        EXPECT_EQ(harness.Audio().IsFormatSupported(1, kFormatTagPcm, 2, 16, c.requested, nullptr, nullptr), c.expected)
            << c.what;
        const std::vector<sim::usb::SetupPacket> log = harness.Device().ControlLog();
        if (!c.probed) {
            EXPECT_TRUE(log.empty()) << c.what;
            continue;
        }
        // Switch to the alternate setting, ask the endpoint, switch back.
        ASSERT_EQ(log.size(), 3u) << c.what;
        EXPECT_EQ(log[0].bRequest, USB_REQUEST_SET_INTERFACE) << c.what;
        EXPECT_EQ(log[0].wValue, 1) << c.what;
        // The probe is a class read from endpoint 0x82, three bytes long; its answer is the rate
        // compared with the request.
        EXPECT_EQ(log[1], (sim::usb::SetupPacket{0xA2, 0x81, 0x0100, 0x82, 3})) << c.what;
        EXPECT_EQ(log[2].bRequest, USB_REQUEST_SET_INTERFACE) << c.what;
        EXPECT_EQ(log[2].wValue, 0) << c.what;
        // After the probe both the device and the driver's record are back on alternate 0.
        EXPECT_EQ(harness.Device().AlternateSetting(2), UCHAR(0)) << c.what;
        EXPECT_EQ(harness.Audio().GetCurrentAlternate(1), 0u) << c.what;
    }
}

TEST(FormatMatching, MaximumFormat) {
    AudioHarness release2(Release2Device(), Release2Behavior());
    release2.Start();
    AudioHarness release1(Release1Device(), Release1Behavior());
    release1.Start();
    struct Case {
        const char* what;
        AudioHarness* harness;
        ULONG direction, formatTag, rate;
        NTSTATUS expected;
        ULONG channels, containerBits;
    };
    // Failing cases expect both outputs to stay zero. Release 1 answers at 192000 because its
    // maximum does not depend on the rate.
    const Case cases[] = {
        {"release 2.0 PCM", &release2, 0, kFormatTagPcm, 48000, STATUS_SUCCESS, 2, 32},
        {"release 2.0 rate outside the clock's range", &release2, 0, kFormatTagPcm, 192000, STATUS_NO_MATCH, 0, 0},
        {"release 2.0 float: no setting", &release2, 0, kFormatTagIeeeFloat, 48000, STATUS_NO_MATCH, 0, 0},
        {"A-law is refused", &release2, 0, kFormatTagALaw, 48000, STATUS_NOT_SUPPORTED, 0, 0},
        {"release 1.0 ignores the rate", &release1, 0, kFormatTagPcm, 192000, STATUS_SUCCESS, 2, 24},
        {"release 1.0 capture", &release1, 1, kFormatTagPcm, 48000, STATUS_SUCCESS, 2, 16},
    };
    for (const Case& c : cases) {
        ULONG channels = 0;
        ULONG containerBits = 0;
        EXPECT_EQ(c.harness->Audio().GetMaximumFormat(c.direction, c.formatTag, c.rate, &channels, &containerBits),
                  c.expected)
            << c.what;
        EXPECT_EQ(channels, c.channels) << c.what;
        EXPECT_EQ(containerBits, c.containerBits) << c.what;
    }
}

// frameBytes is channels x subslot bytes. nominal, minimum and maximum are bytes per packet.
// belowNominal tells whether minimum < nominal. nominalFeedback is the feedback value loaded at
// selection, or 0 when there is none.
struct SizeCase {
    const char* what;
    sim::usb::DeviceSpec spec;
    bool release2;
    ULONG direction, channels, bits, rate;
    ULONG frameBytes, nominal, minimum, maximum;
    bool belowNominal;
    ULONG bufferBytes;  // for 10 ms
    ULONG nominalFeedback;
};

// One 8 x 32-bit setting at high speed, its data endpoint allowing three transactions per
// microframe, with a 4-byte feedback endpoint.
sim::usb::DeviceSpec EightChannelDevice() {
    return DeviceOf(Speed::High, {ControlInterface(0, StandardControlBlock2()),
                                  StreamingInterfaceSpec(1, {{Join({v2::General(1, 8), v2::FormatTypeI(4, 32)}),
                                                              {Endpoint(0x01, kIsoAsyncData, 0x1200 | 0x100, 1),
                                                               Endpoint(0x81, kIsoFeedback, 4, 4)}}})});
}

TEST(FormatSelection, PacketSizesOfTheSelectedFormat) {
    Release2Options fullSpeed;
    fullSpeed.speed = Speed::Full;
    // At 48000 on full speed, 48 frames of 4 bytes make 192, with 47 and 49 frames giving 188 and
    // 196. Release 1's 10 ms buffer is 10 x 196 = 1960. At 44100, 44 frames make 176, which is
    // also the minimum, so belowNominal is false; the maximum is 45 frames, 180.
    const SizeCase cases[] = {
        {"48000 Hz full speed", Release1Device(), false, 0, 2, 16, 48000, 4, 192, 188, 196, true, 1960, 0},
        {"44100 Hz full speed", Release1Device(), false, 0, 2, 16, 44100, 4, 176, 176, 180, false, 1960, 0},
        {"capture at 48000 Hz", Release1Device(), false, 1, 2, 16, 48000, 4, 192, 188, 196, true, 1960, 0},
        {"full speed with feedback", Release2Device(fullSpeed), true, 0, 2, 16, 48000, 4, 192, 188, 196, true,
         5120, 0x300000},
        {"full speed 44100 with feedback", Release2Device(fullSpeed), true, 0, 2, 16, 44100, 4, 176, 176, 180, false,
         5120, 0x2C1999},
        // wMaxPacketSize 0x1300: 768 bytes, three transactions per microframe.
        {"high speed, 8 x 32 bits", EightChannelDevice(), true, 0, 8, 32, 48000, 32, 192, 160, 224, true,
         10 * 8 * 3 * 768, 0x60000},
    };
    for (const SizeCase& c : cases) {
        AudioHarness harness(c.spec, c.release2 ? Release2Behavior() : Release1Behavior(c.rate));
        harness.Start();
        ULONG channels = 0;
        ULONG containerBits = 0;
        ULONG bufferBytes = 0;
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(c.direction, kFormatTagPcm, c.channels, c.bits, c.rate, 10,
                                                        &channels, &containerBits, &bufferBytes),
                  STATUS_SUCCESS)
            << c.what;
        const StreamingInterface* stream = harness.Audio().StreamFor(c.direction);
        EXPECT_EQ(stream->frameBytes, c.frameBytes) << c.what;
        EXPECT_EQ(stream->nominalBytes, c.nominal) << c.what;
        EXPECT_EQ(stream->minimumBytes, c.minimum) << c.what;
        EXPECT_EQ(stream->maximumBytes, c.maximum) << c.what;
        EXPECT_EQ(stream->belowNominal != FALSE, c.belowNominal) << c.what;
        EXPECT_EQ(stream->sampleRate, c.rate) << c.what;
        EXPECT_EQ(bufferBytes, c.bufferBytes) << c.what;
        EXPECT_NE(stream->dataPipe, nullptr) << c.what;
        // The device's current alternate must match the one the driver recorded.
        EXPECT_EQ(harness.Device().AlternateSetting(stream->interfaceNumber), UCHAR(stream->currentAlternate))
            << c.what;
        EXPECT_EQ(stream->feedback.pendingValue, c.nominalFeedback) << c.what;
    }
}

TEST(FormatSelection, TheRateGoesToTheClockOrTheEndpoint) {
    {
        AudioHarness harness(Release2Device(), Release2Behavior());
        harness.Start();
        harness.Device().ClearRequestLog();
        ULONG channels, bits, buffer;
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 24, 96000, 10, &channels, &bits, &buffer),
                  STATUS_SUCCESS);
        // Release 2 writes the rate to clock entity 0x28. The request is a class request to an
        // interface (0x21) carrying the entity in wIndex's high byte (0x2800) and 4 data bytes.
        EXPECT_EQ(harness.Behavior().Control(1, 1, 0x28, 1, 0), (Bytes{0x00, 0x77, 0x01, 0x00}));
        const auto requests = ClassRequests(harness.Device());
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), (sim::usb::SetupPacket{0x21, 0x01, 0x0100, 0x2800, 4}));
    }
    {
        AudioHarness harness(Release1Device(), Release1Behavior());
        harness.Start();
        ULONG channels, bits, buffer;
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 24, 44100, 10, &channels, &bits, &buffer),
                  STATUS_SUCCESS);
        // 24 bits at 44100 selects alternate 2.
        EXPECT_EQ(harness.Audio().GetCurrentAlternate(0), 2u);
        EXPECT_EQ(bits, 24u);
        EXPECT_EQ(harness.Behavior().Control(2, 0x81, 0x01, 1, 0), (Bytes{0x44, 0xAC, 0x00}));
        const auto requests = ClassRequests(harness.Device());
        ASSERT_FALSE(requests.empty());
        // Release 1 writes the rate to the endpoint instead: recipient endpoint (0x22), wIndex
        // endpoint 0x01, 3 data bytes.
        EXPECT_EQ(requests.back(), (sim::usb::SetupPacket{0x22, 0x01, 0x0100, 0x01, 3}));
        // Closing the stream: back to zero bandwidth, sizes cleared.
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 0, 0, 0, 10, &channels, &bits, &buffer),
                  STATUS_SUCCESS);
        EXPECT_EQ(harness.Device().AlternateSetting(1), UCHAR(0));
        EXPECT_EQ(harness.Audio().PlaybackStream()->nominalBytes, 0u);
        EXPECT_EQ(harness.Audio().PlaybackStream()->dataPipe, nullptr);
        EXPECT_EQ(buffer, 0u);
    }
}

TEST(FormatSelection, RatesOutsideThePatternTableNeedImplicitFeedback) {
    Release2Options options;
    options.speed = Speed::Full;
    options.withFeedback = false;
    AudioHarness harness(Release2Device(options), Release2Behavior({{24000, 24000, 0}, {48000, 48000, 0}}));
    harness.Start();
    ULONG channels, bits, buffer, nominal, above;
    LONG below;
    // The shorter overload refuses 24000 at full speed without feedback and leaves alternate 0 in
    // place.
    EXPECT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 24000, 10, &channels, &bits, &buffer),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(harness.Audio().GetCurrentAlternate(0), 0u);
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 24000, 10, &channels, &bits, &nominal,
                                                    &below, &above, &buffer),
              STATUS_SUCCESS);
    // The overload that also reports nominal, below and above succeeds: 24 frames x 4 bytes x 10
    // packets = 960.
    EXPECT_EQ(nominal, 96u * 10);
    EXPECT_EQ(harness.Audio().GetCurrentAlternate(0), 2u);
}

TEST(FormatSelection, ImplicitFeedbackBudget) {
    struct Case {
        const char* what;
        USHORT vendorId, productId;
        USHORT maxPacket;
        ULONG minimum, maximum;
        LONG below;
        ULONG above;
    };
    // Nominal is 48 frames x 4 bytes x 10 packets = 1920. The class arithmetic allows one 4-byte
    // frame either way (188 and 196) and reports -10 and 10 frames over ten packets. The device
    // row allows two frames (184 and 200, -20 and 20). With a 198-byte endpoint, 200 does not fit,
    // so the maximum stays 196 and above stays 10.
    const Case cases[] = {
        // The limits count every packet of the 10-ms transfer: ten packets of a frame (or two)
        // more or less each.
        {"class arithmetic", 0x1209, 0x7001, 512, 188, 196, -10, 10},
        {"device row: a frame of slack either way", 0x0944, 0x020A, 512, 184, 200, -20, 20},
        {"device row: the maximum stays when the endpoint is too small", 0x0944, 0x020A, 198, 184, 196, -20, 10},
    };
    for (const Case& c : cases) {
        Release2Options options;
        options.speed = Speed::Full;
        options.withFeedback = false;
        options.dataMaxPacket = c.maxPacket;
        options.captureAttributes = kIsoImplicitData;
        options.vendorId = c.vendorId;
        options.productId = c.productId;
        AudioHarness harness(Release2Device(options), Release2Behavior());
        harness.Start();
        ULONG channels, bits, buffer, nominal, above;
        LONG below;
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 48000, 10, &channels, &bits, &nominal,
                                                        &below, &above, &buffer),
                  STATUS_SUCCESS)
            << c.what;
        EXPECT_EQ(nominal, 1920u) << c.what;
        EXPECT_EQ(below, c.below) << c.what;
        EXPECT_EQ(above, c.above) << c.what;
        // The buffer is ten packets of the endpoint's wMaxPacketSize.
        EXPECT_EQ(buffer, 10u * c.maxPacket) << c.what;
        EXPECT_EQ(harness.Audio().PlaybackStream()->minimumBytes, c.minimum) << c.what;
        EXPECT_EQ(harness.Audio().PlaybackStream()->maximumBytes, c.maximum) << c.what;
    }
}

}  // namespace
}  // namespace audiotest
