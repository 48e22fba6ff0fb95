// The engine's life, its starts and stops, the direction threads and the continuity check.
#include "engine/streaming_engine.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "engine/latency_target.h"

namespace {

// Upper limit of the feedback credit semaphore, and the count it starts with in explicit-feedback
// mode.
constexpr ULONG kMaxFeedbackChains = 8;
// Negative, so the kernel reads it as an interval relative to now rather than an absolute time.
constexpr LONGLONG kOneMillisecond = -10000;             // relative, in 100 ns
constexpr LONGLONG kFirstCompletionLimit = -100000000;  // 10 s
// CreateThread gives up after this many polls of IsClockStable, about 100 ms in all.
constexpr ULONG kClockStablePolls = 100;                 // 1-ms polls
// EndThread waits at most this long for the playback chains to go idle before it waits on the
// thread itself.
constexpr LONGLONG kPlaybackIdleLimit = -10000000;       // 1 s

// Blocks the calling thread, so only callers at PASSIVE_LEVEL may use it.
void SleepOneMillisecond() {
    LARGE_INTEGER delay;
    delay.QuadPart = kOneMillisecond;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

}  // namespace

// Puts every direction's events in their resting state. Stop and idle start signaled because no
// thread or chain exists yet; run, started and restart start clear. A lookaside failure returns
// before the queues, source, sink and clients are initialized and before m_initialized is set.
NTSTATUS CStreamingEngine::Initialize(CUSBAudioCL* usb, StreamingEngineHost* host, PDEVICE_OBJECT device) {
    PAGED_CODE();
    m_usb = usb;
    m_host = host;
    m_device = device;
    for (Direction& direction : m_directions) {
        direction.active = {};
        direction.maxTransferBytes = 0;
        direction.limits = {};
        direction.runCount = 0;
        direction.thread = nullptr;
        KeInitializeEvent(&direction.stop, NotificationEvent, TRUE);
        KeInitializeEvent(&direction.restart, NotificationEvent, FALSE);
        KeInitializeEvent(&direction.run, NotificationEvent, FALSE);
        KeInitializeEvent(&direction.started, NotificationEvent, FALSE);
        KeInitializeEvent(&direction.idle, NotificationEvent, TRUE);
        KeInitializeSpinLock(&direction.chainLock);
        direction.chains = 0;
        direction.lastFrame = 0;
        direction.accumulator = 0;
        direction.total = 0;
    }
    m_interlock = 0;
    // The capture pipeline's size is the value in force when the device starts.
    const LONG captureTransfers = LONG(g_driver.performance.param4);
    // Capture credits start full, so every capture transfer of the pipeline may be in flight at
    // once.
    KeInitializeSemaphore(&m_captureCredits, captureTransfers, captureTransfers);
    // Playback and feedback credits start empty here; InitializeCredits sets them again at each
    // playback start.
    KeInitializeSemaphore(&m_playbackCredits, 0, LONG(g_driver.performance.param2));
    KeInitializeSemaphore(&m_feedbackCredits, 0, kMaxFeedbackChains);
    m_playbackTransfers = g_driver.performance.param2;
    m_creditsFromFeedback = 0;
    KeInitializeEvent(&m_feedbackRun, NotificationEvent, FALSE);
    KeInitializeEvent(&m_feedbackIdle, NotificationEvent, TRUE);
    KeInitializeSpinLock(&m_feedbackChainLock);
    m_feedbackChains = 0;
    KeInitializeSpinLock(&m_idleLock);
    InitializeListHead(&m_idleList);
    m_sizingCursor = {};
    m_packets = nullptr;
    m_packetCount = 0;
    m_submittingThread = nullptr;
    m_submitted = 0;
    m_playbackRestarts = 0;
    m_captureRestarts = 0;
    KeInitializeSpinLock(&m_implicitLock);
    KeInitializeEvent(&m_implicitReady, NotificationEvent, FALSE);
    m_collecting = 0;
    m_collectionIndex = 0;
    m_collectionSubCount = 0;
    m_implicitSurplus = 0;
    KeInitializeSpinLock(&m_completedLock);
    InitializeListHead(&m_completed);
    KeInitializeDpc(&m_captureDpc, CaptureDpc, this);
    // Request entries for both directions' queues come from this one list, sized by
    // RequestEntryBytes.
    const NTSTATUS status = ExInitializeLookasideListEx(&m_requestEntries, nullptr, nullptr, g_driver.poolType, 0,
                                                        StreamRequestQueue::RequestEntryBytes(), kDriverPoolTag, 0);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG direction = 0; direction < 2; ++direction) {
        m_pipes[direction] = {};
        m_requestQueues[direction].Initialize(&m_requestEntries);
    }
    m_waveRtSource.Initialize(host, &m_requestQueues[kPlaybackDirection]);
    m_waveRtSink.Initialize(host, &m_requestQueues[kCaptureDirection]);
    m_playbackClients[kAsioPlaybackClient].Initialize(kAsioPlaybackClient);
    m_playbackClients[kWaveRtPlaybackClient].Initialize(kWaveRtPlaybackClient);
    for (CaptureClient& client : m_captureClients) client.Initialize();
    m_initialized = TRUE;
    return STATUS_SUCCESS;
}

