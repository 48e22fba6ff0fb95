// What a client makes of the device positions it reads: the cyclic buffer's byte offsets turned
// into a frame count that keeps growing, judged against the time that passed between reads.
// A position that went back is a regression; one that ran further ahead than the time allows
// (plus a tolerance for devices that move in bursts) is a jump; one that stood still for longer
// than the whole buffer lasts is a stall, counted once until the position moves again. An offset
// read again unchanged counts as standing still, never as whole buffers passed.
#pragma once

#include "kernel_platform.h"

namespace sim::audio {

class PositionWatch {
public:
    struct Reading {
        LONGLONG advance;  // frames since the last reading; negative for a regression
        bool jump;
        bool regression;
        bool stall;  // the start of a stall
    };

    // `toleranceFrames`: how far the position may run ahead of the time that passed.
    PositionWatch(ULONG bufferFrames, ULONG sampleRate, ULONG toleranceFrames);

    // The first reading, taken when the stream starts running.
    void Start(LONGLONG now, ULONG frameOffset);
    // A later reading of the frame offset in the buffer at `now` (100-ns units).
    Reading Observe(LONGLONG now, ULONG frameOffset);
    // Frames the device has passed since Start.
    LONGLONG Position() const { return m_position; }

private:
    const LONGLONG m_bufferFrames;
    const ULONG m_sampleRate;
    const LONGLONG m_toleranceFrames;
    LONGLONG m_position = 0;
    ULONG m_lastOffset = 0;
    LONGLONG m_lastTime = 0;
    LONGLONG m_lastMove = 0;  // when the position last moved
    bool m_stalled = false;
};

}  // namespace sim::audio
