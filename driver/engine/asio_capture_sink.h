// The ASIO client's capture FIFO as a capture sink: the capture transfers' bytes go into the
// ring unchanged, and every delivery counts towards the client's next buffer notification.
#pragma once

#include "engine/asio_stream_fifos.h"
#include "engine/stream_endpoints.h"
#include "kernel_platform.h"

class CAsioCaptureSink final : public CaptureSink {
public:
    // The FIFOs outlive the sink's use.
    void Initialize(AsioStreamFifos* fifos) { m_fifos = fifos; }

    ActiveFormat Format() override { return m_fifos->CaptureFifoFormat(); }
    ULONG Write(const UCHAR* buffer, ULONG frames) override;
    // The device's frames are stored as they are: STATUS_NO_MATCH unless they are the FIFO's.
    NTSTATUS Start(ULONG chunkFrames, ULONG deviceBytesPerFrame) override;
    void Stop() override {}

private:
    AsioStreamFifos* m_fifos = nullptr;
};
