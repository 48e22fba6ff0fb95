// Format intersection on the streaming pins: the size protocol, the widest common format, the
// direction's own ranges with their attribute-list entry, the locked rate and the adapter's
// rate narrowing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/filter_descriptor.h"
#include "fake_audio_adapter.h"
#include "wave/data_range_intersection.h"

namespace {

using wavetest::FakeAudioAdapter;

// Indices into the filter's pin array. kPinCount is the array size, and when passed as a pin it is
// one past the last valid pin.
enum Pin : ULONG { kPlaybackPin, kCapturePin, kPinWithoutFlow, kPinCount };

// FormatSize covers the whole audio range, so the intersection reads the channel, bit and rate
// fields. A test shrinks it to leave them out.
KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG minimumBits, ULONG maximumBits, ULONG minimumRate,
                             ULONG maximumRate, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minimumBits;
    range.MaximumBitsPerSample = maximumBits;
    range.MinimumSampleFrequency = minimumRate;
    range.MaximumSampleFrequency = maximumRate;
    return range;
}

// The attribute list the description appends after the last range of a direction.
struct AttributeList {
    // list.Attributes points at pointer, and pointer points at attribute. Together they form the
    // one-entry array of attribute pointers that the list header expects.
    KSATTRIBUTE_LIST list;
    PKSATTRIBUTE pointer;
    KSATTRIBUTE attribute;
};

// A description with a playback pin (data flow in), a capture pin (data flow out) and a pin
// without data flow, and the two range lists laid out as the description builds them: the last
// range flagged KSDATARANGE_ATTRIBUTES and followed by the attribute list entry.
class Filter {
public:
    // The pointer lists and the record point into m_playback, m_capture and m_pins. Those vectors
    // must not grow after construction, or the pointers dangle.
    Filter(std::vector<KSDATARANGE_AUDIO> playback, std::vector<KSDATARANGE_AUDIO> capture)
        : m_playback(std::move(playback)), m_capture(std::move(capture)) {
        m_attributes.list.Count = 1;
        m_attributes.list.Attributes = &m_attributes.pointer;
        m_attributes.pointer = &m_attributes.attribute;
        m_attributes.attribute.Size = sizeof m_attributes.attribute;
        m_attributes.attribute.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
        m_playbackList = ListOf(m_playback, &m_attributes);
        m_captureList = ListOf(m_capture, &m_attributes);

        // resize value-initialises the elements. Only the playback and capture pins get a data
        // flow, and the third pin keeps the zeroed flow.
        m_pins.resize(kPinCount);
        m_pins[kPlaybackPin].pin.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        m_pins[kCapturePin].pin.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        for (ULONG pin = 0; pin < kPinCount; ++pin) {
            m_pins[pin].number = pin;
            m_pins[pin].isPin = 1;
        }
        // PinSize is the stride for walking Pins, here a whole FilterElement. Pins points at the
        // embedded pin of the first element.
        m_record.filter.PinSize = sizeof(FilterElement);
        m_record.filter.PinCount = kPinCount;
        m_record.filter.Pins = &m_pins[0].pin;
        // Each count includes the trailing attribute-list entry when the direction has ranges. So
        // one playback range gives a count of 2.
        m_record.playbackRangeCount = ULONG(m_playbackList.size());
        m_record.playbackRanges = m_playbackList.data();
        m_record.captureRangeCount = ULONG(m_captureList.size());
        m_record.captureRanges = m_captureList.data();
    }
    // A copy would keep pointers into the original's members.
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Puts `entry` in place of the playback list's attribute list.
    void ReplacePlaybackAttributes(PKSDATARANGE entry) { m_playbackList.back() = entry; }
    const FilterDescriptorRecord& Record() const { return m_record; }

private:
    // Takes each range's header in order, flags the last range and appends the attribute list cast
    // as a range pointer. An empty direction, such as capture in most tests, gets an empty list
    // with no attribute entry.
    static std::vector<PKSDATARANGE> ListOf(std::vector<KSDATARANGE_AUDIO>& ranges, AttributeList* attributes) {
        std::vector<PKSDATARANGE> list;
        for (KSDATARANGE_AUDIO& range : ranges) list.push_back(&range.DataRange);
        if (!ranges.empty()) {
            ranges.back().DataRange.Flags = KSDATARANGE_ATTRIBUTES;
            list.push_back(reinterpret_cast<PKSDATARANGE>(attributes));
        }
        return list;
    }

