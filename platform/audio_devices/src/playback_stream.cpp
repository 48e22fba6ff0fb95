/*
 * Models one playback streaming interface. Consume strips each OUT packet's optional length
 * prefix, pushes its samples into a bounded FIFO and starts the stream clock once the start fill
 * is reached; IntervalEnded drains what the clock played each bus interval, padding underruns with
 * silence, recording frames up to a limit and passing them to the observer. Start and Stop bracket
 * a format, and Feedback encodes the clock's rate.
 */
#include "playback_stream.h"

#include <algorithm>

#include "profile_queries.h"
#include "sim/audio_test_signal.h"

namespace sim::audio {
namespace {

constexpr ULONG kLengthPrefixBytes = 4;
constexpr ULONG kMaxChannels = 32;

}  // namespace

PlaybackStream::PlaybackStream(const AudioProfile& profile, ULONGLONG recordingLimitFrames)
    : m_speed(profile.speed),
      m_framing(profile.framing),
      m_fifoMilliseconds(profile.playbackFifoMilliseconds),
      m_prefillMilliseconds(profile.playbackPrefillMilliseconds),
      m_recordingLimitFrames(recordingLimitFrames) {}

void PlaybackStream::Start(const StreamAlternate& alternate, UCHAR alternateSetting) {
    Stop();
    StreamFormat& format = m_status.format;
    format.alternateSetting = alternateSetting;
    // Clamped so a frame fits the fixed buffer in Play.
    format.channels = std::min<UCHAR>(alternate.channels, kMaxChannels);
    format.subslotBytes = alternate.subslotBytes;
    format.bitResolution = alternate.bitResolution;
    // A recording holds one format: a new one starts it over.
    if (m_played.channels != format.channels || m_played.subslotBytes != format.subslotBytes) {
        m_played = PlayedAudio{format.channels, format.subslotBytes, {}, 0};
    }
}

void PlaybackStream::Stop() {
    m_status.format.alternateSetting = 0;
    m_status.format.rate = 0;
    ClockLost();
}

// Unlike Stop this keeps the alternate setting and rate, so later packets refill the FIFO and
// restart the clock after a new start fill.
void PlaybackStream::ClockLost() {
    m_status.playing = false;
    m_status.fifoFrames = 0;
    m_fifo.clear();
    m_clock.Stop();
}

bool PlaybackStream::Payload(const UCHAR*& data, ULONG& bytes) {
    if (m_framing == PlaybackFraming::Plain) return true;
    ULONG length = 0;
    if (bytes >= kLengthPrefixBytes) {
        for (ULONG i = 0; i < kLengthPrefixBytes; ++i) length |= ULONG(data[i]) << (8 * i);
    }
    // bytes is tested first so the subtraction cannot wrap; a 100-byte packet may announce at most
    // 96 payload bytes, and 97 counts a framing error and drops the packet.
    if (bytes < kLengthPrefixBytes || length > bytes - kLengthPrefixBytes) {
        ++m_status.framingErrors;
        return false;
    }
    data += kLengthPrefixBytes;
    bytes = length;
    return true;
}

void PlaybackStream::Consume(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm,
                             const UCHAR* data, ULONG bytes) {
    const StreamFormat& format = m_status.format;
    if (format.alternateSetting == 0 || format.FrameBytes() == 0 || rate == 0) return;
    if (!Payload(data, bytes)) return;
    // A trailing partial frame is counted here, then discarded by the division below.
    if (bytes % format.FrameBytes() != 0) ++m_status.partialFramePackets;
    if (m_status.format.rate != rate) {
        m_status.format.rate = rate;
        // Capacity follows the rate: 48000 Hz with a 20 ms FIFO holds 960 frames, never fewer than
        // 1.
        m_capacityFrames = std::max<ULONG>(1, ULONG(ULONGLONG(rate) * m_fifoMilliseconds / 1000));
    }
    Fill(data, bytes / format.FrameBytes());
    m_lastPacketInterval = interval;
    if (m_clock.Started()) return;
    const ULONGLONG prefill = ULONGLONG(rate) * m_prefillMilliseconds / 1000;
    if (m_status.fifoFrames >= prefill) {
        // The clock starts one service interval after the packet that completed the start fill;
        // 48000 Hz with a 10 ms start fill waits for 480 frames, and a start fill of 0 starts on
        // the first packet.
        m_clockStart = interval + serviceIntervals;
        m_clock.Start(m_clockStart, rate, ppm, IntervalsPerSecond(m_speed));
        m_framesThisRun = 0;
        m_status.playing = true;
    }
}

void PlaybackStream::IntervalEnded(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm) {
    if (!m_clock.Started() || interval < m_clockStart || rate == 0) return;
    m_clock.Retune(interval, rate, ppm);
    // With 8 intervals per service interval and a clock started at 100, interval 107 closes the
    // first one, which counts as starved when the last packet came at 99 or earlier.
    const bool serviceIntervalEnds = (interval + 1 - m_clockStart) % serviceIntervals == 0;
    if (serviceIntervalEnds && m_lastPacketInterval + serviceIntervals <= interval) ++m_status.starvedIntervals;
    // The clock's frame count at the end of this interval less what this run already played, so
    // fractional rates carry over instead of losing frames.
    Play(m_clock.FramesAt(interval + 1) - m_framesThisRun, interval);
}

void PlaybackStream::Fill(const UCHAR* data, ULONG frames) {
    const StreamFormat& format = m_status.format;
    // Free space, 0 when already full; the packet's excess frames are cut from its tail.
    const ULONG room = m_capacityFrames > m_status.fifoFrames ? m_capacityFrames - m_status.fifoFrames : 0;
    if (frames > room) {
        ++m_status.overruns;
        m_status.overrunFrames += frames - room;
        frames = room;
    }
    for (ULONG i = 0; i < frames * format.channels; ++i) {
        m_fifo.push_back(ReadContainer(data + i * format.subslotBytes, format.subslotBytes));
    }
    m_status.fifoFrames += frames;
    m_status.framesReceived += frames;
}

void PlaybackStream::Play(ULONGLONG frames, ULONGLONG interval) {
    const UCHAR channels = m_status.format.channels;
    const ULONGLONG firstFrame = m_status.framesPlayed;
    m_interval.clear();
    m_framesThisRun += frames;
    const ULONGLONG fromFifo = std::min<ULONGLONG>(frames, m_status.fifoFrames);
    LONG frame[kMaxChannels];
    for (ULONGLONG f = 0; f < fromFifo; ++f) {
        for (UCHAR c = 0; c < channels; ++c) {
            frame[c] = m_fifo.front();
            m_fifo.pop_front();
        }
        Record(frame);
    }
    m_status.fifoFrames -= ULONG(fromFifo);
    if (frames > fromFifo) {
        ++m_status.underruns;
        m_status.underrunFrames += frames - fromFifo;
        std::fill(frame, frame + channels, 0);
        for (ULONGLONG f = fromFifo; f < frames; ++f) Record(frame);
    }
    // The observer gets a pointer into m_interval, which the next Play overwrites.
    if (m_observer && frames != 0) {
        m_observer({m_speed, interval, firstFrame, channels, m_status.format.subslotBytes, ULONG(frames),
                    m_interval.data()});
    }
}

void PlaybackStream::Record(const LONG* frame) {
    ++m_status.framesPlayed;
    if (m_observer) m_interval.insert(m_interval.end(), frame, frame + m_status.format.channels);
    // Past the limit frames still count as played, but only the unrecorded count grows.
    if (m_played.Frames() >= m_recordingLimitFrames) {
        ++m_played.unrecordedFrames;
        return;
    }
    m_played.samples.insert(m_played.samples.end(), frame, frame + m_played.channels);
}

ULONG PlaybackStream::Feedback(ULONG rate, LONG ppm, FeedbackFault fault, UCHAR* data, ULONG room) {
    const bool highSpeed = m_speed == usb::Speed::High;
    const ULONG bytes = highSpeed ? 4 : 3;
    const unsigned fractionBits = highSpeed ? 16 : 14;
    if (rate == 0 || room < bytes) return 0;
    // The nominal rate as a fixed-point count of frames per bus interval: 10.14 in 3 bytes at full
    // speed, 16.16 in 4 at high speed.
    ULONG value = FramesPerInterval(rate, ppm, IntervalsPerSecond(m_speed), fractionBits);
    switch (fault) {
    case FeedbackFault::None:
        break;
    case FeedbackFault::Stuck:
        if (m_status.feedbackPackets != 0) value = m_status.lastFeedback;
        break;
    // Offsets the value pseudo-randomly by up to an eighth of a frame either way: at high speed
    // eighth is 8192, so the value moves by -8192 to +8192.
    case FeedbackFault::Noisy: {
        m_noise = m_noise * 1103515245u + 12345u;
        const LONG eighth = LONG(1u << (fractionBits - 3));
        value = ULONG(LONG(value) + LONG((m_noise >> 8) % ULONG(2 * eighth + 1)) - eighth);
        break;
    }
    case FeedbackFault::Zero:
        value = 0;
        break;
    case FeedbackFault::OutOfRange:
        value *= 2;
        break;
    }
    for (ULONG i = 0; i < bytes; ++i) data[i] = UCHAR(value >> (8 * i));
    ++m_status.feedbackPackets;
    m_status.lastFeedback = value;
    return bytes;
}

}  // namespace sim::audio
