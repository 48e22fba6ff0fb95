/*
 * Implements AsioFifoPair, which ties a capture and a playback CSharedFifo to the adapter and the
 * streaming engine for one ASIO client. Prepare takes the device's pipes and DSD mode, then
 * BuildFifos sizes and maps the rings and references the client's notification event; Unprepare
 * gives all of it back. Start and Stop hand the engine the pair's sink and source and start or
 * stop the directions, while FifoReady and the first full capture buffer open the gates. m_lock
 * guards the position clock (start time, last position, first-notification flag) and the frame
 * count toward the next wake; m_running and m_resetFlag change only by interlocked operations.
 */
#include "control/asio_fifo_pair.h"

#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"
#include "base/spin_lock_guard.h"
#include "base/wave_format_tags.h"
#include "control/asio_format_query.h"
#include "control/private_channel_host.h"

namespace {

// Another client's stream may be letting go of the pipes: that many tries, 1 ms apart.
constexpr ULONG kPipeAttempts = 10;
// Negative means a relative wait to KeDelayExecutionThread: 10000 units of 100 ns make 1 ms.
constexpr LONGLONG kOneMillisecond = -10000;  // relative, 100 ns
// Just what the client's event is used for: waiting on it and setting it.
constexpr ACCESS_MASK kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr KPRIORITY kNotificationIncrement = 8;
constexpr ULONGLONG kMicrosecondsPerSecond = 1000000;
// The playback ring starts with the client's first buffer plus half a millisecond of silence.
constexpr ULONGLONG kPrimeMicroseconds = 500;

NTSTATUS AcquirePipes(IAudioAdapter* adapter, bool capture, bool playback, bool dsd) {
    // Only STATUS_DEVICE_BUSY is retried; any other status, or a tenth busy answer, is returned as
    // is.
    for (ULONG attempt = 1;; ++attempt) {
        const NTSTATUS status = adapter->AcquirePipes(capture, playback, dsd);
        if (status != STATUS_DEVICE_BUSY || attempt == kPipeAttempts) return status;
        LARGE_INTEGER delay;
        delay.QuadPart = kOneMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

// Only DSD-capable devices offer the mode control; the others have nothing to switch off.
NTSTATUS SetDsdMode(IAudioAdapter* adapter, USHORT mode) {
    PVOID object = nullptr;
    if (!NT_SUCCESS(adapter->QueryInterface(IID_IDsdModeControl, &object))) {
        return mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    auto* control = static_cast<IDsdModeControl*>(object);
    const NTSTATUS status = control->SetDsdMode(mode);
    // The reference QueryInterface added is dropped once the mode is set.
    control->Release();
    return status;
}

ULONGLONG Larger(ULONGLONG a, ULONGLONG b) { return a > b ? a : b; }

ActiveFormat FifoFormat(bool dsd, USHORT sampleType, ULONG bits, ULONG channels, ULONG rate) {
    // The float sample type maps to the IEEE float tag and any other to PCM; the first member is 1
    // in DSD mode.
    const USHORT tag = sampleType == BRK7_SAMPLE_TYPE_FLOAT ? USHORT(kFormatTagIeeeFloat) : USHORT(kFormatTagPcm);
    return {USHORT(dsd ? 1 : 0), tag, bits, channels, rate};
}

// (a x b + rounding) / divisor without overflowing 64 bits: a is split at the divisor.
ULONGLONG ScaleRounded(ULONGLONG a, ULONGLONG b, ULONGLONG divisor, ULONGLONG rounding) {
    // Only the remainder of a, which is below the divisor, is multiplied by b: 25,000,000 ticks at
    // 10,000,000 per second give 2 x 1,000,000 + (5,000,000 x 1,000,000 + 5,000,000) / 10,000,000
    // = 2,500,000 microseconds.
    return a / divisor * b + (a % divisor * b + rounding) / divisor;
}

}  // namespace

// Must precede Prepare: both FIFOs start without memory, so a Start before a successful Prepare
// fails.
void AsioFifoPair::Initialize() {
    KeInitializeSpinLock(&m_lock);
    m_capture.Initialize(kAsioCaptureFifo);
    m_playback.Initialize(kAsioPlaybackFifo);
    m_source.Initialize(this);
    m_sink.Initialize(this);
    m_captureFormat = {};
    m_playbackFormat = {};
    m_sampleRate = 0;
    m_bufferFrames = 0;
    m_safetyPercent = 0;
    m_event = nullptr;
    m_resetFlag = 0;
    m_running = 0;
    m_firstNotification = true;
    m_startTime = 0;
    m_lastPosition = 0;
    m_framesSinceNotification = 0;
}

NTSTATUS AsioFifoPair::Prepare(PrivateChannelHost* host, IAudioAdapter* adapter, const ASIO_PREPARE_REQUEST& request,
                               ASIO_PREPARE_REPLY* reply) {
    PAGED_CODE();
    const bool capture = request.captureEnable != 0;
    const bool playback = request.playbackEnable != 0;
    const bool dsd = request.dsdMode == 1;
    ULONG rate = 0;
    NTSTATUS status = adapter->GetSampleRate(&rate);
    if (!NT_SUCCESS(status)) return status;
    // An adapter that reports a rate of 0 falls back to the host's pending sample rate.
    if (rate == 0) rate = host->PendingSampleRate();
    // Undone in reverse on failure: DSD mode is switched off only when BuildFifos failed after it
    // was set, and the pipes go back after any failure once they were taken.
    status = AcquirePipes(adapter, capture, playback, dsd);
    if (!NT_SUCCESS(status)) return status;
    status = SetDsdMode(adapter, dsd ? 1 : 0);
    if (NT_SUCCESS(status)) {
        status = BuildFifos(host, request, rate, reply);
        if (!NT_SUCCESS(status)) SetDsdMode(adapter, 0);
    }
    if (!NT_SUCCESS(status)) adapter->ReleasePipes(capture, playback);
    return status;
}

NTSTATUS AsioFifoPair::BuildFifos(PrivateChannelHost* host, const ASIO_PREPARE_REQUEST& request, ULONG rate,
                                  ASIO_PREPARE_REPLY* reply) {
    const bool capture = request.captureEnable != 0;
    const bool playback = request.playbackEnable != 0;
    const bool dsd = request.dsdMode == 1;
    const ULONG waveFormat = g_driver.settings->WaveFormat();
    // Float samples need the driver's wave format to be float too.
    if (request.sampleType == BRK7_SAMPLE_TYPE_FLOAT && waveFormat != kSampleTypeIeeeFloat) return STATUS_NO_MATCH;
    ASIO_FORMAT_RECORD record = {request.sampleType, rate, 0, 0, 0, 0};
    NTSTATUS status = QueryAsioFormat(host->UsbAudio(), waveFormat, &record);
    // STATUS_NO_MATCH is not final here: the record's channel and bit counts below decide.
    if (!NT_SUCCESS(status) && status != STATUS_NO_MATCH) return status;
    if ((capture && (record.captureChannels == 0 || record.captureBits == 0)) ||
        (playback && (record.playbackChannels == 0 || record.playbackBits == 0))) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    // Three buffers (or three milliseconds) of room; capture-driven playback one millisecond more.
    const ULONG framesPerMillisecond = ULONG((ULONGLONG(rate) + 999) / 1000);
    const ULONG bufferFrames = request.bufferFrames;
    // At 48000 Hz with a 256-frame buffer: the capture ring is 3 x max(48, 256) = 768 frames and,
    // with capture on, the playback ring 768 + 48 = 816; without capture the playback ring is
    // three times the larger of the buffer and param1 milliseconds.
    const ULONGLONG capturedRoom = 3ull * Larger(framesPerMillisecond, bufferFrames);
    const ULONGLONG playbackFrames =
        capture ? capturedRoom + framesPerMillisecond
                : 3ull * Larger(bufferFrames, ULONGLONG(framesPerMillisecond) * g_driver.performance.param1);
    // Rings are sized in ULONG frames; Allocate checks the bytes against its own limit.
    if (capturedRoom > 0xFFFFFFFFull || playbackFrames > 0xFFFFFFFFull) return STATUS_INSUFFICIENT_RESOURCES;

    m_captureFormat = capture ? FifoFormat(dsd, request.sampleType, record.captureBits, record.captureChannels, rate)
                              : ActiveFormat{};
    m_playbackFormat = playback
                           ? FifoFormat(dsd, request.sampleType, record.playbackBits, record.playbackChannels, rate)
                           : ActiveFormat{};
    const UCHAR fillByte = dsd ? CSharedFifo::kDsdSilence : CSharedFifo::kPcmSilence;
    // Each ring takes its frame size from its own format, so the two rings may differ in bytes per
    // frame.
    status = capture ? m_capture.Allocate(ULONG(capturedRoom), m_captureFormat.BytesPerFrame(), fillByte)
                     : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && playback) {
        status = m_playback.Allocate(ULONG(playbackFrames), m_playbackFormat.BytesPerFrame(), fillByte);
    }
    // The event comes last; on any failure both FIFOs are freed, and Free on one that never got
    // memory does nothing.
    if (NT_SUCCESS(status)) status = ReferenceEvent(request.eventHandle);
    if (!NT_SUCCESS(status)) {
        FreeFifos();
        return status;
    }
    // Addresses in the calling process; a direction not enabled reports a null address.
    reply->captureFifo = ULONG_PTR(m_capture.UserAddress());
    reply->playbackFifo = ULONG_PTR(m_playback.UserAddress());
    m_sampleRate = rate;
    m_bufferFrames = bufferFrames;
    // Kept to 100 before it is handed to the engine's playback client.
    m_safetyPercent = request.safetyPercent > 100 ? 100 : request.safetyPercent;
    if (capture && playback) {
        // At 48000 Hz with a 256-frame buffer: 256 + ceil(48000 x 500 / 1,000,000) = 280 frames,
        // or 2240 bytes at 8 bytes per frame.
        const ULONGLONG primeFrames =
            bufferFrames + (ULONGLONG(rate) * kPrimeMicroseconds + kMicrosecondsPerSecond - 1) / kMicrosecondsPerSecond;
        const ULONGLONG primeBytes = primeFrames * m_playbackFormat.BytesPerFrame();
        m_playback.Prime(primeBytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : ULONG(primeBytes));
    }
    return STATUS_SUCCESS;
}

NTSTATUS AsioFifoPair::ReferenceEvent(ULONGLONG handle) {
    // A pair holds at most one event; another is refused until ReleaseEvent.
    if (m_event != nullptr) return STATUS_UNSUCCESSFUL;
    if (handle == 0) return STATUS_SUCCESS;  // a client that polls
    PVOID event = nullptr;
    // The handle is the calling process's: user mode's access and type checks apply.
    const NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(handle)), kEventAccess,
                                                      *ExEventObjectType, UserMode, &event, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // The reference keeps the event object alive until ReleaseEvent, even after the client closes
    // its handle.
    m_event = static_cast<PKEVENT>(event);
    return STATUS_SUCCESS;
}

void AsioFifoPair::ReleaseEvent() {
    if (m_event == nullptr) return;
    ObDereferenceObject(m_event);
    m_event = nullptr;
}

void AsioFifoPair::FreeFifos() {
    m_capture.Free();
    m_playback.Free();
    m_captureFormat = {};
    m_playbackFormat = {};
}

void AsioFifoPair::Unprepare(IAudioAdapter* adapter) {
    PAGED_CODE();
    // Read before FreeFifos forgets the rings, so the matching pipes are released.
    const bool capture = m_capture.Exists();
    const bool playback = m_playback.Exists();
    ReleaseEvent();
    FreeFifos();
    const NTSTATUS status = SetDsdMode(adapter, 0);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(521, "leaving DSD mode failed: 0x%08X", ULONG(status));
    adapter->ReleasePipes(capture, playback);
}

void AsioFifoPair::RestartPosition() {
    // After this Position reports 0 until the next full capture buffer sets a new origin.
    InterlockedExchange(&m_resetFlag, 0);
    SpinLockGuard lock(&m_lock);
    m_lastPosition = 0;
    m_firstNotification = true;
}

NTSTATUS AsioFifoPair::Start(CStreamingEngine& engine) {
    PAGED_CODE();
    // A Start while running does nothing.
    if (InterlockedCompareExchange(&m_running, 1, 1) != 0) return STATUS_SUCCESS;
    if (!m_capture.Exists() && !m_playback.Exists()) return STATUS_INVALID_DEVICE_REQUEST;
    // The clock and both rings' reset flags are cleared before the engine can deliver frames.
    RestartPosition();
    m_capture.ClearReset();
    m_playback.ClearReset();
    NTSTATUS status = STATUS_SUCCESS;
    bool captureStarted = false;
    bool playbackStarted = false;
    if (m_capture.Exists()) {
        status = engine.StartDirection(kCaptureDirection);
        captureStarted = NT_SUCCESS(status);
        // The capture ring takes the device's frames as they come: they must be the ring's.
        const ActiveFormat device = engine.ActiveFormatOf(kCaptureDirection);
        // The capture ring stores device frames unconverted, so tag, bits, channels and rate must
        // all match.
        if (captureStarted && (device.formatTag != m_captureFormat.formatTag ||
                               device.bitsPerSample != m_captureFormat.bitsPerSample ||
                               device.channels != m_captureFormat.channels ||
                               device.sampleRate != m_captureFormat.sampleRate)) {
            status = STATUS_NO_MATCH;
        }
        if (NT_SUCCESS(status)) status = engine.StartCaptureClient(kAsioCaptureClient, &m_sink);
    }
    if (NT_SUCCESS(status) && m_playback.Exists()) {
        status = engine.StartDirection(kPlaybackDirection);
        playbackStarted = NT_SUCCESS(status);
        // Frames are converted, never resampled: the device must run at the ring's rate.
        if (playbackStarted && engine.ActiveFormatOf(kPlaybackDirection).sampleRate != m_playbackFormat.sampleRate) {
            status = STATUS_NO_MATCH;
        }
        if (NT_SUCCESS(status)) status = engine.StartPlaybackClient(kAsioPlaybackClient, &m_source, m_safetyPercent);
    }
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(522, "ASIO streaming did not start: 0x%08X", ULONG(status));
        // Only the directions whose start succeeded are stopped; both client slots are stopped
        // either way.
        StopClientsAndDirections(engine, captureStarted, playbackStarted);
        RestartPosition();
        return status;
    }
    // Set only once everything started, so a Stop after a failed Start returns at once.
    InterlockedExchange(&m_running, 1);
    return STATUS_SUCCESS;
}

