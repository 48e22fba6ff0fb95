// The playback direction: its thread with the packet pool, the transfer chains that size, fill,
// submit and resubmit packets from completion to completion, the feedback read chains, and the
// restart that rebuilds the stream after a failed transfer.
#include "engine/streaming_engine.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "engine/engine_checks.h"

namespace {

enum PlaybackCredit : ULONG { kPlaybackCredit = 0, kFeedbackCredit = 1 };

constexpr LONGLONG kRestartPause = -250000;  // 25 ms, relative

}  // namespace

VOID CStreamingEngine::PlaybackThread(PVOID engine) {
    static_cast<CStreamingEngine*>(engine)->RunPlaybackThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void CStreamingEngine::RunPlaybackThread() {
    Direction& state = m_directions[kPlaybackDirection];
    const FeedbackMode mode = PlaybackFeedbackMode();
    if (!NT_SUCCESS(AllocatePackets())) {
        BRK7_TRACE_ERROR(610, "no playback packets");
        KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
    }
    KeClearEvent(&state.restart);
    if (mode == kExplicitFeedback) KeSetEvent(&m_feedbackRun, IO_NO_INCREMENT, FALSE);
    if (mode == kImplicitFeedback) ImplicitStartup();
    if (RefillsAhead()) PrepareRefilledPackets(mode == kImplicitFeedback);
    for (;;) {
        // The stop event too: with every credit held by chains that wait for nothing (feedback
        // reads of a device that sends none), the thread would otherwise never see it.
        PVOID credits[] = {&m_playbackCredits, &m_feedbackCredits, &state.stop};
        const NTSTATUS credit = KeWaitForMultipleObjects(3, credits, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (credit != STATUS_WAIT_0 && credit != STATUS_WAIT_1) break;
        KSEMAPHORE* held = credit == STATUS_WAIT_0 ? &m_playbackCredits : &m_feedbackCredits;
        PVOID events[] = {&state.stop, &state.restart, &state.run};
        const NTSTATUS wake = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wake == STATUS_WAIT_1) {
            RestartPlayback(credit == STATUS_WAIT_0 ? kPlaybackCredit : kFeedbackCredit);
        } else if (wake == STATUS_WAIT_2 && credit == STATUS_WAIT_0) {
            ChainStarted(kPlaybackDirection);
            PlaybackSubmit(nullptr);
        } else if (wake == STATUS_WAIT_2) {
            StartFeedbackChain();
        } else {
            KeReleaseSemaphore(held, IO_NO_INCREMENT, 1, FALSE);
            break;
        }
    }
    KeClearEvent(&m_feedbackRun);
    WaitUntilIdle(&state.idle, &state.chainLock);
    WaitUntilIdle(&m_feedbackIdle, &m_feedbackChainLock);
    for (PlaybackClient& client : m_playbackClients) client.ResetInFlight();
    FreePackets();
}

NTSTATUS CStreamingEngine::AllocatePackets() {
    const ULONG bytes = m_directions[kPlaybackDirection].maxTransferBytes;
    if (bytes == 0) return STATUS_INVALID_DEVICE_STATE;
    ULONG allocated = 0;
    // Refilled ahead, a pool's worth of packets waits filled behind the transfers in flight.
    const ULONG packets = RefillsAhead() ? 2 * g_driver.performance.param2 + 1 : g_driver.performance.param2;
    for (ULONG i = 0; i < packets; ++i) {
        PacketDescriptor* packet = NewDescriptor(bytes);
        if (packet == nullptr) continue;  // a packet short: the pipeline runs with fewer
        RtlFillMemory(packet->buffer, bytes, PlaybackFillByte());
        KIRQL irql;
        KeAcquireSpinLock(&m_idleLock, &irql);
        InsertTailList(&m_idleList, &packet->idleLink);
        KeReleaseSpinLock(&m_idleLock, irql);
        ++allocated;
    }
    m_packetCount = allocated;
    return allocated != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Every chain has ended, so every packet is back in the idle list.
void CStreamingEngine::FreePackets() {
    KIRQL irql;
    KeAcquireSpinLock(&m_idleLock, &irql);
    LIST_ENTRY packets;
    InitializeListHead(&packets);
    while (!IsListEmpty(&m_idleList)) InsertTailList(&packets, RemoveHeadList(&m_idleList));
    KeReleaseSpinLock(&m_idleLock, irql);
    while (!IsListEmpty(&packets)) FreeDescriptor(CONTAINING_RECORD(RemoveHeadList(&packets), PacketDescriptor, idleLink));
    m_packetCount = 0;
}

// The bytes the next transfer carries: from the capture stream's pace, from the feedback value
// the device reported last, or from the rate pattern. 0 ends the chain. Under the idle-list lock.
ULONG CStreamingEngine::SizePacket(PacketDescriptor* packet) {
    const FeedbackMode mode = PlaybackFeedbackMode();
    if (mode == kImplicitFeedback) return ImplicitPacketLength(packet);
    ULONG value = 0;
    StreamingInterface* stream = m_usb->PlaybackStream();
    if (mode == kExplicitFeedback && stream != nullptr) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&stream->feedback.lock, &lock);
        stream->feedback.activeValue = stream->feedback.pendingValue;
        value = stream->feedback.activeValue;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    packet->feedbackValue = value;
    // Sized ahead, a packet is sized from where the builder will stand when it gets to it: the
    // builder lays the packets out to these lengths exactly, a pool later.
    if (RefillsAhead()) return m_usb->PlaybackBytesAhead(g_driver.performance.param1, value, &m_sizingCursor);
    return m_usb->PlaybackBytes(g_driver.performance.param1, value);
}

void CStreamingEngine::RestoreSizingValue(const PacketDescriptor* packet) {
    StreamingInterface* stream = m_usb->PlaybackStream();
    if (PlaybackFeedbackMode() != kExplicitFeedback || stream == nullptr) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&stream->feedback.lock, &lock);
    stream->feedback.activeValue = packet->feedbackValue;
    KeReleaseInStackQueuedSpinLock(&lock);
}

