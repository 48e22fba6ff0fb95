// One playback streaming interface: OUT packets go into a FIFO that the device's sample clock
// drains; the explicit feedback endpoint reports that clock's true rate.
//
// The device starts to play once the FIFO holds its start fill, from the next service interval
// on; every OUT packet then first fills the FIFO and then lets the clock consume what it played
// up to the end of the packet's service interval. A FIFO that runs short plays silence
// (counted as an underrun); data that does not fit is dropped (an overrun). The device notices
// time only when packets arrive: a host that stops sending causes no underrun until it sends
// again.
#pragma once

#include <deque>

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
    void Silenced() { ++m_status.silencedPackets; }
    // A feedback packet: the clock's rate in frames per bus interval; returns its bytes.
    ULONG Feedback(ULONG rate, LONG ppm, UCHAR* data, ULONG room);

    const PlaybackStatus& Status() const { return m_status; }
    const PlayedAudio& Played() const { return m_played; }

private:
    // The payload of a packet after its framing; false for a malformed length prefix.
    bool Payload(const UCHAR*& data, ULONG& bytes);
    void Fill(const UCHAR* data, ULONG frames);
    void Play(ULONGLONG frames);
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
    ULONGLONG m_framesThisRun = 0;  // frames the clock played since it started
};

}  // namespace sim::audio
