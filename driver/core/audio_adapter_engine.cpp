// The streaming engine's side of the adapter: its mutex, the format each direction streams and
// the USB streaming state of each direction. The WaveRT stream's calls (opening a direction with
// its format, queueing, starting and stopping) wait for the WaveRT stream and refuse with
// STATUS_NOT_SUPPORTED until it exists; the engine's clients are started through Engine().
#include "core/audio_adapter.h"

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"
#include "core/device_lifecycle.h"

void CAudioAdapter::MarkDeviceGone() { InterlockedExchange(&DeviceExtensionOf(m_functionalDevice)->deviceGone, 1); }

NTSTATUS CAudioAdapter::SelectFormat(ULONG direction) {
    PAGED_CODE();
    const ULONG rate = m_pendingSampleRate != 0 ? m_pendingSampleRate : m_currentSampleRate;
    USHORT formatTag = m_dsdMode == 0 && m_waveFormat == kSampleTypeIeeeFloat ? USHORT(kFormatTagIeeeFloat)
                                                                             : USHORT(kFormatTagPcm);
    ULONG channels = 0;
    ULONG bits = 0;
    NTSTATUS status = m_usbAudio.GetMaximumFormat(direction, formatTag, rate, &channels, &bits);
    if (status == STATUS_NO_MATCH && formatTag == kFormatTagIeeeFloat) {
        formatTag = USHORT(kFormatTagPcm);
        status = m_usbAudio.GetMaximumFormat(direction, formatTag, rate, &channels, &bits);
    }
    if (!NT_SUCCESS(status)) return status;
    if (IsDsdCapable()) {
        status = m_usbAudio.SetStreamMode(m_dsdMode);
        if (!NT_SUCCESS(status)) return status;
    }
    const PerformanceValues& performance = g_driver.performance;
    const ULONG milliseconds = direction == kPlaybackDirection ? performance.param1 : performance.param3;
    ULONG activeChannels = 0;
    ULONG activeBits = 0;
    TransferLimits limits = {};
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
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(50, "direction %u kept its alternate setting: 0x%08X", direction, ULONG(status));
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::OpenPipe(ULONG direction, USHORT formatTag, ULONG channels,
                                                ULONG bitsPerSample, ULONG sampleRate) {
    return STATUS_NOT_SUPPORTED;  // served by the streaming engine
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::ClosePipe(ULONG direction) {
    return STATUS_NOT_SUPPORTED;  // served by the streaming engine
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::QueuePlaybackRequest(PVOID buffer, ULONG length) {
    return STATUS_NOT_SUPPORTED;  // served by the streaming engine
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::QueueCaptureRequest(PVOID buffer, ULONG length) {
    return STATUS_NOT_SUPPORTED;  // served by the streaming engine
}

// Nothing can be queued before the engine exists, so there is nothing to flush.
STDMETHODIMP_(void) CAudioAdapter::FlushPlaybackRequests() {}

STDMETHODIMP_(void) CAudioAdapter::FlushCaptureRequests() {}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::StartStream(ULONG direction, ULONG bufferBytes) {
    return STATUS_NOT_SUPPORTED;  // served by the streaming engine
}

STDMETHODIMP_(NTSTATUS) CAudioAdapter::StopStream(ULONG direction) {
    return STATUS_NOT_SUPPORTED;  // served by the streaming engine
}
