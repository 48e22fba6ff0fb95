/*
 * Tests the packet-size arithmetic and feedback decoding from audio/packet_sizes.h.
 * ComputePacketSizes turns a stream format and an endpoint into per-packet byte bounds, which
 * ImplicitFeedbackBudgetFor and WidenImplicitFeedbackLimits then build on. NominalFeedbackValue
 * and AverageFeedbackPackets cover explicit feedback, with values compared as 16.16 frames per bus
 * interval. Each table case attaches its description to every failed field check.
 */
#include <gtest/gtest.h>

#include "audio/packet_sizes.h"

namespace {

TEST(PacketSizes, FromFormatRateAndEndpoint) {
    struct Case {
        const char* what;
        ULONG channels, bits, rate;
        UCHAR bInterval;
        USHORT wMaxPacketSize;
        bool highSpeed;
        StreamPacketSizes expected;
    };
    // 48 kHz at full speed is 48 frames of 4 bytes, so 192 nominal and one frame either side: 188
    // and 196. At 44.1 kHz the nominal 176 is 44 whole frames, and the expected minimum equals it.
    // The high-speed 192 kHz case gives 24 frames of 8 bytes per microframe over 2 microframes,
    // which is 384. Its wMaxPacketSize bit 11 asks for two transactions of 400 bytes, and four
    // packets per millisecond make 3200.
    const Case cases[] = {
        {"48 kHz full speed, 2 x 16 bit", 2, 16, 48000, 1, 196, false, {4, 192, 188, 196, true, 1, 196}},
        {"44.1 kHz full speed, 2 x 16 bit", 2, 16, 44100, 1, 180, false, {4, 176, 176, 180, false, 1, 180}},
        {"48 kHz high speed every microframe, 8 x 32 bit", 8, 32, 48000, 1, 1024, true,
         {32, 192, 160, 224, true, 1, 8 * 1024}},
        {"192 kHz high speed every 2nd microframe, two transactions", 2, 32, 192000, 2, 0x0800 | 400, true,
         {8, 384, 376, 392, true, 2, 4 * 2 * 400}},
        {"44.1 kHz high speed every microframe, 24-bit packed", 2, 24, 44100, 1, 42, true,
         {6, 30, 30, 36, false, 1, 8 * 42}},
        {"closing: zero rate", 2, 16, 0, 1, 196, false, {0, 0, 0, 0, false, 1, 0}},
    };
    for (const Case& c : cases) {
        const StreamPacketSizes s = ComputePacketSizes(c.channels, c.bits, c.rate, c.bInterval, c.wMaxPacketSize, c.highSpeed);
        EXPECT_EQ(s.frameBytes, c.expected.frameBytes) << c.what;
        EXPECT_EQ(s.nominalBytes, c.expected.nominalBytes) << c.what;
        EXPECT_EQ(s.minimumBytes, c.expected.minimumBytes) << c.what;
        EXPECT_EQ(s.maximumBytes, c.expected.maximumBytes) << c.what;
        EXPECT_EQ(s.belowNominal, c.expected.belowNominal) << c.what;
        EXPECT_EQ(s.interval, c.expected.interval) << c.what;
        EXPECT_EQ(s.maxBytesPerMs, c.expected.maxBytesPerMs) << c.what;
    }
}

TEST(PacketSizes, ImplicitFeedbackBudgetAndTheWiderDeviceLimits) {
    // 200 leaves room above the 196 that one extra frame needs, so the widening below is limited
    // only by the two-frame rule.
    StreamPacketSizes sizes = ComputePacketSizes(2, 16, 48000, 1, 200, false);
    // Ten one-millisecond packets of 192 bytes make 1920, with room for one frame less or more in
    // each packet.
    ImplicitFeedbackBudget budget = ImplicitFeedbackBudgetFor(sizes, 10, false);
    EXPECT_EQ(budget.nominalBytes, 1920u);
    EXPECT_EQ(budget.framesBelowNominal, -10) << "a frame less in each of the ten packets";
    EXPECT_EQ(budget.framesAboveNominal, 10u);

    // With room in the endpoint, the limits become nominal ±2 frames: 192 − 8 = 184 and 192 + 8 =
    // 200.
    WidenImplicitFeedbackLimits(&sizes, 200);
    EXPECT_EQ(sizes.minimumBytes, 184u);
    EXPECT_EQ(sizes.maximumBytes, 200u);
    StreamPacketSizes tight = ComputePacketSizes(2, 16, 48000, 1, 196, false);
    WidenImplicitFeedbackLimits(&tight, 196);
    EXPECT_EQ(tight.maximumBytes, 196u) << "the endpoint cannot carry nominal + 2 frames";

    // bInterval 2 at high speed gives a packet every 2nd microframe, so 4 per millisecond; over 2
    // ms that is the 8 packets behind the ±8 frames.
    const StreamPacketSizes highSpeed = ComputePacketSizes(2, 32, 96000, 2, 512, true);
    budget = ImplicitFeedbackBudgetFor(highSpeed, 2, true);
    EXPECT_EQ(budget.nominalBytes, highSpeed.nominalBytes * 2 * 4) << "4 packets per millisecond";
    EXPECT_EQ(budget.framesBelowNominal, -8) << "one frame in each of the eight packets";
    EXPECT_EQ(budget.framesAboveNominal, 8u);
}

TEST(Feedback, NominalValues) {
    // The value is frames per bus interval in 16.16: 48 << 16 at full speed, and 6 << 16 for a 48
    // kHz microframe. For 44.1 kHz the fraction 0.1 × 65536 truncates to 0x1999.
    EXPECT_EQ(NominalFeedbackValue(48000, false), 0x300000u);
    EXPECT_EQ(NominalFeedbackValue(44100, false), 0x2C1999u);
    EXPECT_EQ(NominalFeedbackValue(48000, true), 0x60000u);
    EXPECT_EQ(NominalFeedbackValue(768000, true), 0x600000u);
}

TEST(Feedback, PacketsAreDecodedAndAveraged) {
    struct Case {
        const char* what;
        std::vector<UCHAR> buffer;
        std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
        ULONG lastDevice;
        ULONG average;
        ULONG lastDecodedAfter;
    };
    // Four-byte packets are read little-endian as 16.16. The 3-byte 0x0C000C is 10.14 and is
    // shifted left by 2 to 0x300030. A 2-byte packet yields no value, and any packet whose offset
    // plus length passes the buffer end is skipped.
    const Case cases[] = {
        {"full-speed 10.14", {0x0C, 0x00, 0x0C, 0}, {{0, 3, USBD_STATUS_SUCCESS}}, 0, 0x300030, 0x300030},
        {"high-speed 16.16", {0x00, 0x00, 0x06, 0x00}, {{0, 4, USBD_STATUS_SUCCESS}}, 0, 0x60000, 0x60000},
        {"an empty packet repeats the previous value",
         {0x00, 0x00, 0x06, 0x00, 0, 0, 0, 0, 0x10, 0x00, 0x06, 0x00},
         {{0, 4, USBD_STATUS_SUCCESS}, {4, 0, USBD_STATUS_SUCCESS}, {8, 4, USBD_STATUS_SUCCESS}},
         0, (0x60000 + 0x60000 + 0x60010) / 3, 0x60010},
        {"a leading empty packet repeats the last device value", {0, 0, 0, 0}, {{0, 0, USBD_STATUS_SUCCESS}},
         0x5FFF0, 0x5FFF0, 0x5FFF0},
        {"failed packets are left out",
         {0x00, 0x00, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {{0, 4, USBD_STATUS_SUCCESS}, {4, 4, USBD_STATUS_ISO_TD_ERROR}}, 0, 0x60000, 0x60000},
        {"nothing counted", {0, 0, 0, 0}, {{0, 4, USBD_STATUS_ISO_TD_ERROR}, {4, 2, USBD_STATUS_SUCCESS}},
         0x60000, 0, 0x1234},
        {"a packet claiming data past the buffer is ignored", {0x00, 0x00, 0x06, 0x00},
         {{0, 4, USBD_STATUS_SUCCESS}, {2, 4, USBD_STATUS_SUCCESS}}, 0, 0x60000, 0x60000},
    };
    for (const Case& c : cases) {
        // Seeding with 0x1234 shows whether a case leaves the last decoded value untouched, as the
        // nothing-counted case expects.
        ULONG lastDecoded = 0x1234;
        EXPECT_EQ(AverageFeedbackPackets(c.buffer.data(), ULONG(c.buffer.size()), c.packets.data(),
                                         ULONG(c.packets.size()), PacketDataLayout::kAtOffsets, c.lastDevice,
                                         &lastDecoded),
                  c.average)
            << c.what;
        EXPECT_EQ(lastDecoded, c.lastDecodedAfter) << c.what;
    }
}

TEST(Feedback, CompactedPacketsAreReadBackToBack) {
    // After the transfer layer compacted them: a 4-byte packet, an empty one, a failed one of
    // 4 bytes whose data still occupies its place, and a 3-byte packet.
    const std::vector<UCHAR> buffer = {0x00, 0x00, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0C, 0x00, 0x0C};
    // The last descriptor's offset of 12 lies past the 11-byte buffer. Under kBackToBack the
    // offsets are not used: lengths alone walk the data.
    const std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets = {{0, 4, USBD_STATUS_SUCCESS},
                                                             {4, 0, USBD_STATUS_SUCCESS},
                                                             {8, 4, USBD_STATUS_ISO_TD_ERROR},
                                                             {12, 3, USBD_STATUS_SUCCESS}};
    ULONG lastDecoded = 0;
    // Bytes 0–3 give 0x60000, and the empty packet repeats it. The failed packet's bytes 4–7 are
    // skipped, and bytes 8–10 give 0x300030, so three values are averaged.
    EXPECT_EQ(AverageFeedbackPackets(buffer.data(), ULONG(buffer.size()), packets.data(), ULONG(packets.size()),
                                     PacketDataLayout::kBackToBack, 0, &lastDecoded),
              (0x60000u + 0x60000u + 0x300030u) / 3);
    EXPECT_EQ(lastDecoded, 0x300030u);
}

}  // namespace
