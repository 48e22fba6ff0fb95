// A playback client: reads frames from its source, converts them to the device format and mixes
// them into playback packets, either when a packet is submitted or, when a capture stream paces
// the source, ahead into packets already in flight at each capture completion.
#pragma once

#include "convert/sample_converter.h"
#include "engine/packet_descriptor.h"
#include "engine/stream_endpoints.h"
#include "kernel_platform.h"

// What a client needs to know of the engine's streams when it starts.
struct PlaybackClientSetup {
    ActiveFormat device;         // the playback active format
    ULONG maxTransferBytes;      // the largest playback transfer
    ULONG captureBytesPerFrame;  // 0 without capture
    ULONG maxCaptureTransferBytes;
    ULONG latencyTargetBytes;
    ULONG captureFramesPerTransfer;  // bus frames (param3), for the first fill-ahead
    bool refillAhead;                // the host-controller workaround: packets fill at completion
};

class PlaybackClient {
public:
    // `kind` names the packet link the client uses. PASSIVE_LEVEL.
    void Initialize(PlaybackClientKind kind);
    // Stops the client if needed. PASSIVE_LEVEL.
    void Cleanup();

    // The source stays the caller's; it must outlive the client's use of it (until Stop).
    // PASSIVE_LEVEL.
    NTSTATUS Start(PlaybackSource* source, const PlaybackClientSetup& setup);
    void Stop();

    // Under the engine's idle-list lock, at <= DISPATCH_LEVEL:
    // The packet was filled with silence and is about to be submitted.
    void FillAtSubmit(PacketDescriptor* packet);
    void Link(PacketDescriptor* packet);
    // The packet completed; `stamp` is the frame its data ends at.
    void Retire(PacketDescriptor* packet, ULONG stamp);
    // A capture transfer of `capturedBytes` completed: frames ahead into the in-flight packets.
    void FillAhead(ULONG capturedBytes, ULONG stamp);
    // With the host-controller workaround: a completed packet, sized and silenced again and
    // linked, is filled now, long before it goes out again.
    void FillCompleted(PacketDescriptor* packet, ULONG stamp);
    void ResetLatency();
    // Forgets the in-flight packets without touching them (a restart drained them).
    void ResetInFlight();

    bool IsActive();
    bool IsCaptureDriven();

private:
    void ResetLatencyLocked();
    void FillPacketLocked(PacketDescriptor* packet);
    void FillAheadLocked(ULONG frames, ULONG stamp);
    void PlaceAhead(ULONG frames);
    PacketDescriptor* PacketOf(PLIST_ENTRY link) const;

    PlaybackClientKind m_kind;
    KSPIN_LOCK m_lock;  // guards everything below; taken inside the engine's idle-list lock
    LIST_ENTRY m_inFlight;  // packets with the USB stack, oldest first
    PlaybackSource* m_source;
    PlaybackClientSetup m_setup;
    LONG m_active;
    LONG m_captureDriven;
    LONG m_accounting;
    ULONG m_startStamp;
    LONG m_firstFillDone;
    LONG m_queued;  // bytes from the oldest in-flight byte to where the next frames go
    PUCHAR m_staging;  // one chunk of source frames
    ULONG m_stagingFrames;
    ULONG m_sourceBytesPerFrame;
    SampleConverter m_converter;
};