// Order matters: clients stop first, then the threads end, then queued DPCs are flushed. The
// queues are flushed last because their entries must go back before the lookaside list they came
// from is deleted.
void CStreamingEngine::Cleanup() {
    PAGED_CODE();
    if (!m_initialized) return;
    for (PlaybackClient& client : m_playbackClients) client.Cleanup();
    for (CaptureClient& client : m_captureClients) client.Cleanup();
    EndThread(kPlaybackDirection);
    EndThread(kCaptureDirection);
    // A DPC queued by the last capture completion has run once the capture thread is gone: the
    // thread waits for every chain, and a chain ends only in the DPC or before its submission.
    KeFlushQueuedDpcs();
    for (StreamRequestQueue& queue : m_requestQueues) queue.Flush();
    ExDeleteLookasideListEx(&m_requestEntries);
    m_initialized = FALSE;
}

// No lock is taken here; the caller must keep this from racing with the direction's threads and
// client starts, which read these fields.
void CStreamingEngine::SetActiveFormat(ULONG direction, const ActiveFormat& format, const TransferLimits& limits) {
    m_directions[direction].active = format;
    m_directions[direction].maxTransferBytes = limits.maxBytes;
    m_directions[direction].limits = limits;
}

CStreamingEngine::FeedbackMode CStreamingEngine::PlaybackFeedbackMode() const {
    // Implicit feedback wins over an explicit feedback pipe; without either, playback runs with no
    // feedback.
    if (m_usb->UsesImplicitFeedback()) return kImplicitFeedback;
    const StreamingInterface* playback = m_usb->PlaybackStream();
    return playback != nullptr && playback->feedbackPipe != nullptr ? kExplicitFeedback : kNoFeedback;
}

bool CStreamingEngine::HasBothDirections() const {
    return m_usb->PlaybackStream() != nullptr && m_usb->CaptureStream() != nullptr;
}

// A start or stop waits in 1-ms steps while a playback restart rebuilds the stream.
void CStreamingEngine::TakeInterlock() {
    PAGED_CODE();
    while (InterlockedCompareExchange(&m_interlock, 1, 0) != 0) SleepOneMillisecond();
}

void CStreamingEngine::GiveBackInterlock() { InterlockedExchange(&m_interlock, 0); }

// Re-initializes both credit semaphores, so every start calls it before creating the threads that
// take these credits. Without explicit feedback, all param2 playback credits are available at
// once. With it, playback starts with none and the feedback side starts with kMaxFeedbackChains
// credits.
void CStreamingEngine::InitializeCredits() {
    const ULONG transfers = g_driver.performance.param2;
    m_playbackTransfers = transfers;
    m_creditsFromFeedback = 0;
    const bool explicitFeedback = PlaybackFeedbackMode() == kExplicitFeedback;
    // In explicit-feedback mode the first feedback value releases the playback credits.
    KeInitializeSemaphore(&m_playbackCredits, explicitFeedback ? 0 : LONG(transfers), LONG(transfers));
    KeInitializeSemaphore(&m_feedbackCredits, explicitFeedback ? LONG(kMaxFeedbackChains) : 0, kMaxFeedbackChains);
}

