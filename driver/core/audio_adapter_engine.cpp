// The streaming engine's side of the adapter: its mutex and the USB streaming state of each
// direction. Opening, queueing and starting streams is the engine's work, which the adapter does
// not carry yet; those calls refuse with STATUS_NOT_SUPPORTED.
#include "core/audio_adapter.h"

#include "core/driver_trace.h"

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