void AsioFifoPair::StopClientsAndDirections(CStreamingEngine& engine, bool captureStarted, bool playbackStarted) {
    engine.StopPlaybackClient(kAsioPlaybackClient);
    engine.StopCaptureClient(kAsioCaptureClient);
    if (captureStarted) engine.StopDirection(kCaptureDirection);
    if (playbackStarted) engine.StopDirection(kPlaybackDirection);
}

void AsioFifoPair::Stop(CStreamingEngine& engine) {
    PAGED_CODE();
    // The exchange lets exactly one Stop run per successful Start, even with two callers.
    if (InterlockedExchange(&m_running, 0) == 0) return;
    RestartPosition();
    StopClientsAndDirections(engine, m_capture.Exists(), m_playback.Exists());
    // Rings go back to their prefill only after the engine's clients and directions have stopped.
    m_capture.ResetToPrefill();
    m_playback.ResetToPrefill();
}

// With a capture ring its gate opens and the count toward the next wake restarts, and the playback
// gate waits for the first full capture buffer; with only a playback ring its gate opens here.
void AsioFifoPair::FifoReady() {
    if (m_capture.Exists()) {
        m_capture.OpenGate();
        SpinLockGuard lock(&m_lock);
        m_framesSinceNotification = 0;
    } else if (m_playback.Exists() && !m_playback.IsGateOpen()) {
        m_playback.OpenGate();
    }
}

