// The audio data ranges of the wave filter's two streaming pins: one range per usable alternate
// setting of a streaming interface, narrowed to the current sample rate once one is set, and on
// Windows 8.1 and later followed by the attribute list that announces signal processing modes.
#include "usb_audio_client.h"

#include "audio/audio_clock.h"
#include "audio/audio_terminal.h"
#include "audio/streaming_descriptors.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"

namespace {

// NTDDI_WINBLUE: the first release whose audio stack reads data range attributes.
constexpr ULONG kNtDdiWindows81 = 0x06030000;

constexpr ULONG kLowestRate = 0;
constexpr ULONG kHighestRate = 0xFFFFFFFF;
constexpr ULONG kRelease1TagPcm = 1;
constexpr ULONG kEightBitContainer = 8;

// Release 1.0 wFormatTag, or a release 2.0 bmFormats bit, and the sub-format it travels as.
struct SubFormatRow {
    ULONG code;
    const GUID* subFormat;
};
const SubFormatRow kRelease1SubFormats[] = {
    {1, &KSDATAFORMAT_SUBTYPE_PCM},        {2, &KSDATAFORMAT_SUBTYPE_PCM},  // PCM, PCM8
    {3, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}, {4, &KSDATAFORMAT_SUBTYPE_ALAW},
    {5, &KSDATAFORMAT_SUBTYPE_MULAW},
};
// In priority order: the first bit set decides.
const SubFormatRow kRelease2SubFormats[] = {
    {1u << 0, &KSDATAFORMAT_SUBTYPE_PCM},  {1u << 1, &KSDATAFORMAT_SUBTYPE_PCM},
    {1u << 2, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}, {1u << 3, &KSDATAFORMAT_SUBTYPE_ALAW},
    {1u << 4, &KSDATAFORMAT_SUBTYPE_MULAW},
};

// Spelled out rather than copied from the header's constants: the kernel runs no static
// constructors, so constant data may only hold values the compiler knows.
constexpr GUID kSignalProcessingModeAttributeId = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};

// Driver-lifetime constant data; the framework only reads through these pointers.
constexpr KSATTRIBUTE kSignalProcessingModeAttribute = {sizeof(KSATTRIBUTE), 0, kSignalProcessingModeAttributeId};
PKSATTRIBUTE const kRangeAttributes[] = {const_cast<PKSATTRIBUTE>(&kSignalProcessingModeAttribute)};
const KSATTRIBUTE_LIST kRangeAttributeList = {ARRAYSIZE(kRangeAttributes), const_cast<PKSATTRIBUTE*>(kRangeAttributes)};

// A range whose sub-format stays zero (the wildcard) when no row matches: the alternate
// setting carries something else, raw DSD words for instance.
void InitializeRange(KSDATARANGE_AUDIO* range, const GUID* subFormat, ULONG channels, ULONG bits) {
    RtlZeroMemory(range, sizeof *range);
    range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    if (subFormat != nullptr) range->DataRange.SubFormat = *subFormat;
    range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range->MaximumChannels = channels;
    range->MinimumBitsPerSample = bits;
    range->MaximumBitsPerSample = bits;
}

const GUID* Release1SubFormat(ULONG formatTag) {
    for (const SubFormatRow& row : kRelease1SubFormats) {
        if (row.code == formatTag) return row.subFormat;
    }
    return nullptr;
}

const GUID* Release2SubFormat(ULONG formats) {
    for (const SubFormatRow& row : kRelease2SubFormats) {
        if ((formats & row.code) != 0) return row.subFormat;
    }
    return nullptr;
}

