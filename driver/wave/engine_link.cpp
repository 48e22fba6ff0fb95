/*
 * Routes every engine call of the miniport's streams through one mutex and a ready flag. Attach
 * sets the adapter and the flag, while Detach clears only the flag. After that, Open, SetFormat
 * and Start fail with STATUS_DELETE_PENDING, and Stop, ClearFormat and Close skip the adapter.
 * TearDown later undoes each direction's recorded state using the adapter pointer Detach left in
 * place.
 */
#include "wave/engine_link.h"

#include "base/audio_adapter_interface.h"

namespace {

// Direction 0 is playback and any other number capture, as in Index, so each call reserves or
// releases one side only.
BOOLEAN IsCapture(ULONG direction) { return direction != 0 ? TRUE : FALSE; }
BOOLEAN IsPlayback(ULONG direction) { return direction == 0 ? TRUE : FALSE; }

}  // namespace

void EngineLink::Initialize() {
    KeInitializeMutex(&m_mutex, 0);
    m_ready = 0;
    m_adapter = nullptr;
    m_states[0] = kClosed;
    m_states[1] = kClosed;
}

void EngineLink::Lock() {
    PAGED_CODE();
    KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr);
}

void EngineLink::Unlock() { KeReleaseMutex(&m_mutex, FALSE); }

void EngineLink::Attach(IAudioAdapter* adapter) {
    PAGED_CODE();
    Lock();
    m_adapter = adapter;
    m_ready = 1;
    Unlock();
}

void EngineLink::Detach() {
    PAGED_CODE();
    Lock();
    m_ready = 0;
    Unlock();
}

bool EngineLink::LockIfReady() {
    PAGED_CODE();
    Lock();
    if (m_ready != 0) return true;
    Unlock();
    return false;
}

NTSTATUS EngineLink::Open(ULONG direction) {
    PAGED_CODE();
    if (!LockIfReady()) return STATUS_DELETE_PENDING;
    const NTSTATUS status = m_adapter->AcquirePipes(IsCapture(direction), IsPlayback(direction), FALSE);
    // The state moves only when the adapter accepted the call, so TearDown never undoes a step
    // that failed.
    if (NT_SUCCESS(status)) m_states[Index(direction)] = kOpened;
    Unlock();
    return status;
}

NTSTATUS EngineLink::SetFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                               ULONG sampleRate) {
    PAGED_CODE();
    if (!LockIfReady()) return STATUS_DELETE_PENDING;
    const NTSTATUS status = m_adapter->OpenPipe(direction, formatTag, channels, bitsPerSample, sampleRate);
    if (NT_SUCCESS(status)) m_states[Index(direction)] = kFormatSet;
    Unlock();
    return status;
}

NTSTATUS EngineLink::Start(ULONG direction, ULONG bufferBytes) {
    PAGED_CODE();
    if (!LockIfReady()) return STATUS_DELETE_PENDING;
    const NTSTATUS status = m_adapter->StartStream(direction, bufferBytes);
    if (NT_SUCCESS(status)) m_states[Index(direction)] = kStarted;
    Unlock();
    return status;
}

NTSTATUS EngineLink::Stop(ULONG direction) {
    PAGED_CODE();
    if (LockIfReady()) {
        m_adapter->StopStream(direction);
        // A stopped stream keeps its pipe, so the state falls back to kFormatSet, not kOpened.
        m_states[Index(direction)] = kFormatSet;
        Unlock();
    }
    return STATUS_SUCCESS;
}

void EngineLink::ClearFormat(ULONG direction) {
    PAGED_CODE();
    if (!LockIfReady()) return;
    m_adapter->ClosePipe(direction);
    m_states[Index(direction)] = kOpened;
    Unlock();
}

void EngineLink::Close(ULONG direction) {
    PAGED_CODE();
    if (!LockIfReady()) return;
    m_adapter->ReleasePipes(IsCapture(direction), IsPlayback(direction));
    m_states[Index(direction)] = kClosed;
    Unlock();
}

// Relies on the ordered states: kStarted gets StopStream, ClosePipe and ReleasePipes in that
// order, and kOpened gets only ReleasePipes. A closed direction never touches m_adapter.
void EngineLink::TearDown(ULONG direction) {
    PAGED_CODE();
    ULONG& state = m_states[Index(direction)];
    if (state >= kStarted) m_adapter->StopStream(direction);
    if (state >= kFormatSet) m_adapter->ClosePipe(direction);
    if (state >= kOpened) m_adapter->ReleasePipes(IsCapture(direction), IsPlayback(direction));
    state = kClosed;
}
