#include "stream_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "audio/streaming_descriptors.h"
#include "base/driver_globals.h"
#include "control/tests/simulated_asio_client.h"
#include "cpu_time.h"
#include "device_model_meter.h"
#include "driver_session.h"
#include "engine/latency_target.h"
#include "file_audio_profile.h"
#include "nt_status_names.h"
#include "packet_size_table.h"
#include "sim/audio_descriptor_builder.h"
#include "sim/clock.h"
#include "timeline_plot.h"
#include "trace_capture.h"
#include "windows_endpoints.h"

namespace brk7sim {
namespace {

using std::chrono::milliseconds;

// The engine's clients use the whole latency span above the minimum, as an ASIO host asking
// for its largest buffer does; a WaveRT stream asks for its buffer's milliseconds of it.
constexpr ULONG kLatencyPercentage = 100;
// How long the signal may take to reach the output, and how long a run may overrun its length,
// in bus milliseconds: only catch a run that never gets going or never ends.
constexpr ULONG kSignalStartGuardMs = 10000;
constexpr ULONGLONG kMicroframesPerFrame = 8;
constexpr milliseconds kTimelineInterval{10};
// At least this much of the source is kept for the matcher: twice the search window and the
// pipeline, whatever the rate.
constexpr ULONG kHistorySeconds = 2;
constexpr ULONG kMinimumHistoryFrames = 1 << 16;
constexpr double kMsPerSecond = 1000;

struct FileCloser {
    void operator()(FILE* file) const noexcept { fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

ULONG ResolutionOf(const StreamingInterface* stream, bool release2) {
    AlternateFormat format{};
    if (stream == nullptr || !ReadAlternateFormat(stream->Current(), release2, &format)) return 0;
    return format.resolution;
}

DeviceStreamFormat StreamFormatOf(const ActiveFormat& active, const StreamingInterface* stream, bool release2) {
    const ULONG containerBytes = active.bitsPerSample / 8;
    const ULONG resolution = ResolutionOf(stream, release2);
    return {active.sampleRate, active.channels, containerBytes,
            resolution == 0 || resolution > containerBytes * 8 ? containerBytes * 8 : resolution};
}

std::string FeedbackModeOf(CUSBAudioCL& usb) {
    if (usb.UsesImplicitFeedback()) return "implicit";
    const StreamingInterface* playback = usb.PlaybackStream();
    return playback != nullptr && playback->feedbackPipe != nullptr ? "explicit" : "none";
}

// Frames per second from a feedback value as the device sent it.
double FeedbackHz(ULONG value, bool highSpeed) {
    return highSpeed ? value / 65536.0 * 8000 : value / 16384.0 * 1000;
}

// Samples the device's state every few milliseconds into timeline.tsv and the feedback
// statistics, and takes the xrun counters' baseline once the signal has started.
class TimelineSampler {
public:
    TimelineSampler(sim::usb::Bus& bus, sim::audio::AudioDevice& audio, UCHAR playbackInterface,
                    UCHAR captureInterface, const StreamMonitor& monitor, const CStreamingEngine& engine, ULONG rate,
                    bool highSpeed, FILE* data)
        : m_bus(bus),
          m_audio(audio),
          m_playbackInterface(playbackInterface),
          m_captureInterface(captureInterface),
          m_monitor(monitor),
          m_engine(engine),
          m_rate(rate),
          m_highSpeed(highSpeed),
          m_data(data),
          m_startFrame(bus.CurrentFrame()) {
        // It samples on the run's clock: a simulated thread that waits in simulation waits.
        m_thread = sim::clock::StartSimulatedThread("timeline sampler", [this] { Run(); });
    }
    ~TimelineSampler() { Stop(); }
    TimelineSampler(const TimelineSampler&) = delete;
    TimelineSampler& operator=(const TimelineSampler&) = delete;

    // Ends the thread; the figures below are final afterwards. Its wait ends as the clock
    // moves, so this thread waits for it in a simulation wait before joining.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_stopping = true;
        sim::clock::RunUntil([this] { return m_done.load(); }, kStopGuard);
        m_thread.join();
    }

    std::chrono::nanoseconds CpuTime() const { return m_cpuTime; }
    std::optional<FeedbackStatistics> Feedback() const { return m_feedback; }
    // Counters when the signal started (all zero if it never did).
    const sim::audio::PlaybackStatus& PlaybackBaseline() const { return m_playbackBaseline; }
    const sim::audio::CaptureStatus& CaptureBaseline() const { return m_captureBaseline; }
    ULONG RestartsBaseline() const { return m_restartsBaseline; }

private:
    void Run() {
        for (;;) {
            sim::clock::SleepFor(kTimelineInterval);
            if (m_stopping) break;
            Sample();
        }
        m_cpuTime = ThreadCpuTime();
        m_done = true;
    }

    void Sample() {
        const sim::audio::PlaybackStatus playback = m_audio.Playback(m_playbackInterface);
        if (!m_baselineTaken && m_monitor.SignalStart()) {
            m_baselineTaken = true;
            m_playbackBaseline = playback;
            m_captureBaseline = m_audio.Capture(m_captureInterface);
            m_restartsBaseline = m_engine.PlaybackRestarts();
        }
        const double seconds = double(m_bus.CurrentFrame() - m_startFrame) / kMsPerSecond;
        const double fifoMs = double(playback.fifoFrames) * kMsPerSecond / m_rate;
        std::string feedback = "-";
        if (playback.feedbackPackets != 0) {
            const double hz = FeedbackHz(playback.lastFeedback, m_highSpeed);
            feedback = std::to_string(hz);
            if (!m_feedback) {
                m_feedback = FeedbackStatistics{m_highSpeed ? "16.16 per microframe" : "10.14 per frame", 0, hz, 0, hz};
            }
            FeedbackStatistics& stats = *m_feedback;
            stats.minimumHz = std::min(stats.minimumHz, hz);
            stats.maximumHz = std::max(stats.maximumHz, hz);
            m_feedbackSum += hz;
            stats.meanHz = m_feedbackSum / double(++stats.samples);
        }
        const std::optional<double> latency = m_monitor.LatestLatencyMs();
        std::fprintf(m_data, "%.3f\t%.3f\t%s\t%s\n", seconds, fifoMs, feedback.c_str(),
                     latency ? std::to_string(*latency).c_str() : "-");
    }

    sim::usb::Bus& m_bus;
    sim::audio::AudioDevice& m_audio;
    const UCHAR m_playbackInterface;
    const UCHAR m_captureInterface;
    const StreamMonitor& m_monitor;
    const CStreamingEngine& m_engine;
    const ULONG m_rate;
    const bool m_highSpeed;
    FILE* const m_data;
    const ULONG m_startFrame;

    static constexpr std::chrono::seconds kStopGuard{1};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
    // The sampler thread's own until Stop returns.
    std::chrono::nanoseconds m_cpuTime{0};
    std::optional<FeedbackStatistics> m_feedback;
    double m_feedbackSum = 0;
    bool m_baselineTaken = false;
    sim::audio::PlaybackStatus m_playbackBaseline;
    sim::audio::CaptureStatus m_captureBaseline;
    ULONG m_restartsBaseline = 0;
};

// An ASIO client of the run's buffer size in a process of its own, through the device's private
// channel: acquired, prepared (capture too when the device captures) and started, which starts
// the engine's directions and its ASIO clients on the client's rings.
NTSTATUS StartAsioClient(DriverSession& session, ULONG bufferFrames, bool capture,
                         std::unique_ptr<channeltest::SimulatedAsioClient>* client, const char** step) {
    *step = "opening the private channel";
    auto opened = std::make_unique<channeltest::SimulatedAsioClient>(session.ControlPath(), "brk7sim ASIO host");
    if (!opened->Opened()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *step = "IOCTL_ASIO_ACQUIRE";
    NTSTATUS status = opened->Acquire();
    if (NT_SUCCESS(status)) {
        *step = "IOCTL_ASIO_PREPARE";
        status = opened->Prepare({bufferFrames, capture, true, BRK7_SAMPLE_TYPE_INTEGER, false, kLatencyPercentage});
    }
    if (NT_SUCCESS(status)) {
        *step = "IOCTL_ASIO_START";
        status = opened->Start();
    }
    *client = std::move(opened);
    return status;
}

// The client's rings carry the device's own frames, which the run's source produces.
bool RingsCarry(channeltest::SimulatedAsioClient& client, const ActiveFormat& playback, const ActiveFormat& capture) {
    channeltest::UserRing* playbackRing = client.PlaybackRing();
    channeltest::UserRing* captureRing = client.CaptureRing();
    return playbackRing != nullptr && playbackRing->Header().bytesPerFrame == playback.BytesPerFrame() &&
           (captureRing == nullptr || captureRing->Header().bytesPerFrame == capture.BytesPerFrame());
}

RunOutcome Failed(RunOutcome outcome, const std::string& result, const std::string& reason) {
    outcome.result = result;
    outcome.reason = reason;
    return outcome;
}

std::string Explain(const char* step, NTSTATUS status, const std::string& traced) {
    return std::string(step) + " failed with " + NtStatusName(status) +
           (traced.empty() ? std::string() : ": " + traced);
}

// Settles the run's rate on the driver as a client would: a device that keeps one rate changes
// it (the subdevice is registered again), one whose streams choose their rate takes it as the
// next stream's.
NTSTATUS ChooseRate(CAudioAdapter& adapter, std::optional<ULONG> wanted, ULONG* rate, const char** step) {
    CUSBAudioCL& usb = adapter.UsbAudio();
    if (usb.HasFixedRate()) {
        if (wanted) {
            *step = "SetSampleRate";
            const NTSTATUS status = adapter.SetSampleRate(*wanted);
            if (!NT_SUCCESS(status)) return status;
        }
        *step = "GetSampleRate";
        return adapter.GetSampleRate(rate);
    }
    *rate = wanted.value_or(0);
    NTSTATUS status = STATUS_SUCCESS;
    if (!wanted) {
        *step = "SettleStartRate";
        status = usb.SettleStartRate(0, rate);
    }
    if (!NT_SUCCESS(status)) return status;
    *step = "SetPendingSampleRate";
    return adapter.SetPendingSampleRate(*rate);
}

// The Windows path's formats once its pins are open: the device plays what the client wrote, and
// the client reads what the device recorded, converted between their containers. Rates and
// channels must agree; the signal carries the bits both sides hold, so every conversion on the
// way is exact. `outcome` has the device's formats; afterwards its playback format is what the
// device plays of the signal and its capture format what the client reads. The problem if the
// formats do not go together.
std::string WindowsFormats(const WindowsClients& windows, bool capturing, RunOutcome& outcome,
                           DeviceStreamFormat* written) {
    const auto describe = [](const DeviceStreamFormat& format) {
        return std::to_string(format.channels) + " channels at " + std::to_string(format.rate) + " Hz";
    };
    const DeviceStreamFormat& endpointPlayback = windows.PlaybackFormat();
    const DeviceStreamFormat& endpointCapture = windows.CaptureFormat();
    if (endpointPlayback.channels != outcome.playback.channels || endpointPlayback.rate != outcome.playback.rate) {
        return "playback: the endpoint streams " + describe(endpointPlayback) + ", the device " +
               describe(outcome.playback) + ", which run does not check";
    }
    if (capturing && (endpointCapture.channels != outcome.capture.channels || endpointCapture.rate != outcome.capture.rate)) {
        return "capture: the endpoint streams " + describe(endpointCapture) + ", the device " +
               describe(outcome.capture) + ", which run does not check";
    }
    outcome.playback.bitResolution = std::min(outcome.playback.bitResolution, endpointPlayback.bitResolution);
    *written = endpointPlayback;
    written->bitResolution = outcome.playback.bitResolution;
    if (capturing) {
        const ULONG bits = std::min(outcome.capture.bitResolution, endpointCapture.bitResolution);
        outcome.capture = endpointCapture;
        outcome.capture.bitResolution = bits;
    }
    return {};
}

// The device model a run plugs: the audio device of the profile, renumbered for a descriptor
// file's interfaces, with its handlers' CPU time counted.
struct PluggedModel {
    std::shared_ptr<sim::audio::AudioDevice> audio;
    std::shared_ptr<DeviceModelMeter> meter;
    sim::usb::DeviceSpec spec;
};

PluggedModel MakeModel(const RunDevice& device, sim::usb::Bus& bus) {
    // Nothing is kept of what the device plays: the monitor writes it to played.wav as it plays.
    constexpr ULONGLONG kNoRecording = 0;
    auto audio = std::make_shared<sim::audio::AudioDevice>(device.profile, [&bus] { return bus.CurrentFrame(); },
                                                           kNoRecording);
    std::shared_ptr<sim::usb::DeviceBehavior> model = audio;
    sim::usb::DeviceSpec spec = sim::audio::DescribeDevice(device.profile);
    if (device.descriptorFile) {
        model = std::make_shared<InterfaceRenumbering>(model, device.interfaceNumbers);
        spec.raw = sim::usb::SplitSysfsDescriptors(*device.descriptorFile);
    }
    auto meter = std::make_shared<DeviceModelMeter>(model);
    return {audio, meter, spec};
}

// Waits for the signal to reach the output, applies the faults as their times come and ends
// the run after its length of bus time from the signal's first frame; the problem when the run
// could not be made.
std::string RunUntilDone(const RunRequest& request, sim::usb::Bus& bus, StreamMonitor& monitor,
                         FaultSchedule& faults, FaultTargets& targets) {
    const ULONG startFrame = bus.CurrentFrame();
    const ULONG runMs = ULONG(request.seconds * kMsPerSecond);
    for (;;) {
        sim::clock::SleepFor(PollInterval(request.clock));
        if (request.clock == RunClock::Virtual) monitor.WaitUntilCaughtUp();
        const ULONG now = bus.CurrentFrame();
        const std::optional<ULONGLONG> signalStart = monitor.SignalStart();
        if (!signalStart) {
            if (now - startFrame > kSignalStartGuardMs) return "the signal never left the device within 10 s";
            continue;
        }
        const ULONG signalFrame = ULONG(*signalStart / kMicroframesPerFrame);
        faults.Apply(double(now - signalFrame) / kMsPerSecond, targets);
        if (faults.DeviceUnplugged() || now - signalFrame >= runMs) return {};
    }
}

}  // namespace

RunOutcome RunAtRate(const RunRequest& request, std::optional<ULONG> wantedRate, const std::string& directory) {
    RunOutcome outcome;
    outcome.directory = directory;
    outcome.clock = RunClockName(request.clock);
    outcome.faults = request.faults;
    outcome.rate = wantedRate.value_or(0);
    outcome.windowsBufferMs = request.windowsPath ? request.windowsBufferMs : 0;
    TraceCapture trace;
    // Before the session: the clock outlives the driver and the bus.
    std::optional<sim::clock::VirtualClock> virtualClock;
    if (request.clock == RunClock::Virtual) virtualClock.emplace("brk7sim run");
    DriverSession session(BusOptionsFor(request.clock));
    sim::usb::Bus& bus = session.Bus();
    PluggedModel model = MakeModel(request.device, bus);
    const char* step = "";
    NTSTATUS status = session.PlugAndStart(model.spec, model.meter, &step);
    if (!NT_SUCCESS(status)) return Failed(outcome, "failed", "the driver did not start: " + Explain(step, status, trace.TakeErrorLines()));
    CAudioAdapter& adapter = session.Adapter();
    CUSBAudioCL& usb = adapter.UsbAudio();
    CStreamingEngine& engine = adapter.Engine();
    sim::audio::AudioDevice& audio = *model.audio;
    outcome.release2 = usb.IsRelease2();
    outcome.highSpeed = usb.IsHighSpeed();
    const StreamingInterface* playbackStream = usb.PlaybackStream();
    const StreamingInterface* captureStream = usb.CaptureStream();
    if (playbackStream == nullptr) return Failed(outcome, "failed", "the device has no playback stream to run");

    ULONG rate = 0;
    status = ChooseRate(adapter, wantedRate, &rate, &step);
    outcome.rate = wantedRate.value_or(rate);
    if (!NT_SUCCESS(status)) {
        return Failed(outcome, "refused", "the driver refuses " + std::to_string(outcome.rate) + " Hz: " +
                                              Explain(step, status, trace.TakeErrorLines()));
    }
    audio.SetDriftPpm(request.driftPpm);
    std::unique_ptr<channeltest::SimulatedAsioClient> asio;
    WindowsClients windows;
    const bool throughChannel = request.asioBufferFrames != 0;
    const bool recording = !request.recordPath.empty();
    if (recording && captureStream == nullptr) return Failed(outcome, "failed", "the device has no capture stream to record");
    // Stops what started the streams: the Windows clients close their pins, the ASIO client
    // ends in order, or the direction stops.
    const auto stopStreams = [&] {
        if (request.windowsPath) {
            outcome.windowsClients = windows.Stop();
            return;
        }
        if (asio == nullptr) {
            engine.StopDirection(kPlaybackDirection);
            return;
        }
        asio->Stop();
        asio->Control(IOCTL_ASIO_UNPREPARE);
        asio->Control(IOCTL_ASIO_RELEASE);
        asio.reset();
    };
    // The Windows clients open their pins (which sets the device's formats) and start the
    // streams only once the signal is there to prefill them with.
    if (request.windowsPath) {
        if (std::optional<std::string> problem = windows.Find(session.FunctionalDevice(), rate, recording)) {
            return Failed(outcome, "failed", *problem);
        }
    }
    status = request.windowsPath ? windows.Open(LONGLONG(request.windowsBufferMs) * 10'000, &step)
             : throughChannel
                 ? StartAsioClient(session, request.asioBufferFrames, captureStream != nullptr, &asio, &step)
                 : engine.StartDirection(kPlaybackDirection);
    if (!NT_SUCCESS(status) && request.windowsPath) {
        const std::string traced = trace.TakeErrorLines();
        stopStreams();
        return Failed(outcome, status == STATUS_NOT_SUPPORTED ? "refused" : "failed", Explain(step, status, traced));
    }
    if (!NT_SUCCESS(status) && throughChannel) {
        const std::string traced = trace.TakeErrorLines();
        asio.reset();
        return Failed(outcome, status == STATUS_NOT_SUPPORTED ? "refused" : "failed",
                      "the ASIO client could not stream: " + Explain(step, status, traced));
    }
    if (!NT_SUCCESS(status)) {
        const std::string traced = trace.TakeErrorLines();
        const std::string why = usb.UsesImplicitFeedback()
                                    ? "the streaming engine does not run playback paced by capture (implicit feedback)"
                                    : SelectionRefusal(usb, kPlaybackDirection, rate, status, traced);
        return Failed(outcome, status == STATUS_NOT_SUPPORTED ? "refused" : "failed",
                      "StartDirection failed with " + NtStatusName(status) + ": " + why);
    }
    // The device's formats as the engine set them up; the feedback pipe is bound while the
    // direction runs.
    const bool capturing = request.windowsPath ? recording : captureStream != nullptr;
    ActiveFormat playbackActive{};
    ActiveFormat captureActive{};
    const std::function<bool()> deviceFormats = [&] {
        outcome.feedbackMode = FeedbackModeOf(usb);
        playbackActive = engine.ActiveFormatOf(kPlaybackDirection);
        captureActive = capturing ? engine.ActiveFormatOf(kCaptureDirection) : ActiveFormat{};
        outcome.playback = StreamFormatOf(playbackActive, playbackStream, outcome.release2);
        outcome.capture = capturing ? StreamFormatOf(captureActive, captureStream, outcome.release2) : DeviceStreamFormat{};
        return playbackActive.formatTag == kFormatTagPcm && playbackActive.dsdMode == kPcmData &&
               (!capturing || captureActive.formatTag == kFormatTagPcm);
    };
    if (!deviceFormats()) {
        stopStreams();
        return Failed(outcome, "failed", "the device streams a format other than integer PCM, which run does not play");
    }
    DeviceStreamFormat written = outcome.playback;  // what the source writes: the endpoint's samples
    if (request.windowsPath) {
        const std::string problem = WindowsFormats(windows, capturing, outcome, &written);
        if (!problem.empty()) {
            stopStreams();
            return Failed(outcome, "failed", problem);
        }
    }
    if (asio != nullptr && !RingsCarry(*asio, playbackActive, captureActive)) {
        stopStreams();
        return Failed(outcome, "failed", "the ASIO rings carry another format than the device streams, which run does not play");
    }
    outcome.pacing = captureStream != nullptr ? "capture" : "submission";
    outcome.asioBufferFrames = request.asioBufferFrames;
    const ULONG deviceFrameBytes = outcome.playback.channels * outcome.playback.containerBytes;
    const PerformanceValues& performance = g_driver.performance;
    outcome.latencyTargetMs =
        double(LatencyTargetBytes({deviceFrameBytes, rate,
                                   request.windowsPath ? std::min(request.windowsBufferMs, kLatencyPercentage)
                                                       : kLatencyPercentage,
                                   performance.param1, performance.param2, performance.param3,
                                   g_driver.latencyOverride})) /
        deviceFrameBytes * kMsPerSecond / rate;

    std::string error;
    std::unique_ptr<SignalGenerator> signal =
        MakeSignal(request.signal, rate, outcome.playback.channels, request.seconds, &error);
    if (signal == nullptr) {
        stopStreams();
        return Failed(outcome, "failed", error);
    }
    SourceHistory history(outcome.playback.channels, std::max(rate * kHistorySeconds, kMinimumHistoryFrames));
    const std::string capturedPath = recording ? request.recordPath : directory + "/" + kCapturedFile;
    StreamMonitor monitor(outcome.playback, outcome.capture, history, directory + "/" + kPlayedFile, capturedPath,
                          &error);
    UniqueFile timeline(std::fopen((directory + "/" + kTimelineData).c_str(), "w"));
    if (!monitor.Valid() || timeline == nullptr) {
        stopStreams();
        return Failed(outcome, "failed", monitor.Valid() ? directory + "/" + kTimelineData + ": cannot write" : error);
    }
    outcome.files = {kPlayedFile};
    if (capturing && !recording) outcome.files.push_back(kCapturedFile);
    outcome.files.push_back(kTimelineData);
    std::fprintf(timeline.get(), "# seconds\tfifo_ms\tfeedback_hz\tlatency_ms\n");

    monitor.Start();
    const UCHAR playbackInterface = playbackStream->interfaceNumber;
    // The model's own interface numbers, for a descriptor file whose numbering differs.
    const UCHAR modelPlayback = ModelInterface(request.device, playbackInterface);
    const UCHAR modelCapture = capturing ? ModelInterface(request.device, captureStream->interfaceNumber) : 0;
    audio.SetPlaybackObserver(modelPlayback, monitor.Observer());
    SignalSource source(outcome.playback, written, std::move(signal), history, capturing,
                        [&bus] { return bus.CurrentFrame(); });
    RecordingSink sink(outcome.capture, [&](const UCHAR* bytes, ULONG frames) {
        monitor.Captured(bytes, frames, bus.CurrentFrame());
    });

    const std::chrono::nanoseconds processCpuStart = ProcessCpuTime();
    const std::chrono::nanoseconds mainCpuStart = ThreadCpuTime();
    const std::chrono::nanoseconds modelCpuStart = model.meter->CpuTime();
    if (request.windowsPath) {
        // The source produces a millisecond at a time; a client may ask for its whole buffer.
        const ULONG frameBytes = written.channels * written.containerBytes;
        status = source.Start(rate / 1000 + 1);
        if (NT_SUCCESS(status)) {
            status = windows.Run(
                [&source, frameBytes](ULONGLONG, PUCHAR frames, ULONG count) {
                    for (ULONG done = 0; done < count;) done += source.Read(frames + size_t(done) * frameBytes, count - done);
                },
                [&monitor, &bus](ULONGLONG, const UCHAR* frames, ULONG count) {
                    monitor.Captured(frames, count, bus.CurrentFrame());
                },
                &step);
        }
    } else if (asio != nullptr) {
        // The client's thread produces each buffer from the source and hands on what it captured.
        status = source.Start(request.asioBufferFrames);
        if (NT_SUCCESS(status)) {
            asio->Run({[&source](UCHAR* data, ULONG frames) { source.Read(data, frames); },
                       [&monitor, &bus](const UCHAR* data, ULONG frames) { monitor.Captured(data, frames, bus.CurrentFrame()); }});
        }
    } else {
        if (capturing) status = engine.StartCaptureClient(kAsioCaptureClient, &sink);
        if (NT_SUCCESS(status)) status = engine.StartPlaybackClient(kAsioPlaybackClient, &source, kLatencyPercentage);
    }
    FaultSchedule faults(request.faults);
    std::string runProblem;
    std::optional<TimelineSampler> sampler;
    if (!NT_SUCCESS(status)) {
        runProblem = Explain(request.windowsPath ? step : "starting the stream clients", status, trace.TakeErrorLines());
    } else {
        sampler.emplace(bus, audio, modelPlayback, modelCapture, monitor, engine, rate, outcome.highSpeed,
                        timeline.get());
        FaultTargets targets{bus, session.Usb(), audio, playbackStream->dataPipe->EndpointAddress,
                             capturing && captureStream->dataPipe != nullptr ? captureStream->dataPipe->EndpointAddress
                                                                             : UCHAR(0)};
        runProblem = RunUntilDone(request, bus, monitor, faults, targets);
    }
    // The checked stretch ends here: what the device plays while the clients stop is not the run.
    audio.SetPlaybackObserver(modelPlayback, nullptr);
    const ULONG endFrame = bus.CurrentFrame();
    outcome.playbackTotals = audio.Playback(modelPlayback);
    outcome.captureTotals = audio.Capture(modelCapture);
    outcome.totalRestarts = engine.PlaybackRestarts();
    std::chrono::nanoseconds toolCpu = ThreadCpuTime() - mainCpuStart;
    if (sampler) {
        sampler->Stop();
        const sim::audio::PlaybackStatus& baseline = sampler->PlaybackBaseline();
        outcome.underruns = outcome.playbackTotals.underruns - baseline.underruns;
        outcome.overruns = outcome.playbackTotals.overruns - baseline.overruns;
        outcome.captureOverruns = outcome.captureTotals.overruns - sampler->CaptureBaseline().overruns;
        outcome.restarts = outcome.totalRestarts - sampler->RestartsBaseline();
        outcome.feedback = sampler->Feedback();
        toolCpu += sampler->CpuTime();
    }
    if (asio != nullptr) {
        asio->Halt();
        const channeltest::ClientRecord record = asio->Record();
        outcome.asioSwitches = ULONG(record.switchTimes.size());
        outcome.asioResets = record.resetsFollowed;
    }
    engine.StopPlaybackClient(kAsioPlaybackClient);
    engine.StopCaptureClient(kAsioCaptureClient);
    const std::chrono::nanoseconds processCpu = ProcessCpuTime() - processCpuStart;
    const std::chrono::nanoseconds modelCpu = model.meter->CpuTime() - modelCpuStart;
    stopStreams();
    outcome.monitor = monitor.Finish();
    const std::chrono::nanoseconds driverCpu = processCpu - modelCpu - toolCpu - monitor.CpuTime();
    if (const std::optional<ULONGLONG> signalStart = monitor.SignalStart()) {
        outcome.audioSeconds = std::max(0.0, double(endFrame) - double(*signalStart / kMicroframesPerFrame)) / kMsPerSecond;
    }
    if (outcome.audioSeconds > 0) {
        outcome.driverCpuMsPerAudioSecond =
            std::chrono::duration<double, std::milli>(driverCpu).count() / outcome.audioSeconds;
    }
    outcome.faultsAppliedAt = faults.AppliedAt();
    timeline.reset();
    outcome.driverErrors = trace.TakeErrorLines();

    outcome.plotProblem = PlotTimeline(directory, {outcome.feedback.has_value(), outcome.monitor.latency.samples != 0});
    if (outcome.plotProblem.empty()) outcome.files.push_back(kTimelinePlot);
    if (!runProblem.empty()) return Failed(outcome, "failed", runProblem);
    if (!outcome.monitor.writeError.empty()) return Failed(outcome, "failed", outcome.monitor.writeError);
    if (faults.DeviceUnplugged()) return Failed(outcome, "failed", "the device was unplugged");
    const bool clean = outcome.monitor.playbackEvents.empty() && outcome.monitor.captureEvents.empty() &&
                       outcome.underruns == 0 && outcome.overruns == 0 && outcome.captureOverruns == 0 &&
                       outcome.monitor.lostCaptureBlocks == 0 && outcome.restarts == 0 && outcome.asioResets == 0 &&
                       std::all_of(outcome.windowsClients.begin(), outcome.windowsClients.end(),
                                   [](const WindowsClientFigures& client) { return client.Clean(); });
    outcome.result = clean ? "ok" : "discontinuities";
    if (!clean) outcome.reason = "discontinuities or xruns after the signal started";
    return outcome;
}

}  // namespace brk7sim
