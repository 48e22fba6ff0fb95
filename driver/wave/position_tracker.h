// WavePositionTracker: the hardware position of a WaveRT stream in its cyclic buffer, advanced
// by the bytes the streaming engine has finished with, and the notifications at the buffer's
// middle and end that the stream turns into the client's events.
//
// Lock order: the tracker's spin lock is held while the sink's Notify runs; the sink takes only
// locks that come after it.
#pragma once

#include "kernel_platform.h"

// Receives the tracker's crossings. Runs under the tracker's spin lock: must not block.
class IPositionSink {
public:
    enum Kind : ULONG {
        kMiddle = 1,  // the middle of the buffer was passed
        kEnd = 2,     // the end of the buffer was passed: the position wrapped
    };
    virtual void Notify(ULONG kind, ULONG position) = 0;

protected:
    ~IPositionSink() = default;
};

class WavePositionTrackerBase {
public:
    virtual ~WavePositionTrackerBase() = default;
    virtual void Init(IPositionSink* sink, BOOLEAN capture, ULONG bufferSize) = 0;
};

class WavePositionTracker final : public WavePositionTrackerBase {
public:
    WavePositionTracker();

    // Stores them, then Reset and Pause. PASSIVE_LEVEL.
    void Init(IPositionSink* sink, BOOLEAN capture, ULONG bufferSize) override;
    // Every position back to 0. IRQL <= DISPATCH_LEVEL for all below.
    void Reset();
    void Start();
    // Stops advancing and goes back to the last position Advance reached.
    void Pause();
    // Moves the position on by `bytes` while running and notifies a crossing of the middle or
    // the end. Without a buffer (size 0) the position stands still.
    void Advance(ULONG bytes);
    ULONG GetPosition();

private:
    BOOLEAN m_capture;
    IPositionSink* m_sink;
    ULONG m_bufferSize;
    ULONG m_position;          // byte offset into the buffer
    ULONG m_notifiedPosition;  // the position the last crossing test saw
    ULONG m_savedPosition;     // the position Pause returns to
    KSPIN_LOCK m_lock;         // guards everything above and m_running
    BOOLEAN m_running;
};
