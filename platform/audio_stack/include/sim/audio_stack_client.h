// A client of a WaveRT pin that behaves like the operating system's audio engine, and reports
// what a real client would notice.
//
// Event-driven: a buffer of two periods with two notifications per pass; on each notification
// the client reads the position and refills (playback) or drains (capture) the half the device
// has left. Timer-driven: a buffer without notifications and a period of the client's own that
// need not divide it; on each tick it reads the position and moves everything it can.
// Shared mode streams at the endpoint's format (the miniport's intersection with a range open to
// anything); exclusive mode at the client's own format.
//
// It reports glitches (a refill or drain that came after the device had already passed that
// part of the buffer), position jumps, regressions and stalls (see PositionWatch), and latency.
// It drives the port through its pins only, so the same client drives a fake miniport in the
// platform's tests and the driver's own miniport in the driver's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/stream_clock.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace sim::audio {

class PositionWatch;

enum class Scheduling { EventDriven, TimerDriven };
enum class Sharing { Shared, Exclusive };

// Playback: writes `count` frames, the stream's frames from `firstFrame` on, at `frames`.
using FrameSource = std::function<void(ULONGLONG firstFrame, PUCHAR frames, ULONG count)>;
// Capture: takes `count` captured frames, the stream's frames from `firstFrame` on.
using FrameSink = std::function<void(ULONGLONG firstFrame, const UCHAR* frames, ULONG count)>;

struct ClientOptions {
    Scheduling scheduling = Scheduling::EventDriven;
    Sharing sharing = Sharing::Shared;
    sim::portcls::ClientFormat format{};  // exclusive mode only
    ULONG sharedRate = 0;                 // shared mode: the endpoint's rate; 0: the pin's choice
    LONGLONG bufferDuration = 100'000;      // 100-ns units; event-driven: two periods
    LONGLONG timerPeriod = 30'000;          // 100-ns units; timer-driven only
    // How far the position may run ahead of the time between two reads before it is a jump.
    LONGLONG jumpTolerance = 100'000;
    FrameSource source;            // playback; silence when empty
    FrameSink sink;                // capture; dropped when empty
    StreamClock* clock = nullptr;  // null: the simulation's clock
};

struct ClientReport {
    NTSTATUS failure = STATUS_SUCCESS;  // the first call that failed, if any
    std::string failedCall;
    ULONG bufferFrames = 0;
    ULONG periodFrames = 0;           // what one service moves at most: half the buffer, or all of it
    ULONGLONG framesTransferred = 0;  // written (playback) or read (capture), prefill included
    ULONGLONG services = 0;           // wake-ups that read the position
    ULONG glitches = 0;
    ULONG positionJumps = 0;
    ULONG positionRegressions = 0;
    ULONG stalls = 0;
    LONGLONG hardwareLatency = 0;      // 100-ns: the FIFO at the stream's byte rate, plus chipset and codec delays
    LONGLONG streamLatency = 0;        // 100-ns: the buffer plus the hardware latency
    LONGLONG minimumQueuedFrames = 0;  // queued in the buffer when a service began (negative: underrun)
    LONGLONG maximumQueuedFrames = 0;
    std::vector<std::string> notes;       // one line for each glitch, jump, regression or stall
    std::vector<std::string> violations;  // what the pin found wrong with the miniport
};

// The endpoint's format: what a shared-mode client of the pin streams at, at `rate` as chosen in
// the system's sound settings (0: the rate the pin prefers).
NTSTATUS EndpointFormat(PUNKNOWN port, ULONG pinId, ULONG rate, std::vector<UCHAR>* format);

class AudioStackClient {
public:
    AudioStackClient(PUNKNOWN port, ULONG pinId, ClientOptions options);
    // Stops first when still running.
    ~AudioStackClient();
    AudioStackClient(const AudioStackClient&) = delete;
    AudioStackClient& operator=(const AudioStackClient&) = delete;

    // Open, then Run. The failing call's status, also in the report.
    NTSTATUS Start();
    // Opens the pin and allocates the buffer (and registers the event): the miniport has its
    // format from here on.
    NTSTATUS Open();
    // Prefills a playback buffer, runs the stream and starts servicing it.
    NTSTATUS Run();
    // Stops servicing and closes the pin; the report is complete afterwards.
    void Stop();
    ClientReport Report();
    // The open pin, null before Start.
    sim::portcls::WaveRtPin* Pin() const { return m_pin.get(); }

private:
    NTSTATUS Fail(const char* call, NTSTATUS status);
    NTSTATUS ChooseFormat(std::vector<UCHAR>* format);
    // The serving thread, from the time the stream started running.
    void Serve(LONGLONG started);
    // One wake-up: reads the position and moves what the device left room for. False to end.
    bool Service(LONGLONG now);
    void Transfer(ULONGLONG streamFrame, ULONG count);
    void Note(const std::string& what);

    const PUNKNOWN m_port;
    const ULONG m_pinId;
    const ClientOptions m_options;
    SimulationClock m_simulationClock;
    StreamClock& m_clock;
    std::unique_ptr<sim::portcls::WaveRtPin> m_pin;
    std::unique_ptr<PositionWatch> m_watch;
    ULONG m_frameBytes = 0;
    ULONG m_sampleRate = 0;
    bool m_capture = false;
    KEVENT m_notification;  // signalled by the stream (event-driven)
    KEVENT m_stop;          // signalled by Stop
    std::thread m_thread;
    LONGLONG m_clientFrame = 0;  // the next frame to write (playback) or read (capture)

    std::mutex m_reportLock;  // guards the report between the serving thread and readers
    ClientReport m_report;
};

}  // namespace sim::audio
