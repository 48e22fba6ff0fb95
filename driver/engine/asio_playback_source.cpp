/*
 * Reads the ASIO client's playback FIFO in whole frames; whether a capture FIFO exists decides
 * both whether a read may be short and which notification follows.
 */
#include "engine/asio_playback_source.h"

ULONG CAsioPlaybackSource::Read(PVOID destination, ULONG frames) {
    const ULONG bytesPerFrame = Format().BytesPerFrame();
    if (bytesPerFrame == 0) return 0;
    const bool paced = m_fifos->HasCaptureFifo();
    return m_fifos->ReadPlayback(destination, frames * bytesPerFrame, !paced) / bytesPerFrame;
}

void CAsioPlaybackSource::Notify() {
    if (m_fifos->HasCaptureFifo()) {
        m_fifos->Balance();
    } else {
        m_fifos->PlaybackFetched();
    }
}