    std::vector<KSDATARANGE_AUDIO> m_playback;
    std::vector<KSDATARANGE_AUDIO> m_capture;
    AttributeList m_attributes{};
    std::vector<PKSDATARANGE> m_playbackList;
    std::vector<PKSDATARANGE> m_captureList;
    std::vector<FilterElement> m_pins;
    FilterDescriptorRecord m_record{};
};

// Holds the status, the length written back, and the first bytes of the result buffer read as an
// extensible format, whether or not the call wrote them.
struct Outcome {
    NTSTATUS status;
    ULONG length;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
};

// Preloaded into the length so a case can tell the call never wrote it.
constexpr ULONG kUntouched = 0xDEADBEEF;

// The client and own ranges are passed by value, so each call works on copies. outputLength is the
// size the call is told the buffer has, and withResult false passes a null buffer.
Outcome Intersect(const Filter& filter, FakeAudioAdapter& adapter, ULONG pin, KSDATARANGE_AUDIO client,
                  KSDATARANGE_AUDIO own, ULONG lockedRate = 0, ULONG outputLength = kIntersectionResultBytes,
                  bool withResult = true) {
    // The buffer is 16 bytes longer than the result and filled with 0xCC, so a write past
    // kIntersectionResultBytes changes the first spare byte.
    alignas(8) UCHAR result[kIntersectionResultBytes + 16];
    std::memset(result, 0xCC, sizeof result);
    Outcome outcome{};
    outcome.length = kUntouched;
    outcome.status = IntersectDataRange(filter.Record(), lockedRate, &adapter, pin, &client.DataRange,
                                        &own.DataRange, outputLength, withResult ? result : nullptr, &outcome.length);
    std::memcpy(&outcome.format, result, sizeof outcome.format);
    // Checks only the first byte past the result, so an overrun that skips that byte goes unseen.
    EXPECT_EQ(result[kIntersectionResultBytes], 0xCC) << "nothing written past the result";
    return outcome;
}

// Each case is refused or answered before any format is chosen, so the adapter is never asked to
// narrow rates.
TEST(DataRangeIntersection, SizeProtocolAndRefusedClients) {
    Filter filter({AudioRange(2, 24, 24, 48000, 48000)}, {});
    const KSDATARANGE_AUDIO own = AudioRange(2, 24, 24, 48000, 48000);
    KSDATARANGE_AUDIO dsound = AudioRange(2, 16, 24, 44100, 48000);
    dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    KSDATARANGE_AUDIO wildcard = AudioRange(2, 16, 24, 44100, 48000);
    wildcard.DataRange.FormatSize = sizeof(KSDATARANGE);  // no audio fields to read
    struct Case {
        const char* what;
        KSDATARANGE_AUDIO client;
        ULONG outputLength;
        bool withResult;
        NTSTATUS status;
        ULONG length;
    };
    // DSOUND is refused even on a size query, so the specifier is checked before the size
    // protocol. A 0-byte buffer or a null buffer reports 104, which is a 64-byte KSDATAFORMAT plus
    // a 40-byte WAVEFORMATEXTENSIBLE. A 100-byte buffer gets STATUS_BUFFER_TOO_SMALL with the
    // length left untouched.
    const Case cases[] = {
        {"DSOUND client, even on a size query", dsound, 0, true, STATUS_NOT_SUPPORTED, kUntouched},
        {"size query", AudioRange(2, 16, 24, 44100, 48000), 0, true, STATUS_BUFFER_OVERFLOW, 104},
        {"no result buffer", AudioRange(2, 16, 24, 44100, 48000), 200, false, STATUS_BUFFER_OVERFLOW, 104},
        {"100-byte buffer", AudioRange(2, 16, 24, 44100, 48000), 100, true, STATUS_BUFFER_TOO_SMALL, kUntouched},
        {"mono client", AudioRange(1, 16, 24, 44100, 48000), 104, true, STATUS_NO_MATCH, kUntouched},
        {"client range without audio fields", wildcard, 104, true, STATUS_NO_MATCH, kUntouched},
    };
    for (const Case& c : cases) {
        FakeAudioAdapter adapter;
        const Outcome outcome = Intersect(filter, adapter, kPlaybackPin, c.client, own, 48000, c.outputLength,
                                          c.withResult);
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(outcome.length, c.length) << c.what;
        EXPECT_TRUE(adapter.clampCalls.empty()) << c.what;
    }
}

