/*
 * Implements the three packet layouts as pairs of functions. A planner walks the sequence of
 * frames to count packets, and the writer repeats the same walk to fill descriptors, so both must
 * get the same inputs. Writers return the fraction or pattern position for the next transfer. The
 * fraction arrives by value and the pattern position is copied, so nothing here changes the
 * caller's state.
 */
#include "playback_packets.h"

#include "usb/usb_bus_timing.h"

namespace {

constexpr ULONG kFractionBits = 16;
constexpr ULONG kFractionMask = 0xFFFF;

// RoundUp(13, 8) is 16, and RoundUp(16, 8) stays 16.
ULONG RoundUp(ULONG count, ULONG multiple) { return (count + multiple - 1) / multiple * multiple; }

// Appends a packet of at most `size` bytes of what is left.
void PutPacket(USBD_ISO_PACKET_DESCRIPTOR* packet, ULONG size, ULONG* offset, ULONG* left) {
    // The last data packet is cut to the bytes left, and every later packet gets length 0 at the
    // end offset.
    const ULONG length = size < *left ? size : *left;
    packet->Offset = *offset;
    packet->Length = length;
    *offset += length;
    *left -= length;
}

// Frames of one packet of `steps` bus intervals at `value`, advancing the fraction.
ULONGLONG FeedbackFrames(ULONG value, ULONG* fraction, ULONG steps) {
    ULONGLONG frames = 0;
    for (ULONG step = 0; step < steps; ++step) {
        // With value 0x2C8000 (44.5 frames) and fraction 0, the first step gives 44 frames and
        // fraction 0x8000; the second gives 45 frames and fraction 0.
        const ULONGLONG sum = ULONGLONG(value) + *fraction;
        frames += sum >> kFractionBits;
        *fraction = ULONG(sum & kFractionMask);
    }
    return frames;
}

// Frames of one packet of `steps` pattern entries, advancing the position.
ULONGLONG NextPatternFrames(const PatternCursor& cursor, ULONG* position, ULONG steps) {
    ULONGLONG frames = 0;
    for (ULONG step = 0; step < steps; ++step) {
        frames += cursor.frames[*position];
        *position = (*position + 1) % cursor.length;
    }
    return frames;
}

ULONG SizeOf(ULONGLONG frames, ULONG frameBytes) {
    const ULONGLONG bytes = frames * frameBytes;
    // Clamps to 32 bits rather than wrapping.
    return bytes > 0xFFFFFFFF ? 0xFFFFFFFF : ULONG(bytes);
}

}  // namespace

// An interval of 0, or of a whole frame or more, gives one packet per frame.
ULONG PacketsPerFrame(ULONG intervalsPerPacket) {
    return intervalsPerPacket == 0 || intervalsPerPacket >= kMicroframesPerFrame
               ? 1
               : kMicroframesPerFrame / intervalsPerPacket;
}

ImplicitPacketPlan PlanImplicitPackets(const PlaybackPacketSizes& sizes, ULONG bytes, ULONG milliseconds,
                                       bool highSpeed) {
    // One packet per bus interval: milliseconds on full speed, and milliseconds times the
    // microframes per frame on high speed.
    const LONGLONG nominalPackets = LONGLONG(milliseconds) * (highSpeed ? kMicroframesPerFrame : 1);
    // Frames more (or fewer) than the nominal packets carry, rounded toward zero.
    const LONGLONG extraFrames =
        (LONGLONG(bytes) - nominalPackets * LONGLONG(sizes.nominalBytes)) / LONGLONG(sizes.frameBytes);
    ImplicitPacketPlan plan = {};
    if (extraFrames < 0 && extraFrames >= -nominalPackets && sizes.belowNominal) {
        plan.smallerPackets = ULONG(-extraFrames);
        plan.nominalPackets = ULONG(nominalPackets + extraFrames);
    } else if (extraFrames < 1 || extraFrames > nominalPackets) {
        plan.nominalPackets = (bytes + sizes.nominalBytes - 1) / sizes.nominalBytes;
    } else {
        plan.largerPackets = ULONG(extraFrames);
        plan.nominalPackets = ULONG(nominalPackets - extraFrames);
    }
    if (highSpeed) {
        const ULONG count = PacketCount(plan);
        // High speed pads to a whole frame with packets counted as smaller. The writer cuts those
        // to the bytes left, usually 0.
        plan.smallerPackets += RoundUp(count, kMicroframesPerFrame) - count;
    }
    return plan;
}

ULONG PacketCount(const ImplicitPacketPlan& plan) {
    return plan.largerPackets + plan.nominalPackets + plan.smallerPackets;
}

