/*
 * Turns a format and a data endpoint's descriptor fields into per-packet byte sizes, derives the
 * implicit-feedback budget and the nominal feedback value, and averages completed feedback
 * packets. SelectFormat calls ComputePacketSizes, optionally widens the result with
 * WidenImplicitFeedbackLimits, and stores it in the stream record. These functions keep no state
 * of their own.
 */
#include "packet_sizes.h"

#include "usb/usb_bus_timing.h"

StreamPacketSizes ComputePacketSizes(ULONG channels, ULONG containerBits, ULONG rate,
                                     UCHAR bInterval, USHORT wMaxPacketSize, bool highSpeed) {
    StreamPacketSizes sizes = {};
    sizes.interval = 1;
    if (channels == 0 || containerBits == 0 || rate == 0) return sizes;
    // bInterval is an exponent: 2^(b - 1) bus intervals, b = 0 or 1 meaning every interval.
    // Values beyond 16 are out of the class's range; cap the shift instead of overflowing.
    const ULONG exponent = bInterval >= 2 ? (bInterval > 16 ? 15u : ULONG(bInterval) - 1) : 0;
    sizes.interval = 1u << exponent;
    sizes.frameBytes = channels * (containerBits / 8);
    const ULONGLONG perInterval = ULONGLONG(rate) * sizes.interval;
    const ULONG intervalsPerSecond = highSpeed ? 8000 : 1000;
    const ULONG nominalFrames = ULONG(perInterval / intervalsPerSecond);
    sizes.nominalBytes = sizes.frameBytes * nominalFrames;
    sizes.maximumBytes = sizes.nominalBytes + sizes.frameBytes;
    // A rate that fills the packets exactly still lets the device send one frame less, as its
    // clock drifts; a fractional one already alternates between nominal and nominal + 1.
    const bool exact = perInterval % intervalsPerSecond == 0;
    // At 48000 Hz full speed, interval 1, with 2 channels of 16 bits: frameBytes is 4, 48 frames
    // give nominal 192 and maximum 196, and the rate is exact, so the minimum is 188. At 44100 Hz:
    // 44 frames give nominal 176, maximum 180 and minimum 176.
    sizes.minimumBytes = exact ? sizes.nominalBytes - sizes.frameBytes : sizes.nominalBytes;
    sizes.belowNominal = sizes.minimumBytes != sizes.nominalBytes;
    if (highSpeed) {
        // wMaxPacketSize bits 10..0 are the packet size and bits 12..11 the extra transactions per
        // microframe. 0x0200 at interval 1 gives 8 x 1 x 512 = 4096 bytes per millisecond.
        const ULONG packetsPerMs = sizes.interval > 7 ? 1 : 8 / sizes.interval;
        const ULONG transactions = ((wMaxPacketSize >> 11) & 3) + 1;
        sizes.maxBytesPerMs = packetsPerMs * transactions * (wMaxPacketSize & 0x7FF);
    } else {
        sizes.maxBytesPerMs = wMaxPacketSize;
    }
    return sizes;
}

void WidenImplicitFeedbackLimits(StreamPacketSizes* sizes, USHORT wMaxPacketSize) {
    const ULONG limit = sizes->nominalBytes + 2 * sizes->frameBytes;
    // The minimum only drops while it stays above one frame, and the maximum only grows when the
    // endpoint fits it. At 48000 Hz stereo 16-bit, 188 becomes 184 and 196 becomes 200.
    if (sizes->minimumBytes > sizes->frameBytes) sizes->minimumBytes -= sizes->frameBytes;
    if (wMaxPacketSize >= limit) sizes->maximumBytes = limit;
}

ImplicitFeedbackBudget ImplicitFeedbackBudgetFor(const StreamPacketSizes& sizes, ULONG milliseconds,
                                                 bool highSpeed) {
    // Every packet of the transfer may deviate, not only those of its first millisecond.
    const ULONG packets = milliseconds * (highSpeed ? 8 / sizes.interval : 1);
    ImplicitFeedbackBudget budget = {};
    // With the 48000 Hz sizes and 10 ms at full speed: 10 packets, 1920 nominal bytes, 10 frames
    // below and 10 above.
    budget.nominalBytes = sizes.nominalBytes * packets;
    if (sizes.frameBytes != 0) {
        budget.framesBelowNominal = -LONG((sizes.nominalBytes - sizes.minimumBytes) * packets / sizes.frameBytes);
        budget.framesAboveNominal = (sizes.maximumBytes - sizes.nominalBytes) * packets / sizes.frameBytes;
    }
    return budget;
}

ULONG NominalFeedbackValue(ULONG rate, bool highSpeed) {
    // Frames per millisecond shifted left 16: 48000 Hz gives 3145728, which is 48 << 16.
    ULONGLONG value = ULONGLONG(rate) * 65536 / 1000;
    if (highSpeed) value /= kMicroframesPerFrame;
    return ULONG(value);
}

ULONG AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferBytes,
                             const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG packetCount,
                             PacketDataLayout layout, ULONG lastDeviceValue, ULONG* lastDecoded) {
    ULONGLONG sum = 0;
    ULONG counted = 0;
    ULONG previous = lastDeviceValue;
    ULONGLONG packedOffset = 0;  // compaction keeps the lengths of failed packets too
    for (ULONG i = 0; i < packetCount; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = packets[i];
        const ULONGLONG offset = layout == PacketDataLayout::kAtOffsets ? packet.Offset : packedOffset;
        packedOffset += packet.Length;
        if (USBD_ERROR(packet.Status)) continue;
        // Zero-length packets read nothing and skip the bounds check; every other packet must fit
        // wholly within bufferBytes.
        if (packet.Length != 0 && (offset > bufferBytes || packet.Length > bufferBytes - offset)) continue;
        const UCHAR* bytes = buffer + offset;
        ULONG value;
        if (packet.Length == 3) {
            // A 3-byte value is in 10.14, and shifting it left 2 moves it to 16.16, so 48 << 14
            // becomes 48 << 16.
            value = (ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16) << 2;
        } else if (packet.Length == 4) {
            value = ULONG(bytes[0]) | ULONG(bytes[1]) << 8 | ULONG(bytes[2]) << 16 | ULONG(bytes[3]) << 24;
        } else if (packet.Length == 0) {
            value = previous;
        } else {
            continue;
        }
        previous = value;
        // A zero value still counts toward the average but never becomes lastDecoded.
        if (value != 0) *lastDecoded = value;
        sum += value;
        ++counted;
    }
    return counted == 0 ? 0 : ULONG(sum / counted);
}
