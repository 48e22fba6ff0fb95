#include "capture_stream.h"

#include <algorithm>

#include "profile_queries.h"
#include "sim/audio_test_signal.h"

namespace sim::audio {
namespace {

// A bursty device holds frames back every other packet of four and sends them with the next:
// packet sizes n, n - J, n + J, n around the clock's n.
constexpr LONG kBurstPattern[] = {0, -1, 0, 0};

}  // namespace

CaptureStream::CaptureStream(const AudioProfile& profile)
    : m_speed(profile.speed),
      m_jitterFrames(profile.captureJitterFrames),
      m_fifoMilliseconds(profile.captureFifoMilliseconds) {}

void CaptureStream::Start(const StreamAlternate& alternate, UCHAR alternateSetting) {
    Stop();
    StreamFormat& format = m_status.format;
    format.alternateSetting = alternateSetting;
    format.channels = alternate.channels;
    format.subslotBytes = alternate.subslotBytes;
    format.bitResolution = alternate.bitResolution;
}

void CaptureStream::Stop() {
    m_status.format.alternateSetting = 0;
    m_status.format.rate = 0;
    m_status.fifoFrames = 0;
    m_clock.Stop();
}

LONG CaptureStream::BurstOffset(ULONG packet) const {
    return kBurstPattern[packet % std::size(kBurstPattern)] * LONG(m_jitterFrames);
}

ULONG CaptureStream::Produce(ULONGLONG interval, ULONG serviceIntervals, ULONG rate, LONG ppm, UCHAR* data,
                             ULONG maxPacketBytes) {
    StreamFormat& format = m_status.format;
    if (format.alternateSetting == 0 || format.FrameBytes() == 0 || rate == 0) return 0;
    format.rate = rate;
    if (!m_clock.Started()) {
        m_clock.Start(interval, rate, ppm, IntervalsPerSecond(m_speed));
        m_framesThisRun = 0;
        m_packetsThisRun = 0;
    }
    m_clock.Retune(interval, rate, ppm);
    const LONGLONG due = LONGLONG(m_clock.FramesAt(interval + serviceIntervals)) + BurstOffset(m_packetsThisRun);
    ++m_packetsThisRun;
    ULONG frames = due > LONGLONG(m_framesThisRun) ? ULONG(due - LONGLONG(m_framesThisRun)) : 0;
    // A class device sends at most one frame above the clock's share of the interval (the
    // bursty one its jitter besides), so a backlog of frames the host did not poll drains one
    // frame per packet; the rest goes with later packets, or is lost when the FIFO overflows.
    const ULONG classLimit =
        ULONG(ULONGLONG(rate) * serviceIntervals / IntervalsPerSecond(m_speed)) + 1 + m_jitterFrames;
    frames = std::min({frames, classLimit, maxPacketBytes / format.FrameBytes()});
    for (ULONG f = 0; f < frames; ++f) {
        for (UCHAR c = 0; c < format.channels; ++c) {
            const LONG sample = CaptureSample(m_framesThisRun + f, c, format.bitResolution, format.subslotBytes);
            WriteContainer(data + (ULONGLONG(f) * format.channels + c) * format.subslotBytes, format.subslotBytes,
                           sample);
        }
    }
    m_framesThisRun += frames;
    m_status.framesSent += frames;
    ++m_status.packets;
    if (frames != 0) {
        m_status.smallestPacketFrames =
            m_status.smallestPacketFrames == 0 ? frames : std::min(m_status.smallestPacketFrames, frames);
        m_status.largestPacketFrames = std::max(m_status.largestPacketFrames, frames);
    }
    return frames * format.FrameBytes();
}

void CaptureStream::IntervalEnded(ULONGLONG interval, ULONG rate, LONG ppm) {
    if (!m_clock.Started() || rate == 0) return;
    m_clock.Retune(interval, rate, ppm);
    const ULONGLONG produced = m_clock.FramesAt(interval + 1);
    const ULONGLONG capacity = std::max<ULONGLONG>(1, ULONGLONG(rate) * m_fifoMilliseconds / 1000);
    ULONGLONG held = produced > m_framesThisRun ? produced - m_framesThisRun : 0;
    if (held > capacity) {
        ++m_status.overruns;
        m_status.overrunFrames += held - capacity;
        m_framesThisRun += held - capacity;
        held = capacity;
    }
    m_status.fifoFrames = ULONG(held);
}

}  // namespace sim::audio
