/*
 * Guards one capture sink with a spin lock: Start starts the sink before publishing it, Stop
 * unpublishes it under the lock but stops it outside the lock, and Deliver writes only to a
 * published, active sink.
 */
#include "engine/capture_client.h"

void CaptureClient::Initialize() {
    KeInitializeSpinLock(&m_lock);
    m_sink = nullptr;
    m_active = 0;
}

void CaptureClient::Cleanup() { Stop(); }

NTSTATUS CaptureClient::Start(CaptureSink* sink, ULONG chunkFrames, ULONG deviceBytesPerFrame) {
    PAGED_CODE();
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    // Any previous sink is stopped first, so two sinks are never live; if the new sink fails to
    // start, the client stays inactive.
    Stop();
    const NTSTATUS status = sink->Start(chunkFrames, deviceBytesPerFrame);
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_sink = sink;
    m_active = 1;
    KeReleaseSpinLock(&m_lock, irql);
    return STATUS_SUCCESS;
}

void CaptureClient::Stop() {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    CaptureSink* sink = m_active != 0 ? m_sink : nullptr;
    m_active = 0;
    m_sink = nullptr;
    KeReleaseSpinLock(&m_lock, irql);
    if (sink != nullptr) sink->Stop();
}

void CaptureClient::Deliver(const UCHAR* buffer, ULONG frames) {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // A null buffer always passes zero frames, whatever the caller gave.
    if (m_active != 0 && m_sink != nullptr) m_sink->Write(buffer, buffer != nullptr ? frames : 0);
    KeReleaseSpinLock(&m_lock, irql);
}

bool CaptureClient::IsActive() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    const bool active = m_active != 0;
    KeReleaseSpinLock(&m_lock, irql);
    return active;
}
