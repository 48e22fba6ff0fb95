// One playback streaming interface: OUT packets go into a FIFO that the device's sample clock
// drains; the explicit feedback endpoint reports that clock's true rate.
//
// The device starts to play once the FIFO holds its start fill, from the next service interval
// on. From then on its clock consumes at the end of every bus interval what it played during
// it, whether or not packets arrive: a FIFO that runs short plays silence at that moment
// (counted as an underrun), and a service interval without a packet counts as starved. Data
// that does not fit into the FIFO is dropped (an overrun). A clock that stops (lost lock)
// stops playing and flushes the FIFO; playing resumes after a new start fill.
#pragma once

#include <deque>
#include <vector>

#include "sim/audio_profile.h"
#include "sim/audio_stream_status.h"
#include "stream_clock.h"

namespace sim::audio {

class PlaybackStream {
public:
    PlaybackStream(const AudioProfile& profile, ULONGLONG recordingLimitFrames);

    // SET_INTERFACE to a streaming alternate setting (a fresh FIFO), or to 0.
    void Start(const StreamAlternate& alternate, UCHAR alternateSetting);
    void Stop();

    // An OUT data packet in bus interval `interval`, the stream's clock at `rate` Hz.
    void Consume(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm, const UCHAR* data,
                 ULONG bytes);
    // The end of bus interval `interval`: the clock plays what falls into it.
    void IntervalEnded(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm);
    void Silenced() { ++m_status.silencedPackets; }
    void ClockLost();
    // Called with what every bus interval played (null: none). Runs under the device's lock.
    void SetObserver(PlaybackObserver observer) { m_observer = std::move(observer); }
    // A feedback packet: the clock's rate in frames per bus interval; returns its bytes.
    ULONG Feedback(ULONG rate, LONG ppm, FeedbackFault fault, UCHAR* data, ULONG room);

    const PlaybackStatus& Status() const { return m_status; }
    const PlayedAudio& Played() const { return m_played; }

private:
    // The payload of a packet after its framing; false for a malformed length prefix.
    bool Payload(const UCHAR*& data, ULONG& bytes);
    void Fill(const UCHAR* data, ULONG frames);
    void Play(ULONGLONG frames, ULONGLONG interval);
    void Record(const LONG* frame);

    usb::Speed m_speed;
    PlaybackFraming m_framing;
    ULONG m_fifoMilliseconds;
    ULONG m_prefillMilliseconds;
    ULONGLONG m_recordingLimitFrames;

    PlaybackStatus m_status;
    PlayedAudio m_played;
    std::deque<LONG> m_fifo;  // samples, interleaved
    ULONG m_capacityFrames = 0;
    StreamClock m_clock;
    ULONGLONG m_clockStart = 0;        // the bus interval the clock started at
    ULONGLONG m_lastPacketInterval = 0;
    ULONGLONG m_framesThisRun = 0;  // frames the clock played since it started
    PlaybackObserver m_observer;
    std::vector<LONG> m_interval;  // what the current bus interval played, for the observer
    ULONG m_noise = 1;              // the noisy feedback's pseudo-random state
};

}  // namespace sim::audio
