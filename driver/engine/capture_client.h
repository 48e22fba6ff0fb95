// A capture client: hands each completed capture transfer to its sink.
#pragma once

#include "engine/stream_endpoints.h"
#include "kernel_platform.h"

class CaptureClient {
public:
    void Initialize();
    void Cleanup();

    // The sink stays the caller's until Stop. PASSIVE_LEVEL.
    NTSTATUS Start(CaptureSink* sink, ULONG chunkFrames, ULONG deviceBytesPerFrame);
    void Stop();

    // From the capture DPC, in completion order: `frames` frames at `buffer`, or a lost
    // transfer (null buffer).
    void Deliver(const UCHAR* buffer, ULONG frames);
    bool IsActive();

private:
    KSPIN_LOCK m_lock;  // guards everything below
    CaptureSink* m_sink;
    LONG m_active;
};
