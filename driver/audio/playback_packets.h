// How a playback transfer of a given byte count is cut into isochronous packets, in the three
// ways the device can be paced: implicit feedback (the capture stream's packet sizes), explicit
// feedback (a 16.16 frames-per-interval value) and the fixed rate pattern. Each planner first
// counts the packets (the URB is allocated for that count), then writes offsets and lengths.
// Pure arithmetic, callable at any IRQL.
#pragma once

#include "kernel_platform.h"

struct PlaybackPacketSizes {
    ULONG frameBytes;
    ULONG nominalBytes;
    ULONG minimumBytes;
    ULONG maximumBytes;
    bool belowNominal;
};

// Packets of a high-speed transfer come in whole frames: a multiple of this many packets.
ULONG PacketsPerFrame(ULONG intervalsPerPacket);

// ---- Implicit feedback: the transfer holds `milliseconds` of nominal packets, some of them one
// frame larger or smaller to carry the extra or missing frames. frameBytes and nominalBytes
// must not be 0.
struct ImplicitPacketPlan {
    ULONG largerPackets;   // of maximumBytes
    ULONG nominalPackets;  // of nominalBytes
    ULONG smallerPackets;  // of minimumBytes, including high-speed padding
};
ImplicitPacketPlan PlanImplicitPackets(const PlaybackPacketSizes& sizes, ULONG bytes, ULONG milliseconds,
                                       bool highSpeed);
ULONG PacketCount(const ImplicitPacketPlan& plan);
// Larger packets first, then nominal, then smaller ones, each cut to the bytes left.
void WriteImplicitPackets(const ImplicitPacketPlan& plan, const PlaybackPacketSizes& sizes, ULONG bytes,
                          USBD_ISO_PACKET_DESCRIPTOR* packets);

// ---- Explicit feedback: every step (bus interval) adds (value + fraction) >> 16 frames and
// keeps the low 16 bits as the fraction; a packet spans `stepsPerPacket` steps. value and
// frameBytes must not be 0.
struct FeedbackPacketPlan {
    ULONG packets;
    bool padded;  // high speed needed more packets than the data: spread the frames evenly
};
FeedbackPacketPlan PlanFeedbackPackets(ULONG frameBytes, ULONG bytes, ULONG value, ULONG fraction,
                                       ULONG stepsPerPacket, bool highSpeed);
// Returns the fraction to carry on (unchanged when the frames were spread).
ULONG WriteFeedbackPackets(const FeedbackPacketPlan& plan, ULONG frameBytes, ULONG bytes, ULONG value,
                           ULONG fraction, ULONG stepsPerPacket, USBD_ISO_PACKET_DESCRIPTOR* packets);

// Where a playback transfer builder stands between transfers.
struct PlaybackBuildCursor {
    ULONG fraction;         // explicit feedback: the low 16 bits carried on
    ULONG patternPosition;  // rate pattern: the next entry
};

// ---- Rate pattern: consecutive entries give the frames of consecutive bus intervals.
struct PatternCursor {
    const USHORT* frames;
    ULONG length;
    ULONG position;  // next entry
};
struct PatternPacketPlan {
    ULONG dataPackets;  // packets the data needs
    ULONG packets;      // with high-speed padding (empty packets)
};
PatternPacketPlan PlanPatternPackets(const PatternCursor& cursor, ULONG frameBytes, ULONG bytes,
                                     ULONG intervalsPerPacket, bool highSpeed);
// Returns the position after the entries the data packets consumed.
ULONG WritePatternPackets(const PatternPacketPlan& plan, const PatternCursor& cursor, ULONG frameBytes, ULONG bytes,
                          ULONG intervalsPerPacket, USBD_ISO_PACKET_DESCRIPTOR* packets);
// Frames of the next `entries` entries, without moving the cursor.
ULONGLONG PatternFrames(const PatternCursor& cursor, ULONG entries);
// The position WritePatternPackets returns for a transfer of `bytes`.
ULONG PatternPositionAfter(const PatternCursor& cursor, ULONG frameBytes, ULONG bytes, ULONG intervalsPerPacket);
