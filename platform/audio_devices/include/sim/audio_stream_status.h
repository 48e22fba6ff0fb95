// What a virtual audio device's streams report to tests and tools.
#pragma once

#include <functional>
#include <vector>

#include "sim/usb_device_spec.h"

namespace sim::audio {

// The format of the selected alternate setting and the rate the stream's clock runs at.
struct StreamFormat {
    UCHAR alternateSetting = 0;  // 0: the interface is idle
    UCHAR channels = 0;
    UCHAR subslotBytes = 0;
    UCHAR bitResolution = 0;
    ULONG rate = 0;  // Hz; 0 until the first packet
    ULONG FrameBytes() const { return ULONG(channels) * subslotBytes; }
};

struct PlaybackStatus {
    StreamFormat format;
    bool playing = false;  // the FIFO reached its start fill and the clock runs
    ULONGLONG framesReceived = 0;  // frames that went into the FIFO
    ULONGLONG framesPlayed = 0;    // frames the clock consumed, silence of underruns included
    ULONG fifoFrames = 0;
    ULONG underruns = 0;        // bus intervals at which the clock found the FIFO short
    ULONGLONG underrunFrames = 0;  // frames of silence played instead
    ULONG overruns = 0;         // packets that did not fit into the FIFO
    ULONGLONG overrunFrames = 0;   // frames dropped
    ULONG partialFramePackets = 0;  // packets whose length is not a whole number of frames
    ULONG framingErrors = 0;    // length-prefixed packets whose prefix does not fit the packet
    ULONG silencedPackets = 0;  // packets dropped while the stream's clock was not valid
    ULONG starvedIntervals = 0;  // service intervals without a packet while playing
    ULONG feedbackPackets = 0;
    ULONG lastFeedback = 0;  // as sent: 10.14 at full speed, 16.16 at high speed
};

// What a faulty explicit feedback endpoint reports instead of the clock's rate.
enum class FeedbackFault : UCHAR {
    None,
    Stuck,       // the value it sent when the fault began, whatever the clock does
    Noisy,       // the rate with up to +-1/8 frame per interval of noise
    Zero,        // 0
    OutOfRange,  // twice the rate
};

// Every frame a playback stream played, interleaved, each sample its container value
// sign-extended (silence of underruns included); at most the recording limit.
struct PlayedAudio {
    UCHAR channels = 0;
    UCHAR subslotBytes = 0;
    std::vector<LONG> samples;
    ULONGLONG unrecordedFrames = 0;  // played after the recording limit was reached
    ULONGLONG Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

struct CaptureStatus {
    StreamFormat format;
    ULONG packets = 0;
    ULONGLONG framesSent = 0;
    ULONG smallestPacketFrames = 0;  // over packets with data
    ULONG largestPacketFrames = 0;
    ULONG silencedPackets = 0;  // empty packets while the stream's clock was not valid
    ULONG fifoFrames = 0;       // produced, not yet sent
    ULONG overruns = 0;         // bus intervals at which the full FIFO lost its oldest frames
    ULONGLONG overrunFrames = 0;  // frames lost (the capture signal jumps over them)
};

// What one bus interval of a playback stream played: `frames` interleaved frames (silence of
// underruns included), each sample its container value sign-extended.
struct PlayedBlock {
    usb::Speed speed;
    ULONGLONG busInterval;  // the interval they left the device in: microframes at high speed, frames at full
    ULONGLONG firstFrame;   // the position of the first of them in everything the stream played
    UCHAR channels;
    UCHAR subslotBytes;
    ULONG frames;
    const LONG* samples;

    // The bus time the interval began at, in microframes (125 us).
    ULONGLONG BusMicroframe() const { return speed == usb::Speed::High ? busInterval : busInterval * 8; }
};
using PlaybackObserver = std::function<void(const PlayedBlock&)>;

}  // namespace sim::audio
