// Feedback reads end to end: RecvFeedback on the playback feedback endpoint of a virtual
// device, decoded through the transfer layer's completion into the caller's callback.
#include <atomic>

#include "standard_devices.h"

namespace audiotest {
namespace {

using sim::usb::Speed;

// One feedback read: the packets the device answers with, the read size, an optional packet index
// the bus fails, and what the completion and the stream's feedback state must show afterwards.
struct FeedbackCase {
    const char* what;
    Speed speed;
    UCHAR feedbackInterval;
    std::vector<Bytes> packets;  // what the device sends, one per packet
    ULONG bufferBytes;
    std::optional<ULONG> failedPacket;  // index of a packet the bus reports as failed
    NTSTATUS status;
    // Expected in the completion record's bytes field, which here carries the averaged feedback
    // value in 16.16 form, not a byte count.
    ULONG value;
    ULONG lastDeviceValue;
};

// A playback stream with a feedback pipe, 48000 Hz, 2 x 16 bits.
void SelectPlayback(AudioHarness& harness) {
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 48000, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    // Reads need the feedback pipe, which exists only once a playback alternate setting is
    // selected; on alternate setting 0 RecvFeedback is refused.
    ASSERT_NE(harness.Audio().PlaybackStream()->feedbackPipe, nullptr);
}

TEST(Feedback, ReadsAreDecodedAndAveraged) {
    // Read little-endian this is 0x0C000C; shifted left by 2 into 16.16 it becomes the expected
    // 0x300030.
    const Bytes fs48 = {0x0C, 0x00, 0x0C};         // 10.14: 48.0 frames + 3/16384
    const Bytes hs6 = {0x00, 0x00, 0x06, 0x00};    // 16.16: 6.0 frames
    // 0x60010 is 6.0 frames plus 16/65536, different from hs6 so a case can tell which packet a
    // value came from.
    const Bytes hs6plus = {0x10, 0x00, 0x06, 0x00};
    // Values are integer means over the counted packets: an empty packet repeats 0x60000, giving
    // (0x60000 + 0x60000 + 0x60010) / 3 = 0x80005; with packet 1 failed only 0x60000 is left; a
    // zero packet halves the mean to 0x30000, yet lastDeviceValue stays 0x60000. Buffer sizes are
    // packets times packet size, 3 bytes at full speed and 4 at high speed.
    const FeedbackCase cases[] = {
        {"full speed 10.14", Speed::Full, 1, {fs48}, 3, std::nullopt, STATUS_SUCCESS, 0x300030, 0x300030},
        {"high speed 16.16", Speed::High, 4, {hs6}, 4, std::nullopt, STATUS_SUCCESS, 0x60000, 0x60000},
        {"an empty packet repeats the previous value", Speed::High, 4, {hs6, {}, hs6plus}, 12, std::nullopt,
         STATUS_SUCCESS, (0x60000 + 0x60000 + 0x60010) / 3, 0x60010},
        {"a failed packet is left out", Speed::High, 4, {hs6, hs6plus}, 8, 1, STATUS_SUCCESS, 0x60000, 0x60000},
        {"a zero value counts but is no device value", Speed::High, 4, {hs6, {0, 0, 0, 0}}, 8, std::nullopt,
         STATUS_SUCCESS, 0x60000 / 2, 0x60000},
    };
    for (const FeedbackCase& c : cases) {
        Release2Options options;
        options.speed = c.speed;
        options.feedbackInterval = c.feedbackInterval;
        auto behavior = Release2Behavior();
        behavior->SetFeedbackPackets(0x81, c.packets);
        AudioHarness harness(Release2Device(options), behavior);
        harness.Start();
        SelectPlayback(harness);
        if (c.failedPacket) {
            // Only feedback-endpoint packets are counted, since the endpoint test short-circuits
            // before fetch_add; fetch_add returns the count before raising it, so only the packet
            // at index `failed` gets an isochronous TD error. The shared_ptr lets every copy of
            // the lambda share one counter.
            auto seen = std::make_shared<std::atomic<ULONG>>(0);
            const ULONG failed = *c.failedPacket;
            harness.Device().SetPacketFaults([seen, failed](const sim::usb::PacketContext& packet)
                                                 -> std::optional<sim::usb::PacketFault> {
                if (packet.endpoint != 0x81 || seen->fetch_add(1) != failed) return std::nullopt;
                return sim::usb::PacketFault{USBD_STATUS_ISO_TD_ERROR, std::nullopt};
            });
        }
        std::vector<UCHAR> buffer(c.bufferBytes);
        Completions completions;
        ASSERT_EQ(harness.Audio().RecvFeedback(buffer.data(), c.bufferBytes, Completions::Callback, &completions),
                  STATUS_SUCCESS)
            << c.what;
        const auto records = completions.WaitFor(1);
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].status, c.status) << c.what;
        EXPECT_EQ(records[0].bytes, c.value) << c.what;
        EXPECT_EQ(records[0].frames, 0u) << c.what;
        EXPECT_EQ(harness.Audio().PlaybackStream()->feedback.lastDeviceValue, c.lastDeviceValue) << c.what;
        // The last bus request is the feedback read itself; it asked for as many packets as the
        // buffer holds, and each case matches that to the number of packets the device sends.
        const sim::usb::BusEvent event = harness.Device().RequestLog().back();
        EXPECT_EQ(event.endpoint, 0x81) << c.what;
        EXPECT_EQ(event.packets, c.packets.size()) << c.what;
    }
}

