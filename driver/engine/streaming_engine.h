// CStreamingEngine: the device's two isochronous directions, playback (0) and capture (1). It
// keeps each running while a client needs it: a system thread per running direction starts
// transfer chains that continue in completion routines, and rebuilds a direction's stream when
// a transfer fails. Playback packets are sized by the feedback endpoint or the rate pattern and
// filled by the playback clients; captured transfers go to the capture clients from a DPC.
//
// Lock order: the start/stop interlock, the engine mutex (the host's), then the spin locks: the
// idle-list lock before a playback client's lock, never the reverse.
#pragma once

#include "audio/usb_audio_client.h"
#include "engine/capture_client.h"
#include "engine/packet_descriptor.h"
#include "engine/playback_client.h"
#include "engine/stream_request_queue.h"
#include "engine/streaming_engine_host.h"
#include "engine/wave_rt_capture_sink.h"
#include "engine/wave_rt_playback_source.h"
#include "kernel_platform.h"

enum CaptureClientKind : ULONG { kAsioCaptureClient = 0, kWaveRtCaptureClient = 1, kCaptureClientKinds = 2 };

// What format selection tells the engine of a direction's transfers: the largest, and with
// implicit feedback the nominal size and how many frames a transfer may deviate from it.
struct TransferLimits {
    ULONG maxBytes;
    ULONG nominalBytes;
    LONG minDeviation;  // frames, zero or negative
    LONG maxDeviation;  // frames
};

// What a WaveRT stream opened a direction with. Engine mutex.
struct PipeRecord {
    ActiveFormat requested;  // all zero while nothing is requested
    BOOLEAN open;
};

class CStreamingEngine {
public:
    CStreamingEngine() : m_initialized(FALSE) {}
    CStreamingEngine(const CStreamingEngine&) = delete;
    CStreamingEngine& operator=(const CStreamingEngine&) = delete;

    // Synchronisation objects, lists and the capture DPC; `device` runs the work items.
    // PASSIVE_LEVEL.
    NTSTATUS Initialize(CUSBAudioCL* usb, StreamingEngineHost* host, PDEVICE_OBJECT device);
    // Stops every client and ends both threads. PASSIVE_LEVEL.
    void Cleanup();

    // From the host's SelectFormat, engine mutex held: what the alternate setting carries and
    // the direction's transfer limits.
    void SetActiveFormat(ULONG direction, const ActiveFormat& format, const TransferLimits& limits);
    ActiveFormat ActiveFormatOf(ULONG direction) const { return m_directions[direction].active; }
    // Engine mutex held.
    ULONG RunCount(ULONG direction) const { return m_directions[direction].runCount; }

    // PASSIVE_LEVEL; they take the start/stop interlock and the engine mutex. A device with both
    // directions always starts and stops them together.
    NTSTATUS StartDirection(ULONG direction);
    NTSTATUS StopDirection(ULONG direction);

    // The WaveRT stream's side. The pipe records need the engine mutex.
    PipeRecord& Pipe(ULONG direction) { return m_pipes[direction]; }
    // Starts the direction and its WaveRT client; playback keeps as much audio ahead as the
    // stream's buffer of `bufferBytes` covers, up to 100 ms. PASSIVE_LEVEL.
    NTSTATUS StartWaveRtStream(ULONG direction, ULONG bufferBytes);
    NTSTATUS StopWaveRtStream(ULONG direction);
    // A region of the stream's cyclic buffer; ignored once the device is leaving.
    // <= DISPATCH_LEVEL.
    void QueueWaveRtRequest(ULONG direction, PVOID address, ULONG bytes);
    void FlushWaveRtRequests(ULONG direction) { m_requestQueues[direction].Flush(); }

    // Rebuilds of each stream since the engine started (each loses what was in flight).
    ULONG PlaybackRestarts() const { return ULONG(m_playbackRestarts); }
    ULONG CaptureRestarts() const { return ULONG(m_captureRestarts); }