NTSTATUS CStreamingEngine::StartDirection(ULONG direction) {
    PAGED_CODE();
    // Rejects a direction with no USB stream before taking any lock.
    if (direction > kCaptureDirection || m_usb->StreamFor(direction) == nullptr) return STATUS_INVALID_PARAMETER;
    // The interlock is taken before the engine lock and given back after it, so a start never
    // waits on a restart while holding the engine lock.
    TakeInterlock();
    m_host->LockEngine();
    // A leaving device takes no new user, not even on a direction that still runs.
    NTSTATUS status = STATUS_DELETE_PENDING;
    // When the device has both streams, a start of either direction starts or counts both
    // together.
    if (!m_host->IsRemoved()) status = HasBothDirections() ? StartBothDirections() : StartOneDirection(direction);
    m_host->UnlockEngine();
    GiveBackInterlock();
    return status;
}

// Reference-counted: a later user only bumps runCount. The first user ends any leftover thread,
// selects a format only while the current alternate setting is 0, sets the credits for playback,
// creates the thread and waits for its first completion. Any failure ends the thread and closes
// the stream, leaving runCount at 0.
NTSTATUS CStreamingEngine::StartOneDirection(ULONG direction) {
    Direction& state = m_directions[direction];
    if (state.runCount != 0) {
        ++state.runCount;
        return STATUS_SUCCESS;
    }
    EndThread(direction);
    if (m_host->IsRemoved()) return STATUS_DELETE_PENDING;
    NTSTATUS status = m_usb->GetCurrentAlternate(direction) == 0 ? m_host->SelectFormat(direction) : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && direction == kPlaybackDirection) InitializeCredits();
    if (NT_SUCCESS(status)) status = CreateThread(direction);
    if (NT_SUCCESS(status)) status = WaitUntilStarted(direction);
    if (!NT_SUCCESS(status)) {
        EndThread(direction);
        m_host->CloseUsbStream(direction);
        return status;
    }
    state.runCount = 1;
    return STATUS_SUCCESS;
}

// Both directions keep the same runCount. Capture's format is selected before playback's, and
// capture's thread is created and its first completion awaited before playback's.
NTSTATUS CStreamingEngine::StartBothDirections() {
    Direction& playback = m_directions[kPlaybackDirection];
    Direction& capture = m_directions[kCaptureDirection];
    NTSTATUS status = STATUS_SUCCESS;
    // Unequal counts skip the start and fall through to the teardown at the end, which ends both
    // threads and closes both streams.
    if (playback.runCount != capture.runCount) {
        status = STATUS_UNSUCCESSFUL;
    } else if (playback.runCount != 0) {
        ++playback.runCount;
        ++capture.runCount;
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        EndThread(kPlaybackDirection);
        EndThread(kCaptureDirection);
        // Returns without the teardown below: both threads were just ended and no stream was
        // opened yet.
        if (m_host->IsRemoved()) return STATUS_DELETE_PENDING;
        status = m_host->SelectFormat(kCaptureDirection);
        if (NT_SUCCESS(status)) status = m_host->SelectFormat(kPlaybackDirection);
        if (NT_SUCCESS(status)) {
            InitializeCredits();
            status = CreateThread(kCaptureDirection);
        }
        if (NT_SUCCESS(status)) status = CreateThread(kPlaybackDirection);
        if (NT_SUCCESS(status)) status = WaitUntilStarted(kCaptureDirection);
        if (NT_SUCCESS(status)) status = WaitUntilStarted(kPlaybackDirection);
        if (NT_SUCCESS(status)) {
            playback.runCount = capture.runCount = 1;
            return STATUS_SUCCESS;
        }
    }
    EndThread(kPlaybackDirection);
    EndThread(kCaptureDirection);
    m_host->CloseUsbStream(kPlaybackDirection);
    m_host->CloseUsbStream(kCaptureDirection);
    return status;
}

