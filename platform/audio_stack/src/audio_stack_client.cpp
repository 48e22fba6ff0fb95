/*
 * Drives a WaveRT pin the way the system's audio engine would. Open settles the format (the
 * client's own in exclusive mode, otherwise the pin's answer to a range open to anything), opens
 * the pin, sizes and allocates the cyclic buffer, reads the hardware latency and sets up a
 * PositionWatch. Run prefills playback, sets the pin running, anchors the watch and starts a
 * serving thread. That thread sleeps on the StreamClock and calls Service, which reads the
 * position and moves frames through Transfer. m_reportLock guards the report shared by the serving
 * thread, Fail and Report; Stop ends the thread and closes the pin.
 */
#include "sim/audio_stack_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "position_watch.h"
#include "sim/clock.h"
#include "sim/formatted_text.h"

namespace sim::audio {
namespace {

// Converts 100-ns durations to frames: a bufferDuration of 100'000 at 48000 Hz gives 100'000 *
// 48000 / 10^7 = 480 frames.
constexpr LONGLONG kUnitsPerSecond = 10'000'000;
// The buffer the miniport handed back does not hold whole frames: no client can stream it.
constexpr NTSTATUS kBufferNotWholeFrames = NTSTATUS(0xC0000206L);  // STATUS_INVALID_BUFFER_SIZE

// The range of a client that takes any format at `rate` (0: any rate): what the audio stack
// offers a pin to learn the endpoint's format.
KSDATARANGE_AUDIO AnyFormat(ULONG rate) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_WILDCARD;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 64;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    // A zero rate opens the range to 1 through 768000 Hz, so the pin picks its own rate.
    range.MinimumSampleFrequency = rate != 0 ? rate : 1;
    range.MaximumSampleFrequency = rate != 0 ? rate : 768000;
    return range;
}

// Rounds toward minus infinity to a multiple of a positive step: RoundDown(7, 4) = 4,
// RoundDown(-3, 4) = -((3 + 3) / 4 * 4) = -4.
LONGLONG RoundDown(LONGLONG value, LONGLONG step) {
    return value >= 0 ? value / step * step : -((-value + step - 1) / step * step);
}

}  // namespace

NTSTATUS EndpointFormat(PUNKNOWN port, ULONG pinId, ULONG rate, std::vector<UCHAR>* format) {
    return sim::portcls::NegotiateFormat(port, pinId, AnyFormat(rate), format);
}

AudioStackClient::AudioStackClient(PUNKNOWN port, ULONG pinId, ClientOptions options)
    : m_port(port),
      m_pinId(pinId),
      m_options(std::move(options)),
      m_clock(m_options.clock != nullptr ? *m_options.clock : m_simulationClock) {
    // Synchronization events reset when a wait consumes them, as StreamClock::Wait expects.
    KeInitializeEvent(&m_notification, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m_stop, SynchronizationEvent, FALSE);
}

AudioStackClient::~AudioStackClient() { Stop(); }

// Only the first failure is kept; later ones still return their own status to the caller.
NTSTATUS AudioStackClient::Fail(const char* call, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(m_reportLock);
    if (NT_SUCCESS(m_report.failure)) {
        m_report.failure = status;
        m_report.failedCall = call;
    }
    return status;
}

// Takes no lock: Service calls it while already holding m_reportLock.
void AudioStackClient::Note(const std::string& what) {
    m_report.notes.push_back(what);
    fprintf(stderr, "audio stack client, pin %u: %s\n", m_pinId, what.c_str());
}

NTSTATUS AudioStackClient::ChooseFormat(std::vector<UCHAR>* format) {
    if (m_options.sharing == Sharing::Exclusive) {
        *format = sim::portcls::MakeDataFormat(m_options.format);
        return STATUS_SUCCESS;
    }
    return EndpointFormat(m_port, m_pinId, m_options.sharedRate, format);
}

NTSTATUS AudioStackClient::Start() {
    const NTSTATUS status = Open();
    return NT_SUCCESS(status) ? Run() : status;
}

