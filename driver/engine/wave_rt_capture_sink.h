// The WaveRT stream as a capture sink: captured frames, converted to the stream's format, go
// into the regions the miniport's capture stream queued from its cyclic buffer, and the
// stream's position moves by what was written.
#pragma once

#include "convert/sample_converter.h"
#include "engine/stream_endpoints.h"
#include "engine/stream_request_queue.h"
#include "kernel_platform.h"

class StreamingEngineHost;

class CWaveRtCaptureSink final : public CaptureSink {
public:
    void Initialize(StreamingEngineHost* host, StreamRequestQueue* queue);
    // The stream's format (its format record) and the device's capture format. Before Start.
    void Configure(const ActiveFormat& streamFormat, const ActiveFormat& deviceFormat);

    ActiveFormat Format() override { return m_format; }
    ULONG Write(const UCHAR* buffer, ULONG frames) override;
    // Chooses the conversion; STATUS_NOT_SUPPORTED while the device captures DSD.
    NTSTATUS Start(ULONG chunkFrames, ULONG deviceBytesPerFrame) override;
    void Stop() override { m_converter.Reset(); }

private:
    static ULONG FillRegion(PVOID context, PUCHAR address, ULONG bytes);

    StreamingEngineHost* m_host;
    StreamRequestQueue* m_queue;
    ActiveFormat m_format;
    ActiveFormat m_device;
    SampleConverter m_converter;
    // The conversion's progress inside Write; Write runs under the capture client's lock.
    const UCHAR* m_fillSource;
    ULONG m_fillFrames;
};
