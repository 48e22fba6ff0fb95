/*
 * Checks a played stream against the capture test signal, whose samples decode to a frame counter
 * and a channel number. Feed, called directly or through Observer, takes the checker's mutex and
 * checks frame by frame: it waits for the signal to appear, then compares each counter with the
 * next one expected, logs repeats, duplicates, drops, silence and foreign data as merged events,
 * and keeps a bounded history of which bus microframe played which signal frames. The accessors
 * take the same mutex.
 */
#include "sim/stream_checker.h"

#include "sim/audio_test_signal.h"

namespace sim::audio {
namespace {

constexpr UCHAR kMaxSignalChannels = 16;  // the signal numbers channels in 4 bits

}  // namespace

StreamChecker::StreamChecker(SignalFormat format, size_t historyIntervals)
    : m_format(format), m_modulus(CaptureFrameModulus(format.bitResolution)), m_historyIntervals(historyIntervals) {}

void StreamChecker::Feed(const LONG* samples, ULONG frames, ULONGLONG busMicroframe) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_blockStarted = false;
    for (ULONG f = 0; f < frames; ++f) Check(samples + ULONGLONG(f) * m_format.channels, busMicroframe);
}

PlaybackObserver StreamChecker::Observer() {
    // The lambda captures this, so the checker must outlive every use of the observer.
    return [this](const PlayedBlock& block) { Feed(block.samples, block.frames, block.BusMicroframe()); };
}

void StreamChecker::Check(const LONG* frame, ULONGLONG busMicroframe) {
    const UCHAR channels = m_format.channels;
    bool silent = true;
    bool sameCounter = true;
    bool inOrder = true;
    ULONG seenChannels = 0;
    const ULONG counter = DecodeCaptureSample(frame[0], m_format.bitResolution, m_format.subslotBytes).frameCounter;
    for (UCHAR c = 0; c < channels; ++c) {
        silent = silent && frame[c] == 0;
        const CaptureSampleId id = DecodeCaptureSample(frame[c], m_format.bitResolution, m_format.subslotBytes);
        sameCounter = sameCounter && id.frameCounter == counter;
        inOrder = inOrder && id.channel == c;
        if (id.channel < kMaxSignalChannels) seenChannels |= 1u << id.channel;
    }
    // Every channel number below the channel count must appear, which with that many samples means
    // each exactly once; more than 16 channels never match.
    const bool allChannels = channels <= kMaxSignalChannels && seenChannels == (1u << channels) - 1;
    // A mono signal's frame 0 is all zero: silence only where the signal is not due to be zero.
    const bool signalDueSilent = m_locked && channels == 1 && m_next % m_modulus == 0;
    const bool signal = sameCounter && allChannels && (!silent || signalDueSilent || channels > 1);
    if (!m_locked) {
        if (silent || !signal) {  // leading silence (or noise) before the stream starts
            ++m_position;
            return;
        }
        m_locked = true;
        m_firstSignalFrame = counter;
        m_next = counter;
    }
    // Silence leaves m_next alone, so the signal resumes where it stopped; foreign data advances
    // it.
    if (silent && !signalDueSilent) {
        Report(StreamEvent::Kind::Silence, busMicroframe, 1, true);
    } else if (!signal) {
        Report(StreamEvent::Kind::NotTheSignal, busMicroframe, 1, true);
        ++m_next;
    } else {
        const ULONG expected = ULONG(m_next % m_modulus);
        // How far the counter runs past the expected one, modulo the signal's period. With a
        // modulus of 1024 and 10 expected: 9 gives 1023, a repeat; 5 gives 1019, duplicated 5
        // frames back; 14 gives 4, four frames dropped. Up to half the modulus reads as a drop,
        // above as a duplicate.
        const ULONG ahead = (counter + m_modulus - expected) % m_modulus;
        ULONGLONG signalFrame = m_next;
        if (ahead == m_modulus - 1) {
            Report(StreamEvent::Kind::Repeated, busMicroframe, 1, true);
            signalFrame = m_next - 1;
        } else if (ahead > m_modulus / 2) {
            Report(StreamEvent::Kind::Duplicated, busMicroframe, m_modulus - ahead, false);
            signalFrame = m_next - (m_modulus - ahead);
        } else if (ahead != 0) {
            Report(StreamEvent::Kind::Dropped, busMicroframe, ahead, false);
            signalFrame = m_next + ahead;
        }
        if (!inOrder) Report(StreamEvent::Kind::SwappedChannels, busMicroframe, 1, true);
        Played(signalFrame, busMicroframe, ahead != 0);
        m_next = signalFrame + 1;
    }
    ++m_position;
}

void StreamChecker::Report(StreamEvent::Kind kind, ULONGLONG busMicroframe, ULONGLONG frames, bool mergeRuns) {
    if (mergeRuns && !m_events.empty()) {
        StreamEvent& last = m_events.back();
        // Merging needs the same kind and an event ending right at the current frame, so separate
        // runs stay separate.
        if (last.kind == kind && last.position + last.frames == m_position) {
            last.frames += frames;
            return;
        }
    }
    m_events.push_back({kind, m_position, busMicroframe, frames});
}

void StreamChecker::Played(ULONGLONG signalFrame, ULONGLONG busMicroframe, bool discontinuity) {
    // A segment grows only within one Feed call and while frames follow on; a new call or a jump
    // starts a segment stamped with its microframe, and the oldest goes once there are more than
    // m_historyIntervals.
    if (m_blockStarted && !discontinuity && !m_history.empty()) {
        Segment& last = m_history.back();
        if (last.firstSignalFrame + last.frames == signalFrame) {
            ++last.frames;
            return;
        }
    }
    m_blockStarted = true;
    m_history.push_back({signalFrame, 1, busMicroframe});
    if (m_history.size() > m_historyIntervals) m_history.pop_front();
}

std::vector<StreamEvent> StreamChecker::Events() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

bool StreamChecker::Locked() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_locked;
}

std::optional<ULONGLONG> StreamChecker::FirstSignalFrame() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_locked) return std::nullopt;
    return m_firstSignalFrame;
}

std::optional<ULONGLONG> StreamChecker::NextSignalFrame() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_locked) return std::nullopt;
    return m_next;
}

ULONGLONG StreamChecker::FramesFed() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_position;
}

std::optional<ULONGLONG> StreamChecker::PlayedAt(ULONGLONG signalFrame) const {
    std::lock_guard<std::mutex> guard(m_lock);
    // Newest first, so a signal frame played twice reports its latest microframe; frames older
    // than the history give nullopt.
    for (auto segment = m_history.rbegin(); segment != m_history.rend(); ++segment) {
        if (signalFrame >= segment->firstSignalFrame && signalFrame < segment->firstSignalFrame + segment->frames) {
            return segment->busMicroframe;
        }
    }
    return std::nullopt;
}

}  // namespace sim::audio
