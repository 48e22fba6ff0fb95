// The streaming engine's side of the adapter: its mutex, the format each direction streams, the
// USB streaming state of each direction, and the WaveRT stream's calls: opening a direction
// with the stream's format, queueing its buffer's regions, starting and stopping it.
#include "core/audio_adapter.h"

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"
#include "core/device_lifecycle.h"

// Sets the device extension's deviceGone flag with an interlocked exchange; nothing in this file
// clears it again.
void CAudioAdapter::MarkDeviceGone() { InterlockedExchange(&DeviceExtensionOf(m_functionalDevice)->deviceGone, 1); }

// Requires the engine mutex. The rate is the pending rate when one exists, otherwise the current
// rate: pending 0 and current 48000 gives 48000. Samples are float only when DSD mode is 0 and the
// driver-wide WaveFormat is float; any other case uses PCM.
NTSTATUS CAudioAdapter::SelectFormat(ULONG direction) {
    PAGED_CODE();
    const PipeRecord& pipe = m_engine.Pipe(direction);
    ULONG rate = m_pendingSampleRate != 0 ? m_pendingSampleRate : m_currentSampleRate;
    USHORT formatTag = m_dsdMode == 0 && m_waveFormat == kSampleTypeIeeeFloat ? USHORT(kFormatTagIeeeFloat)
                                                                             : USHORT(kFormatTagPcm);
    ULONG channels = 0;
    ULONG bits = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // An output-only device plays a WaveRT stream in the stream's own format; capture paced
    // playback keeps the device-wide format for capture.
    const bool streamFormat = IsOutputOnly() && pipe.open &&
                              !(direction == kCaptureDirection && m_usbAudio.UsesImplicitFeedback());
    if (streamFormat) {
        formatTag = pipe.requested.formatTag;
        channels = pipe.requested.channels;
        bits = pipe.requested.bitsPerSample;
        rate = pipe.requested.sampleRate;
    } else {
        status = m_usbAudio.GetMaximumFormat(direction, formatTag, rate, &channels, &bits);
        // A device with no float format for this direction at this rate gets one more try with PCM
        // at the same rate. Other failures are returned unchanged.
        if (status == STATUS_NO_MATCH && formatTag == kFormatTagIeeeFloat) {
            formatTag = USHORT(kFormatTagPcm);
            status = m_usbAudio.GetMaximumFormat(direction, formatTag, rate, &channels, &bits);
        }
    }
    if (!NT_SUCCESS(status)) return status;
    // Only a DSD-capable device is told the mode, so a device without DSD never gets a stream-mode
    // call.
    if (IsDsdCapable()) {
        status = m_usbAudio.SetStreamMode(m_dsdMode);
        if (!NT_SUCCESS(status)) return status;
    }
    const PerformanceValues& performance = g_driver.performance;
    // Playback sizes its transfers from the Performance value param1 and capture from param3.
    const ULONG milliseconds = direction == kPlaybackDirection ? performance.param1 : performance.param3;
    ULONG activeChannels = 0;
    ULONG activeBits = 0;
    TransferLimits limits = {};
    // Implicit feedback also yields a nominal size and deviation bounds for the engine's transfer
    // limits; without it only maxBytes is filled.
    if (m_usbAudio.UsesImplicitFeedback()) {
        ULONG framesAbove = 0;
        status = m_usbAudio.SelectStreamingFormat(direction, formatTag, channels, bits, rate, milliseconds,
                                                  &activeChannels, &activeBits, &limits.nominalBytes,
                                                  &limits.minDeviation, &framesAbove, &limits.maxBytes);
        limits.maxDeviation = LONG(framesAbove);
    } else {
        status = m_usbAudio.SelectStreamingFormat(direction, formatTag, channels, bits, rate, milliseconds,
                                                  &activeChannels, &activeBits, &limits.maxBytes);
    }
    if (!NT_SUCCESS(status)) return status;
    // The active format records the DSD mode and the container width and channel count the device
    // chose, which can differ from what was asked.
    m_engine.SetActiveFormat(direction, {m_dsdMode, formatTag, activeBits, activeChannels, rate}, limits);
    return STATUS_SUCCESS;
}

void CAudioAdapter::LockEngine() {
    PAGED_CODE();
    KeWaitForSingleObject(&m_engineMutex, Executive, KernelMode, FALSE, nullptr);
}

void CAudioAdapter::UnlockEngine() { KeReleaseMutex(&m_engineMutex, FALSE); }