// One submission step: the packet, if any, goes back to the idle list and the oldest idle
// packet is sized, filled and submitted; or the chain ends and gives back its credit. The
// submission runs under the idle-list lock, so packets reach the bus in the order the clients
// saw them; a completion that arrives on this very call stack resubmits through its work item.
void CStreamingEngine::PlaybackSubmit(PacketDescriptor* packet) {
    Direction& state = m_directions[kPlaybackDirection];
    const bool refillAhead = RefillsAhead();
    KIRQL irql;
    KeAcquireSpinLock(&m_idleLock, &irql);
    if (packet != nullptr) {
        if (refillAhead && NT_SUCCESS(packet->status) && !IsEventSet(&state.restart)) RefillCompletedLocked(packet);
        InsertTailList(&m_idleList, &packet->idleLink);
    }
    PacketDescriptor* next = nullptr;
    const bool proceed = IsEventSet(&state.run) && !IsEventSet(&state.stop) && !IsEventSet(&state.restart) && !IsListEmpty(&m_idleList);
    if (proceed) {
        next = CONTAINING_RECORD(RemoveHeadList(&m_idleList), PacketDescriptor, idleLink);
        // Refilled ahead, the packet was sized when it came back (or when the pool started).
        const ULONG length = refillAhead ? next->length : SizePacket(next);
        if (length == 0 || length > state.maxTransferBytes) {
            if (length != 0) BRK7_TRACE_ERROR(611, "a playback transfer of %u bytes does not fit", length);
            // A packet that cannot be sent would come back to every new chain, which the thread
            // starts as soon as this one gives its credit back: the stream is rebuilt instead.
            // (Paced by capture, a packet without frames means the pacing is lost.)
            KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
            InsertHeadList(&m_idleList, &next->idleLink);
            next = nullptr;
        } else {
            next->length = length;
            if (refillAhead) {
                RestoreSizingValue(next);
                for (PlaybackClient& client : m_playbackClients) client.Retire(next, next->completionFrame);
            } else {
                RtlFillMemory(next->buffer, length, PlaybackFillByte());
                for (PlaybackClient& client : m_playbackClients) client.FillAtSubmit(next);
                for (PlaybackClient& client : m_playbackClients) client.Link(next);
            }
            next->inFlight = TRUE;
            InterlockedIncrement(&m_submitted);
            InterlockedExchangePointer(&m_submittingThread, KeGetCurrentThread());
            const NTSTATUS status = m_usb->SubmitPlaybackTransfer(nullptr, next->mdl, length, g_driver.performance.param1,
                                                                  PlaybackCompleted, next);
            InterlockedExchangePointer(&m_submittingThread, nullptr);
            if (NT_SUCCESS(status)) {
                KeReleaseSpinLock(&m_idleLock, irql);
                return;
            }
            BRK7_TRACE_ERROR(612, "playback submission failed: 0x%08X", ULONG(status));
            if (!refillAhead) {
                for (PlaybackClient& client : m_playbackClients) client.Retire(next, 0);
            }
            next->inFlight = FALSE;
            InterlockedDecrement(&m_submitted);
            KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
            InsertTailList(&m_idleList, &next->idleLink);
            next = nullptr;
        }
    }
    KeReleaseSemaphore(&m_playbackCredits, IO_NO_INCREMENT, 1, FALSE);
    KeReleaseSpinLock(&m_idleLock, irql);
    ChainEnded(kPlaybackDirection);
}

