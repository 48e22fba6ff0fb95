// The capture direction: its thread, the transfer chains that read and resubmit from completion
// to completion, and the DPC that hands captured transfers to the capture clients in the order
// they completed.
#include "engine/streaming_engine.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "engine/engine_checks.h"

namespace {

// Waits with no timeout and ignores the returned status, so it returns only once the object is
// signalled.
void WaitForObject(PVOID object) { KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

}  // namespace

// The thread's context is the engine; the thread terminates itself once the run loop returns.
VOID CStreamingEngine::CaptureThread(PVOID engine) {
    static_cast<CStreamingEngine*>(engine)->RunCaptureThread();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Takes a credit from m_captureCredits before each wake; a run wake starts a chain that keeps that
// credit until EndCaptureChain returns it, so the semaphore's count bounds the chains in flight.
// Stop leaves through either wait, and both ways drain every chain and reset the pipe.
void CStreamingEngine::RunCaptureThread() {
    Direction& state = m_directions[kCaptureDirection];
    StreamingInterface* stream = m_usb->CaptureStream();
    // Discards a restart request left from before the thread began, so the first wake answers only
    // stop or run.
    KeClearEvent(&state.restart);
    WaitForObject(&m_captureCredits);
    for (;;) {
        PVOID events[] = {&state.stop, &state.restart, &state.run};
        const NTSTATUS wake = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wake == STATUS_WAIT_0) break;
        if (wake == STATUS_WAIT_2) {
            StartCaptureChain();
        } else {
            // Every chain drains, the pipe starts over and continuity is checked afresh.
            InterlockedIncrement(&m_captureRestarts);
            // The credit taken for the next chain goes unused on a restart, so it is given back
            // before the wait below takes one again.
            KeReleaseSemaphore(&m_captureCredits, IO_NO_INCREMENT, 1, FALSE);
            // Aborting the pipe cancels the pending transfers; restart is still set, so
            // CaptureSubmit ends each chain instead of resubmitting, which lets WaitUntilIdle
            // return.
            if (stream != nullptr && stream->dataPipe != nullptr) m_usb->AbortPipe(stream->dataPipe);
            WaitUntilIdle(&state.idle, &state.chainLock);
            if (stream != nullptr && stream->dataPipe != nullptr) m_usb->ResetPipe(stream->dataPipe);
            KeClearEvent(&state.started);
            // Restart is cleared only after the drain, so every submission attempted during the
            // drain still sees it and ends its chain.
            KeClearEvent(&state.restart);
            // Playback paced by capture completions, through implicit feedback or a capture-driven
            // client, lost its pacing too, so the playback direction restarts as well.
            bool captureDriven = PlaybackFeedbackMode() == kImplicitFeedback;
            for (PlaybackClient& client : m_playbackClients) captureDriven = captureDriven || client.IsCaptureDriven();
            if (captureDriven) KeSetEvent(&m_directions[kPlaybackDirection].restart, IO_NO_INCREMENT, FALSE);
            // What was in flight is lost to the ASIO client's rings: it must start over.
            if (m_playbackClients[kAsioPlaybackClient].IsCaptureDriven() || m_captureClients[kAsioCaptureClient].IsActive()) {
                m_host->AsioStreamRestarted();
            }
        }
        // The next credit; with every credit in a chain this waits until one ends.
        PVOID next[] = {&m_captureCredits, &state.stop};
        // Any result other than the credit means stop: no credit is held here, so unlike the exit
        // after the loop, nothing is released before draining.
        if (KeWaitForMultipleObjects(2, next, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) != STATUS_WAIT_0) {
            WaitUntilIdle(&state.idle, &state.chainLock);
            if (stream != nullptr && stream->dataPipe != nullptr) m_usb->ResetPipe(stream->dataPipe);
            return;
        }
    }
    // The loop exits on stop while holding a credit, so that credit is returned before the drain.
    KeReleaseSemaphore(&m_captureCredits, IO_NO_INCREMENT, 1, FALSE);
    WaitUntilIdle(&state.idle, &state.chainLock);
    if (stream != nullptr && stream->dataPipe != nullptr) m_usb->ResetPipe(stream->dataPipe);
}

// A chain owns one descriptor sized to the direction's largest transfer; with a zero size or no
// descriptor, the credit goes back and the chain ends at once.
void CStreamingEngine::StartCaptureChain() {
    ChainStarted(kCaptureDirection);
    const ULONG bytes = m_directions[kCaptureDirection].maxTransferBytes;
    PacketDescriptor* descriptor = bytes != 0 ? NewDescriptor(bytes) : nullptr;
    if (descriptor == nullptr) {
        KeReleaseSemaphore(&m_captureCredits, IO_NO_INCREMENT, 1, FALSE);
        ChainEnded(kCaptureDirection);
        return;
    }
    CaptureSubmit(descriptor);
}

void CStreamingEngine::CaptureSubmit(PacketDescriptor* descriptor) {
    Direction& state = m_directions[kCaptureDirection];
    // Playback paced by capture needs the capture stream even while the run event is clear.
    const bool runs = IsEventSet(&state.run) || PlaybackFeedbackMode() == kImplicitFeedback;
    // Stop or restart ends the chain, and so does a failed submission after it sets restart,
    // freeing the descriptor instead of resubmitting it.
    if (!IsEventSet(&state.stop) && runs && !IsEventSet(&state.restart)) {
        // Each submission asks for the whole buffer; the completion records in transferred how
        // much arrived.
        descriptor->length = descriptor->bufferBytes;
        const NTSTATUS status =
            m_usb->SubmitCaptureTransfer(descriptor->buffer, descriptor->length, CaptureCompleted, descriptor);
        if (NT_SUCCESS(status)) return;
        BRK7_TRACE_ERROR(630, "capture submission failed: 0x%08X", ULONG(status));
        KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
    }
    EndCaptureChain(descriptor);
}

void CStreamingEngine::EndCaptureChain(PacketDescriptor* descriptor) {
    KeReleaseSemaphore(&m_captureCredits, IO_NO_INCREMENT, 1, FALSE);
    FreeDescriptor(descriptor);
    ChainEnded(kCaptureDirection);
}

// Runs for each transfer's completion. It records the result, lets the continuity check replace
// the status, drives playback work that depends on capture timing, and queues the descriptor for
// CaptureDpc in completion order.
void CStreamingEngine::CaptureCompleted(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG) {
    auto* descriptor = static_cast<PacketDescriptor*>(context);
    CStreamingEngine* engine = descriptor->engine;
    Direction& state = engine->m_directions[kCaptureDirection];
    // The exchange clears a pending injected error, so only one completion fails for each
    // injection.
    if (InterlockedExchange(&g_driver.injectCaptureError, 0) != 0) status = STATUS_UNSUCCESSFUL;
    descriptor->transferred = bytes;
    descriptor->completionFrame = startFrame;
    const ULONG u = g_driver.performance.param3;
    if (engine->QueryFrame(&descriptor->frameValue)) {
        status = engine->CheckContinuity(state, descriptor->frameValue, u, g_driver.performance.param4, status);
    } else if (KeReadStateEvent(&state.started) == 0) {
        KeSetEvent(&state.started, IO_NO_INCREMENT, FALSE);
    }
    descriptor->status = status;
    // Failed completions do no playback refill and no implicit-feedback accounting.
    if (NT_SUCCESS(status)) {
        // Refilled ahead, the playback completions fill the clients' packets instead.
        if (!engine->RefillsAhead()) {
            for (PlaybackClient& client : engine->m_playbackClients) client.FillAhead(bytes, u + startFrame);
        }
        if (engine->PlaybackFeedbackMode() == kImplicitFeedback) {
            engine->ImplicitAccount(bytes);
            if (IsEventSet(&engine->m_directions[kPlaybackDirection].started)) engine->ImplicitCaptureCompleted(bytes);
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&engine->m_completedLock, &irql);
    // The DPC is queued only when the list goes from empty to non-empty; a queued or running DPC
    // loops until the list is empty, so it also takes later entries.
    const bool wasEmpty = IsListEmpty(&engine->m_completed) != FALSE;
    InsertTailList(&engine->m_completed, &descriptor->idleLink);
    KeReleaseSpinLock(&engine->m_completedLock, irql);
    if (wasEmpty) KeInsertQueueDpc(&engine->m_captureDpc, nullptr, nullptr);
}

// Removes one descriptor at a time under the lock and handles it outside the lock, delivering and
// then resubmitting the same descriptor, so each chain keeps exactly one descriptor moving.
VOID CStreamingEngine::CaptureDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* engine = static_cast<CStreamingEngine*>(context);
    for (;;) {
        KeAcquireSpinLockAtDpcLevel(&engine->m_completedLock);
        PacketDescriptor* descriptor = nullptr;
        if (!IsListEmpty(&engine->m_completed)) {
            descriptor = CONTAINING_RECORD(RemoveHeadList(&engine->m_completed), PacketDescriptor, idleLink);
        }
        KeReleaseSpinLockFromDpcLevel(&engine->m_completedLock);
        if (descriptor == nullptr) return;
        engine->DeliverCapture(descriptor);
        engine->CaptureSubmit(descriptor);
    }
}

void CStreamingEngine::DeliverCapture(PacketDescriptor* descriptor) {
    Direction& state = m_directions[kCaptureDirection];
    const bool running = IsEventSet(&state.run);
    // On a failed transfer, each client gets a null delivery while running so its sink can count a
    // loss; the direction then restarts, and a device-gone status also stops it.
    if (!NT_SUCCESS(descriptor->status)) {
        if (running) {
            for (CaptureClient& client : m_captureClients) client.Deliver(nullptr, 0);
        }
        if (IsDeviceGoneStatus(descriptor->status)) {
            m_host->MarkDeviceGone();
            KeSetEvent(&state.stop, IO_NO_INCREMENT, FALSE);
        }
        KeSetEvent(&state.restart, IO_NO_INCREMENT, FALSE);
        return;
    }
    const ULONG bytesPerFrame = state.active.BytesPerFrame();
    // Only whole frames of the active format go out: for example, 1537 bytes at 8 bytes per frame
    // deliver 192 frames and drop the remainder.
    if (running && bytesPerFrame != 0) {
        for (CaptureClient& client : m_captureClients) client.Deliver(descriptor->buffer, descriptor->transferred / bytesPerFrame);
    }
}