// Lets the direction's chains go and waits for its first completion.
NTSTATUS CStreamingEngine::WaitUntilStarted(ULONG direction) {
    Direction& state = m_directions[direction];
    // Cleared before run is set, so only a completion of this start can satisfy the wait.
    KeClearEvent(&state.started);
    // The implicit surplus is cleared before the playback chains are let go.
    if (direction == kPlaybackDirection) ClearImplicitSurplus();
    KeSetEvent(&state.run, IO_NO_INCREMENT, FALSE);
    PVOID events[] = {&state.started, &state.stop};
    LARGE_INTEGER limit;
    limit.QuadPart = kFirstCompletionLimit;
    // Returns on the first completion, on stop being set, or after 10 s. Any result other than the
    // two events, including the timeout, counts as a failure.
    const NTSTATUS wait = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, &limit, nullptr);
    if (wait == STATUS_WAIT_0) return STATUS_SUCCESS;
    if (wait == STATUS_WAIT_1) return STATUS_CANCELLED;
    BRK7_TRACE_ERROR(600, "direction %u: no transfer completed within 10 s", direction);
    return STATUS_UNSUCCESSFUL;
}

// Mirrors the start: with both streams present, the two counts drop together. When the last user
// leaves, both threads end, then both streams close, then both queues are flushed. A stop of a
// stopped direction is only traced and still returns success.
NTSTATUS CStreamingEngine::StopDirection(ULONG direction) {
    PAGED_CODE();
    if (direction > kCaptureDirection) return STATUS_INVALID_PARAMETER;
    TakeInterlock();
    m_host->LockEngine();
    NTSTATUS status = STATUS_SUCCESS;
    if (HasBothDirections()) {
        Direction& playback = m_directions[kPlaybackDirection];
        Direction& capture = m_directions[kCaptureDirection];
        // Unequal counts fail without changing either count.
        if (playback.runCount != capture.runCount) {
            status = STATUS_UNSUCCESSFUL;
        } else if (playback.runCount == 0) {
            BRK7_TRACE_INFO(601, "stop of a stopped device");
        } else if (--playback.runCount == 0) {
            capture.runCount = 0;
            EndThread(kPlaybackDirection);
            EndThread(kCaptureDirection);
            m_host->CloseUsbStream(kPlaybackDirection);
            m_host->CloseUsbStream(kCaptureDirection);
            for (StreamRequestQueue& queue : m_requestQueues) queue.Flush();
        } else {
            --capture.runCount;
        }
    } else {
        Direction& state = m_directions[direction];
        if (state.runCount == 0) {
            BRK7_TRACE_INFO(601, "stop of stopped direction %u", direction);
        } else if (--state.runCount == 0) {
            EndThread(direction);
            m_host->CloseUsbStream(direction);
            m_requestQueues[direction].Flush();
        }
    }
    m_host->UnlockEngine();
    GiveBackInterlock();
    return status;
}

// Clears stop so the new thread runs. For playback it also resets m_submitted. It then polls the
// clock for up to kClockStablePolls milliseconds. Every failure sets stop again, putting it back
// in its resting state, and leaves state.thread null.
NTSTATUS CStreamingEngine::CreateThread(ULONG direction) {
    Direction& state = m_directions[direction];
    KeClearEvent(&state.stop);
    if (direction == kPlaybackDirection) m_submitted = 0;
    ULONG polls = 0;
    while (!m_usb->IsClockStable(direction)) {
        if (++polls > kClockStablePolls) {
            BRK7_TRACE_ERROR(602, "direction %u: the clock did not become valid", direction);
            KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
            return STATUS_UNSUCCESSFUL;
        }
        SleepOneMillisecond();
    }
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           direction == kPlaybackDirection ? PlaybackThread : CaptureThread, this);
    if (!NT_SUCCESS(status)) {
        KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    // The handle is closed either way; only the object reference is kept for EndThread to wait on.
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The thread runs without a reference to wait on: stop it and let it end by itself.
        KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    // state.thread is set only once a reference is held, so EndThread waits only on threads it can
    // dereference.
    InterlockedExchangePointer(&state.thread, thread);
    return STATUS_SUCCESS;
}

