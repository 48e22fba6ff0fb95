#include "engine/wave_rt_playback_source.h"

#include "base/wave_miniport_control.h"
#include "engine/streaming_engine_host.h"

namespace {

constexpr UCHAR kPlayback = 0;
constexpr LONGLONG kServicePeriod = -10000;  // 1 ms, relative
constexpr ULONG kServiceResolution = 10000;  // 1 ms in 100 ns

}  // namespace

void CWaveRtPlaybackSource::Initialize(StreamingEngineHost* host, StreamRequestQueue* queue) {
    m_host = host;
    m_queue = queue;
    m_format = {};
    m_deviceCaptures = false;
    m_copyCursor = nullptr;
    m_copyMiniport = nullptr;
    KeInitializeTimerEx(&m_timer, NotificationTimer);
    KeInitializeDpc(&m_timerDpc, ServiceTimer, this);
    m_timerRunning = 0;
}

void CWaveRtPlaybackSource::Configure(const ActiveFormat& streamFormat, bool deviceCaptures) {
    m_format = streamFormat;
    m_format.dsdMode = 0;
    m_deviceCaptures = deviceCaptures;
}

ULONG CWaveRtPlaybackSource::CopyRegion(PVOID context, PUCHAR address, ULONG bytes) {
    auto* source = static_cast<CWaveRtPlaybackSource*>(context);
    RtlCopyMemory(source->m_copyCursor, address, bytes);
    source->m_copyCursor += bytes;
    // What the device has taken is erased, so a stream that stops refilling plays silence.
    source->m_copyMiniport->FillSilence(kPlayback, address, bytes);
    return bytes;
}

ULONG CWaveRtPlaybackSource::Read(PVOID destination, ULONG frames) {
    const ULONG bytes = frames * m_format.BytesPerFrame();
    IWaveMiniportControl* miniport = m_host->ReferenceMiniport();
    if (miniport == nullptr || !miniport->BeginStreamAccess(kPlayback)) {
        RtlZeroMemory(destination, bytes);
        if (miniport != nullptr) miniport->Release();
        return frames;
    }
    miniport->TransferBytes(kPlayback, bytes);
    m_copyCursor = static_cast<PUCHAR>(destination);
    m_copyMiniport = miniport;
    const ULONG copied = m_queue->Consume(bytes, CopyRegion, this);
    m_copyMiniport = nullptr;
    miniport->AdvancePosition(kPlayback, copied);
    miniport->EndStreamAccess(kPlayback);
    miniport->Release();
    return frames;
}

NTSTATUS CWaveRtPlaybackSource::Start(ULONG) {
    PAGED_CODE();
    if (m_deviceCaptures) return STATUS_SUCCESS;  // capture completions pace the stream
    ExSetTimerResolution(kServiceResolution, TRUE);
    InterlockedExchange(&m_timerRunning, 1);
    ArmTimer();
    return STATUS_SUCCESS;
}

void CWaveRtPlaybackSource::Stop() {
    PAGED_CODE();
    if (InterlockedExchange(&m_timerRunning, 0) == 0) return;
    // A DPC that runs now sees the flag clear and does not arm the timer again.
    KeCancelTimer(&m_timer);
    KeFlushQueuedDpcs();
    KeCancelTimer(&m_timer);
    ExSetTimerResolution(kServiceResolution, FALSE);
}

void CWaveRtPlaybackSource::ArmTimer() {
    LARGE_INTEGER due;
    due.QuadPart = kServicePeriod;
    KeSetTimer(&m_timer, due, &m_timerDpc);
}

// The playback stream's service tick: asking for the position lets the stream see how far the
// device has played; the answer itself is not needed here.
VOID CWaveRtPlaybackSource::ServiceTimer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* source = static_cast<CWaveRtPlaybackSource*>(context);
    IWaveMiniportControl* miniport = source->m_host->ReferenceMiniport();
    if (miniport != nullptr) {
        KSAUDIO_POSITION position;
        miniport->GetStreamPosition(kPlayback, &position);
        miniport->Release();
    }
    if (InterlockedCompareExchange(&source->m_timerRunning, 1, 1) != 0) source->ArmTimer();
}
