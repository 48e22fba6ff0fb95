// The streaming pins' audio data ranges: one per usable alternate setting under the rules of
// each class release, narrowed to the current sample rate, widest first under release 2.0, and
// followed by the signal processing mode attribute list from Windows 8.1 on.
#include "filter_test_device.h"
#include "sim/pool_control.h"
#include "sim/version.h"

namespace filtertest {
namespace {

using audio::SampleFormat;

// The NTDDI value of Windows 8.1, the first version whose ranges are followed by the attribute
// list.
constexpr ULONG kNtDdiWindows81 = 0x06030000;

// The parts of a KSDATARANGE_AUDIO these tests compare; operator== and operator<< let gtest
// compare whole vectors of shapes and print them on a mismatch.
struct RangeShape {
    ULONG channels;
    ULONG bits;
    ULONG minimumRate;
    ULONG maximumRate;
    bool operator==(const RangeShape& other) const {
        return channels == other.channels && bits == other.bits && minimumRate == other.minimumRate &&
               maximumRate == other.maximumRate;
    }
};
std::ostream& operator<<(std::ostream& out, const RangeShape& shape) {
    return out << "{" << shape.channels << " ch, " << shape.bits << " bits, " << shape.minimumRate << "-"
               << shape.maximumRate << " Hz}";
}

std::vector<RangeShape> Shapes(const std::vector<KSDATARANGE_AUDIO>& ranges) {
    std::vector<RangeShape> shapes;
    for (const KSDATARANGE_AUDIO& range : ranges) {
        // Each range has one sample size, so the maximum alone stands for it.
        EXPECT_EQ(range.MinimumBitsPerSample, range.MaximumBitsPerSample);
        shapes.push_back({range.MaximumChannels, range.MaximumBitsPerSample, range.MinimumSampleFrequency,
                          range.MaximumSampleFrequency});
    }
    return shapes;
}

// The ranges BuildDataRanges gives one stream, freed when the test is done with them.
class StreamRanges {
public:
    StreamRanges(CUSBAudioCL& audio, const StreamingInterface* stream) {
        // status holds the result; on failure the tests expect count 0 and ranges nullptr, which
        // also leave the destructor with nothing to free.
        status = audio.BuildDataRanges(stream, &count, &ranges);
    }
    ~StreamRanges() {
        if (ranges != nullptr) ExFreePoolWithTag(ranges, kDriverPoolTag);
    }
    // Copying is deleted so the block is freed exactly once.
    StreamRanges(const StreamRanges&) = delete;
    StreamRanges& operator=(const StreamRanges&) = delete;

    // The audio ranges, without the attribute list entry.
    std::vector<KSDATARANGE_AUDIO> Audio() const {
        std::vector<KSDATARANGE_AUDIO> audio;
        for (ULONG i = 0; i < count; ++i) {
            audio.push_back(*reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges[i]));
            // The entry flagged KSDATARANGE_ATTRIBUTES is the last audio range; the one after it
            // is the attribute list, not a KSDATARANGE_AUDIO, so the copy stops there.
            if (ranges[i]->Flags & KSDATARANGE_ATTRIBUTES) break;
        }
        return audio;
    }

