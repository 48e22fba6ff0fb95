// Playback transfers as the device receives them: packet sizes by rate pattern, implicit
// feedback and explicit feedback, the framed format of one device row, and the capture
// packet-size check.
#include "standard_devices.h"

namespace audiotest {
namespace {

using sim::usb::Speed;

// A paused clock without a scheduling lead: Play submits each transfer only once the previous
// one completed, exactly at its stream position, which a controller's lead would make late.
// These tests look at packet sizes, not at how far ahead a stream is kept.
sim::usb::BusOptions PausedClockWithoutLead() {
    sim::usb::BusOptions options = PausedClock();
    options.fullSpeedLeadMicroframes = 0;
    options.highSpeedLeadMicroframes = 0;
    return options;
}

// Submits `bytes` of playback and runs the paused bus clock until its callback; returns the OUT
// packet lengths the device received for it. Consecutive calls keep the stream's schedule
// without gaps, as the engine's chains do.
std::vector<ULONG> Play(AudioHarness& harness, ULONG bytes, ULONG milliseconds) {
    const size_t before = harness.Behavior().OutPackets().size();
    std::vector<UCHAR> data(bytes);
    for (ULONG i = 0; i < bytes; ++i) data[i] = UCHAR(i);
    Completions completions;
    EXPECT_EQ(harness.Audio().SubmitPlaybackTransfer(data.data(), nullptr, bytes, milliseconds, Completions::Callback,
                                                     &completions),
              STATUS_SUCCESS);
    harness.RunUntil(completions, 1);
    const auto records = completions.WaitFor(1);
    if (!records.empty()) {
        EXPECT_EQ(records[0].status, STATUS_SUCCESS);
        // Whatever the packet format, the caller learns that all it handed over went out: the
        // engine rebuilds the stream after a transfer that reports fewer bytes.
        EXPECT_EQ(records[0].bytes, bytes);
    }
    const std::vector<ULONG> all = harness.Behavior().OutPacketLengths();
    return std::vector<ULONG>(all.begin() + before, all.end());
}

std::vector<ULONG> Repeat(ULONG value, size_t count) { return std::vector<ULONG>(count, value); }
std::vector<ULONG> Concat(std::initializer_list<std::vector<ULONG>> parts) {
    std::vector<ULONG> joined;
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

TEST(PlaybackTransfer, RatePatternWithoutFeedback) {
    AudioHarness harness(Release1Device(), Release1Behavior(), PausedClockWithoutLead());
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 44100, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    EXPECT_EQ(harness.Audio().PlaybackBytes(10, 0), 1764u);
    // 441 frames: one 45-frame packet and nine of 44; the pattern wraps to its start.
    EXPECT_EQ(Play(harness, 1764, 10), Concat({{180}, Repeat(176, 9)}));
    // 704 bytes: the fourth packet is cut to what is left; the pattern goes on at entry 4.
    EXPECT_EQ(Play(harness, 704, 4), (std::vector<ULONG>{180, 176, 176, 172}));
    EXPECT_EQ(harness.Audio().PlaybackBytes(6, 0), 6u * 176);
    EXPECT_EQ(Play(harness, 6 * 176, 6), Repeat(176, 6));
    EXPECT_EQ(Play(harness, 180, 1), (std::vector<ULONG>{180})) << "position 0 again after ten entries";
}

TEST(PlaybackTransfer, ImplicitFeedbackCarriesExtraAndMissingFrames) {
    Release2Options options;
    options.speed = Speed::Full;
    options.withFeedback = false;
    options.captureAttributes = kIsoImplicitData;
    AudioHarness harness(Release2Device(options), Release2Behavior(), PausedClockWithoutLead());
    harness.Start();
    ASSERT_TRUE(harness.Audio().UsesImplicitFeedback());
    ULONG channels, bits, buffer, nominal, above;
    LONG below;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 48000, 10, &channels, &bits, &nominal,
                                                    &below, &above, &buffer),
              STATUS_SUCCESS);
    struct Case {
        ULONG bytes;
        std::vector<ULONG> packets;
    };
    const Case cases[] = {
        {1920, Repeat(192, 10)},
        {1924, Concat({{196}, Repeat(192, 9)})},
        {1916, Concat({Repeat(192, 9), {188}})},
        {1880, Repeat(188, 10)},  // ten frames short: every packet one frame below, no runt
        {1928, Concat({{196, 196}, Repeat(192, 8)})},
    };
    for (const Case& c : cases) EXPECT_EQ(Play(harness, c.bytes, 10), c.packets) << c.bytes;
}

TEST(PlaybackTransfer, ExplicitFeedbackPacesThePackets) {
    AudioHarness harness(Release2Device(), Release2Behavior(), PausedClockWithoutLead());  // high speed, every microframe
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 24, 48000, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    StreamingInterface* playback = harness.Audio().PlaybackStream();
    // What the engine does before each transfer: the accepted value becomes the active one.
    auto activate = [&](ULONG value) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&playback->feedback.lock, &lock);
        playback->feedback.activeValue = value;
        KeReleaseInStackQueuedSpinLock(&lock);
    };
    activate(0x64000);  // 6.25 frames of 8 bytes per microframe
    EXPECT_EQ(harness.Audio().PlaybackBytes(1, 0x64000), 400u);
    EXPECT_EQ(Play(harness, 400, 1), (std::vector<ULONG>{48, 48, 48, 56, 48, 48, 48, 56}));
    EXPECT_EQ(playback->feedback.fraction, 0u);
    // 25 frames fill four microframes; a whole frame needs eight: the frames are spread and
    // the fraction stays.
    EXPECT_EQ(Play(harness, 200, 1), Concat({{32}, Repeat(24, 7)}));
    EXPECT_EQ(playback->feedback.fraction, 0u);
    activate(0);
    Completions completions;
    UCHAR data[8] = {};
    EXPECT_EQ(harness.Audio().SubmitPlaybackTransfer(data, nullptr, 8, 1, Completions::Callback, &completions),
              STATUS_INVALID_DEVICE_STATE)
        << "no feedback value: nothing would ever cover the data";
}