void CStreamingEngine::EndThread(ULONG direction) {
    Direction& state = m_directions[direction];
    // Swapping the pointer out means that of two callers only one gets the thread, waits on it and
    // dereferences it.
    PVOID thread = InterlockedExchangePointer(&state.thread, nullptr);
    if (thread == nullptr) return;
    KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
    // Clearing run keeps the direction's chains from being let go again while the thread winds
    // down.
    KeClearEvent(&state.run);
    if (direction == kPlaybackDirection) {
        LARGE_INTEGER limit;
        limit.QuadPart = kPlaybackIdleLimit;
        // A timeout is not treated as an error: the unbounded wait on the thread follows either
        // way.
        KeWaitForSingleObject(&state.idle, Executive, KernelMode, FALSE, &limit);
    }
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    // Cleared so the next start's first completion is again treated as the first by
    // CheckContinuity.
    KeClearEvent(&state.started);
}

// Under chainLock, idle is cleared on the step from 0 to 1 chain and set on the step from 1 to 0
// in EndChainCounter. The event is therefore signaled exactly while the count is zero.
void CStreamingEngine::ChainStarted(ULONG direction) {
    Direction& state = m_directions[direction];
    KIRQL irql;
    KeAcquireSpinLock(&state.chainLock, &irql);
    if (state.chains++ == 0) KeClearEvent(&state.idle);
    KeReleaseSpinLock(&state.chainLock, irql);
}

// Takes the lock, counter and event as arguments so direction chains and feedback chains can share
// it.
void CStreamingEngine::EndChainCounter(KSPIN_LOCK* lock, LONG* chains, KEVENT* idle) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    if (--*chains == 0) KeSetEvent(idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(lock, irql);
}

void CStreamingEngine::WaitUntilIdle(KEVENT* idle, KSPIN_LOCK* lock) {
    KeWaitForSingleObject(idle, Executive, KernelMode, FALSE, nullptr);
    // The last chain set the event holding the lock: once the lock is free again, nothing of
    // that chain touches the engine any more.
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    KeReleaseSpinLock(lock, irql);
}

void CStreamingEngine::ChainEnded(ULONG direction) {
    Direction& state = m_directions[direction];
    EndChainCounter(&state.chainLock, &state.chains, &state.idle);
}

// Any failing status from the USB side becomes false; the frame value is then not to be used.
bool CStreamingEngine::QueryFrame(ULONG* frame) { return NT_SUCCESS(m_usb->QueryCurrentFrame(frame)); }

// On the first completion after a start, sets started, which releases WaitUntilStarted, and resets
// the trackers. Later completions are checked against u frames apart. A gap of limit*u or more is
// an error. The accumulator sums each gap's deviation from u, and total counts the frames spent
// while it is nonzero. For u = 8 and gaps 9 then 7: the accumulator goes 1 then 0, and total goes
// 9 then back to 0. An uneven run past 999 frames is an error. An incoming failure status is never
// replaced.
NTSTATUS CStreamingEngine::CheckContinuity(Direction& state, ULONG frameValue, ULONG u, ULONG limit,
                                           NTSTATUS status) {
    constexpr ULONG kUnevenLimit = 999;
    if (KeReadStateEvent(&state.started) == 0) {
        KeSetEvent(&state.started, IO_NO_INCREMENT, FALSE);
        state.accumulator = 0;
        state.total = 0;
    } else {
        // Unsigned subtraction survives wraparound: lastFrame 0xFFFFFFFE and frameValue 6 give a
        // gap of 8.
        const ULONG diff = frameValue - state.lastFrame;
        if (diff >= limit * u && NT_SUCCESS(status)) {
            BRK7_TRACE_ERROR(603, "completions %u frames apart", diff);
            status = STATUS_UNEXPECTED_IO_ERROR;
        }
        state.accumulator += LONG(diff) - LONG(u);
        if (state.accumulator == 0) {
            state.total = 0;
        } else {
            state.total += diff;
            if (state.total > kUnevenLimit && NT_SUCCESS(status)) {
                BRK7_TRACE_ERROR(605, "completions uneven for %u frames", state.total);
                status = STATUS_UNEXPECTED_IO_ERROR;
            }
        }
    }
    state.lastFrame = frameValue;
    return status;
}

