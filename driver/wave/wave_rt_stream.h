// CWaveRTStream: the WaveRT stream of one direction. It owns the cyclic buffer the audio stack
// reads or writes directly, hands the streaming engine the next address ranges of it on
// request (Transfer), tracks the position the engine has reached, signals the client's events at
// the buffer's middle and end, and follows the KS state machine by opening, starting and
// stopping its direction of the engine through the miniport's engine link.
//
// Faces, in order: IMiniportWaveRTStreamNotification, the non-delegating IUnknown, the
// position tracker's notification sink.
//
// IRQL: SetState, the buffer and the event methods come from the port at PASSIVE_LEVEL;
// Transfer, Advance and GetPosition from the engine at up to DISPATCH_LEVEL.
// Lock order: the miniport's stream gate, then the running gate, then the tracker's spin lock,
// then the event list's spin lock. The link mutex is never held while a gate is waited for.
#pragma once

#include "kernel_platform.h"

#include "base/non_delegating_unknown.h"
#include "base/rundown_gate.h"
#include "wave/position_tracker.h"

class CWaveRTMiniport;

class CWaveRTStream final : public IMiniportWaveRTStreamNotification, public IPositionSink {
public:
    CWaveRTStream();

    // ---- IUnknown, forwarded to the non-delegating face ----
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ---- IMiniportWaveRTStream ----
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override;
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG requestedSize, PMDL* audioBufferMdl, ULONG* actualSize,
                                                ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(void) FreeAudioBuffer(PMDL audioBufferMdl, ULONG bufferSize) override;
    STDMETHODIMP_(void) GetHWLatency(KSRTAUDIO_HWLATENCY* hwLatency) override;
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override;
    STDMETHODIMP_(NTSTATUS) GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override;

    // ---- IMiniportWaveRTStreamNotification ----
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize,
                                                           PMDL* audioBufferMdl, ULONG* actualSize,
                                                           ULONG* offsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(void) FreeBufferWithNotification(PMDL audioBufferMdl, ULONG bufferSize) override;
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT notificationEvent) override;
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT notificationEvent) override;

    // ---- The tracker's sink: signals the events the notification count asks for ----
    void Notify(ULONG kind, ULONG position) override;

    // ---- Used by the miniport ----
    // Binds the stream to its direction and opens the engine pipe with the stream's format.
    // PASSIVE_LEVEL.
    NTSTATUS Initialise(CWaveRTMiniport* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                        PKSDATAFORMAT dataFormat);
    // Hands the engine the next `bytes` of the cyclic buffer; nothing unless running.
    void Transfer(ULONG bytes);
    void Advance(ULONG bytes) { m_tracker.Advance(bytes); }
    USHORT BitsPerSample() const { return m_bitsPerSample; }
    // Open only in KSSTATE_RUN.
    RundownGate& RunningGate() { return m_runningGate; }
    KSSTATE State() const { return m_state; }

private:
    friend class NonDelegatingUnknown<CWaveRTStream>;

    struct EventEntry {
        LIST_ENTRY link;
        PKEVENT event;
    };

    ~CWaveRTStream();
    CWaveRTStream(const CWaveRTStream&) = delete;
    CWaveRTStream& operator=(const CWaveRTStream&) = delete;

    NTSTATUS NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object);
    ULONG Direction() const { return m_capture ? 1 : 0; }
    ULONG& Offset() { return m_capture ? m_captureOffset : m_playbackOffset; }
    void RestartTracker();
    // Unlinks and frees the first entry of `event`; false when there is none.
    bool RemoveEvent(PKEVENT event);

    NonDelegatingUnknown<CWaveRTStream> m_unknown;
    KSSTATE m_state;
    RundownGate m_runningGate;  // open only in KSSTATE_RUN
    CWaveRTMiniport* m_miniport;  // not counted: the miniport outlives its streams
    BOOLEAN m_capture;
    PUCHAR m_buffer;     // the mapped cyclic buffer; null when none
    ULONG m_bufferSize;  // 0 when none
    BOOLEAN m_formatSet;
    USHORT m_formatTag;
    USHORT m_channels;
    USHORT m_bitsPerSample;
    ULONG m_sampleRate;
    USHORT m_blockAlign;
    ULONG m_captureOffset;   // written by Transfer, and by state changes while not running
    ULONG m_playbackOffset;  // the same
    PPORTWAVERTSTREAM m_portStream;
    ULONG m_notificationCount;
    LIST_ENTRY m_events;    // EventEntry records
    KSPIN_LOCK m_eventLock;  // guards m_events against a notification walking it
    WavePositionTracker m_tracker;
};