// The client offers 16 to 24 bits at 44100 to 48000 Hz, and the own range offers 24 bits at 48000
// with 48000 locked. The result is the widest both allow: 24 bits at 48000 Hz.
TEST(DataRangeIntersection, WidestCommonStereoFormatAtTheLockedRate) {
    Filter filter({AudioRange(2, 24, 24, 48000, 48000)}, {});
    FakeAudioAdapter adapter;
    KSDATARANGE_AUDIO own = AudioRange(2, 24, 24, 48000, 48000);
    own.DataRange.Flags = KSDATARANGE_ATTRIBUTES;  // the last own range is flagged so
    const Outcome outcome = Intersect(filter, adapter, kPlaybackPin, AudioRange(2, 16, 24, 44100, 48000), own, 48000);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.length, 104u);

    const KSDATAFORMAT& header = outcome.format.DataFormat;
    EXPECT_EQ(header.FormatSize, 104u);
    EXPECT_EQ(header.Flags, 0u) << "no attribute list follows the result";
    // Two 24-bit channels give 6 bytes per frame, used for both SampleSize and nBlockAlign. At
    // 48000 frames per second that is 288000 bytes per second.
    EXPECT_EQ(header.SampleSize, 6u);
    EXPECT_TRUE(IsEqualGUIDAligned(header.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsEqualGUIDAligned(header.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUIDAligned(header.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));

    const WAVEFORMATEXTENSIBLE& wave = outcome.format.WaveFormatExt;
    // 0xFFFE is WAVE_FORMAT_EXTENSIBLE. cbSize 22 counts the extensible fields after WAVEFORMATEX,
    // and mask 3 is front left plus front right.
    EXPECT_EQ(ULONG(wave.Format.wFormatTag), 0xFFFEu);
    EXPECT_EQ(ULONG(wave.Format.nChannels), 2u);
    EXPECT_EQ(ULONG(wave.Format.nSamplesPerSec), 48000u);
    EXPECT_EQ(ULONG(wave.Format.nAvgBytesPerSec), 288000u);
    EXPECT_EQ(ULONG(wave.Format.nBlockAlign), 6u);
    EXPECT_EQ(ULONG(wave.Format.wBitsPerSample), 24u);
    EXPECT_EQ(ULONG(wave.Format.cbSize), 22u);
    EXPECT_EQ(ULONG(wave.Samples.wValidBitsPerSample), 24u);
    EXPECT_EQ(ULONG(wave.dwChannelMask), 3u);
    // SubFormat is copied to a local before the comparison, because IsEqualGUIDAligned expects an
    // aligned GUID.
    const GUID subFormat = wave.SubFormat;
    EXPECT_TRUE(IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_PCM));

    // One narrowing request is made, for direction 0 (playback), with the locked rate as both
    // bounds.
    ASSERT_EQ(adapter.clampCalls.size(), 1u);
    EXPECT_EQ(adapter.clampCalls[0].direction, 0u);
    EXPECT_EQ(adapter.clampCalls[0].minimum, 48000u);
    EXPECT_EQ(adapter.clampCalls[0].maximum, 48000u);
}

