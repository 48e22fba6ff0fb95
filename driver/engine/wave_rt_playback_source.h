// The WaveRT stream as a playback source: it reads the regions the miniport's playback stream
// queued from its cyclic buffer, erases what it read and moves the stream's position. On a
// device without capture nothing else paces the stream's service, so a 1-ms timer asks the
// miniport for the stream's position while the source runs.
#pragma once

#include "engine/stream_endpoints.h"
#include "engine/stream_request_queue.h"
#include "kernel_platform.h"

class StreamingEngineHost;
struct IWaveMiniportControl;

class CWaveRtPlaybackSource final : public PlaybackSource {
public:
    // PASSIVE_LEVEL; the queue and the host outlive the source.
    void Initialize(StreamingEngineHost* host, StreamRequestQueue* queue);
    // The stream's format (its format record) and whether the device captures too, which then
    // paces this source. Before Start, PASSIVE_LEVEL.
    void Configure(const ActiveFormat& streamFormat, bool deviceCaptures);

    ActiveFormat Format() override { return m_format; }
    // Always `frames`: what the queue lacks, or all of it while the stream does not run, is
    // left as it was in the destination, except that a stream that does not run gives silence.
    ULONG Read(PVOID destination, ULONG frames) override;
    bool IsCaptureDriven() override { return m_deviceCaptures; }
    bool IsStarted() override { return true; }
    NTSTATUS Start(ULONG chunkFrames) override;
    void Notify() override {}
    void Stop() override;

private:
    static VOID ServiceTimer(PKDPC dpc, PVOID source, PVOID, PVOID);
    void ArmTimer();
    static ULONG CopyRegion(PVOID context, PUCHAR address, ULONG bytes);

    StreamingEngineHost* m_host;
    StreamRequestQueue* m_queue;
    ActiveFormat m_format;
    bool m_deviceCaptures;
    // The region copy's progress; used only inside Read, under the playback client's lock.
    PUCHAR m_copyCursor;
    IWaveMiniportControl* m_copyMiniport;
    KTIMER m_timer;
    KDPC m_timerDpc;
    LONG volatile m_timerRunning;  // the DPC re-arms the timer only while set
};