// The rates of a release 1.0 type I format type descriptor: its continuous limits, or the
// smallest and largest discrete entries, counting only `currentRate` when it is not 0 (none
// counted leaves the range inverted, which offers no rate).
void Release1Rates(const UCHAR* formatType, ULONG currentRate, KSDATARANGE_AUDIO* range) {
    if (SampleFrequencyType(formatType) == 0) {
        range->MinimumSampleFrequency = SampleFrequency(formatType, 0);
        range->MaximumSampleFrequency = SampleFrequency(formatType, 1);
        return;
    }
    ULONG minimum = kHighestRate;
    ULONG maximum = kLowestRate;
    for (ULONG i = 0; i < SampleFrequencyType(formatType); ++i) {
        const ULONG rate = SampleFrequency(formatType, i);
        if (currentRate != 0 && rate != currentRate) continue;
        if (rate < minimum) minimum = rate;
        if (rate > maximum) maximum = rate;
    }
    range->MinimumSampleFrequency = minimum;
    range->MaximumSampleFrequency = maximum;
}

// The rate range of a release 2.0 stream's clock, read from the device at most once per build.
class StreamClockRates {
public:
    explicit StreamClockRates(CUSBAudioClockEntity* clock) : m_clock(clock) {}

    // STATUS_SUCCESS with `*known` false when the stream has no clock or the clock does not
    // answer; only running out of memory fails the build.
    NTSTATUS Get(bool* known, ULONG* minimum, ULONG* maximum) {
        if (!m_read) {
            m_read = true;
            m_status = m_clock != nullptr
                           ? m_clock->GetSampleRateRange(&m_minimum, &m_maximum, kLowestRate, kHighestRate)
                           : STATUS_NOT_SUPPORTED;
            if (!NT_SUCCESS(m_status)) {
                BRK7_TRACE_ERROR(380, "stream clock offers no rate range: 0x%08X", ULONG(m_status));
            }
        }
        if (m_status == STATUS_INSUFFICIENT_RESOURCES) return m_status;
        *known = NT_SUCCESS(m_status);
        *minimum = m_minimum;
        *maximum = m_maximum;
        return STATUS_SUCCESS;
    }

private:
    CUSBAudioClockEntity* m_clock;
    bool m_read = false;
    NTSTATUS m_status = STATUS_SUCCESS;
    ULONG m_minimum = 0;
    ULONG m_maximum = 0;
};

bool SameRange(const KSDATARANGE_AUDIO& a, const KSDATARANGE_AUDIO& b) {
    return RtlEqualMemory(&a.DataRange, &b.DataRange, sizeof a.DataRange) && a.MaximumChannels == b.MaximumChannels &&
           a.MinimumBitsPerSample == b.MinimumBitsPerSample && a.MaximumBitsPerSample == b.MaximumBitsPerSample &&
           a.MinimumSampleFrequency == b.MinimumSampleFrequency && a.MaximumSampleFrequency == b.MaximumSampleFrequency;
}

// Whether `range` joins the `accepted` ones. With a current rate, a range that holds it offers
// exactly that rate, and one that then repeats an accepted range adds nothing.
bool AcceptRange(KSDATARANGE_AUDIO* range, const KSDATARANGE_AUDIO* accepted, ULONG acceptedCount,
                 ULONG currentRate) {
    // A device may describe a continuous range upside down; it holds no rate at all.
    if (range->MinimumSampleFrequency > range->MaximumSampleFrequency) return false;
    if (currentRate == 0) return true;
    if (currentRate < range->MinimumSampleFrequency || currentRate > range->MaximumSampleFrequency) return false;
    range->MinimumSampleFrequency = currentRate;
    range->MaximumSampleFrequency = currentRate;
    for (ULONG i = 0; i < acceptedCount; ++i) {
        if (SameRange(accepted[i], *range)) return false;
    }
    return true;
}

// Widest first: more channels, then more bits for the same channels. The audio stack tries
// the ranges in list order.
void OrderWidestFirst(KSDATARANGE_AUDIO* ranges, ULONG count) {
    for (ULONG k = 0; k + 1 < count; ++k) {
        for (ULONG l = k + 1; l < count; ++l) {
            const bool moreChannels = ranges[l].MaximumChannels > ranges[k].MaximumChannels;
            const bool moreBits = ranges[l].MaximumChannels == ranges[k].MaximumChannels &&
                                  ranges[l].MaximumBitsPerSample > ranges[k].MaximumBitsPerSample;
            if (moreChannels || moreBits) {
                const KSDATARANGE_AUDIO swapped = ranges[k];
                ranges[k] = ranges[l];
                ranges[l] = swapped;
            }
        }
    }
}

}  // namespace

