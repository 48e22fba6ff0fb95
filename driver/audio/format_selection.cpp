// Selecting a stream format on the device: the alternate setting, the rate on the clock or the
// endpoint, the pipes, and the packet sizes that playback, capture and feedback work with.
#include "usb_audio_client.h"

#include "audio/audio_clock.h"
#include "audio/audio_device_rows.h"
#include "audio/packet_sizes.h"
#include "audio/rate_patterns.h"
#include "base/driver_trace.h"
#include "usb/endpoint_attributes.h"

namespace {

constexpr UCHAR kEndpointRequestOut = 0x22;  // class, host to device, endpoint
constexpr UCHAR kSetCur = 0x01;
// The control selector sits in the high byte of wValue, with the low byte 0.
constexpr USHORT kSamplingFrequencyControl = 0x0100;
constexpr UCHAR kSamplingFrequencyBit = 0x01;  // class-specific endpoint bmAttributes

// Copies the computed sizes into the stream record, where the playback packet layouts and the
// capture packet check read them. interval and maxBytesPerMs are not kept here; SelectFormat
// stores the interval separately for playback.
void StoreSizes(StreamingInterface* record, const StreamPacketSizes& sizes) {
    record->frameBytes = sizes.frameBytes;
    record->nominalBytes = sizes.nominalBytes;
    record->minimumBytes = sizes.minimumBytes;
    record->maximumBytes = sizes.maximumBytes;
    record->belowNominal = sizes.belowNominal ? TRUE : FALSE;
}

// The data endpoint's sizes for the matched format; all zero for alternate setting 0.
StreamPacketSizes SizesFor(const StreamingInterface* record, ULONG channels, ULONG containerBits, ULONG rate,
                           bool highSpeed) {
    // Alternate setting 0 has no data endpoint, so every input is passed as 0, which gives
    // all-zero sizes with interval 1: the shape of a closed stream.
    const USB_ENDPOINT_DESCRIPTOR* endpoint = record->Current().dataEndpoint;
    if (endpoint == nullptr) return ComputePacketSizes(0, 0, 0, 0, 0, highSpeed);
    return ComputePacketSizes(channels, containerBits, rate, endpoint->bInterval, endpoint->wMaxPacketSize,
                              highSpeed);
}

}  // namespace

// Implicit feedback is in use when HasImplicitFeedback says so, or when alternate 1 of the capture
// stream has a data endpoint whose usage type is implicit feedback data. At least two alternates
// are needed because alternate 0 carries no endpoint.
bool CUSBAudioCL::UsesImplicitFeedback() const {
    if (HasImplicitFeedback()) return true;
    if (m_capture == nullptr || m_capture->alternateCount < 2) return false;
    const USB_ENDPOINT_DESCRIPTOR* data = m_capture->alternates[1].dataEndpoint;
    return data != nullptr && EndpointUsageType(data->bmAttributes) == EndpointUsage::kImplicitFeedbackData;
}

// Zeroes the active, pending and last device feedback values under the feedback lock, which
// SubmitPlaybackTransfer also takes to read activeValue. While activeValue stays 0,
// explicit-feedback playback is refused. The carried fraction is not touched, and streams without
// a feedback pipe are left alone.
void CUSBAudioCL::ClearFeedbackValues(StreamingInterface* record) {
    if (record->feedbackPipe == nullptr) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&record->feedback.lock, &lock);
    record->feedback.activeValue = 0;
    record->feedback.pendingValue = 0;
    record->feedback.lastDeviceValue = 0;
    KeReleaseInStackQueuedSpinLock(&lock);
}

// On release 2 the clock rate is set before the alternate switch, so a clock failure stops before
// anything is switched. On release 1 the rate goes to the data endpoint after the switch, because
// only then is the new setting's endpoint current. Inactive selections (alternate 0) set no rate.
NTSTATUS CUSBAudioCL::ApplyFormat(StreamingInterface* record, ULONG alternate, ULONG sampleRate, bool active) {
    PAGED_CODE();
    if (active && IsRelease2()) {
        CUSBAudioClockEntity* clock = StreamClock(record);
        const NTSTATUS status = clock != nullptr ? clock->SetSampleRate(sampleRate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) return status;
    }
    NTSTATUS status = SwitchAlternate(record, alternate);
    if (!NT_SUCCESS(status)) return status;
    const AlternateSetting& setting = record->Current();
    // Release 1.0 sets the rate on the data endpoint, when it has the control.
    if (active && !IsRelease2() && setting.classEndpoint != nullptr &&
        (setting.classEndpoint[3] & kSamplingFrequencyBit) != 0) {
        // The rate goes out as three little-endian bytes, so 48000 (0x00BB80) is sent as 0x80,
        // 0xBB, 0x00. The condition above reads byte 3 of the class-specific endpoint descriptor
        // as its bmAttributes.
        UCHAR rate[3] = {UCHAR(sampleRate), UCHAR(sampleRate >> 8), UCHAR(sampleRate >> 16)};
        // The request's result becomes the return value, and the data endpoint's address is the
        // recipient.
        status = ClassOrVendorRequest(kEndpointRequestOut, kSetCur, kSamplingFrequencyControl,
                                      setting.dataEndpoint->bEndpointAddress, sizeof rate, rate);
    }
    return status;
}