ULONG AsioFifoPair::Position() {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    SpinLockGuard lock(&m_lock);
    // No origin before the first full capture buffer, and a counter reading earlier than the
    // origin gives 0.
    if (m_firstNotification || frequency.QuadPart <= 0 || now.QuadPart < m_startTime) {
        m_lastPosition = 0;  // no origin yet
        return 0;
    }
    const ULONGLONG ticks = ULONGLONG(now.QuadPart - m_startTime);
    const ULONGLONG counterFrequency = ULONGLONG(frequency.QuadPart);
    // Ticks to microseconds, then to frames, each rounded to nearest: 15,000,000 ticks at 10 MHz
    // give 1,500,000 microseconds, which at 48000 Hz are 72,000 frames.
    const ULONGLONG microseconds = ScaleRounded(ticks, kMicrosecondsPerSecond, counterFrequency, counterFrequency / 2);
    const ULONGLONG frames =
        ScaleRounded(microseconds, m_sampleRate, kMicrosecondsPerSecond, kMicrosecondsPerSecond / 2);
    // SetClientPosition measures the client's lag against this value.
    m_lastPosition = ULONG(frames);
    return m_lastPosition;
}

void AsioFifoPair::SetClientPosition(ULONG clientPosition) {
    ULONG last;
    {
        SpinLockGuard lock(&m_lock);
        last = m_lastPosition;
    }
    // Only a client behind the clock skips: last 1000 and client 900 give 100 frames for each
    // ring; a client at or ahead of it skips nothing.
    const ULONG skip = clientPosition < last ? last - clientPosition : 0;
    if (m_capture.Exists()) m_capture.SetPendingSkip(skip);
    if (m_playback.Exists()) m_playback.SetPendingSkip(skip);
}

