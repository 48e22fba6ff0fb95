/*
 * Stores capture transfers unchanged in the ASIO client's capture FIFO, so Start refuses any
 * device frame size except the FIFO's.
 */
#include "engine/asio_capture_sink.h"

NTSTATUS CAsioCaptureSink::Start(ULONG, ULONG deviceBytesPerFrame) {
    PAGED_CODE();
    return deviceBytesPerFrame == Format().BytesPerFrame() ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

ULONG CAsioCaptureSink::Write(const UCHAR* buffer, ULONG frames) {
    const ULONG bytesPerFrame = Format().BytesPerFrame();
    // A null buffer still calls WriteCapture, but with zero bytes, and then counts zero frames.
    const ULONG written = buffer != nullptr ? m_fifos->WriteCapture(buffer, frames * bytesPerFrame)
                                            : m_fifos->WriteCapture(nullptr, 0);
    m_fifos->CountCapturedFrames(buffer != nullptr ? frames : 0);
    m_fifos->Balance();
    return bytesPerFrame != 0 ? written / bytesPerFrame : 0;
}
