// Packet arithmetic of an isochronous audio stream: sizes per packet for a format, the nominal
// feedback value, and the decoding of feedback packets.
#pragma once

#include "kernel_platform.h"

struct StreamPacketSizes {
    ULONG frameBytes;     // channels x container bytes
    ULONG nominalBytes;   // whole frames per packet at the nominal rate, rounded down
    ULONG minimumBytes;
    ULONG maximumBytes;
    bool belowNominal;    // minimumBytes differs from nominalBytes
    ULONG interval;       // bus intervals per packet
    ULONG maxBytesPerMs;  // what the endpoint can carry in one millisecond
};

// Sizes for `channels` x `containerBits` at `rate` on a data endpoint with the given bInterval
// and wMaxPacketSize. All zero (interval 1) when channels, bits or rate is 0.
StreamPacketSizes ComputePacketSizes(ULONG channels, ULONG containerBits, ULONG rate,
                                     UCHAR bInterval, USHORT wMaxPacketSize, bool highSpeed);

// Implicit feedback on the one device whose playback needs room for a further frame either
// way: the minimum drops by one more frame and the maximum grows to nominal + 2 frames when
// the endpoint can carry it.
void WidenImplicitFeedbackLimits(StreamPacketSizes* sizes, USHORT wMaxPacketSize);

// The implicit-feedback selection's outputs for `milliseconds` of packets.
struct ImplicitFeedbackBudget {
    ULONG nominalBytes;
    LONG framesBelowNominal;  // zero or negative
    ULONG framesAboveNominal;
};
ImplicitFeedbackBudget ImplicitFeedbackBudgetFor(const StreamPacketSizes& sizes, ULONG milliseconds,
                                                 bool highSpeed);

// Frames per bus interval in 16.16 at `rate`, the unit a feedback endpoint reports in: per
// millisecond on full speed, per microframe on high speed, whatever the service interval.
ULONG NominalFeedbackValue(ULONG rate, bool highSpeed);

// Where a completed IN transfer's packets hold their data: at their offsets as the bus wrote
// them, or back to back in packet order once the transfer layer has compacted them.
enum class PacketDataLayout { kAtOffsets, kBackToBack };

// The average of a completed feedback transfer's packets in 16.16: 3-byte packets are 10.14,
// 4-byte packets 16.16; an empty packet repeats the previous value (`lastDeviceValue` before
// the first); failed packets and other lengths are left out; 0 when none counts. Packets whose
// data would lie outside `bufferBytes` are left out too. `lastDecoded` receives the last
// non-zero value counted (unchanged when none).
ULONG AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferBytes,
                             const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG packetCount,
                             PacketDataLayout layout, ULONG lastDeviceValue, ULONG* lastDecoded);
