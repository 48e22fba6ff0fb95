// Device-level sample rate control: release 2.0 asks the clock entity behind each stream's
// terminal; release 1.0 has no clocks and reads the rates from the format type descriptors.
#include "usb_audio_client.h"

#include "audio/audio_clock.h"
#include "audio/audio_terminal.h"
#include "audio/streaming_descriptors.h"
#include "base/driver_trace.h"

namespace {

constexpr ULONG kLowestBound = 0;
constexpr ULONG kHighestBound = 0xFFFFFFFF;

// Smallest and largest of the values seen; 0 counts as not yet set for the minimum.
void Widen(ULONG value, PULONG minimum, PULONG maximum) {
    if (*minimum == 0 || value < *minimum) *minimum = value;
    if (value > *maximum) *maximum = value;
}

// The rates a release 1.0 type I format type descriptor lists: its continuous limits or the
// smallest and largest discrete entries.
void WidenByFormatRates(const UCHAR* formatType, PULONG minimum, PULONG maximum) {
    const ULONG entries = SampleFrequencyType(formatType) == 0 ? 2 : SampleFrequencyType(formatType);
    for (ULONG i = 0; i < entries; ++i) Widen(SampleFrequency(formatType, i), minimum, maximum);
}

}  // namespace

CUSBAudioClockEntity* CUSBAudioCL::StreamClock(const StreamingInterface* record) const {
    // Under release 2.0 a terminal whose clock link failed stays in the model when it was not
    // the last entity linked; it has no clock to ask.
    return record != nullptr && IsRelease2() ? record->terminal->ClockEntity() : nullptr;
}