NTSTATUS AudioStackClient::Open() {
    std::vector<UCHAR> format;
    NTSTATUS status = ChooseFormat(&format);
    if (!NT_SUCCESS(status)) return Fail("format negotiation", status);
    status = sim::portcls::OpenPin(m_port, m_pinId, sim::portcls::AsDataFormat(format), &m_pin);
    if (!NT_SUCCESS(status)) return Fail("OpenPin", status);
    // Frame size and rate come from the opened pin, not from the requested format.
    const WAVEFORMATEX& wave = m_pin->WaveFormat();
    m_frameBytes = wave.nBlockAlign;
    m_sampleRate = wave.nSamplesPerSec;
    m_capture = m_pin->IsCapture();

    const bool events = m_options.scheduling == Scheduling::EventDriven;
    ULONG frames = ULONG(m_options.bufferDuration * m_sampleRate / kUnitsPerSecond);
    // An odd count gains one so it splits into two equal periods: 100'000 units at 44100 Hz gives
    // 441, raised to 442, two periods of 221.
    if (events) frames += frames % 2;  // two whole periods
    status = m_pin->AllocateBuffer(frames * m_frameBytes, events ? 2 : 0);
    if (!NT_SUCCESS(status)) return Fail("AllocateBuffer", status);
    // The miniport may return a different size than asked; Transfer indexes the buffer in whole
    // frames.
    if (m_pin->BufferBytes() % m_frameBytes != 0) return Fail("AllocateBuffer", kBufferNotWholeFrames);
    const ULONG bufferFrames = m_pin->BufferBytes() / m_frameBytes;
    if (events) {
        status = m_pin->RegisterNotificationEvent(&m_notification);
        if (!NT_SUCCESS(status)) return Fail("RegisterNotificationEvent", status);
    }
    KSRTAUDIO_HWLATENCY latency;
    status = m_pin->GetHwLatency(&latency);
    if (!NT_SUCCESS(status)) return Fail("GetHwLatency", status);
    {
        std::lock_guard<std::mutex> guard(m_reportLock);
        m_report.bufferFrames = bufferFrames;
        m_report.periodFrames = events ? bufferFrames / 2 : bufferFrames;
        // FIFO bytes over the byte rate: 384 bytes at 384000 B/s is 10'000 units, 1 ms.
        m_report.hardwareLatency = LONGLONG(latency.FifoSize) * kUnitsPerSecond / wave.nAvgBytesPerSec +
                                   latency.ChipsetDelay + latency.CodecDelay;
        m_report.streamLatency = LONGLONG(bufferFrames) * kUnitsPerSecond / m_sampleRate + m_report.hardwareLatency;
    }
    // The jump tolerance becomes frames: 100'000 units at 48000 Hz is 480.
    m_watch = std::make_unique<PositionWatch>(bufferFrames, m_sampleRate,
                                              ULONG(m_options.jumpTolerance * m_sampleRate / kUnitsPerSecond));
    return STATUS_SUCCESS;
}

NTSTATUS AudioStackClient::Run() {
    // Read without the lock: no serving thread exists yet.
    const ULONG bufferFrames = m_report.bufferFrames;
    if (!m_capture) {
        std::lock_guard<std::mutex> guard(m_reportLock);
        // Transfer also updates the report and sets m_clientFrame to bufferFrames, so the prefill
        // holds the lock.
        Transfer(0, bufferFrames);  // a playback buffer is full before the device starts
    }

    NTSTATUS status = m_pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return Fail("SetState(KSSTATE_RUN)", status);
    KSAUDIO_POSITION position;
    status = m_pin->GetPosition(&position);
    if (!NT_SUCCESS(status)) return Fail("GetPosition", status);
    const LONGLONG started = m_clock.Now();
    // The watch starts from the position right after the pin runs, timed on the client's clock.
    m_watch->Start(started, ULONG(position.PlayOffset / m_frameBytes));
    // Registered before the thread starts, so a stepping clock counts it before its next advance;
    // Serve removes it on the way out.
    m_clock.AddWaiter();
    // On virtual time the clock waits for this thread as for any other simulated one, from now.
    m_thread = sim::clock::StartSimulatedThread("audio stack client", [this, started] { Serve(started); });
    return STATUS_SUCCESS;
}

void AudioStackClient::Serve(LONGLONG started) {
    const bool events = m_options.scheduling == Scheduling::EventDriven;
    PKEVENT waitOn[2] = {&m_stop, &m_notification};
    LONGLONG last = started;
    LONGLONG nextTick = started + m_options.timerPeriod;
    for (;;) {
        // Event-driven, the client still looks after two buffers' time without a notification.
        const LONGLONG deadline = events ? last + 2 * m_options.bufferDuration : nextTick;
        // Index 0 is m_stop; timer-driven waits on it alone.
        if (m_clock.Wait(waitOn, events ? 2 : 1, deadline) == 0) break;
        const LONGLONG now = m_clock.Now();
        if (!events) {
            // Early wake-ups are skipped; missed ticks are dropped, not caught up: period 30'000,
            // nextTick 30'000, now 95'000 moves nextTick to 120'000.
            if (now < nextTick) continue;
            while (nextTick <= now) nextTick += m_options.timerPeriod;
        }
        if (!Service(now)) break;
        last = now;
    }
    m_clock.RemoveWaiter();
}