TEST(Feedback, AReadWhoseEveryPacketFailsReportsZero) {
    auto behavior = Release2Behavior();
    behavior->SetFeedbackPackets(0x81, {{0x00, 0x00, 0x06, 0x00}});
    AudioHarness harness(Release2Device(), behavior);
    harness.Start();
    SelectPlayback(harness);
    harness.Device().SetPacketFaults([](const sim::usb::PacketContext& packet) -> std::optional<sim::usb::PacketFault> {
        if (packet.endpoint != 0x81) return std::nullopt;
        return sim::usb::PacketFault{USBD_STATUS_ISO_TD_ERROR, std::nullopt};
    });
    std::vector<UCHAR> buffer(8);
    Completions completions;
    ASSERT_EQ(harness.Audio().RecvFeedback(buffer.data(), 8, Completions::Callback, &completions), STATUS_SUCCESS);
    const auto records = completions.WaitFor(1);
    ASSERT_EQ(records.size(), 1u);
    // With no packet counted there is nothing to average: the read fails, reports value and start
    // frame 0, and no device value is recorded.
    EXPECT_FALSE(NT_SUCCESS(records[0].status));
    EXPECT_EQ(records[0].bytes, 0u);
    EXPECT_EQ(records[0].startFrame, 0u);
    EXPECT_EQ(harness.Audio().PlaybackStream()->feedback.lastDeviceValue, 0u);
}

TEST(Feedback, BufferSizeNominalValueAndRefusals) {
    struct Case {
        const char* what;
        Speed speed;
        UCHAR feedbackInterval;
        UCHAR dataInterval;
        ULONG bufferBytes;
        ULONG nominal;  // frames per bus interval, whatever the data endpoint's service interval
    };
    // A high-speed feedback packet is 4 bytes: interval 4 gives one packet per frame, so four
    // frames take 16 bytes, while interval 1 gives eight packets, 32 bytes per frame and 128 for
    // four. Nominal: 48000 Hz over 8000 microframes is 6.0 = 0x60000, and over 1000 full-speed
    // frames it is 48.0 = 0x300000.
    const Case cases[] = {
        {"high speed, one packet per frame", Speed::High, 4, 1, 16, 0x60000},
        {"high speed, every microframe", Speed::High, 1, 1, 128, 0x60000},
        {"high speed, interval 0 is read as 1", Speed::High, 0, 1, 128, 0x60000},
        {"high speed, playback every 2nd microframe", Speed::High, 4, 2, 16, 0x60000},
        {"high speed, playback every 4th microframe", Speed::High, 4, 3, 16, 0x60000},
        {"full speed", Speed::Full, 1, 1, 16, 0x300000},
    };
    for (const Case& c : cases) {
        Release2Options options;
        options.speed = c.speed;
        options.feedbackInterval = c.feedbackInterval;
        options.dataInterval = c.dataInterval;
        AudioHarness harness(Release2Device(options), Release2Behavior());
        harness.Start();
        EXPECT_EQ(harness.Audio().FeedbackBufferBytes(), 0u) << c.what << ": no pipe on alternate setting 0";
        UCHAR buffer[4];
        EXPECT_EQ(harness.Audio().RecvFeedback(buffer, 4, Completions::Callback, nullptr), STATUS_INVALID_PARAMETER)
            << c.what;
        SelectPlayback(harness);
        EXPECT_EQ(harness.Audio().FeedbackBufferBytes(), c.bufferBytes) << c.what;
        const ULONG frameBytes = c.bufferBytes / 4;  // the buffer covers four frames
        // Only when a frame takes more than one packet can a read end mid-frame: with 32-byte
        // frames a 36-byte read is refused; with 4-byte frames, frameBytes + 4 is two whole
        // frames, so the check is skipped.
        if (frameBytes > 4) {
            std::vector<UCHAR> read(frameBytes + 4);
            EXPECT_EQ(harness.Audio().RecvFeedback(read.data(), frameBytes + 4, Completions::Callback, nullptr),
                      STATUS_INVALID_PARAMETER)
                << c.what << ": a high-speed read covers whole frames";
        }
        EXPECT_EQ(harness.Audio().NominalFeedback(0), c.nominal) << c.what;
        // Before any read, the stream's pending feedback value starts at the nominal one.
        EXPECT_EQ(harness.Audio().PlaybackStream()->feedback.pendingValue, c.nominal) << c.what;
    }
}

}  // namespace
}  // namespace audiotest