// The device reports frames per bus interval; a packet every S microframes carries S steps of it.
// At the nominal value the device gets its rate's frames per millisecond at every S, no more.
TEST(PlaybackTransfer, TheNominalFeedbackCarriesTheRateAtEveryServiceInterval) {
    for (const UCHAR dataInterval : {1, 2, 3}) {
        const ULONG s = 1u << (dataInterval - 1);
        Release2Options options;
        options.dataInterval = dataInterval;
        AudioHarness harness(Release2Device(options), Release2Behavior(), PausedClockWithoutLead());
        harness.Start();
        ULONG channels, bits, buffer;
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 24, 48000, 10, &channels, &bits, &buffer),
                  STATUS_SUCCESS);
        StreamingInterface* playback = harness.Audio().PlaybackStream();
        const ULONG nominal = harness.Audio().NominalFeedback(0);
        playback->feedback.activeValue = nominal;
        EXPECT_EQ(harness.Audio().PlaybackBytes(1, nominal), 48u * 8) << "S = " << s;
        EXPECT_EQ(Play(harness, 10 * 48 * 8, 10), Repeat(6 * s * 8, 80 / s)) << "S = " << s;
    }
}

// A completion that resubmits at once, on the submitter's own stack when the bus refuses the
// transfer outright, must continue where the transfer it completes ends.
struct Resubmitter {
    CUSBAudioCL* audio;
    ULONG feedbackValue;
    int submissionsLeft;
    std::vector<NTSTATUS> statuses;
    std::vector<UCHAR> data = std::vector<UCHAR>(4096);

