// AsioFifoPair: the device's ASIO streaming state behind the private channel, one per adapter:
// the capture and playback FIFOs mapped into the client's process, the client's event, the
// formats both FIFOs were prepared with, the engine's ASIO endpoints, and the position and the
// reset flag the client asks for.
//
// Its PASSIVE_LEVEL operations run under the adapter's private-request mutex (the channel's
// requests and cleanups); the engine calls the AsioStreamFifos side at DISPATCH_LEVEL while its
// ASIO clients run. Lock order: the pair's lock, then the capture FIFO's, then the playback
// FIFO's; all are taken inside the stream clients' locks.
#pragma once

#include "kernel_platform.h"

#include "base/audio_adapter_interface.h"
#include "control/asio_fifo.h"
#include "engine/asio_capture_sink.h"
#include "engine/asio_playback_source.h"
#include "engine/asio_stream_fifos.h"
#include "engine/streaming_engine.h"
#include "shared/asio_control.h"

class PrivateChannelHost;

class AsioFifoPair final : public AsioStreamFifos {
public:
    void Initialize();

    // Builds the FIFOs for a prepare request whose fields the channel has checked: reserves the
    // pipes, sets the DSD mode, sizes, allocates and maps both rings into the calling process,
    // references the client's event and primes the playback ring. On failure nothing is left
    // reserved, set or allocated. PASSIVE_LEVEL, in the client's process.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Prepare(PrivateChannelHost* host, IAudioAdapter* adapter, const ASIO_PREPARE_REQUEST& request,
                     ASIO_PREPARE_REPLY* reply);
    // Drops the event, frees both rings, DSD mode 0 and the pipes given back. PASSIVE_LEVEL, in
    // the process the rings were mapped into.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Unprepare(IAudioAdapter* adapter);

    // Starts the directions and the ASIO clients of the FIFOs that exist; what started is stopped
    // again on failure. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Start(CStreamingEngine& engine);
    // Stops streaming if it runs and resets both rings to their prefill. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Stop(CStreamingEngine& engine);

    // The client is ready: the capture gate opens (the playback gate follows at the first
    // buffer), or without capture the playback gate.
    void FifoReady();
    // Frames since the first buffer notification at the prepared rate; 0 before it.
    ULONG Position();
    // The client stands at `clientPosition`: both rings skip what it is behind the last position.
    void SetClientPosition(ULONG clientPosition);
    ULONG ResetFlag() const;
    // The engine rebuilt a stream the client follows: the client must start over. Any IRQL up
    // to DISPATCH_LEVEL.
    void MarkStreamRestarted();

    // ---- AsioStreamFifos: the engine's ASIO endpoints ----
    ActiveFormat PlaybackFifoFormat() override { return m_playbackFormat; }
    ActiveFormat CaptureFifoFormat() override { return m_captureFormat; }
    bool HasCaptureFifo() override { return m_capture.Exists(); }
    bool IsPlaybackGateOpen() override { return m_playback.IsGateOpen(); }
    ULONG ReadPlayback(PVOID destination, ULONG bytes, bool allowShort) override;
    ULONG WriteCapture(const UCHAR* source, ULONG bytes) override;
    void CountCapturedFrames(ULONG frames) override;
    void PlaybackFetched() override;
    void Balance() override;

private:
    // Prepare's steps after the pipes are reserved and the DSD mode is set.
    NTSTATUS BuildFifos(PrivateChannelHost* host, const ASIO_PREPARE_REQUEST& request, ULONG rate,
                        ASIO_PREPARE_REPLY* reply);
    NTSTATUS ReferenceEvent(ULONGLONG handle);
    void ReleaseEvent();
    void FreeFifos();
    // Clears the reset flag and the position and waits for the first notification again.
    void RestartPosition();
    void Signal();
    void StopClientsAndDirections(CStreamingEngine& engine, bool captureStarted, bool playbackStarted);

    KSPIN_LOCK m_lock;  // guards the notification count, the position origin and the last position
    CSharedFifo m_capture;
    CSharedFifo m_playback;
    CAsioPlaybackSource m_source;
    CAsioCaptureSink m_sink;
    ActiveFormat m_captureFormat;   // dsdMode, sample type as format tag, bits, channels, rate
    ActiveFormat m_playbackFormat;
    ULONG m_sampleRate;             // Hz, as prepared
    ULONG m_bufferFrames;           // the client's buffer, B
    ULONG m_safetyPercent;          // the ASIO playback client's latency share, 0..100
    PKEVENT m_event;                // referenced; null: no notifications
    LONG volatile m_resetFlag;
    LONG volatile m_running;
    bool m_firstNotification;       // the next notification sets the position origin
    LONGLONG m_startTime;           // performance counter at the first notification
    ULONG m_lastPosition;           // frames, as last returned
    ULONG m_framesSinceNotification;
};