void CAudioAdapter::CloseUsbStream(ULONG direction) {
    PAGED_CODE();
    // A direction already on alternate setting 0 is left alone.
    if (m_usbAudio.GetCurrentAlternate(direction) == 0) return;
    ULONG channels = 0;
    ULONG containerBits = 0;
    ULONG bufferBytes = 0;
    NTSTATUS status;
    // All-zero channels, bits and rate select the zero-bandwidth setting.
    if (m_usbAudio.UsesImplicitFeedback()) {
        ULONG nominalBytes = 0;
        LONG framesBelow = 0;
        ULONG framesAbove = 0;
        status = m_usbAudio.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, &channels, &containerBits, &nominalBytes,
                                                  &framesBelow, &framesAbove, &bufferBytes);
    } else {
        status = m_usbAudio.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, &channels, &containerBits, &bufferBytes);
    }
    // A failure is only traced; the caller carries on as though the stream were closed.
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(50, "direction %u kept its alternate setting: 0x%08X", direction, ULONG(status));
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::OpenPipe(ULONG direction, USHORT formatTag, ULONG channels,
                                                ULONG bitsPerSample, ULONG sampleRate) {
    PAGED_CODE();
    // Only the playback and capture directions are accepted, and only when the device has a stream
    // for that direction. A removed device refuses new opens.
    if (direction > kCaptureDirection || m_usbAudio.StreamFor(direction) == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsRemoved()) return STATUS_DELETE_PENDING;
    // The direction's queued WaveRT requests are flushed before the engine mutex is taken.
    m_engine.FlushWaveRtRequests(direction);
    LockEngine();
    const NTSTATUS status = OpenPipeLocked(direction, formatTag, channels, bitsPerSample, sampleRate);
    UnlockEngine();
    return status;
}

NTSTATUS CAudioAdapter::OpenPipeLocked(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                       ULONG sampleRate) {
    PipeRecord& pipe = m_engine.Pipe(direction);
    const ActiveFormat& requested = pipe.requested;
    // The tag counts too: a stream that reopens with float samples of the same width must not
    // be converted as integers.
    const bool sameFormat = requested.formatTag == formatTag && requested.channels == channels &&
                            requested.bitsPerSample == bitsPerSample && requested.sampleRate == sampleRate;
    // Reopening with the same tag, channels, width and rate skips every check below.
    if (!sameFormat) {
        // Only an output-only device without an ASIO client lets a stream choose the rate.
        if ((!IsOutputOnly() || m_asioClientPresent != 0) && sampleRate != m_currentSampleRate) return STATUS_NO_MATCH;
        const PipeRecord& other = m_engine.Pipe(direction ^ 1);
        // On a shared clock, an open opposite pipe fixes the rate that this pipe may use.
        if (StreamsShareClock() && other.open && other.requested.sampleRate != sampleRate) return STATUS_NO_MATCH;
        const NTSTATUS status =
            m_usbAudio.IsFormatSupported(direction, formatTag, channels, bitsPerSample, sampleRate, nullptr, nullptr);
        if (!NT_SUCCESS(status)) return status;
        pipe.requested = {0, formatTag, bitsPerSample, channels, sampleRate};
    }
    // This runs even for an unchanged format, so a rate that differs from the current one always
    // becomes the pending rate.
    if (sampleRate != m_currentSampleRate) m_pendingSampleRate = sampleRate;
    pipe.open = TRUE;
    // A running direction keeps the active format it already has; only an idle one selects a new
    // format now.
    if (m_engine.RunCount(direction) == 0) {
        const NTSTATUS status = SelectFormat(direction);
        if (!NT_SUCCESS(status)) {
            // Closing undoes pipe.open and may clear the requested format and the pending rate set
            // just above.
            ClosePipeLocked(direction);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::ClosePipe(ULONG direction) {
    PAGED_CODE();
    if (direction > kCaptureDirection) return STATUS_INVALID_PARAMETER;
    LockEngine();
    ClosePipeLocked(direction);
    UnlockEngine();
    return STATUS_SUCCESS;
}

void CAudioAdapter::ClosePipeLocked(ULONG direction) {
    PipeRecord& pipe = m_engine.Pipe(direction);
    PipeRecord& other = m_engine.Pipe(direction ^ 1);
    pipe.open = FALSE;
    // Paced by capture, playback's format decides capture's too: both go only with both pipes.
    if (!m_usbAudio.UsesImplicitFeedback()) {
        pipe.requested = {};
    } else if (!other.open) {
        pipe.requested = {};
        other.requested = {};
    }
    // The pending rate lasts only while the opposite pipe is still open.
    if (!other.open) m_pendingSampleRate = 0;
    // The USB interface goes back to zero bandwidth only when the engine is not running this
    // direction.
    if (m_engine.RunCount(direction) == 0) CloseUsbStream(direction);
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::QueuePlaybackRequest(PVOID buffer, ULONG length) {
    // Always reports success; the engine call returns nothing to pass on.
    m_engine.QueueWaveRtRequest(kPlaybackDirection, buffer, length);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::QueueCaptureRequest(PVOID buffer, ULONG length) {
    m_engine.QueueWaveRtRequest(kCaptureDirection, buffer, length);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAudioAdapter::FlushPlaybackRequests() { m_engine.FlushWaveRtRequests(kPlaybackDirection); }

STDMETHODIMP_(void) CAudioAdapter::FlushCaptureRequests() { m_engine.FlushWaveRtRequests(kCaptureDirection); }

STDMETHODIMP_(NTSTATUS) CAudioAdapter::StartStream(ULONG direction, ULONG bufferBytes) {
    PAGED_CODE();
    // Starting is left wholly to the engine, which uses the format SelectFormat set earlier.
    return m_engine.StartWaveRtStream(direction, bufferBytes);
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::StopStream(ULONG direction) {
    PAGED_CODE();
    return m_engine.StopWaveRtStream(direction);
}