NTSTATUS CUSBAudioCL::BuildDataRanges(const StreamingInterface* stream, PULONG count, PKSDATARANGE** ranges) {
    PAGED_CODE();
    if (stream == nullptr || count == nullptr || ranges == nullptr) return STATUS_INVALID_PARAMETER;
    *count = 0;
    *ranges = nullptr;
    // One pointer and one range per alternate setting: setting 0 carries no format, which
    // leaves room for the attribute list entry.
    const ULONG slots = stream->alternateCount;
    if (slots == 0) return STATUS_SUCCESS;
    const SIZE_T bytes = SIZE_T(slots) * (sizeof(PKSDATARANGE) + sizeof(KSDATARANGE_AUDIO));
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, bytes);
    auto* pointers = reinterpret_cast<PKSDATARANGE*>(block);
    auto* audioRanges = reinterpret_cast<KSDATARANGE_AUDIO*>(block + SIZE_T(slots) * sizeof(PKSDATARANGE));
    for (ULONG i = 0; i < slots; ++i) pointers[i] = &audioRanges[i].DataRange;

    const bool release2 = IsRelease2();
    const ULONG currentRate = m_currentSampleRate;
    StreamClockRates clockRates(release2 && stream->terminal != nullptr ? stream->terminal->ClockEntity() : nullptr);
    ULONG accepted = 0;
    for (ULONG index = 1; index < slots; ++index) {
        const AlternateSetting& setting = stream->alternates[index];
        AlternateFormat format;
        // Sizes are only read from type I descriptors; any other type offers no PCM range.
        if (!ReadAlternateFormat(setting, release2, &format) || !CarriesFormatTypeI(format)) continue;
        KSDATARANGE_AUDIO range;
        if (release2) {
            bool known = false;
            ULONG minimum = 0;
            ULONG maximum = 0;
            const NTSTATUS status = clockRates.Get(&known, &minimum, &maximum);
            if (!NT_SUCCESS(status)) {
                ExFreePoolWithTag(block, kDriverPoolTag);
                return status;
            }
            if (!known) continue;
            InitializeRange(&range, Release2SubFormat(format.formats), format.channels, format.resolution);
            range.MinimumSampleFrequency = minimum;
            range.MaximumSampleFrequency = maximum;
        } else {
            // 8-bit samples are only offered as unsigned PCM8, never under the PCM tag.
            if (format.formats == kRelease1TagPcm && format.containerBits == kEightBitContainer) continue;
            InitializeRange(&range, Release1SubFormat(format.formats), format.channels, format.resolution);
            Release1Rates(setting.formatType, currentRate, &range);
        }
        if (!AcceptRange(&range, audioRanges, accepted, currentRate)) continue;
        audioRanges[accepted++] = range;
    }
    if (release2) OrderWidestFirst(audioRanges, accepted);

    ULONG entries = accepted;
    if (accepted != 0 && RtlIsNtDdiVersionAvailable(kNtDdiWindows81)) {
        audioRanges[accepted - 1].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        // accepted < slots: alternate setting 0 never adds a range.
        pointers[entries++] = reinterpret_cast<PKSDATARANGE>(const_cast<KSATTRIBUTE_LIST*>(&kRangeAttributeList));
    }
    BRK7_TRACE_INFO(381, "interface %u: %u data ranges of %u alternate settings%s", stream->interfaceNumber, accepted,
                    slots - 1, entries != accepted ? " and the attribute list" : "");
    *count = entries;
    *ranges = pointers;
    return STATUS_SUCCESS;
}
