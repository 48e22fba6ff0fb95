// One capture streaming interface: the device's sample clock produces frames, and each IN
// packet carries what the clock produced during the packet's service interval (44100 Hz at
// full speed: 44 or 45 frames), filled with the capture test signal (sim/audio_test_signal.h).
// The clock starts with the first packet after the alternate setting was selected.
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

    // An IN data packet in bus interval `interval`; returns the bytes written (at most room).
    ULONG Produce(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm, UCHAR* data, ULONG room);
    void Silenced() { ++m_status.silencedPackets; }

    const CaptureStatus& Status() const { return m_status; }

private:
    // The device's burstiness: where packet k's end lies relative to the clock, in frames.
    LONG BurstOffset(ULONG packet) const;

    usb::Speed m_speed;
    UCHAR m_jitterFrames;
    CaptureStatus m_status;
    StreamClock m_clock;
    ULONGLONG m_framesThisRun = 0;
    ULONG m_packetsThisRun = 0;
};

}  // namespace sim::audio