    NTSTATUS SubmitOneMillisecond() {
        --submissionsLeft;
        return audio->SubmitPlaybackTransfer(data.data(), nullptr, audio->PlaybackBytes(1, feedbackValue), 1,
                                             Callback, this);
    }
    static void Callback(NTSTATUS status, ULONG, ULONG, PVOID context, ULONG) {
        auto* self = static_cast<Resubmitter*>(context);
        self->statuses.push_back(status);
        if (self->submissionsLeft > 0) {
            EXPECT_EQ(self->SubmitOneMillisecond(), STATUS_SUCCESS);
        }
    }
};

TEST(PlaybackTransfer, AResubmissionFromTheCompletionContinuesThePattern) {
    AudioHarness harness(Release1Device(), Release1Behavior(), PausedClockWithoutLead());
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 44100, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    harness.Device().Disconnect();  // the bus now refuses every transfer before returning
    Resubmitter chain{&harness.Audio(), 0, 2, {}};
    ASSERT_EQ(chain.SubmitOneMillisecond(), STATUS_SUCCESS);
    ASSERT_EQ(chain.statuses.size(), 2u);
    EXPECT_EQ(chain.statuses[1], STATUS_NO_SUCH_DEVICE);
    // Entries 45, 44, 44, ...: two transfers took entries 0 and 1, so the next nine milliseconds
    // hold entries 2..10, the last of them the 45 of the next round.
    EXPECT_EQ(harness.Audio().PlaybackBytes(9, 0), (8 * 44 + 45) * 4u);
}

TEST(PlaybackTransfer, AResubmissionFromTheCompletionContinuesTheFeedbackFraction) {
    AudioHarness harness(Release2Device(), Release2Behavior(), PausedClockWithoutLead());
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 24, 48000, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    const ULONG value = 0x61999;  // 6.1 frames per microframe: each millisecond leaves a fraction
    harness.Audio().PlaybackStream()->feedback.activeValue = value;
    harness.Device().Disconnect();
    Resubmitter chain{&harness.Audio(), value, 2, {}};
    ASSERT_EQ(chain.SubmitOneMillisecond(), STATUS_SUCCESS);
    ASSERT_EQ(chain.statuses.size(), 2u);
    EXPECT_EQ(harness.Audio().PlaybackStream()->feedback.fraction, (16 * value) & 0xFFFF)
        << "sixteen microframes of fraction carried";
}

TEST(PlaybackTransfer, MoreMillisecondsThanOneUrbCarriesAreRefused) {
    AudioHarness harness(Release1Device(), Release1Behavior(), PausedClockWithoutLead());
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 48000, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    std::vector<UCHAR> data(256 * 192);
    Completions completions;
    EXPECT_EQ(harness.Audio().SubmitPlaybackTransfer(data.data(), nullptr, 256 * 192, 256, Completions::Callback,
                                                     &completions),
              STATUS_INVALID_PARAMETER)
        << "256 full-speed packets";
    EXPECT_EQ(harness.Audio().PlaybackBytes(1, 0), 192u) << "nothing was committed";
    EXPECT_EQ(Play(harness, 255 * 192, 255), Repeat(192, 255)) << "255 packets fit";
}

TEST(PlaybackTransfer, FramedPacketsOfTheDeviceRow) {
    Release2Options options;
    options.speed = Speed::Full;
    options.withFeedback = false;
    options.withCapture = false;
    options.vendorId = 0x7A3C;
    options.productId = 0x0B10;
    options.interfaceClass = kVendorClass;
    AudioHarness harness(Release2Device(options), Release2Behavior(), PausedClockWithoutLead());
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 44100, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    EXPECT_EQ(Play(harness, 704, 4), (std::vector<ULONG>{184, 180, 180, 176}));
    const auto packets = harness.Behavior().OutPackets();
    ASSERT_EQ(packets.size(), 4u);
    ULONG payloadOffset = 0;
    for (const auto& packet : packets) {
        const ULONG payload = ULONG(packet.data[0]) | ULONG(packet.data[1]) << 8 | ULONG(packet.data[2]) << 16 |
                              ULONG(packet.data[3]) << 24;
        ASSERT_EQ(payload + 4, packet.data.size());
        for (ULONG i = 0; i < payload; ++i) ASSERT_EQ(packet.data[4 + i], UCHAR(payloadOffset + i));
        payloadOffset += payload;
    }
    EXPECT_EQ(payloadOffset, 704u);
}

