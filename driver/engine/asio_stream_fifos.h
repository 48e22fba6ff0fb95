// What the engine's ASIO endpoints need of the shared FIFO pair that the private channel
// prepares: the format of each FIFO, the engine's side of each ring, and the notifications that
// pace the client. The pair lives above the engine (driver/control) and implements this.
//
// Every method runs at <= DISPATCH_LEVEL under the calling stream client's lock.
#pragma once

#include "engine/stream_endpoints.h"
#include "kernel_platform.h"

class AsioStreamFifos {
public:
    // The frames each FIFO holds: DSD mode, sample type as format tag, bits, channels and rate.
    virtual ActiveFormat PlaybackFifoFormat() = 0;
    virtual ActiveFormat CaptureFifoFormat() = 0;
    // A capture FIFO exists: capture completions pace the playback FIFO's reader.
    virtual bool HasCaptureFifo() = 0;
    virtual bool IsPlaybackGateOpen() = 0;

    // `bytes` from the playback ring into `destination`, short only when allowShort; the bytes
    // delivered.
    virtual ULONG ReadPlayback(PVOID destination, ULONG bytes, bool allowShort) = 0;
    // `bytes` of captured frames into the capture ring (null: the transfer was lost); the bytes
    // consumed.
    virtual ULONG WriteCapture(const UCHAR* source, ULONG bytes) = 0;
    // Captured frames arrived (0: a lost transfer): counts towards the client's next buffer.
    virtual void CountCapturedFrames(ULONG frames) = 0;
    // Without capture: the playback ring was read for a transfer.
    virtual void PlaybackFetched() = 0;
    // Both FIFOs exist: offsets what one ring owes the client against what the other has over.
    virtual void Balance() = 0;

protected:
    ~AsioStreamFifos() = default;
};
