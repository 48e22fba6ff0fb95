/*
 * Checks a run's played and captured audio on a worker thread of its own. The playback observer
 * and Captured queue copies of each block under m_queueLock; Run swaps the queues out, writes
 * played.wav and captured.wav, matches played frames to source frames, feeds them as test-signal
 * frames to the playback checker and records latency against SourceHistory, while captured frames
 * go to the capture checker directly. Start begins the thread, WaitUntilCaughtUp waits for queued
 * blocks, and Finish drains, joins, closes the files and returns the results with both checkers'
 * events.
 */
#include "stream_monitor.h"

#include <algorithm>

#include "cpu_time.h"
#include "sim/audio_test_signal.h"

namespace brk7sim {
namespace {

// The checker numbers channels in 4 bits: it follows the first 16 channels of a wider stream.
constexpr ULONG kCheckedChannels = 16;
// The playback checker sees each identified frame as this test-signal frame.
constexpr UCHAR kPatternBits = 24;
constexpr UCHAR kPatternBytes = 4;
// A channel number no frame of the signal carries: the checker sees "not the signal".
constexpr UCHAR kForeignChannel = 15;
// How far back a repeated frame is looked for: a quarter of a second.
constexpr ULONG kSearchBackDivisor = 4;
// A source frame's production is known to its bus frame: taken at the frame's middle.
constexpr ULONGLONG kMicroframesPerFrame = 8;
constexpr ULONGLONG kMidFrame = 4;
constexpr double kMicroframeMs = 0.125;

UCHAR CheckedChannels(ULONG channels) { return UCHAR(std::min(channels, kCheckedChannels)); }

std::vector<LONG> ToContainers(const UCHAR* bytes, ULONG frames, const DeviceStreamFormat& format) {
    std::vector<LONG> samples(size_t(frames) * format.channels);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = sim::audio::ReadContainer(bytes + i * format.containerBytes, UCHAR(format.containerBytes));
    }
    return samples;
}

}  // namespace

// The matcher searches back a quarter second of source frames, 12000 at 48000 Hz.
StreamMonitor::StreamMonitor(const DeviceStreamFormat& playback, const DeviceStreamFormat& capture,
                             const SourceHistory& history, const std::string& playedPath,
                             const std::string& capturedPath, std::string* error)
    : m_playback(playback),
      m_capture(capture),
      m_history(history),
      m_matcher(history, playback.rate / kSearchBackDivisor),
      m_playbackChecker({CheckedChannels(playback.channels), kPatternBits, kPatternBytes}),
      m_captureChecker({CheckedChannels(capture.channels), UCHAR(capture.bitResolution), UCHAR(capture.containerBytes)}) {
    if (playback.channels != 0) {
        m_played = std::make_unique<WavWriter>(playedPath, playback.rate, playback.channels, playback.bitResolution,
                                               error);
        m_valid = m_played->Valid();
    }
    // captured.wav is opened only while m_valid holds, so a failure on played.wav leaves it
    // unopened.
    if (m_valid && capture.channels != 0) {
        m_captured = std::make_unique<WavWriter>(capturedPath, capture.rate, capture.channels, capture.bitResolution,
                                                 error);
        m_valid = m_captured->Valid();
    }
}

StreamMonitor::~StreamMonitor() {
    if (m_thread.joinable()) Finish();
}

void StreamMonitor::Start() { m_thread = std::thread([this] { Run(); }); }

sim::audio::PlaybackObserver StreamMonitor::Observer() {
    // The copy lets the queued block own its samples, with the block's microframe kept beside
    // them.
    return [this](const sim::audio::PlayedBlock& block) {
        PlayedBlock copy{block.BusMicroframe(),
                         std::vector<LONG>(block.samples, block.samples + size_t(block.frames) * block.channels)};
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_playedQueue.push_back(std::move(copy));
        m_queued.notify_one();
    };
}

void StreamMonitor::Captured(const UCHAR* bytes, ULONG frames, ULONG busFrame) {
    // A null `bytes` marks a lost transfer; bus frame 1000 becomes microframe 8000.
    CapturedBlock block{busFrame * kMicroframesPerFrame, bytes == nullptr,
                        bytes == nullptr ? std::vector<LONG>{} : ToContainers(bytes, frames, m_capture)};
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_capturedQueue.push_back(std::move(block));
    m_queued.notify_one();
}