// Closes the stream when channels, bits or rate is 0. Otherwise it matches an alternate, applies
// it, computes and stores the packet sizes, and in non-implicit modes records the rate and resets
// playback pacing. Every failure returns before the stored sizes change, although the playback
// feedback values have already been cleared by then.
NTSTATUS CUSBAudioCL::SelectFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                                   ULONG sampleRate, FeedbackMode mode, SelectedFormat* selected) {
    PAGED_CODE();
    StreamingInterface* record = StreamFor(direction);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    const bool active = channels != 0 && bitsPerSample != 0 && sampleRate != 0;
    const bool implicit = mode == FeedbackMode::kImplicit;
    const bool playback = direction != kCaptureDirection;
    if (playback) {
        ClearFeedbackValues(record);
        if (active && !implicit) {
            // Without feedback the packets follow the rate's pattern, so only tabled rates play.
            m_patternRow = FindRatePattern(sampleRate);
            // A null row rejects the format before any alternate is touched. m_patternRow stays
            // null, which SubmitPlaybackTransfer checks.
            if (m_patternRow == nullptr) return STATUS_NOT_SUPPORTED;
        }
    }
    ULONG alternate = 0;
    selected->channels = 0;
    selected->containerBits = 0;
    if (active) {
        const NTSTATUS status = MatchAlternate(record, formatTag, channels, bitsPerSample, sampleRate, &alternate,
                                               &selected->channels, &selected->containerBits);
        if (!NT_SUCCESS(status)) return status;
    }
    const NTSTATUS status = ApplyFormat(record, alternate, sampleRate, active);
    if (!NT_SUCCESS(status)) return status;

    StreamPacketSizes& sizes = selected->sizes;
    // Rate 0 for an inactive stream yields all-zero sizes, so a closed stream stores zero packet
    // sizes.
    sizes = SizesFor(record, selected->channels, selected->containerBits, active ? sampleRate : 0, IsHighSpeed());
    if (implicit && active) {
        // PlanImplicitPackets divides by frameBytes, so an implicit format without a frame size is
        // refused.
        if (sizes.frameBytes == 0) return STATUS_INVALID_PARAMETER;
        if ((m_rowFlags & kRowWideImplicitFeedback) != 0) {
            // Only device rows with this flag get an extra frame of room in either direction.
            // dataEndpoint is non-null here because a non-zero frameBytes means SizesFor found an
            // endpoint.
            WidenImplicitFeedbackLimits(&sizes, record->Current().dataEndpoint->wMaxPacketSize);
        }
    }
    StoreSizes(record, sizes);
    // Implicit feedback leaves the stored rate, the pattern position and the feedback value alone.
    if (implicit) return STATUS_SUCCESS;
    record->sampleRate = active ? sampleRate : 0;
    if (playback) {
        // A new playback format starts at entry 0 of the pattern. The service interval is what the
        // pattern and high-speed feedback paths step by for each packet.
        m_patternPosition = 0;
        m_playbackServiceInterval = sizes.interval;
    }
    // When this stream and the playback stream both have feedback pipes, the playback stream's
    // pending value is seeded with NominalFeedback for the direction just selected, under the
    // playback feedback lock.
    if (record->feedbackPipe != nullptr && m_playback != nullptr && m_playback->feedbackPipe != nullptr) {
        const ULONG nominal = NominalFeedback(direction);
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_playback->feedback.lock, &lock);
        m_playback->feedback.pendingValue = nominal;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    return STATUS_SUCCESS;
}

// Explicit or no feedback: the buffer size is milliseconds times what the endpoint carries per
// millisecond. For example, 10 ms at a full-speed wMaxPacketSize of 196 gives 1960 bytes.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                                            ULONG sampleRate, ULONG milliseconds, PULONG outChannels,
                                            PULONG outContainerBits, PULONG outBufferBytes) {
    PAGED_CODE();
    SelectedFormat selected;
    const NTSTATUS status = SelectFormat(direction, formatTag, channels, bitsPerSample, sampleRate,
                                         FeedbackMode::kExplicitOrNone, &selected);
    if (!NT_SUCCESS(status)) return status;
    *outChannels = selected.channels;
    *outContainerBits = selected.containerBits;
    *outBufferBytes = milliseconds * selected.sizes.maxBytesPerMs;
    return STATUS_SUCCESS;
}

// The implicit-feedback variant also reports the bytes the nominal packets carry over the period
// and how many frames the packets may fall short or run over, taken from
// ImplicitFeedbackBudgetFor.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bitsPerSample,
                                            ULONG sampleRate, ULONG milliseconds, PULONG outChannels,
                                            PULONG outContainerBits, PULONG outNominalBytes,
                                            PLONG outFramesBelowNominal, PULONG outFramesAboveNominal,
                                            PULONG outBufferBytes) {
    PAGED_CODE();
    SelectedFormat selected;
    const NTSTATUS status = SelectFormat(direction, formatTag, channels, bitsPerSample, sampleRate,
                                         FeedbackMode::kImplicit, &selected);
    if (!NT_SUCCESS(status)) return status;
    const ImplicitFeedbackBudget budget = ImplicitFeedbackBudgetFor(selected.sizes, milliseconds, IsHighSpeed());
    *outChannels = selected.channels;
    *outContainerBits = selected.containerBits;
    *outNominalBytes = budget.nominalBytes;
    *outFramesBelowNominal = budget.framesBelowNominal;
    *outFramesAboveNominal = budget.framesAboveNominal;
    *outBufferBytes = milliseconds * selected.sizes.maxBytesPerMs;
    return STATUS_SUCCESS;
}