bool AudioStackClient::Service(LONGLONG now) {
    KSAUDIO_POSITION position;
    const NTSTATUS status = m_pin->GetPosition(&position);
    if (!NT_SUCCESS(status)) {
        Fail("GetPosition", status);
        return false;
    }
    // PlayOffset is a byte offset within the buffer, handed over in frames.
    const PositionWatch::Reading reading = m_watch->Observe(now, ULONG(position.PlayOffset / m_frameBytes));
    std::lock_guard<std::mutex> guard(m_reportLock);
    ClientReport& report = m_report;
    ++report.services;
    const LONGLONG device = m_watch->Position();
    if (reading.regression) {
        ++report.positionRegressions;
        Note(sim::FormattedText("the position went back %lld frames, to frame %lld", (long long)-reading.advance,
                                (long long)device));
    } else if (reading.jump) {
        ++report.positionJumps;
        Note(sim::FormattedText("the position jumped %lld frames to frame %lld", (long long)reading.advance,
                                (long long)device));
    }
    if (reading.stall) {
        ++report.stalls;
        Note(sim::FormattedText("the position stands at frame %lld longer than the buffer lasts", (long long)device));
    }

    const bool events = m_options.scheduling == Scheduling::EventDriven;
    const LONGLONG buffer = report.bufferFrames;
    const LONGLONG period = report.periodFrames;
    const LONGLONG queued = m_capture ? device - m_clientFrame : m_clientFrame - device;
    // The first service seeds both extremes.
    if (report.services == 1) report.minimumQueuedFrames = report.maximumQueuedFrames = queued;
    report.minimumQueuedFrames = std::min(report.minimumQueuedFrames, queued);
    report.maximumQueuedFrames = std::max(report.maximumQueuedFrames, queued);
    if (!m_capture) {
        if (device > m_clientFrame) {
            ++report.glitches;
            Note(sim::FormattedText("playback frames %lld to %lld were played before the client wrote them",
                                    (long long)m_clientFrame, (long long)(device - 1)));
            // Event-driven writing resumes at the next period boundary at or after the device:
            // device 700, period 240 gives 720.
            m_clientFrame = events ? RoundDown(device + period - 1, period) : device;
        }
        // Event-driven moves whole periods only: with buffer 480, from 720 it writes 720 to 959
        // and stops, as 960 + 240 exceeds 700 + 480. Timer-driven fills up to device + buffer in
        // one call.
        while (m_clientFrame < device + buffer && (!events || m_clientFrame + period <= device + buffer)) {
            Transfer(ULONGLONG(m_clientFrame), ULONG(events ? period : device + buffer - m_clientFrame));
        }
    } else {
        // The device has lapped the unread data by more than the whole buffer.
        if (device - m_clientFrame > buffer) {
            ++report.glitches;
            Note(sim::FormattedText("capture frames %lld to %lld were overwritten before the client read them",
                                    (long long)m_clientFrame, (long long)(device - buffer - 1)));
            // Event-driven reading restarts at the period boundary at or below the device: device
            // 1000, period 240 gives 960, and nothing is read until the device reaches 1200.
            m_clientFrame = events ? RoundDown(device, period) : device;
        }
        while (m_clientFrame < device && (!events || m_clientFrame + period <= device)) {
            Transfer(ULONGLONG(m_clientFrame), ULONG(events ? period : device - m_clientFrame));
        }
    }
    return true;
}

void AudioStackClient::Transfer(ULONGLONG streamFrame, ULONG count) {
    // Callers hold m_reportLock, as framesTransferred is updated here.
    const ULONG bufferFrames = m_report.bufferFrames;
    PUCHAR buffer = m_pin->ClientBuffer();
    for (ULONG done = 0; done < count;) {
        const ULONG offset = ULONG((streamFrame + done) % bufferFrames);
        // Splits at the end of the ring: with 480 frames, 120 frames from stream frame 900 go to
        // offsets 420 to 479, then 0 to 59.
        const ULONG chunk = std::min(count - done, bufferFrames - offset);
        PUCHAR frames = buffer + size_t(offset) * m_frameBytes;
        if (m_capture) {
            if (m_options.sink) m_options.sink(streamFrame + done, frames, chunk);
        } else if (m_options.source) {
            m_options.source(streamFrame + done, frames, chunk);
        } else {
            memset(frames, 0, size_t(chunk) * m_frameBytes);
        }
        done += chunk;
    }
    m_clientFrame = LONGLONG(streamFrame + count);
    m_report.framesTransferred += count;
}

void AudioStackClient::Stop() {
    if (m_thread.joinable()) {
        // Serve's wait returns index 0 and the loop ends before the pin closes.
        KeSetEvent(&m_stop, 0, FALSE);
        m_thread.join();
    }
    if (m_pin == nullptr) return;
    const NTSTATUS status = m_pin->Close();
    if (!NT_SUCCESS(status)) Fail("closing the pin", status);
}

ClientReport AudioStackClient::Report() {
    std::vector<std::string> violations;
    // The pin's violations are read before taking the report lock.
    if (m_pin != nullptr) violations = m_pin->Violations();
    std::lock_guard<std::mutex> guard(m_reportLock);
    ClientReport report = m_report;
    report.violations = std::move(violations);
    return report;
}

}  // namespace sim::audio