std::optional<ULONGLONG> StreamMonitor::SignalStart() const {
    // 0 stands for not seen yet.
    const ULONGLONG start = m_signalStart.load();
    return start == 0 ? std::nullopt : std::optional<ULONGLONG>(start);
}

void StreamMonitor::WaitUntilCaughtUp() {
    if (!m_thread.joinable()) return;
    std::unique_lock<std::mutex> lock(m_queueLock);
    // m_processing covers a batch already swapped out, so empty queues alone do not end the wait
    // while that batch is still being checked.
    m_caughtUp.wait(lock, [&] { return !m_processing && m_playedQueue.empty() && m_capturedQueue.empty(); });
}

std::optional<double> StreamMonitor::LatestLatencyMs() const {
    const long long microseconds = m_latestLatencyMicroseconds.load();
    // A negative value reads as no latency measured yet.
    return microseconds < 0 ? std::nullopt : std::optional<double>(microseconds / 1000.0);
}

void StreamMonitor::Run() {
    for (;;) {
        std::deque<PlayedBlock> played;
        std::deque<CapturedBlock> captured;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            m_queued.wait(lock, [&] { return m_stopping || !m_playedQueue.empty() || !m_capturedQueue.empty(); });
            // Whole batches are taken under the lock and processed outside it, so producers wait
            // only for the swap, not for WAV writes or matching.
            played.swap(m_playedQueue);
            captured.swap(m_capturedQueue);
            stopping = m_stopping;
            m_processing = true;
        }
        for (PlayedBlock& block : played) ProcessPlayed(block);
        for (const CapturedBlock& block : captured) ProcessCaptured(block);
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            m_processing = false;
        }
        m_caughtUp.notify_all();
        // The loop ends only when a batch taken with stopping set is empty, so every block queued
        // before Finish is processed.
        if (stopping && played.empty() && captured.empty()) break;
    }
    // The final pass settles frames the matcher had left pending; the thread's CPU time is taken
    // last.
    IdentifyPending(true);
    m_cpuTime = ThreadCpuTime();
}

void StreamMonitor::NoteWriteError(const char* file) {
    // Only the first write failure is kept.
    if (m_results.writeError.empty()) m_results.writeError = std::string("writing ") + file + " failed (disk full?)";
}

void StreamMonitor::ProcessPlayed(PlayedBlock& block) {
    const ULONG channels = m_playback.channels;
    const ULONG frames = ULONG(block.samples.size() / channels);
    if (!m_played->Write(block.samples.data(), frames, m_playback.containerBytes)) NoteWriteError("played.wav");
    m_results.playedFrames += frames;
    m_pending.insert(m_pending.end(), block.samples.begin(), block.samples.end());
    // One microframe entry per frame keeps the two pending buffers aligned frame for frame.
    m_pendingMicroframes.insert(m_pendingMicroframes.end(), frames, block.busMicroframe);
    IdentifyPending(false);
}

