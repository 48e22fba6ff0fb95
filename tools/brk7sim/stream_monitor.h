// The run's view of both streams, on a thread of its own so that the bus thread and the driver's
// completions only hand over copies: writes played.wav as the device plays and captured.wav as
// the host receives, tells which source frame each played frame is (PlayedFrameMatcher) and
// feeds a stream checker per direction, which places every discontinuity, and measures latency
// from the bus frame a source frame was produced in to the bus microframe it left the device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "played_frame_matcher.h"
#include "run_endpoints.h"
#include "sim/stream_checker.h"
#include "wav_file.h"

namespace brk7sim {

struct LatencyStatistics {
    ULONGLONG samples = 0;
    double minimumMs = 0;
    double meanMs = 0;
    double maximumMs = 0;
};

struct MonitorResults {
    std::vector<sim::audio::StreamEvent> playbackEvents;  // positions in played.wav frames
    std::vector<sim::audio::StreamEvent> captureEvents;   // positions in captured.wav frames
    ULONGLONG playedFrames = 0;      // observed, leading silence included
    ULONGLONG signalFrames = 0;      // played frames that were source frames
    ULONGLONG capturedFrames = 0;
    ULONG lostCaptureBlocks = 0;     // the driver told the sink of lost capture transfers
    LatencyStatistics latency;
    std::string writeError;          // a WAV write the disk refused
};

class StreamMonitor {
public:
    // `capture.channels` 0: no capture stream. `playedPath` or `capturedPath` may not be
    // writable: then `*error` says so and Valid() is false.
    StreamMonitor(const DeviceStreamFormat& playback, const DeviceStreamFormat& capture, const SourceHistory& history,
                  const std::string& playedPath, const std::string& capturedPath, std::string* error);
    ~StreamMonitor();
    StreamMonitor(const StreamMonitor&) = delete;
    StreamMonitor& operator=(const StreamMonitor&) = delete;

    bool Valid() const { return m_valid; }
    void Start();

    // For the device's playback observer: a copy of each interval's frames is queued.
    sim::audio::PlaybackObserver Observer();
    // From the capture sink, at DISPATCH_LEVEL: null `bytes` for a lost transfer.
    void Captured(const UCHAR* bytes, ULONG frames, ULONG busFrame);

    // Blocks until everything queued so far is processed. A run on virtual time calls it from
    // its simulated main thread, which holds the clock still meanwhile, so that the monitor's
    // view (the signal's start, the latency) never falls behind the simulation's time.
    void WaitUntilCaughtUp();
    // The bus microframe the first source frame left the device at, once it did.
    std::optional<ULONGLONG> SignalStart() const;
    // Played frames identified as source frames so far.
    ULONGLONG SignalFrames() const { return m_signalFrames.load(); }
    // The latest latency measured, in ms.
    std::optional<double> LatestLatencyMs() const;

    // The monitor thread's CPU time, once Finish returned.
    std::chrono::nanoseconds CpuTime() const { return m_cpuTime; }

    // Processes everything queued, closes the files and ends the thread; call once the device
    // no longer plays into Observer() and the sink is stopped.
    MonitorResults Finish();

private:
    struct PlayedBlock {
        ULONGLONG busMicroframe;
        std::vector<LONG> samples;
    };
    struct CapturedBlock {
        ULONGLONG busMicroframe;
        bool lost;
        std::vector<LONG> samples;
    };

    void Run();
    void ProcessPlayed(PlayedBlock& block);
    void IdentifyPending(bool final);
    void ProcessCaptured(const CapturedBlock& block);
    void NoteLatency(ULONGLONG sourceFrame, ULONGLONG playedMicroframe);
    void NoteWriteError(const char* file);

    const DeviceStreamFormat m_playback;
    const DeviceStreamFormat m_capture;
    const SourceHistory& m_history;
    bool m_valid = true;
    std::unique_ptr<WavWriter> m_played;
    std::unique_ptr<WavWriter> m_captured;
    PlayedFrameMatcher m_matcher;
    sim::audio::StreamChecker m_playbackChecker;
    sim::audio::StreamChecker m_captureChecker;

    std::mutex m_queueLock;  // guards the queues, m_stopping and m_processing
    std::condition_variable m_queued;
    std::condition_variable m_caughtUp;
    bool m_processing = false;  // the thread works on blocks taken from the queues
    std::deque<PlayedBlock> m_playedQueue;
    std::deque<CapturedBlock> m_capturedQueue;
    bool m_stopping = false;
    std::thread m_thread;

    // The monitor thread's own, read by Finish after the thread ended.
    std::vector<LONG> m_pending;  // played frames not identified yet
    std::vector<ULONGLONG> m_pendingMicroframes;
    std::vector<PlayedFrameMatcher::Identity> m_identities;
    std::vector<LONG> m_pattern;  // the checker's signal for identified frames
    MonitorResults m_results;
    double m_latencySumMs = 0;
    std::chrono::nanoseconds m_cpuTime{0};

    std::atomic<ULONGLONG> m_signalStart{0};  // 0: not yet
    std::atomic<ULONGLONG> m_signalFrames{0};
    std::atomic<long long> m_latestLatencyMicroseconds{-1};
};

}  // namespace brk7sim