TEST(PlaybackTransfer, FramedDeviceRowRefusesAFeedbackPipe) {
    Release2Options options;
    options.speed = Speed::Full;
    options.vendorId = 0x7A3C;
    options.productId = 0x0B10;
    options.interfaceClass = kVendorClass;
    AudioHarness harness(Release2Device(options), Release2Behavior());
    harness.Start();
    ULONG channels, bits, buffer;
    ASSERT_EQ(harness.Audio().SelectStreamingFormat(0, kFormatTagPcm, 2, 16, 44100, 10, &channels, &bits, &buffer),
              STATUS_SUCCESS);
    UCHAR data[176] = {};
    Completions completions;
    EXPECT_EQ(harness.Audio().SubmitPlaybackTransfer(data, nullptr, sizeof data, 1, Completions::Callback, &completions),
              STATUS_UNSUCCESSFUL);
}

TEST(PlaybackTransfer, NothingToPlayWithoutASelectedFormat) {
    AudioHarness harness(Release1Device(), Release1Behavior());
    harness.Start();
    UCHAR data[176] = {};
    Completions completions;
    EXPECT_EQ(harness.Audio().SubmitPlaybackTransfer(data, nullptr, sizeof data, 1, Completions::Callback, &completions),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(harness.Audio().PlaybackBytes(1, 0), 0u);
}

TEST(CaptureTransfer, PacketsOutsideTheFormatSizesFailTheTransfer) {
    struct Case {
        ULONG packetBytes;
        NTSTATUS expected;
        bool secondPacketFails = false;  // carries no data: no disagreement about the format
    };
    for (const Case& c : {Case{192, STATUS_SUCCESS}, Case{188, STATUS_SUCCESS}, Case{196, STATUS_SUCCESS},
                          Case{184, STATUS_UNEXPECTED_IO_ERROR}, Case{200, STATUS_UNEXPECTED_IO_ERROR},
                          Case{192, STATUS_SUCCESS, true}}) {
        auto behavior = Release1Behavior(48000);
        // An endpoint that could carry more than the format's largest packet.
        AudioHarness harness(Release1Device(StandardControlBlock1(), v1::ClassEndpoint(0x00), 256), behavior);
        harness.Start();
        ULONG channels, bits, buffer;
        ASSERT_EQ(harness.Audio().SelectStreamingFormat(1, kFormatTagPcm, 2, 16, 48000, 10, &channels, &bits, &buffer),
                  STATUS_SUCCESS);
        behavior->SetCapturePackets(0x82, c.packetBytes);
        if (c.secondPacketFails) {
            auto seen = std::make_shared<std::atomic<ULONG>>(0);
            harness.Device().SetPacketFaults([seen](const sim::usb::PacketContext& packet)
                                                 -> std::optional<sim::usb::PacketFault> {
                if (packet.endpoint != 0x82 || seen->fetch_add(1) != 1) return std::nullopt;
                return sim::usb::PacketFault{USBD_STATUS_ISO_TD_ERROR, std::nullopt};
            });
        }
        std::vector<UCHAR> data(4 * 256);
        Completions completions;
        ASSERT_EQ(harness.Audio().SubmitCaptureTransfer(data.data(), ULONG(data.size()), Completions::Callback,
                                                        &completions),
                  STATUS_SUCCESS);
        const auto records = completions.WaitFor(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].status, c.expected) << c.packetBytes;
        EXPECT_EQ(records[0].bytes, (c.secondPacketFails ? 3 : 4) * c.packetBytes) << "the data stays, compacted";
    }
}

}  // namespace
}  // namespace audiotest