NTSTATUS CUSBAudioCL::IsDeviceSampleRateSupported(ULONG rate) {
    PAGED_CODE();
    StreamingInterface* record = m_capture != nullptr ? m_capture : m_playback;
    if (record == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (IsRelease2()) {
        CUSBAudioClockEntity* clock = StreamClock(record);
        return clock != nullptr && NT_SUCCESS(clock->IsSampleRateSupported(rate)) ? STATUS_SUCCESS
                                                                                  : STATUS_INVALID_PARAMETER;
    }
    if (record->alternateCount < 2) return STATUS_INVALID_PARAMETER;
    for (ULONG index = 1; index < record->alternateCount; ++index) {
        const UCHAR* formatType = record->alternates[index].formatType;
        if (formatType != nullptr && formatType[3] == kFormatTypeI && FormatTypeOffersRate(formatType, rate)) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

bool CUSBAudioCL::HasFixedRate() const { return m_capture != nullptr || m_playback == nullptr; }

NTSTATUS CUSBAudioCL::SettleStartRate(ULONG wanted, PULONG rate) {
    PAGED_CODE();
    *rate = wanted != 0 ? wanted : kStartSampleRate;
    const NTSTATUS status = IsDeviceSampleRateSupported(*rate);
    if (status != STATUS_INVALID_PARAMETER) return status;
    const ULONG direction = m_playback != nullptr ? kPlaybackDirection : kCaptureDirection;
    ULONG channels = 0;
    ULONG minimumBits = 0;
    ULONG maximumBits = 0;
    ULONG lowest = 0;
    ULONG highest = 0;
    const bool known =
        NT_SUCCESS(GetStreamCapabilities(direction, &channels, &minimumBits, &maximumBits, &lowest, &highest));
    *rate = known ? lowest : kStartSampleRate;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SetDeviceSampleRate(ULONG rate) {
    PAGED_CODE();
    bool failed = false;
    // Both streams are set even when they share a clock; a failure of the first does not
    // keep the second from being tried.
    StreamingInterface* const records[] = {m_playback, m_capture};
    for (StreamingInterface* record : records) {
        if (record == nullptr) continue;
        NTSTATUS status = STATUS_NOT_IMPLEMENTED;  // release 1.0 sets rates per endpoint
        if (IsRelease2()) {
            CUSBAudioClockEntity* clock = StreamClock(record);
            status = clock != nullptr ? clock->SetSampleRate(rate) : STATUS_NOT_SUPPORTED;
        }
        if (!NT_SUCCESS(status)) {
            BRK7_TRACE_ERROR(350, "interface %u: rate %u not set: 0x%08X", record->interfaceNumber, rate,
                             ULONG(status));
            failed = true;
        }
    }
    m_currentSampleRate = rate;
    return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

bool CUSBAudioCL::IsClockStable(ULONG direction) {
    PAGED_CODE();
    if (!IsRelease2()) return true;
    CUSBAudioClockEntity* clock = StreamClock(StreamFor(direction));
    return clock != nullptr && clock->IsValid();
}

NTSTATUS CUSBAudioCL::ClampRateRange(ULONG direction, PULONG minimum, PULONG maximum) {
    PAGED_CODE();
    StreamingInterface* record = StreamFor(direction);
    if (IsRelease2()) {
        if (minimum == nullptr || maximum == nullptr) return STATUS_INVALID_PARAMETER;
        CUSBAudioClockEntity* clock = StreamClock(record);
        if (clock == nullptr) return STATUS_INVALID_PARAMETER;
        const ULONG lower = *minimum;
        const ULONG upper = *maximum;
        return clock->GetSampleRateRange(minimum, maximum, lower, upper);
    }
    if (minimum == nullptr || maximum == nullptr) return STATUS_SUCCESS;
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG lower = *minimum;
    const ULONG upper = *maximum;
    // The running limits start inverted, so a range holding no offered rate stays inverted.
    ULONG highest = lower;
    ULONG lowest = upper;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 1; index < record->alternateCount; ++index) {
        const UCHAR* formatType = record->alternates[index].formatType;
        if (formatType == nullptr) continue;
        if (formatType[3] != kFormatTypeI) {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        const bool continuous = SampleFrequencyType(formatType) == 0;
        const ULONG entries = continuous ? 2 : SampleFrequencyType(formatType);
        for (ULONG i = 0; i < entries; ++i) {
            const ULONG rate = SampleFrequency(formatType, i);
            // A continuous range offers its upper limit as a maximum and its lower as a minimum.
            const bool mayRaise = !continuous || i == 1;
            const bool mayLower = !continuous || i == 0;
            if (mayRaise && rate <= upper && rate >= highest) highest = rate;
            if (mayLower && rate >= lower && rate <= lowest) lowest = rate;
        }
    }
    *minimum = lowest;
    *maximum = highest;
    return status;
}

NTSTATUS CUSBAudioCL::GetStreamCapabilities(ULONG direction, PULONG maximumChannels, PULONG minimumContainerBits,
                                            PULONG maximumContainerBits, PULONG minimumRate, PULONG maximumRate) {
    PAGED_CODE();
    StreamingInterface* record = StreamFor(direction);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    *maximumChannels = 0;
    *minimumContainerBits = 0;
    *maximumContainerBits = 0;
    *minimumRate = 0;
    *maximumRate = 0;
    if (IsRelease2()) {
        CUSBAudioClockEntity* clock = StreamClock(record);
        if (clock == nullptr) return STATUS_NOT_SUPPORTED;
        const NTSTATUS status = clock->GetSampleRateRange(minimumRate, maximumRate, kLowestBound, kHighestBound);
        if (!NT_SUCCESS(status)) return status;
    }
    for (ULONG index = 0; index < record->alternateCount; ++index) {
        AlternateFormat format;
        if (!ReadAlternateFormat(record->alternates[index], IsRelease2(), &format)) continue;
        if (!CarriesFormatTypeI(format)) continue;
        if (format.channels > *maximumChannels) *maximumChannels = format.channels;
        Widen(format.containerBits, minimumContainerBits, maximumContainerBits);
        if (!IsRelease2()) WidenByFormatRates(record->alternates[index].formatType, minimumRate, maximumRate);
    }
    return STATUS_SUCCESS;
}