    NTSTATUS status;
    ULONG count = 0;
    PKSDATARANGE* ranges = nullptr;
};

// A release 2.0 playback-only device with the given alternate settings on a clock with `rates`.
audio::AudioProfile PlaybackDevice(std::vector<audio::StreamAlternate> alternates,
                                   std::vector<audio::RateRange> rates = Rates({44100, 48000, 96000})) {
    return Release2Profile({Clock(std::move(rates)), Input(1, kUsbStreaming), Output(3, kSpeaker, 1)},
                           {{1, 1, std::move(alternates)}});
}

// A release 1.0 full-speed playback-only device.
audio::AudioProfile Release1PlaybackDevice(std::vector<audio::StreamAlternate> alternates) {
    audio::AudioProfile profile;
    profile.release = audio::ClassRelease::V1;
    profile.speed = sim::usb::Speed::Full;
    profile.vendorId = 0x1209;
    profile.productId = 0x7F02;
    profile.entities = {Input(1, kUsbStreaming, 0), Output(3, kSpeaker, 1, 0)};
    profile.streams = {{1, 1, std::move(alternates)}};
    return profile;
}

// Replaces any rates the alternate setting had; the release 1.0 tests give each setting either its
// own discrete list or a continuous range.
audio::StreamAlternate WithRates(audio::StreamAlternate alternate, std::vector<ULONG> rates) {
    alternate.rates = std::move(rates);
    return alternate;
}
audio::StreamAlternate WithContinuousRates(audio::StreamAlternate alternate, ULONG minimum, ULONG maximum) {
    alternate.continuousRates = audio::RateRange{minimum, maximum, 0};
    return alternate;
}

class FilterDataRanges : public testing::Test {
protected:
    // Tests that change the simulated NTDDI version are put back to Windows 10, the version the
    // other tests expect.
    void TearDown() override { sim::SetNtDdiVersion(NTDDI_WIN10); }
};

TEST_F(FilterDataRanges, Release2RangesAreOrderedWidestFirst) {
    ProfileHarness harness(PlaybackDevice({Alternate(0x01, 2, 2, 16), Alternate(0x01, 2, 4, 24),
                                           Alternate(0x01, 8, 4, 24)}));
    harness.Start();
    StreamRanges ranges(harness.Audio(), harness.Audio().PlaybackStream());
    ASSERT_EQ(ranges.status, STATUS_SUCCESS);
    // Descriptor order is 2 ch 16 bit, 2 ch 24 bit, 8 ch 24 bit; widest first puts more channels
    // ahead, then more bits. Every rate span is the clock's, 44100 to 96000.
    const std::vector<RangeShape> expected = {{8, 24, 44100, 96000}, {2, 24, 44100, 96000}, {2, 16, 44100, 96000}};
    EXPECT_EQ(Shapes(ranges.Audio()), expected);
    // Every range is a complete wave format range.
    for (const KSDATARANGE_AUDIO& range : ranges.Audio()) {
        EXPECT_EQ(range.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
        EXPECT_EQ(range.DataRange.SampleSize, 0u);
        EXPECT_EQ(range.DataRange.Reserved, 0u);
        EXPECT_TRUE(IsEqualGUIDAligned(range.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUIDAligned(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_TRUE(IsEqualGUIDAligned(range.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    }
    // One block: pointer i addresses range i, the ranges right after the pointers.
    const auto* block = reinterpret_cast<const UCHAR*>(ranges.ranges);
    // The pointer array has one slot per alternate setting, which may exceed count, so the first
    // range starts after all slots. The loop stops before the last entry, which under Windows 10
    // is the attribute list and is not laid out as a KSDATARANGE_AUDIO.
    const ULONG slots = harness.Audio().PlaybackStream()->alternateCount;
    for (ULONG i = 0; i + 1 < ranges.count; ++i) {
        EXPECT_EQ(reinterpret_cast<const UCHAR*>(ranges.ranges[i]),
                  block + slots * sizeof(PKSDATARANGE) + i * sizeof(KSDATARANGE_AUDIO));
    }
}

TEST_F(FilterDataRanges, SubFormatsOfBothReleases) {
    const GUID kWildcard = {};
    struct Case {
        SampleFormat format;
        const GUID* subFormat;
    };
    const Case cases[] = {
        {SampleFormat::Pcm, &KSDATAFORMAT_SUBTYPE_PCM},          {SampleFormat::Pcm8, &KSDATAFORMAT_SUBTYPE_PCM},
        {SampleFormat::Float, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}, {SampleFormat::ALaw, &KSDATAFORMAT_SUBTYPE_ALAW},
        {SampleFormat::MuLaw, &KSDATAFORMAT_SUBTYPE_MULAW},      {SampleFormat::RawData, &kWildcard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        // Each format is checked under release 2.0 and, except raw data, again under release 1.0
        // with a single 48000 Hz rate.
        ProfileHarness release2(PlaybackDevice({Alternate(0x01, 2, 4, 32, c.format)}));
        release2.Start();
        StreamRanges ranges2(release2.Audio(), release2.Audio().PlaybackStream());
        ASSERT_EQ(ranges2.status, STATUS_SUCCESS);
        ASSERT_EQ(ranges2.Audio().size(), 1u);
        EXPECT_TRUE(IsEqualGUIDAligned(ranges2.Audio()[0].DataRange.SubFormat, *c.subFormat));

        if (c.format == SampleFormat::RawData) continue;  // release 1.0 has no tag for it
        ProfileHarness release1(Release1PlaybackDevice({WithRates(Alternate(0x01, 2, 2, 16, c.format), {48000})}));
        release1.Start();
        StreamRanges ranges1(release1.Audio(), release1.Audio().PlaybackStream());
        ASSERT_EQ(ranges1.status, STATUS_SUCCESS);
        ASSERT_EQ(ranges1.Audio().size(), 1u);
        EXPECT_TRUE(IsEqualGUIDAligned(ranges1.Audio()[0].DataRange.SubFormat, *c.subFormat));
    }
}

// Release 1.0 rates come from the format type descriptors, in alternate setting order; an
// 8-bit PCM setting is left out (8-bit samples are unsigned PCM8 on the wire).
TEST_F(FilterDataRanges, Release1RatesAndSkippedSettings) {
    // Discrete rates 48000, 32000 and 44100 become the span 32000 to 48000, and the continuous
    // 8000 to 96000 is kept as given; five settings yield four ranges because one 8-bit setting is
    // dropped.
    ProfileHarness harness(Release1PlaybackDevice({
        WithRates(Alternate(0x01, 2, 2, 16), {48000, 32000, 44100}),
        WithContinuousRates(Alternate(0x01, 2, 3, 24), 8000, 96000),
        WithRates(Alternate(0x01, 2, 1, 8), {48000}),
        WithRates(Alternate(0x01, 2, 1, 8, SampleFormat::Pcm8), {48000}),
        WithRates(Alternate(0x01, 8, 2, 16), {48000}),
    }));
    harness.Start();
    StreamRanges ranges(harness.Audio(), harness.Audio().PlaybackStream());
    ASSERT_EQ(ranges.status, STATUS_SUCCESS);
    const std::vector<RangeShape> expected = {
        {2, 16, 32000, 48000}, {2, 24, 8000, 96000}, {2, 8, 48000, 48000}, {8, 16, 48000, 48000}};
    EXPECT_EQ(Shapes(ranges.Audio()), expected) << "release 1.0 keeps the descriptor order";
}

// A device that gives a continuous range upside down offers no rate with it.
TEST_F(FilterDataRanges, Release1InvertedContinuousRangeIsLeftOut) {
    // 96000 to 8000 has its minimum above its maximum, so the first setting contributes no range
    // and only the 24-bit one remains.
    ProfileHarness harness(Release1PlaybackDevice({WithContinuousRates(Alternate(0x01, 2, 2, 16), 96000, 8000),
                                                   WithRates(Alternate(0x01, 2, 3, 24), {48000})}));
    harness.Start();
    StreamRanges ranges(harness.Audio(), harness.Audio().PlaybackStream());
    ASSERT_EQ(ranges.status, STATUS_SUCCESS);
    const std::vector<RangeShape> expected = {{2, 24, 48000, 48000}};
    EXPECT_EQ(Shapes(ranges.Audio()), expected);
}

TEST_F(FilterDataRanges, CurrentRateNarrowsEveryRange) {
    struct Case {
        const char* name;
        ULONG rate;
        std::vector<RangeShape> expected;
    };
    // With the clock at 44100 to 192000, a rate of 48000 narrows both ranges to 48000 alone, 22050
    // falls outside and leaves no range, and with no rate set the clock's whole span stays.
    const Case cases[] = {
        {"48000 inside 44100-192000", 48000, {{2, 24, 48000, 48000}, {2, 16, 48000, 48000}}},
        {"22050 below the clock's range", 22050, {}},
        {"no rate set", 0, {{2, 24, 44100, 192000}, {2, 16, 44100, 192000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileHarness harness(PlaybackDevice({Alternate(0x01, 2, 2, 16), Alternate(0x01, 2, 4, 24)},
                                              {audio::RateRange{44100, 192000, 1}}));
        harness.Start();
        if (c.rate != 0) {
            // The device refuses 22050; the driver keeps the rate it was asked for all the same.
            harness.Audio().SetDeviceSampleRate(c.rate);
            ASSERT_EQ(harness.Audio().CurrentSampleRate(), c.rate);
        }
        StreamRanges ranges(harness.Audio(), harness.Audio().PlaybackStream());
        ASSERT_EQ(ranges.status, STATUS_SUCCESS);
        EXPECT_EQ(Shapes(ranges.Audio()), c.expected);
        // The attribute list follows the last range, and only when there is one.
        EXPECT_EQ(ranges.count, c.expected.empty() ? 0u : ULONG(c.expected.size() + 1));
    }
}

// Ranges that the current rate makes identical are offered once, even when the alternate
// settings' own rate ranges differed.
TEST_F(FilterDataRanges, CurrentRateMergesRangesThatBecomeEqual) {
    // At 48000 the three 16-bit settings, 8000-48000, 32000-96000 and {44100, 48000}, all become
    // {2, 16, 48000, 48000} and merge into one; the 24-bit setting with only 44100 drops out, and
    // {48000, 96000} gives the single 24-bit range.
    ProfileHarness harness(Release1PlaybackDevice({
        WithContinuousRates(Alternate(0x01, 2, 2, 16), 8000, 48000),
        WithContinuousRates(Alternate(0x01, 2, 2, 16), 32000, 96000),
        WithRates(Alternate(0x01, 2, 2, 16), {44100, 48000}),
        WithRates(Alternate(0x01, 2, 3, 24), {44100}),
        WithRates(Alternate(0x01, 2, 3, 24), {48000, 96000}),
    }));
    harness.Start();
    harness.Audio().SetDeviceSampleRate(48000);  // release 1.0 sets rates per endpoint when streaming
    ASSERT_EQ(harness.Audio().CurrentSampleRate(), 48000u);
    StreamRanges ranges(harness.Audio(), harness.Audio().PlaybackStream());
    ASSERT_EQ(ranges.status, STATUS_SUCCESS);
    const std::vector<RangeShape> expected = {{2, 16, 48000, 48000}, {2, 24, 48000, 48000}};
    EXPECT_EQ(Shapes(ranges.Audio()), expected);
}

TEST_F(FilterDataRanges, AttributeListFromWindows81On) {
    struct Case {
        ULONG version;
        bool attributes;
    };
    // Windows 7 and 8 get the two audio ranges alone; 8.1 and 10 get a third entry, the attribute
    // list.
    const Case cases[] = {{NTDDI_WIN7, false}, {NTDDI_WIN8, false}, {kNtDdiWindows81, true}, {NTDDI_WIN10, true}};
    // One started device serves every case, since each BuildDataRanges call follows the simulated
    // version set just before it.
    ProfileHarness harness(PlaybackDevice({Alternate(0x01, 2, 2, 16), Alternate(0x01, 2, 4, 24)}));
    harness.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        sim::SetNtDdiVersion(c.version);
        StreamRanges ranges(harness.Audio(), harness.Audio().PlaybackStream());
        ASSERT_EQ(ranges.status, STATUS_SUCCESS);
        ASSERT_EQ(ranges.count, c.attributes ? 3u : 2u);
        EXPECT_EQ(ranges.ranges[0]->Flags, 0u);
        if (!c.attributes) {
            EXPECT_EQ(ranges.ranges[1]->Flags, 0u);
            continue;
        }
        // The last audio range carries KSDATARANGE_ATTRIBUTES to mark that a list follows; entry 2
        // is that list, holding one attribute, the audio signal processing mode.
        EXPECT_EQ(ranges.ranges[1]->Flags, ULONG(KSDATARANGE_ATTRIBUTES));
        const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(ranges.ranges[2]);
        ASSERT_EQ(list->Count, 1u);
        ASSERT_NE(list->Attributes, nullptr);
        const KSATTRIBUTE& attribute = *list->Attributes[0];
        EXPECT_EQ(attribute.Size, sizeof(KSATTRIBUTE));
        EXPECT_EQ(attribute.Flags, 0u);
        EXPECT_TRUE(IsEqualGUIDAligned(attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
    }
}

TEST_F(FilterDataRanges, BadArgumentsAndMemoryShortage) {
    ProfileHarness harness(TypicalDevice());
    harness.Start();
    // count starts at 7 so the checks below show that BuildDataRanges sets it to 0 on failure
    // rather than leaving it.
    ULONG count = 7;
    PKSDATARANGE* ranges = nullptr;
    EXPECT_EQ(harness.Audio().BuildDataRanges(nullptr, &count, &ranges), STATUS_INVALID_PARAMETER);
    // The block itself, then the clock's range reply.
    for (ULONG skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        sim::pool::FailAllocation(kDriverPoolTag, skip);
        // Reset on each pass so the zero seen afterwards comes from this call.
        count = 7;
        EXPECT_EQ(harness.Audio().BuildDataRanges(harness.Audio().CaptureStream(), &count, &ranges),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Cleared so the injected failure does not carry into the next pass or into other tests.
        sim::pool::ClearInjectedFailure();
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(ranges, nullptr);
    }
}

}  // namespace
}  // namespace filtertest
