// The ASIO client's playback FIFO as a playback source. With a capture FIFO the reads are never
// short (a shortfall plays silence and is owed by the client) and capture completions pace
// them; without one a read takes what the ring holds and wakes the client for more.
#pragma once

#include "engine/asio_stream_fifos.h"
#include "engine/stream_endpoints.h"
#include "kernel_platform.h"

class CAsioPlaybackSource final : public PlaybackSource {
public:
    // The FIFOs outlive the source's use.
    void Initialize(AsioStreamFifos* fifos) { m_fifos = fifos; }

    ActiveFormat Format() override { return m_fifos->PlaybackFifoFormat(); }
    ULONG Read(PVOID destination, ULONG frames) override;
    bool IsCaptureDriven() override { return m_fifos->HasCaptureFifo(); }
    // The client's frames flow once the playback FIFO's gate opened.
    bool IsStarted() override { return m_fifos->IsPlaybackGateOpen(); }
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void Notify() override;
    void Stop() override {}

private:
    AsioStreamFifos* m_fifos = nullptr;
};