    // Starting a client needs its direction running. PASSIVE_LEVEL.
    NTSTATUS StartPlaybackClient(PlaybackClientKind kind, PlaybackSource* source, ULONG percentage);
    void StopPlaybackClient(PlaybackClientKind kind) { m_playbackClients[kind].Stop(); }
    NTSTATUS StartCaptureClient(CaptureClientKind kind, CaptureSink* sink);
    void StopCaptureClient(CaptureClientKind kind) { m_captureClients[kind].Stop(); }

private:
    struct Direction {
        ActiveFormat active;
        ULONG maxTransferBytes;
        TransferLimits limits;
        ULONG runCount;            // engine mutex
        PVOID volatile thread;     // referenced thread object, exchanged
        KEVENT stop;               // notification events, as all below
        KEVENT restart;
        KEVENT run;
        KEVENT started;
        KEVENT idle;               // no chain runs
        KSPIN_LOCK chainLock;      // guards chains
        LONG chains;
        // Continuity of the completions' bus frames.
        ULONG lastFrame;
        LONG accumulator;
        ULONG total;
    };
    enum FeedbackMode { kNoFeedback, kExplicitFeedback, kImplicitFeedback };

    // streaming_engine.cpp
    FeedbackMode PlaybackFeedbackMode() const;
    bool HasBothDirections() const;
    void TakeInterlock();
    void GiveBackInterlock();
    NTSTATUS StartOneDirection(ULONG direction);
    NTSTATUS StartBothDirections();
    NTSTATUS WaitUntilStarted(ULONG direction);
    NTSTATUS CreateThread(ULONG direction);
    void EndThread(ULONG direction);
    void InitializeCredits();
    void ChainStarted(ULONG direction);
    void ChainEnded(ULONG direction);
    // Continuity of a completion with `u` frames per transfer and `limit` transfers in flight;
    // a failing status when the completions lost their pace.
    NTSTATUS CheckContinuity(Direction& direction, ULONG frameValue, ULONG u, ULONG limit, NTSTATUS status);
    bool QueryFrame(ULONG* frame);
    static void EndChainCounter(KSPIN_LOCK* lock, LONG* chains, KEVENT* idle);
    // Waits until no chain of a kind runs and the last one has let go of the engine.
    static void WaitUntilIdle(KEVENT* idle, KSPIN_LOCK* lock);

    // playback_chain.cpp
    static VOID PlaybackThread(PVOID engine);
    void RunPlaybackThread();
    NTSTATUS AllocatePackets();
    void FreePackets();
    void RestartPlayback(ULONG credit);
    void RebuildPlayback();
    void PlaybackSubmit(PacketDescriptor* packet);
    ULONG SizePacket(PacketDescriptor* packet);
    // Refilled ahead: the transfer builder builds `packet` with the feedback value it was sized
    // with. Under the idle-list lock.
    void RestoreSizingValue(const PacketDescriptor* packet);
    // The host-controller workaround: packets are sized, silenced, linked into the clients and
    // filled when they come back, a whole pool ahead of their next submission. Under the
    // idle-list lock.
    bool RefillsAhead() const { return m_host->UsesAmdWorkaround(); }
    void RefillCompletedLocked(PacketDescriptor* packet);
    // Every idle packet silenced and linked into the clients, sized first unless `sized`.
    void PrepareRefilledPackets(bool sized);
    static void PlaybackCompleted(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames);
    static void PlaybackResubmit(PDEVICE_OBJECT device, PVOID packet);
    void StartFeedbackChain();
    void FeedbackSubmit(PacketDescriptor* read);
    void EndFeedbackChain(PacketDescriptor* read);
    static void FeedbackCompleted(NTSTATUS status, ULONG value, ULONG startFrame, PVOID context, ULONG frames);
    static void FeedbackResubmit(PDEVICE_OBJECT device, PVOID read);
    UCHAR PlaybackFillByte() const { return m_directions[kPlaybackDirection].active.dsdMode != 0 ? 0x96 : 0; }