// The same eight-channel float own range is passed in every case. The channel count must still be
// one that the pin's direction lists. The subformat comes from the own range, and eight channels
// give mask 0 and block align 8 × 24 / 8 = 24.
TEST(DataRangeIntersection, TheChannelCountMustBeOneTheDirectionOffers) {
    // Playback offers 8 and 2 channels, capture only 8.
    Filter filter({AudioRange(8, 24, 24, 44100, 96000), AudioRange(2, 24, 24, 44100, 96000)},
                  {AudioRange(8, 24, 24, 44100, 96000)});
    const KSDATARANGE_AUDIO eight = AudioRange(8, 24, 24, 44100, 96000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    struct Case {
        const char* what;
        Pin pin;
        ULONG clientChannels;
        NTSTATUS status;
        ULONG channels;
        ULONG mask;
        ULONG blockAlign;
    };
    const Case cases[] = {
        {"stereo client, playback has a stereo range", kPlaybackPin, 2, STATUS_SUCCESS, 2, 3, 6},
        {"stereo client, capture has none", kCapturePin, 2, STATUS_NO_MATCH, 0, 0, 0},
        {"eight-channel client on capture", kCapturePin, 8, STATUS_SUCCESS, 8, 0, 24},
        {"six-channel client: no six-channel range", kCapturePin, 6, STATUS_NO_MATCH, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeAudioAdapter adapter;
        // The client asks for 16 to 32 bits up to 192000 Hz, while the listed ranges stop at 24
        // bits and 96000. The result is 24 bits at 96000, the highest rate both allow.
        const Outcome outcome =
            Intersect(filter, adapter, c.pin, AudioRange(c.clientChannels, 16, 32, 44100, 192000), eight);
        ASSERT_EQ(outcome.status, c.status) << c.what;
        if (c.status != STATUS_SUCCESS) continue;
        const WAVEFORMATEXTENSIBLE& wave = outcome.format.WaveFormatExt;
        EXPECT_EQ(ULONG(wave.Format.nChannels), c.channels) << c.what;
        EXPECT_EQ(ULONG(wave.dwChannelMask), c.mask) << c.what;
        EXPECT_EQ(ULONG(wave.Format.nBlockAlign), c.blockAlign) << c.what;
        EXPECT_EQ(ULONG(wave.Format.nSamplesPerSec), 96000u) << c.what;
        const GUID subFormat = wave.SubFormat;
        EXPECT_TRUE(IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) << "the own range's";
        ASSERT_EQ(adapter.clampCalls.size(), 1u);
        // The capture pin maps to direction 1 and the playback pin to 0.
        EXPECT_EQ(adapter.clampCalls[0].direction, c.pin == kCapturePin ? 1u : 0u) << c.what;
    }
}

// With a locked rate outside the client's range, the call fails before asking the adapter.
// Unlocked, the adapter is asked for the common range, and the highest rate it leaves is taken.
// Narrowing to 96000..48000 leaves minimum above maximum, which means no rate.
TEST(DataRangeIntersection, RatesAndBits) {
    Filter filter({AudioRange(2, 16, 16, 44100, 192000), AudioRange(2, 24, 24, 44100, 192000)}, {});
    struct Case {
        const char* what;
        KSDATARANGE_AUDIO client;
        KSDATARANGE_AUDIO own;
        ULONG lockedRate;
        std::optional<FakeAudioAdapter::Narrowing> narrowing;
        NTSTATUS status;
        ULONG rate;
        ULONG bits;
        bool narrowed;  // the adapter was asked
    };
    const KSDATARANGE_AUDIO own24 = AudioRange(2, 24, 24, 44100, 192000);
    const Case cases[] = {
        {"locked 44100, client from 48000", AudioRange(2, 16, 24, 48000, 96000), own24, 44100, {}, STATUS_NO_MATCH, 0,
         0, false},
        {"unlocked: the highest common rate", AudioRange(2, 16, 24, 48000, 96000), own24, 0, {}, STATUS_SUCCESS, 96000,
         24, true},
        {"the adapter narrows the rates", AudioRange(2, 16, 24, 44100, 192000), own24, 0,
         FakeAudioAdapter::Narrowing{48000, 96000}, STATUS_SUCCESS, 96000, 24, true},
        {"the adapter finds no rate", AudioRange(2, 16, 24, 44100, 192000), own24, 0,
         FakeAudioAdapter::Narrowing{96000, 48000}, STATUS_NO_MATCH, 0, 0, true},
        {"no common rate", AudioRange(2, 16, 24, 8000, 22050), own24, 0, {}, STATUS_NO_MATCH, 0, 0, true},
        {"client wants more bits than the pin has", AudioRange(2, 24, 32, 44100, 48000),
         AudioRange(2, 16, 16, 44100, 192000), 0, {}, STATUS_NO_MATCH, 0, 0, true},
        {"16 bits from a 16-bit own range", AudioRange(2, 16, 32, 44100, 44100), AudioRange(2, 16, 16, 44100, 192000),
         0, {}, STATUS_SUCCESS, 44100, 16, true},
    };
    for (const Case& c : cases) {
        FakeAudioAdapter adapter;
        adapter.narrowing = c.narrowing;
        adapter.clampStatus = STATUS_NOT_SUPPORTED;  // not consulted: only the bounds count
        const Outcome outcome = Intersect(filter, adapter, kPlaybackPin, c.client, c.own, c.lockedRate);
        ASSERT_EQ(outcome.status, c.status) << c.what;
        EXPECT_EQ(adapter.clampCalls.size(), c.narrowed ? 1u : 0u) << c.what;
        if (c.status != STATUS_SUCCESS) continue;
        const WAVEFORMATEXTENSIBLE& wave = outcome.format.WaveFormatExt;
        EXPECT_EQ(ULONG(wave.Format.nSamplesPerSec), c.rate) << c.what;
        EXPECT_EQ(ULONG(wave.Format.wBitsPerSample), c.bits) << c.what;
        // Two channels: for example, 96000 × 24 × 2 / 8 = 576000 bytes per second.
        EXPECT_EQ(ULONG(wave.Format.nAvgBytesPerSec), c.rate * c.bits * 2 / 8) << c.what;
    }
}

// Both calls share one adapter. An out-of-range pin gives STATUS_INVALID_PARAMETER, and a pin
// without data flow gives STATUS_UNSUCCESSFUL; neither reaches the adapter.
TEST(DataRangeIntersection, ThePinDecidesTheDirection) {
    Filter filter({AudioRange(2, 24, 24, 48000, 48000)}, {AudioRange(2, 24, 24, 48000, 48000)});
    const KSDATARANGE_AUDIO range = AudioRange(2, 24, 24, 48000, 48000);
    FakeAudioAdapter adapter;
    EXPECT_EQ(Intersect(filter, adapter, kPinCount, range, range).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Intersect(filter, adapter, kPinWithoutFlow, range, range).status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(adapter.clampCalls.empty());
}

TEST(DataRangeIntersection, TheAttributeListIsNeverTakenForARange) {
    // An attribute list of four attributes, as long as a range and more, whose bytes past its
    // header happen to read like a matching stereo range.
    struct {
        KSDATARANGE_AUDIO range;
        // Sized so the whole struct is as long as a four-entry attribute list.
        UCHAR rest[4 * sizeof(KSATTRIBUTE) + sizeof(KSATTRIBUTE_LIST) - sizeof(KSDATARANGE_AUDIO)];
    } lookalike{AudioRange(2, 16, 24, 44100, 48000), {}};
    KSATTRIBUTE_LIST header{};
    header.Count = 4;
    // Only the list header overwrites the range's first bytes. The channel, bit and rate fields
    // still read as a stereo range the client would accept.
    std::memcpy(&lookalike, &header, sizeof header);

    // Playback lists only eight channels, so the stereo client could match only if the attribute
    // entry were read as a range. STATUS_NO_MATCH shows it is skipped.
    Filter filter({AudioRange(8, 24, 24, 44100, 48000)}, {});
    filter.ReplacePlaybackAttributes(&lookalike.range.DataRange);
    FakeAudioAdapter adapter;
    EXPECT_EQ(Intersect(filter, adapter, kPlaybackPin, AudioRange(2, 16, 24, 44100, 48000),
                        AudioRange(8, 24, 24, 44100, 48000))
                  .status,
              STATUS_NO_MATCH);
}

}  // namespace