// Runs under the engine lock and needs a running playback direction and a source. The client's
// setup comes from the playback format, and the capture frame size is 0 unless capture runs. The
// percentage is capped at 100.
NTSTATUS CStreamingEngine::StartPlaybackClient(PlaybackClientKind kind, PlaybackSource* source, ULONG percentage) {
    PAGED_CODE();
    m_host->LockEngine();
    const Direction& playback = m_directions[kPlaybackDirection];
    const Direction& capture = m_directions[kCaptureDirection];
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (playback.runCount != 0 && source != nullptr) {
        const PerformanceValues& performance = g_driver.performance;
        PlaybackClientSetup setup = {};
        setup.device = playback.active;
        setup.maxTransferBytes = playback.maxTransferBytes;
        setup.captureBytesPerFrame = capture.runCount != 0 ? capture.active.BytesPerFrame() : 0;
        setup.maxCaptureTransferBytes = capture.maxTransferBytes;
        setup.captureFramesPerTransfer = performance.param3;
        setup.refillAhead = m_host->UsesAmdWorkaround();
        const ActiveFormat sourceFormat = source->Format();
        LatencyTargetInputs latency = {playback.active.BytesPerFrame(),
                                       playback.active.sampleRate,
                                       percentage > 100 ? 100 : percentage,
                                       performance.param1,
                                       performance.param2,
                                       performance.param3,
                                       g_driver.latencyOverride};
        // The source's sample rate only decides whether a target is computed at all; the value
        // itself comes from the device's format and the performance values.
        setup.latencyTargetBytes = sourceFormat.sampleRate != 0 ? LatencyTargetBytes(latency) : 0;
        status = m_playbackClients[kind].Start(source, setup);
    }
    m_host->UnlockEngine();
    return status;
}

// Gives the capture client the largest transfer in frames: 1152 bytes at 6 bytes per frame gives
// 192 frames. A frame size of 0 fails the start rather than dividing by zero.
NTSTATUS CStreamingEngine::StartCaptureClient(CaptureClientKind kind, CaptureSink* sink) {
    PAGED_CODE();
    m_host->LockEngine();
    const Direction& capture = m_directions[kCaptureDirection];
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    const ULONG bytesPerFrame = capture.active.BytesPerFrame();
    if (capture.runCount != 0 && bytesPerFrame != 0) {
        status = m_captureClients[kind].Start(sink, capture.maxTransferBytes / bytesPerFrame, bytesPerFrame);
    }
    m_host->UnlockEngine();
    return status;
}

// Takes a direction user first, then reads the requested and device formats under the engine lock.
// It then configures and starts the WaveRT sink or source. If the client fails to start, that
// direction user is given back.
NTSTATUS CStreamingEngine::StartWaveRtStream(ULONG direction, ULONG bufferBytes) {
    PAGED_CODE();
    if (direction > kCaptureDirection) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = StartDirection(direction);
    if (!NT_SUCCESS(status)) return status;
    m_host->LockEngine();
    const ActiveFormat stream = m_pipes[direction].requested;
    const ActiveFormat device = m_directions[direction].active;
    m_host->UnlockEngine();
    if (direction == kCaptureDirection) {
        m_waveRtSink.Configure(stream, device);
        status = StartCaptureClient(kWaveRtCaptureClient, &m_waveRtSink);
    } else {
        // The stream's buffer in milliseconds, as a percentage of the widest latency span.
        const ULONGLONG streamBytesPerSecond = ULONGLONG(stream.BytesPerFrame()) * stream.sampleRate;
        // At 48000 Hz and 8 bytes per frame, the stream moves 384000 bytes per second. A 3840-byte
        // buffer gives 3840 * 1000 / 384000 = 10, which stays under the cap of 100.
        ULONGLONG percentage = streamBytesPerSecond != 0 ? ULONGLONG(bufferBytes) * 1000 / streamBytesPerSecond : 0;
        if (percentage > 100) percentage = 100;
        m_waveRtSource.Configure(stream, m_usb->CaptureStream() != nullptr);
        status = StartPlaybackClient(kWaveRtPlaybackClient, &m_waveRtSource, ULONG(percentage));
    }
    if (!NT_SUCCESS(status)) StopDirection(direction);
    return status;
}