void WriteImplicitPackets(const ImplicitPacketPlan& plan, const PlaybackPacketSizes& sizes, ULONG bytes,
                          USBD_ISO_PACKET_DESCRIPTOR* packets) {
    ULONG offset = 0;
    ULONG left = bytes;
    ULONG k = 0;
    for (ULONG i = 0; i < plan.largerPackets; ++i) PutPacket(&packets[k++], sizes.maximumBytes, &offset, &left);
    for (ULONG i = 0; i < plan.nominalPackets; ++i) PutPacket(&packets[k++], sizes.nominalBytes, &offset, &left);
    for (ULONG i = 0; i < plan.smallerPackets; ++i) PutPacket(&packets[k++], sizes.minimumBytes, &offset, &left);
}

FeedbackPacketPlan PlanFeedbackPackets(ULONG frameBytes, ULONG bytes, ULONG value, ULONG fraction,
                                       ULONG stepsPerPacket, bool highSpeed) {
    ULONGLONG covered = 0;
    ULONG packets = 0;
    // Packets are counted until their frames cover the bytes, using a local fraction so the
    // caller's stays unchanged.
    while (covered < bytes) {
        covered += FeedbackFrames(value, &fraction, stepsPerPacket) * frameBytes;
        ++packets;
    }
    FeedbackPacketPlan plan = {packets, false};
    if (highSpeed) {
        plan.packets = RoundUp(packets, PacketsPerFrame(stepsPerPacket));
        plan.padded = plan.packets != packets;
    }
    return plan;
}

ULONG WriteFeedbackPackets(const FeedbackPacketPlan& plan, ULONG frameBytes, ULONG bytes, ULONG value,
                           ULONG fraction, ULONG stepsPerPacket, USBD_ISO_PACKET_DESCRIPTOR* packets) {
    ULONG offset = 0;
    ULONG left = bytes;
    if (plan.padded) {
        // More packets than the feedback pace fills: the frames go out evenly instead, and the
        // fraction stays for the next transfer.
        const ULONG frames = bytes / frameBytes;
        // 1000 bytes of 4-byte frames over 16 packets: 250 frames, 15 each, with the first 10
        // packets carrying one more.
        const ULONG each = frames / plan.packets;
        const ULONG oneMore = frames % plan.packets;
        for (ULONG k = 0; k < plan.packets; ++k) {
            PutPacket(&packets[k], (each + (k < oneMore ? 1 : 0)) * frameBytes, &offset, &left);
        }
        return fraction;
    }
    // Repeats the planner's walk from the same fraction, so the planned count of packets covers
    // the bytes.
    for (ULONG k = 0; k < plan.packets; ++k) {
        const ULONGLONG frames = FeedbackFrames(value, &fraction, stepsPerPacket);
        PutPacket(&packets[k], SizeOf(frames, frameBytes), &offset, &left);
    }
    return fraction;
}

PatternPacketPlan PlanPatternPackets(const PatternCursor& cursor, ULONG frameBytes, ULONG bytes,
                                     ULONG intervalsPerPacket, bool highSpeed) {
    ULONG position = cursor.position;
    ULONGLONG covered = 0;
    PatternPacketPlan plan = {};
    while (covered < bytes) {
        covered += NextPatternFrames(cursor, &position, intervalsPerPacket) * frameBytes;
        ++plan.dataPackets;
    }
    // On high speed the data packets round up to a whole frame, and the rest are empty padding.
    plan.packets = highSpeed ? RoundUp(plan.dataPackets, PacketsPerFrame(intervalsPerPacket)) : plan.dataPackets;
    return plan;
}

ULONG WritePatternPackets(const PatternPacketPlan& plan, const PatternCursor& cursor, ULONG frameBytes, ULONG bytes,
                          ULONG intervalsPerPacket, USBD_ISO_PACKET_DESCRIPTOR* packets) {
    ULONG position = cursor.position;
    ULONG offset = 0;
    ULONG left = bytes;
    for (ULONG k = 0; k < plan.dataPackets; ++k) {
        PutPacket(&packets[k], SizeOf(NextPatternFrames(cursor, &position, intervalsPerPacket), frameBytes), &offset,
                  &left);
    }
    // Padding packets have zero length at the end offset.
    for (ULONG k = plan.dataPackets; k < plan.packets; ++k) PutPacket(&packets[k], 0, &offset, &left);
    return position;
}

// Walks exactly as PlanPatternPackets does, giving the position without writing descriptors.
ULONG PatternPositionAfter(const PatternCursor& cursor, ULONG frameBytes, ULONG bytes, ULONG intervalsPerPacket) {
    ULONG position = cursor.position;
    ULONGLONG covered = 0;
    while (covered < bytes) covered += NextPatternFrames(cursor, &position, intervalsPerPacket) * frameBytes;
    return position;
}

ULONGLONG PatternFrames(const PatternCursor& cursor, ULONG entries) {
    ULONG position = cursor.position;
    return NextPatternFrames(cursor, &position, entries);
}