// Identifies what it can of the pending frames and feeds the checker with them: the signal frame
// numbered as the source frame, silence as silence, anything else as a frame of no signal.
void StreamMonitor::IdentifyPending(bool final) {
    const ULONG channels = m_playback.channels;
    if (channels == 0 || m_pendingMicroframes.empty()) return;
    m_identities.clear();
    // The matcher returns how many leading frames it decided; the rest stay pending for the next
    // call.
    const size_t done = m_matcher.Identify(m_pending.data(), m_pendingMicroframes.size(), final, m_identities);
    const UCHAR checked = CheckedChannels(channels);
    // Zero-filled, so frames of any other kind stay silent in the pattern.
    m_pattern.assign(done * checked, 0);
    for (size_t f = 0; f < done; ++f) {
        const PlayedFrameMatcher::Identity& identity = m_identities[f];
        for (UCHAR c = 0; c < checked; ++c) {
            LONG& sample = m_pattern[f * checked + c];
            if (identity.kind == PlayedFrameMatcher::Kind::Signal) {
                sample = sim::audio::CaptureSample(identity.sourceFrame, c, kPatternBits, kPatternBytes);
            } else if (identity.kind == PlayedFrameMatcher::Kind::Unknown) {
                sample = sim::audio::CaptureSample(0, kForeignChannel, kPatternBits, kPatternBytes);
            }
        }
    }
    // One Feed per bus interval, so that the checker knows when each frame left the device.
    for (size_t first = 0; first < done;) {
        // Microframes 80, 80, 80, 88, 88 feed as a block of 3 at 80 and a block of 2 at 88.
        size_t end = first;
        while (end < done && m_pendingMicroframes[end] == m_pendingMicroframes[first]) ++end;
        m_playbackChecker.Feed(m_pattern.data() + first * checked, ULONG(end - first), m_pendingMicroframes[first]);
        // Only the first signal frame of each interval sets the signal start and gives a latency
        // sample.
        for (size_t f = first; f < end; ++f) {
            if (m_identities[f].kind != PlayedFrameMatcher::Kind::Signal) continue;
            if (m_signalStart.load() == 0) m_signalStart = m_pendingMicroframes[f];
            NoteLatency(m_identities[f].sourceFrame, m_pendingMicroframes[f]);
            break;
        }
        first = end;
    }
    ULONGLONG signal = 0;
    for (size_t f = 0; f < done; ++f) signal += m_identities[f].kind == PlayedFrameMatcher::Kind::Signal ? 1 : 0;
    m_results.signalFrames += signal;
    m_signalFrames = m_results.signalFrames;
    // Decided frames leave the front of both pending buffers.
    m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(done * channels));
    m_pendingMicroframes.erase(m_pendingMicroframes.begin(), m_pendingMicroframes.begin() + ptrdiff_t(done));
}

// The first source frame played in a bus interval: from its production to the interval it
// left the device in, as the checker recorded it.
void StreamMonitor::NoteLatency(ULONGLONG sourceFrame, ULONGLONG playedMicroframe) {
    const std::optional<ULONG> produced = m_history.ProducedAt(sourceFrame);
    const std::optional<ULONGLONG> played = m_playbackChecker.PlayedAt(sourceFrame);
    if (!produced || !played) return;
    // Production is taken mid bus frame: bus frame 1000 gives microframe 8004, and playing at 8100
    // gives 96 microframes, 12 ms.
    const double latencyMs =
        (double(*played) - double(ULONGLONG(*produced) * kMicroframesPerFrame + kMidFrame)) * kMicroframeMs;
    LatencyStatistics& latency = m_results.latency;
    if (latency.samples == 0 || latencyMs < latency.minimumMs) latency.minimumMs = latencyMs;
    if (latency.samples == 0 || latencyMs > latency.maximumMs) latency.maximumMs = latencyMs;
    ++latency.samples;
    m_latencySumMs += latencyMs;
    // A running sum gives the mean without keeping samples.
    latency.meanMs = m_latencySumMs / double(latency.samples);
    m_latestLatencyMicroseconds = (long long)(latencyMs * 1000);
}

void StreamMonitor::ProcessCaptured(const CapturedBlock& block) {
    if (block.lost) {
        ++m_results.lostCaptureBlocks;
        return;
    }
    const ULONG frames = ULONG(block.samples.size() / m_capture.channels);
    if (!m_captured->Write(block.samples.data(), frames, m_capture.containerBytes)) NoteWriteError("captured.wav");
    m_results.capturedFrames += frames;
    if (m_capture.channels <= kCheckedChannels) {
        m_captureChecker.Feed(block.samples.data(), frames, block.busMicroframe);
    } else {
        // The checker takes whole frames of at most 16 channels: the first 16 of each.
        std::vector<LONG> first(size_t(frames) * kCheckedChannels);
        // With 24 channels, frame f's samples 24f to 24f+15 are copied.
        for (ULONG f = 0; f < frames; ++f) {
            std::copy_n(block.samples.begin() + ptrdiff_t(f) * m_capture.channels, kCheckedChannels,
                        first.begin() + ptrdiff_t(f) * kCheckedChannels);
        }
        m_captureChecker.Feed(first.data(), frames, block.busMicroframe);
    }
}

MonitorResults StreamMonitor::Finish() {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_stopping = true;
        m_queued.notify_one();
    }
    // Joined before the files close and events are read, so the worker no longer touches either.
    if (m_thread.joinable()) m_thread.join();
    if (m_played) m_played->Close();
    if (m_captured) m_captured->Close();
    m_results.playbackEvents = m_playbackChecker.Events();
    m_results.captureEvents = m_captureChecker.Events();
    return m_results;
}

}  // namespace brk7sim