void CStreamingEngine::PlaybackCompleted(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG) {
    auto* packet = static_cast<PacketDescriptor*>(context);
    CStreamingEngine* engine = packet->engine;
    Direction& state = engine->m_directions[kPlaybackDirection];
    if (InterlockedExchange(&g_driver.injectPlaybackError, 0) != 0) status = STATUS_UNSUCCESSFUL;
    InterlockedDecrement(&engine->m_submitted);
    packet->inFlight = FALSE;
    packet->transferred = bytes;
    packet->completionFrame = startFrame;
    const ULONG u = g_driver.performance.param1;
    if (engine->QueryFrame(&packet->frameValue)) {
        status = engine->CheckContinuity(state, packet->frameValue, u, g_driver.performance.param2, status);
    } else if (KeReadStateEvent(&state.started) == 0) {
        KeSetEvent(&state.started, IO_NO_INCREMENT, FALSE);
    }
    packet->status = status;
    if (NT_SUCCESS(status) && bytes != packet->length) KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
    // Refilled ahead, the packet left the clients' lists at its submission.
    if (!engine->RefillsAhead()) {
        for (PlaybackClient& client : engine->m_playbackClients) client.Retire(packet, u + startFrame);
    }
    if (!NT_SUCCESS(status)) {
        if (IsDeviceGoneStatus(status)) {
            engine->m_host->MarkDeviceGone();
            KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
        }
        KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
    }
    // After a failure, or when the bus completed the transfer inside its own submission (the
    // idle-list lock is held on this stack), the next step runs from the work item.
    const PVOID submitter = InterlockedCompareExchangePointer(&engine->m_submittingThread, nullptr, nullptr);
    if (!NT_SUCCESS(status) || submitter == KeGetCurrentThread()) {
        IoQueueWorkItem(packet->workItem, PlaybackResubmit, DelayedWorkQueue, packet);
        return;
    }
    engine->PlaybackSubmit(packet);
}

void CStreamingEngine::RefillCompletedLocked(PacketDescriptor* packet) {
    const ULONG length = SizePacket(packet);
    if (length == 0 || length > m_directions[kPlaybackDirection].maxTransferBytes) {
        BRK7_TRACE_ERROR(615, "a refilled playback packet of %u bytes cannot be sent", length);
        KeSetEvent(&m_directions[kPlaybackDirection].restart, IO_NO_INCREMENT, FALSE);
        return;
    }
    packet->length = length;
    RtlFillMemory(packet->buffer, length, PlaybackFillByte());
    const ULONG stamp = g_driver.performance.param1 + packet->completionFrame;
    for (PlaybackClient& client : m_playbackClients) client.Link(packet);
    for (PlaybackClient& client : m_playbackClients) client.FillCompleted(packet, stamp);
}

