// EngineLink: the miniport's one path to the adapter's streaming engine. Every engine operation
// a stream needs goes through it, and each direction's state records how far the stream got, so
// that the miniport can undo exactly that when it detaches from the engine before a sample-rate
// change.
//
// Lock order: the link mutex is never held while a stream gate is waited for. The link calls
// the adapter with its mutex held; the adapter's locks come after it.
#pragma once

#include "kernel_platform.h"

struct IAudioAdapter;

class EngineLink {
public:
    // How far a direction got; each state includes the ones below it.
    enum DirectionState : ULONG {
        kClosed = 0,     // nothing held
        kOpened = 1,     // the adapter reserved the direction (AcquirePipes)
        kFormatSet = 2,  // the adapter opened the pipe with the stream's format (OpenPipe)
        kStarted = 3,    // the adapter runs the direction for the stream (StartStream)
    };

    // Not ready, both directions closed. PASSIVE_LEVEL.
    void Initialize();

    // Makes the link usable with `adapter` (not counted: the miniport holds it). PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Attach(IAudioAdapter* adapter);
    // Makes every later operation find the link not ready. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Detach();

    // Each takes the link mutex; STATUS_DELETE_PENDING while not ready. Direction numbers:
    // 0 = playback, 1 = capture. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Open(ULONG direction);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetFormat(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample, ULONG sampleRate);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Start(ULONG direction, ULONG bufferBytes);
    // These skip the adapter while not ready. Stop always reports success. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Stop(ULONG direction);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void ClearFormat(ULONG direction);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Close(ULONG direction);

    // True while ready, returning with the mutex held (the caller calls Unlock); false with the
    // mutex released. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    bool LockIfReady();
    void Unlock();

    // Undoes what the direction's state says, from the top, and closes it. Called after Detach
    // without the mutex, once the direction's stream can no longer reach the link. PASSIVE_LEVEL.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void TearDown(ULONG direction);

    ULONG State(ULONG direction) const { return m_states[Index(direction)]; }
    bool IsReady() const { return m_ready != 0; }

private:
    static ULONG Index(ULONG direction) { return direction == 0 ? 0 : 1; }
    void Lock();

    KMUTEX m_mutex;  // guards everything below
    LONG m_ready;
    IAudioAdapter* m_adapter;
    ULONG m_states[2];  // by direction number
};
