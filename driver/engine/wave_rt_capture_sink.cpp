/*
 * Writes captured frames into the regions the WaveRT capture stream queued. Configure records the
 * stream format, with its DSD mode cleared, and the device format. Start picks a converter between
 * the two. Each Write, inside the miniport's stream access, converts frames into the queued
 * regions through FillRegion and advances the stream position by the bytes written.
 */
#include "engine/wave_rt_capture_sink.h"

#include "base/driver_trace.h"
#include "base/wave_miniport_control.h"
#include "engine/streaming_engine_host.h"

namespace {

constexpr UCHAR kCapture = 1;

}  // namespace

void CWaveRtCaptureSink::Initialize(StreamingEngineHost* host, StreamRequestQueue* queue) {
    m_host = host;
    m_queue = queue;
    m_format = {};
    m_device = {};
    m_converter.Reset();
    m_fillSource = nullptr;
    m_fillFrames = 0;
}

void CWaveRtCaptureSink::Configure(const ActiveFormat& streamFormat, const ActiveFormat& deviceFormat) {
    m_format = streamFormat;
    m_format.dsdMode = 0;
    m_device = deviceFormat;
}

// Both arguments are ignored; the conversion depends only on the two configured formats.
NTSTATUS CWaveRtCaptureSink::Start(ULONG, ULONG) {
    PAGED_CODE();
    return m_converter.Select(m_device.formatTag, m_device.Description(), m_format.Description());
}

// Converts whole frames into one queued region; a region's tail shorter than a frame is left.
ULONG CWaveRtCaptureSink::FillRegion(PVOID context, PUCHAR address, ULONG bytes) {
    auto* sink = static_cast<CWaveRtCaptureSink*>(context);
    // For example, a 100-byte region at 8 bytes per stream frame takes 12 frames and reports 96
    // bytes.
    ULONG frames = bytes / sink->m_format.BytesPerFrame();
    if (frames > sink->m_fillFrames) frames = sink->m_fillFrames;
    sink->m_converter.Copy(address, sink->m_fillSource, frames);
    // The source is in the device's format, so it advances by device frames while the destination
    // is sized in stream frames.
    sink->m_fillSource += SIZE_T(frames) * sink->m_device.BytesPerFrame();
    sink->m_fillFrames -= frames;
    return frames * sink->m_format.BytesPerFrame();
}

ULONG CWaveRtCaptureSink::Write(const UCHAR* buffer, ULONG frames) {
    if (buffer == nullptr) return 0;
    IWaveMiniportControl* miniport = m_host->ReferenceMiniport();
    // Without a miniport the frames are reported as taken and dropped.
    if (miniport == nullptr) return frames;
    if (miniport->BeginStreamAccess(kCapture)) {
        const ULONG bytes = frames * m_format.BytesPerFrame();
        // The full byte count is reported even when the queue is empty or short.
        miniport->TransferBytes(kCapture, bytes);
        if (m_queue->IsEmpty()) {
            BRK7_TRACE_INFO(640, "capture: no buffer queued for %u frames", frames);
        } else {
            m_fillSource = buffer;
            m_fillFrames = frames;
            const ULONG written = m_queue->Consume(bytes, FillRegion, this);
            m_fillSource = nullptr;
            miniport->AdvancePosition(kCapture, written);
        }
        miniport->EndStreamAccess(kCapture);
    }
    miniport->Release();
    return frames;
}