void CStreamingEngine::PrepareRefilledPackets(bool sized) {
    KIRQL irql;
    KeAcquireSpinLock(&m_idleLock, &irql);
    // No transfer is in flight: the builder stands where the next one begins.
    m_sizingCursor = m_usb->PlaybackBuildPosition();
    for (PLIST_ENTRY link = m_idleList.Flink; link != &m_idleList; link = link->Flink) {
        PacketDescriptor* packet = CONTAINING_RECORD(link, PacketDescriptor, idleLink);
        if (!sized) packet->length = SizePacket(packet);
        RtlFillMemory(packet->buffer, packet->bufferBytes, PlaybackFillByte());
        for (PlaybackClient& client : m_playbackClients) client.Link(packet);
    }
    KeReleaseSpinLock(&m_idleLock, irql);
}

void CStreamingEngine::PlaybackResubmit(PDEVICE_OBJECT, PVOID context) {
    auto* packet = static_cast<PacketDescriptor*>(context);
    packet->engine->PlaybackSubmit(packet);
}

// Rebuilds the playback stream after a failed transfer: every chain drains, the pipes are reset
// and the chains start again from the thread.
void CStreamingEngine::RestartPlayback(ULONG credit) {
    Direction& state = m_directions[kPlaybackDirection];
    const bool explicitFeedback = PlaybackFeedbackMode() == kExplicitFeedback;
    InterlockedIncrement(&m_playbackRestarts);
    KeReleaseSemaphore(credit == kPlaybackCredit ? &m_playbackCredits : &m_feedbackCredits, IO_NO_INCREMENT, 1, FALSE);
    WaitUntilIdle(&state.idle, &state.chainLock);
    if (explicitFeedback) {
        KeClearEvent(&m_feedbackRun);
        WaitUntilIdle(&m_feedbackIdle, &m_feedbackChainLock);
    }
    StreamingInterface* stream = m_usb->PlaybackStream();
    if (stream != nullptr && stream->dataPipe != nullptr) {
        const NTSTATUS reset = m_usb->ResetPipe(stream->dataPipe);
        if (!NT_SUCCESS(reset)) BRK7_TRACE_ERROR(613, "resetting the playback pipe failed: 0x%08X", ULONG(reset));
    }
    if (explicitFeedback && stream != nullptr && stream->feedbackPipe != nullptr) m_usb->ResetPipe(stream->feedbackPipe);
    for (PlaybackClient& client : m_playbackClients) client.ResetInFlight();
    KeClearEvent(&state.restart);
    LARGE_INTEGER pause;
    pause.QuadPart = kRestartPause;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    // The credits start over; the old semaphores have no waiter and no chain.
    InitializeCredits();
    // A start or stop that runs meanwhile waits for the rebuild; one that is already running
    // (it may be waiting for this thread) is not waited for.
    const LONG previous = InterlockedCompareExchange(&m_interlock, 2, 0);
    if (previous == 0) m_host->LockEngine();
    // Paced by capture, the ASIO client lost its place in the rebuilt stream.
    if (m_playbackClients[kAsioPlaybackClient].IsCaptureDriven()) m_host->AsioStreamRestarted();
    RebuildPlayback();
    if (previous == 0) {
        m_host->UnlockEngine();
        InterlockedExchange(&m_interlock, 0);
    }
}

void CStreamingEngine::RebuildPlayback() {
    Direction& state = m_directions[kPlaybackDirection];
    KIRQL irql;
    KeAcquireSpinLock(&m_idleLock, &irql);
    KeClearEvent(&state.started);
    for (PlaybackClient& client : m_playbackClients) client.ResetInFlight();
    for (PLIST_ENTRY link = m_idleList.Flink; link != &m_idleList; link = link->Flink) {
        PacketDescriptor* packet = CONTAINING_RECORD(link, PacketDescriptor, idleLink);
        RtlFillMemory(packet->buffer, packet->bufferBytes, PlaybackFillByte());
    }
    KeReleaseSpinLock(&m_idleLock, irql);
    const FeedbackMode mode = PlaybackFeedbackMode();
    if (mode == kExplicitFeedback) KeSetEvent(&m_feedbackRun, IO_NO_INCREMENT, FALSE);
    if (mode == kImplicitFeedback) ImplicitStartup();
    if (RefillsAhead()) PrepareRefilledPackets(mode == kImplicitFeedback);
    for (PlaybackClient& client : m_playbackClients) client.ResetLatency();
}

