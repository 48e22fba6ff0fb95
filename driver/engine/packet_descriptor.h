// One playback, capture or feedback transfer of the streaming engine: its buffer and what its
// completion reported.
#pragma once

#include "kernel_platform.h"

class CStreamingEngine;

// The two kinds of playback client; a packet is in both clients' in-flight lists while the
// USB stack has it.
enum PlaybackClientKind : ULONG { kAsioPlaybackClient = 0, kWaveRtPlaybackClient = 1, kPlaybackClientKinds = 2 };

struct PacketDescriptor {
    LIST_ENTRY idleLink;                          // the engine's idle list (playback packets)
    LIST_ENTRY clientLinks[kPlaybackClientKinds];  // each playback client's in-flight list
    PUCHAR buffer;
    PMDL mdl;
    ULONG bufferBytes;
    ULONG length;           // bytes to send, or asked for
    ULONG completionFrame;  // the start frame the bus reported
    ULONG frameValue;       // the bus frame when the completion was handled
    NTSTATUS status;
    ULONG transferred;
    ULONG feedbackValue;  // the 16.16 value the length was computed from
    CStreamingEngine* engine;
    PIO_WORKITEM workItem;  // resubmits at PASSIVE_LEVEL after an error
    BOOLEAN inFlight;
};
