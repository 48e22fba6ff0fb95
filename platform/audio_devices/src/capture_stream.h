// One capture streaming interface: the device's sample clock produces frames, filled with the
// capture test signal (sim/audio_test_signal.h), into a FIFO; each IN packet carries what the
// clock produced up to the end of the packet's service interval and is still in the FIFO (44100
// Hz at full speed: 44 or 45 frames), at most the endpoint's maximum packet size. The device
// sizes its packets: a host buffer too small for one is the host's problem (babble).
// The clock starts with the first packet after the alternate setting was selected and then runs
// whether or not the host asks for packets: when the FIFO is full, its oldest frames are lost
// (an overrun), and the signal the host receives jumps over them. A clock that stops (lost
// lock) starts over with the next packet.
#pragma once

#include "sim/audio_profile.h"
#include "sim/audio_stream_status.h"
#include "stream_clock.h"

namespace sim::audio {

class CaptureStream {
public:
    explicit CaptureStream(const AudioProfile& profile);

    void Start(const StreamAlternate& alternate, UCHAR alternateSetting);
    void Stop();

    // An IN data packet in bus interval `interval`; returns the bytes written (at most
    // maxPacketBytes).
    ULONG Produce(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm, UCHAR* data,
                  ULONG maxPacketBytes);
    // The end of bus interval `interval`: frames the host did not take stay in the FIFO.
    void IntervalEnded(ULONGLONG interval, ULONG rate, LONG ppm);
    void Silenced() { ++m_status.silencedPackets; }
    void ClockLost() { m_clock.Stop(); }

    const CaptureStatus& Status() const { return m_status; }

private:
    // The device's burstiness: where packet k's end lies relative to the clock, in frames.
    LONG BurstOffset(ULONG packet) const;

    usb::Speed m_speed;
    UCHAR m_jitterFrames;
    ULONG m_fifoMilliseconds;
    CaptureStatus m_status;
    StreamClock m_clock;
    ULONGLONG m_framesThisRun = 0;  // frames sent or lost since the clock started: the signal position
    ULONG m_packetsThisRun = 0;
};

}  // namespace sim::audio