// ---- Feedback reads ----

void CStreamingEngine::StartFeedbackChain() {
    KIRQL irql;
    KeAcquireSpinLock(&m_feedbackChainLock, &irql);
    if (m_feedbackChains++ == 0) KeClearEvent(&m_feedbackIdle);
    KeReleaseSpinLock(&m_feedbackChainLock, irql);
    PacketDescriptor* read = NewDescriptor(m_usb->FeedbackBufferBytes());
    if (read == nullptr) {
        KeReleaseSemaphore(&m_feedbackCredits, IO_NO_INCREMENT, 1, FALSE);
        EndChainCounter(&m_feedbackChainLock, &m_feedbackChains, &m_feedbackIdle);
        return;
    }
    FeedbackSubmit(read);
}

void CStreamingEngine::FeedbackSubmit(PacketDescriptor* read) {
    const bool proceed = !IsEventSet(&m_directions[kPlaybackDirection].restart) && IsEventSet(&m_feedbackRun) &&
                         !IsEventSet(&m_directions[kPlaybackDirection].stop);
    if (proceed) {
        const NTSTATUS status = m_usb->RecvFeedback(read->buffer, read->bufferBytes, FeedbackCompleted, read);
        if (NT_SUCCESS(status)) return;
        BRK7_TRACE_ERROR(614, "feedback read failed: 0x%08X", ULONG(status));
        KeSetEvent(&m_directions[kPlaybackDirection].restart, IO_NO_INCREMENT, FALSE);
    }
    EndFeedbackChain(read);
}

void CStreamingEngine::EndFeedbackChain(PacketDescriptor* read) {
    FreeDescriptor(read);
    KeReleaseSemaphore(&m_feedbackCredits, IO_NO_INCREMENT, 1, FALSE);
    EndChainCounter(&m_feedbackChainLock, &m_feedbackChains, &m_feedbackIdle);
}

void CStreamingEngine::FeedbackCompleted(NTSTATUS status, ULONG value, ULONG, PVOID context, ULONG) {
    auto* read = static_cast<PacketDescriptor*>(context);
    CStreamingEngine* engine = read->engine;
    Direction& state = engine->m_directions[kPlaybackDirection];
    if (!NT_SUCCESS(status)) {
        if (IsDeviceGoneStatus(status)) {
            engine->m_host->MarkDeviceGone();
            KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
        }
        KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
        IoQueueWorkItem(read->workItem, FeedbackResubmit, DelayedWorkQueue, read);
        return;
    }
    // A value more than one frame per bus interval from the nominal is the nominal.
    const ULONG nominal = engine->m_usb->NominalFeedback(kPlaybackDirection);
    constexpr ULONG kOneFrame = 0x10000;
    if (value < kOneFrame || value + kOneFrame < nominal || value > nominal + kOneFrame) value = nominal;
    StreamingInterface* stream = engine->m_usb->PlaybackStream();
    if (stream != nullptr) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&stream->feedback.lock, &lock);
        stream->feedback.pendingValue = value;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    if (InterlockedCompareExchange(&engine->m_creditsFromFeedback, 1, 0) == 0) {
        KeReleaseSemaphore(&engine->m_playbackCredits, IO_NO_INCREMENT, LONG(engine->m_playbackTransfers), FALSE);
    }
    engine->FeedbackSubmit(read);
}

void CStreamingEngine::FeedbackResubmit(PDEVICE_OBJECT, PVOID context) {
    auto* read = static_cast<PacketDescriptor*>(context);
    read->engine->FeedbackSubmit(read);
}
