#include "data_range_intersection.h"

#include "audio/filter_descriptor.h"
#include "audio/usb_audio_client.h"
#include "base/audio_adapter_interface.h"
#include "base/driver_trace.h"

static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == kIntersectionResultBytes, "intersection result layout");

namespace {

constexpr USHORT kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
constexpr ULONG kStereoChannels = 2;

// What the client's range and the pin's own range have in common.
struct CommonRange {
    ULONG channels;
    ULONG minimumBits;
    ULONG maximumBits;
    ULONG minimumRate;
    ULONG maximumRate;
};

// Only ranges that carry the audio fields can be read as KSDATARANGE_AUDIO.
const KSDATARANGE_AUDIO* AudioRange(const KSDATARANGE* range) {
    if (range == nullptr || range->FormatSize < sizeof(KSDATARANGE_AUDIO)) return nullptr;
    return reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }
ULONG Larger(ULONG a, ULONG b) { return a > b ? a : b; }

// The direction of a streaming pin from its data flow.
NTSTATUS PinDirection(const PCFILTER_DESCRIPTOR& filter, ULONG pin, ULONG* direction) {
    if (filter.Pins == nullptr || filter.PinSize != sizeof(FilterElement) || pin >= filter.PinCount) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (FilterPin(filter, pin)->pin.KsPinDescriptor.DataFlow) {
    case KSPIN_DATAFLOW_IN:
        *direction = kPlaybackDirection;
        return STATUS_SUCCESS;
    case KSPIN_DATAFLOW_OUT:
        *direction = kCaptureDirection;
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Whether one of the direction's ranges offers exactly the common channel count and covers the
// common bits and rates. The range list also holds the attribute list that follows a range
// flagged KSDATARANGE_ATTRIBUTES: it is no range and is stepped over, never read as one.
bool DirectionOffers(const FilterDescriptorRecord& record, ULONG direction, const CommonRange& common) {
    const bool capture = direction == kCaptureDirection;
    const ULONG count = capture ? record.captureRangeCount : record.playbackRangeCount;
    const PKSDATARANGE* ranges = capture ? record.captureRanges : record.playbackRanges;
    if (ranges == nullptr) return false;
    for (ULONG i = 0; i < count; ++i) {
        const PKSDATARANGE entry = ranges[i];
        if (entry == nullptr) continue;
        const bool attributesFollow = (entry->Flags & KSDATARANGE_ATTRIBUTES) != 0;
        const KSDATARANGE_AUDIO* range = AudioRange(entry);
        if (range != nullptr && range->MaximumChannels == common.channels &&
            range->MinimumBitsPerSample <= common.minimumBits && common.maximumBits <= range->MaximumBitsPerSample &&
            range->MinimumSampleFrequency <= common.minimumRate &&
            common.maximumRate <= range->MaximumSampleFrequency) {
            return true;
        }
        if (attributesFollow) ++i;
    }
    return false;
}

}  // namespace

NTSTATUS IntersectDataRange(const FilterDescriptorRecord& record, ULONG lockedRate, IAudioAdapter* adapter,
                            ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE ownRange, ULONG outputLength,
                            PVOID result, PULONG resultLength) {
    PAGED_CODE();
    if (clientRange == nullptr || ownRange == nullptr || resultLength == nullptr || adapter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Mixing through the legacy sound path is never offered.
    if (IsEqualGUIDAligned(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
    if (outputLength == 0 || result == nullptr) {
        *resultLength = kIntersectionResultBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < kIntersectionResultBytes) return STATUS_BUFFER_TOO_SMALL;
    // The client's range comes from outside: a range too short to carry the audio fields (a
    // wildcard range, say) cannot be intersected.
    const KSDATARANGE_AUDIO* client = AudioRange(clientRange);
    const KSDATARANGE_AUDIO* own = AudioRange(ownRange);
    if (client == nullptr || own == nullptr) return STATUS_NO_MATCH;
    // Mono-only clients are left to the audio stack's own channel conversion.
    if (client->MaximumChannels < kStereoChannels) return STATUS_NO_MATCH;

    auto* format = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result);
    RtlCopyMemory(&format->DataFormat, &own->DataRange, sizeof format->DataFormat);
    format->DataFormat.FormatSize = kIntersectionResultBytes;
    // The own range's flags are not carried over: the last own range is flagged as followed by
    // an attribute list, and the format built here is followed by none.
    format->DataFormat.Flags = 0;
    WAVEFORMATEXTENSIBLE& wave = format->WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;

    CommonRange common;
    common.channels = Smaller(client->MaximumChannels, own->MaximumChannels);
    common.maximumBits = Smaller(client->MaximumBitsPerSample, own->MaximumBitsPerSample);
    common.minimumBits = Larger(client->MinimumBitsPerSample, own->MinimumBitsPerSample);
    common.minimumRate = Larger(client->MinimumSampleFrequency, own->MinimumSampleFrequency);
    common.maximumRate = Smaller(client->MaximumSampleFrequency, own->MaximumSampleFrequency);

    ULONG direction;
    const NTSTATUS status = PinDirection(record.filter, pin, &direction);
    if (!NT_SUCCESS(status)) return status;
    // While the subdevice is registered for one rate, only that rate is offered.
    if (lockedRate != 0 && (common.minimumRate != lockedRate || common.maximumRate != lockedRate)) {
        return STATUS_NO_MATCH;
    }
    if (!DirectionOffers(record, direction, common)) return STATUS_NO_MATCH;
    // The narrowing is advisory: whatever it reports, the bounds it leaves are checked below.
    adapter->ClampRateRange(direction, &common.minimumRate, &common.maximumRate);

    if (common.maximumRate < common.minimumRate || common.maximumBits < common.minimumBits) return STATUS_NO_MATCH;
    const ULONG blockAlign = common.maximumBits * common.channels / 8;
    const ULONGLONG bytesPerSecond = ULONGLONG(blockAlign) * common.maximumRate;
    // Device-reported rates and widths that no 32-bit format field can hold are no match.
    if (blockAlign > 0xFFFF || common.channels > 0xFFFF || common.maximumBits > 0xFFFF ||
        bytesPerSecond > 0xFFFFFFFFull) {
        BRK7_TRACE_ERROR(680, "intersection on pin %u: %u channels, %u bits, %u Hz do not fit a format", pin,
                         common.channels, common.maximumBits, common.maximumRate);
        return STATUS_NO_MATCH;
    }
    wave.Format.nChannels = USHORT(common.channels);
    wave.Format.nSamplesPerSec = common.maximumRate;
    wave.Format.wBitsPerSample = USHORT(common.maximumBits);
    wave.Format.nBlockAlign = USHORT(blockAlign);
    wave.Format.nAvgBytesPerSec = ULONG(bytesPerSecond);
    wave.Format.cbSize = kExtensibleExtraBytes;
    wave.Samples.wValidBitsPerSample = USHORT(common.maximumBits);
    wave.dwChannelMask = common.channels == kStereoChannels ? KSAUDIO_SPEAKER_STEREO : 0;
    wave.SubFormat = own->DataRange.SubFormat;
    format->DataFormat.SampleSize = blockAlign;
    *resultLength = kIntersectionResultBytes;
    return STATUS_SUCCESS;
}