    // implicit_feedback.cpp: playback paced by the capture stream.
    // Playback thread: sizes every idle packet from the first capture completions; false when
    // a stop ended the wait.
    bool ImplicitStartup();
    // Capture completion, under neither lock: `capturedBytes` arrived.
    void ImplicitAccount(ULONG capturedBytes);
    void ImplicitCaptureCompleted(ULONG capturedBytes);
    // Under the idle-list lock: the next transfer's length, 0 when there is none.
    ULONG ImplicitPacketLength(const PacketDescriptor* packet);
    void ClearImplicitSurplus();
    // capture_chain.cpp
    static VOID CaptureThread(PVOID engine);
    void RunCaptureThread();
    void StartCaptureChain();
    void CaptureSubmit(PacketDescriptor* descriptor);
    void EndCaptureChain(PacketDescriptor* descriptor);
    static void CaptureCompleted(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames);
    static VOID CaptureDpc(PKDPC dpc, PVOID engine, PVOID, PVOID);
    void DeliverCapture(PacketDescriptor* descriptor);

    PacketDescriptor* NewDescriptor(ULONG bufferBytes);
    void FreeDescriptor(PacketDescriptor* descriptor);

    CUSBAudioCL* m_usb;
    StreamingEngineHost* m_host;
    PDEVICE_OBJECT m_device;
    Direction m_directions[2];
    LONG volatile m_interlock;  // 0 idle, 1 a start or stop runs, 2 a playback restart runs

    KSEMAPHORE m_playbackCredits;
    KSEMAPHORE m_captureCredits;
    KSEMAPHORE m_feedbackCredits;
    ULONG m_playbackTransfers;   // param2 of the running playback thread
    LONG m_creditsFromFeedback;  // the first feedback value released the playback credits
    KEVENT m_feedbackRun;
    KEVENT m_feedbackIdle;
    KSPIN_LOCK m_feedbackChainLock;
    LONG m_feedbackChains;

    KSPIN_LOCK m_idleLock;  // guards the idle list, the sizing cursor and the submitting thread
    LIST_ENTRY m_idleList;
    // Refilled ahead, packets are sized a pool before the builder builds them, in the order it
    // will: where the builder will stand when it builds the packet sized next.
    PlaybackBuildCursor m_sizingCursor;
    PacketDescriptor* m_packets;  // the playback thread's pool, or null
    ULONG m_packetCount;
    // The thread that submits under m_idleLock now; written under the lock, read by
    // completions on any processor, so both through interlocked operations.
    PVOID volatile m_submittingThread;
    LONG volatile m_submitted;
    LONG volatile m_playbackRestarts;
    LONG volatile m_captureRestarts;

    // Implicit feedback. Lock order: the idle-list lock, then the implicit lock.
    KSPIN_LOCK m_implicitLock;  // guards the collection state and the surplus
    KEVENT m_implicitReady;     // the start-up has sized every idle packet
    LONG m_collecting;
    ULONG m_collectionIndex;
    ULONG m_collectionSubCount;
    LONG m_implicitSurplus;  // frames the capture stream delivered beyond its nominal

    KSPIN_LOCK m_completedLock;  // guards m_completed
    LIST_ENTRY m_completed;      // capture descriptors in completion order (idleLink)
    KDPC m_captureDpc;

    PlaybackClient m_playbackClients[kPlaybackClientKinds];
    CaptureClient m_captureClients[kCaptureClientKinds];

    PipeRecord m_pipes[2];
    LOOKASIDE_LIST_EX m_requestEntries;  // shared by both request queues
    StreamRequestQueue m_requestQueues[2];
    CWaveRtPlaybackSource m_waveRtSource;
    CWaveRtCaptureSink m_waveRtSink;
    BOOLEAN m_initialized;
};