// Stops the client before the direction user goes. The direction's queue is flushed here whether
// or not this was the direction's last user.
NTSTATUS CStreamingEngine::StopWaveRtStream(ULONG direction) {
    PAGED_CODE();
    if (direction > kCaptureDirection) return STATUS_INVALID_PARAMETER;
    if (direction == kCaptureDirection) {
        StopCaptureClient(kWaveRtCaptureClient);
    } else {
        StopPlaybackClient(kWaveRtPlaybackClient);
    }
    const NTSTATUS status = StopDirection(direction);
    m_requestQueues[direction].Flush();
    return status;
}

// Requests for an invalid direction or a removed device are dropped silently; only a failed entry
// allocation is traced.
void CStreamingEngine::QueueWaveRtRequest(ULONG direction, PVOID address, ULONG bytes) {
    if (direction > kCaptureDirection || m_host->IsRemoved()) return;
    if (!NT_SUCCESS(m_requestQueues[direction].Append(address, bytes))) {
        BRK7_TRACE_ERROR(604, "direction %u: a request of %u bytes was dropped", direction, bytes);
    }
}

PacketDescriptor* CStreamingEngine::NewDescriptor(ULONG bufferBytes) {
    auto* descriptor = static_cast<PacketDescriptor*>(
        ExAllocatePoolWithTag(g_driver.poolType, sizeof(PacketDescriptor), kDriverPoolTag));
    if (descriptor == nullptr) return nullptr;
    // Zeroed first so that FreeDescriptor can free a descriptor whose later allocations failed.
    RtlZeroMemory(descriptor, sizeof *descriptor);
    descriptor->engine = this;
    descriptor->bufferBytes = bufferBytes;
    descriptor->buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driver.poolType, bufferBytes, kDriverPoolTag));
    // A failed buffer allocation leaves the MDL null, which sends the descriptor to FreeDescriptor
    // below.
    descriptor->mdl = descriptor->buffer != nullptr ? IoAllocateMdl(descriptor->buffer, bufferBytes, FALSE, FALSE, nullptr)
                                                    : nullptr;
    descriptor->workItem = IoAllocateWorkItem(m_device);
    if (descriptor->mdl == nullptr || descriptor->workItem == nullptr) {
        FreeDescriptor(descriptor);
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(descriptor->mdl);
    // The links start self-linked, so list checks and removals on them are valid before the
    // descriptor is ever queued.
    InitializeListHead(&descriptor->idleLink);
    for (LIST_ENTRY& link : descriptor->clientLinks) InitializeListHead(&link);
    return descriptor;
}

// Accepts null and a partly built descriptor: each part is freed only if it exists, the descriptor
// itself last.
void CStreamingEngine::FreeDescriptor(PacketDescriptor* descriptor) {
    if (descriptor == nullptr) return;
    if (descriptor->workItem != nullptr) IoFreeWorkItem(descriptor->workItem);
    if (descriptor->mdl != nullptr) IoFreeMdl(descriptor->mdl);
    if (descriptor->buffer != nullptr) ExFreePoolWithTag(descriptor->buffer, kDriverPoolTag);
    ExFreePoolWithTag(descriptor, kDriverPoolTag);
}
