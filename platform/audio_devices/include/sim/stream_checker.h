// Checks a stream of the capture test signal (sim/audio_test_signal.h) as it flows: fed with
// frames as a device plays them (Observer() on a playback stream) or as the host received them
// from capture, it locks onto the signal at its first non-silent frame and then reports every
// discontinuity at the frame position where it begins: frames dropped, a block played again
// (duplicated), a frame repeated, silence inserted, channels swapped, frames that are not the
// signal at all. It also remembers when each signal frame went by on the bus, so that a test
// measures latency: the client wrote signal frame n at some time, the device played it at
// PlayedAt(n).
//
// Threads: Feed runs on whatever thread delivers the frames (the bus thread for playback); the
// queries may be called from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/audio_stream_status.h"

namespace sim::audio {

struct SignalFormat {
    UCHAR channels = 2;
    UCHAR bitResolution = 24;  // the bits that carry the signal, at the top of the container
    UCHAR subslotBytes = 4;
};

struct StreamEvent {
    enum class Kind { Dropped, Duplicated, Repeated, Silence, SwappedChannels, NotTheSignal };
    Kind kind;
    ULONGLONG position;       // of the first frame concerned, counted from the first frame fed
    ULONGLONG busMicroframe;  // when that frame went by
    ULONGLONG frames;         // dropped: frames skipped; duplicated: frames gone back; else the run's length
};

class StreamChecker {
public:
    // historyIntervals: how many fed blocks PlayedAt remembers (the oldest are forgotten).
    explicit StreamChecker(SignalFormat format, size_t historyIntervals = 1 << 16);

    // `frames` interleaved frames, each sample its container value sign-extended, that went by
    // at bus time busMicroframe.
    void Feed(const LONG* samples, ULONG frames, ULONGLONG busMicroframe);
    // An observer for AudioDevice::SetPlaybackObserver that feeds this checker; the checker
    // must outlive the stream's use of it.
    PlaybackObserver Observer();

    std::vector<StreamEvent> Events() const;
    bool Locked() const;
    // The signal frame number the stream locked onto (its frame counter, unwrapped from 0).
    std::optional<ULONGLONG> FirstSignalFrame() const;
    // The signal frame the stream is expected to carry next: how far it has gone by.
    std::optional<ULONGLONG> NextSignalFrame() const;
    ULONGLONG FramesFed() const;
    // The bus microframe signal frame n went by at (the last time, if it went by twice).
    std::optional<ULONGLONG> PlayedAt(ULONGLONG signalFrame) const;

private:
    struct Segment {  // contiguous signal frames fed in one block
        ULONGLONG firstSignalFrame;
        ULONGLONG frames;
        ULONGLONG busMicroframe;
    };

    void Check(const LONG* frame, ULONGLONG busMicroframe);
    void Report(StreamEvent::Kind kind, ULONGLONG busMicroframe, ULONGLONG frames, bool mergeRuns);
    void Played(ULONGLONG signalFrame, ULONGLONG busMicroframe, bool newBlock);

    const SignalFormat m_format;
    const ULONG m_modulus;
    const size_t m_historyIntervals;

    mutable std::mutex m_lock;  // guards everything below
    std::vector<StreamEvent> m_events;
    bool m_locked = false;
    ULONGLONG m_firstSignalFrame = 0;
    ULONGLONG m_next = 0;      // the signal frame expected next, unwrapped
    ULONGLONG m_position = 0;  // frames fed
    std::deque<Segment> m_history;
    bool m_blockStarted = false;
};

}  // namespace sim::audio