ULONG AsioFifoPair::ResetFlag() const {
    return ULONG(InterlockedCompareExchange(const_cast<LONG volatile*>(&m_resetFlag), 0, 0));
}

void AsioFifoPair::MarkStreamRestarted() {
    // ResetFlag reports the pair's flag; each ring's header flag tells the client directly.
    InterlockedExchange(&m_resetFlag, 1);
    m_capture.MarkReset();
    m_playback.MarkReset();
}

void AsioFifoPair::Signal() {
    // A polling client has no event and is never signalled.
    if (m_event != nullptr) KeSetEvent(m_event, kNotificationIncrement, FALSE);
}

ULONG AsioFifoPair::ReadPlayback(PVOID destination, ULONG bytes, bool allowShort) {
    return m_playback.Read(static_cast<PUCHAR>(destination), bytes, allowShort);
}

ULONG AsioFifoPair::WriteCapture(const UCHAR* source, ULONG bytes) { return m_capture.Write(source, bytes); }

// A lost transfer wakes the client at once, to see the reset flag; otherwise it is woken once
// a buffer's worth of frames arrived. A delivery larger than the buffer still wakes it once:
// the client takes what is there.
void AsioFifoPair::CountCapturedFrames(ULONG frames) {
    if (!m_capture.Exists() || !m_capture.IsGateOpen() || m_event == nullptr) return;
    bool bufferReady = false;
    {
        SpinLockGuard lock(&m_lock);
        if (frames != 0) {
            m_framesSinceNotification += frames;
            if (m_framesSinceNotification >= m_bufferFrames) {
                // The remainder carries over: with a 256-frame buffer, 300 frames give one wake
                // and 44 toward the next, and 600 frames also give one wake, leaving 88.
                m_framesSinceNotification %= m_bufferFrames;
                bufferReady = true;
            }
            if (bufferReady && m_firstNotification) {
                m_firstNotification = false;
                // The first wake fixes the origin that Position counts from.
                m_startTime = KeQueryPerformanceCounter(nullptr).QuadPart;
            }
        }
    }
    if (frames == 0 || bufferReady) Signal();
    // The client's first buffer is in: its playback buffers follow from here.
    if (bufferReady && m_playback.Exists() && !m_playback.IsGateOpen()) m_playback.OpenGate();
}

// Every fetch from the playback ring wakes the client.
void AsioFifoPair::PlaybackFetched() { Signal(); }

void AsioFifoPair::Balance() {
    // Only a pair with both rings has two adjusts to offset.
    if (m_capture.Exists() && m_playback.Exists()) BalanceFifos(m_capture, m_playback);
}
