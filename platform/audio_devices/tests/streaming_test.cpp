// Streaming over the simulated bus with the frame clock advanced by the test: what the device
// played, what it captured, and the feedback it reported.
#include <gtest/gtest.h>

#include <set>

#include "bus_host.h"
#include "sim/audio_catalogue.h"
#include "sim/audio_test_signal.h"

namespace sim::audio::testing {
namespace {

constexpr UCHAR kPlaybackInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
constexpr UCHAR kClock = 0x29;  // the catalogue's stereo profiles' clock source

// Writes the rate as four little-endian bytes (48000 becomes 80 BB 00 00) in a class request to
// the clock entity, whose ID goes in the high byte of wIndex; every test calls it before selecting
// an alternate setting.
void SetRate(BusHost& host, ULONG rate) {
    std::vector<UCHAR> value = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16), UCHAR(rate >> 24)};
    ASSERT_TRUE(NT_SUCCESS(host.Control(0x21, 0x01, 0x0100, kClock << 8, value)));
}

// The profile is taken by value, so the catalogue entry stays at its own speed and only the copy
// is changed.
AudioProfile FullSpeed(AudioProfile profile) {
    profile.speed = usb::Speed::Full;
    return profile;
}

// Playback packets of `frames` frames each, 2 channels in 4-byte containers, every sample a
// distinct non-zero value counting up from `next`.
Packets Ramp(ULONG packets, ULONG frames, LONG& next, std::vector<LONG>& sent) {
    // Each packet holds frames * 2 channels * 4 bytes, so 6 frames give 48 bytes. `next` is passed
    // by reference, so consecutive calls continue one unbroken ramp, and `sent` collects every
    // sample in interleaved order for later comparison with what was played.
    Packets out(packets, std::vector<UCHAR>(frames * 2 * 4));
    for (auto& packet : out) {
        for (size_t i = 0; i < packet.size(); i += 4) {
            WriteContainer(packet.data() + i, 4, next);
            sent.push_back(next++);
        }
    }
    return out;
}

// The host member is built from the catalogue profile before SetUp runs, so SetUp can set the rate
// and select alternate setting 2 on it; `next` starts at 1 so no ramp sample is zero and silence
// stays distinguishable.
class Playback : public ::testing::Test {
protected:
    // The DAC at 48 kHz, 24 bits in 4-byte containers: 6 frames per microframe.
    void SetUp() override {
        SetRate(host, 48000);
        ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 2)));
    }
    BusHost host{FindProfile("hs-async-dac-2.0")->profile};
    LONG next = 1;
    std::vector<LONG> sent;
};

// Four transfers of 64 packets of 6 frames give 1536 frames, the 256 * 6 the status must report as
// received.
TEST_F(Playback, PlaysWhatArrivedAtTheDeviceClockKeepingItsStartFill) {
    for (int transfer = 0; transfer < 4; ++transfer) host.QueueOut(0x01, Ramp(64, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_TRUE(status.playing);
    EXPECT_EQ(status.format.rate, 48000u);
    EXPECT_EQ(status.framesReceived, 256u * 6);
    EXPECT_EQ(status.underruns, 0u);
    EXPECT_EQ(status.overruns, 0u);
    // 48 frames is 1 ms at 48 kHz.
    EXPECT_EQ(status.fifoFrames, 48u) << "1 ms start fill, then one packet in and one out per microframe";
    const PlayedAudio played = host.Audio().Played(kPlaybackInterface);
    ASSERT_EQ(played.Frames(), status.framesPlayed);
    // The 48 frames (96 samples) still held in the FIFO have not been played, so the played
    // samples are that much shorter than what was sent and must match its start exactly.
    ASSERT_EQ(played.samples.size(), sent.size() - 2 * 48);
    EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.end(), sent.begin()));
}

// 500 ppm over 2048 microframes of exactly 6 frames: an asynchronous clock consumes about 6
// frames more than arrive; a synchronous or adaptive one keeps its FIFO where it started.
TEST(DeviceClockDrift, OnlyAnAsynchronousEndpointDriftsAgainstTheBus) {
    // Each pass copies the DAC profile and forces one sync type onto all alternates of stream 0,
    // so only the synchronisation type differs between passes.
    for (SyncType sync : {SyncType::Asynchronous, SyncType::Synchronous, SyncType::Adaptive}) {
        AudioProfile profile = FindProfile("hs-async-dac-2.0")->profile;
        for (StreamAlternate& alternate : profile.streams[0].alternates) alternate.sync = sync;
        BusHost host{profile};
        host.Audio().SetDriftPpm(500);
        SetRate(host, 48000);
        ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 2)));
        LONG next = 1;
        std::vector<LONG> sent;
        // 32 transfers of 64 packets are 2048 microframes and 12288 frames; 500 ppm of that is
        // about 6 frames, which should come out of the asynchronous device's 48-frame start fill.
        for (int transfer = 0; transfer < 32; ++transfer) host.QueueOut(0x01, Ramp(64, 6, next, sent));
        ASSERT_TRUE(host.RunUntilComplete());
        const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
        EXPECT_EQ(status.underruns, 0u) << int(sync);
        if (sync == SyncType::Asynchronous) {
            EXPECT_LT(status.fifoFrames, 48u - 4) << "the fast clock ate into the start fill";
        } else {
            EXPECT_EQ(status.fifoFrames, 48u) << int(sync);
        }
    }
}

TEST_F(Playback, AGapLongerThanTheFifoPlaysCountedSilence) {
    host.QueueOut(0x01, Ramp(64, 6, next, sent));
    // 16 microframes without data at 6 frames each leave 96 frames due; the 48 frames of start
    // fill play first, so 48 frames of silence follow.
    host.QueueOut(0x01, Packets(16, std::vector<UCHAR>()));  // 2 ms of empty packets: 96 frames due
    host.QueueOut(0x01, Ramp(64, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_EQ(status.underrunFrames, 96u - 48u) << "the 1 ms start fill covers half the gap";
    EXPECT_GT(status.underruns, 0u);
    const PlayedAudio played = host.Audio().Played(kPlaybackInterface);
    std::vector<LONG> audible;
    ULONGLONG silentFrames = 0;
    // A frame counts as silent only when both channels are zero, which a ramp starting at 1 never
    // produces, so the audible samples can be compared with the start of what was sent.
    for (size_t i = 0; i < played.samples.size(); i += 2) {
        if (played.samples[i] == 0 && played.samples[i + 1] == 0) {
            ++silentFrames;
        } else {
            audible.insert(audible.end(), {played.samples[i], played.samples[i + 1]});
        }
    }
    EXPECT_EQ(silentFrames, status.underrunFrames);
    ASSERT_LE(audible.size(), sent.size());
    EXPECT_TRUE(std::equal(audible.begin(), audible.end(), sent.begin())) << "no sample lost or reordered";
}

TEST_F(Playback, DataBeyondTheFifoIsDroppedAndCounted) {
    const ULONG packets = 256;
    // Each packet carries 12 frames while the device plays 6 per microframe, so the FIFO gains 6
    // frames each microframe until it is full and the excess is dropped.
    for (int transfer = 0; transfer < 4; ++transfer) host.QueueOut(0x01, Ramp(packets / 4, 12, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_GT(status.overruns, 0u);
    // 960 frames is 20 ms at 48 kHz.
    EXPECT_EQ(status.fifoFrames, 960u - 6) << "full at 20 ms, less what the last interval played";
    // Every sent frame is either received or counted as an overrun frame: 256 packets * 12 frames
    // = 3072.
    EXPECT_EQ(status.framesReceived + status.overrunFrames, packets * 12);
    EXPECT_EQ(status.underruns, 0u);
}

TEST_F(Playback, AHostThatStopsSendingStarvesTheDeviceAtThatMoment) {
    host.QueueOut(0x01, Ramp(64, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    const PlaybackStatus before = host.Audio().Playback(kPlaybackInterface);
    ASSERT_EQ(before.underruns, 0u);
    ASSERT_EQ(before.fifoFrames, 48u);
    // Two bus frames are 16 microframes: the first 8 drain the 48 buffered frames at 6 each, the
    // remaining 8 each find the FIFO empty, giving 48 underrun frames and 8 underruns.
    host.AdvanceFrames(2);  // 16 microframes without a packet: 96 frames due, 48 in the FIFO
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_EQ(status.starvedIntervals, 16u);
    EXPECT_EQ(status.framesPlayed - before.framesPlayed, 96u);
    EXPECT_EQ(status.underrunFrames, 48u);
    EXPECT_EQ(status.underruns, 8u) << "one per microframe that found the FIFO empty";
    EXPECT_EQ(status.fifoFrames, 0u);
    EXPECT_EQ(host.Audio().Played(kPlaybackInterface).Frames(), status.framesPlayed);
}

TEST(IdleInterface, DeviceTimeStandsOnAlternateSettingZero) {
    BusHost host(FindProfile("hs-async-dac-2.0")->profile);
    SetRate(host, 48000);
    // Streaming starts on alternate setting 1 here; switching to 0 afterwards must freeze
    // framesPlayed, and the 4 bus frames (32 microframes) advanced later must count no starved
    // interval.
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 1)));
    LONG next = 1;
    std::vector<LONG> sent;
    host.QueueOut(0x01, Ramp(16, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 0)));
    const ULONGLONG played = host.Audio().Playback(kPlaybackInterface).framesPlayed;
    host.AdvanceFrames(4);
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_EQ(status.framesPlayed, played);
    EXPECT_EQ(status.starvedIntervals, 0u);
}

TEST(FramedPlayback, DecodesLengthPrefixedPacketsAndRejectsBadPrefixes) {
    BusHost host(FindProfile("hs-framed-playback-vendor")->profile);
    SetRate(host, 48000);
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 1)));
    LONG next = 1;
    std::vector<LONG> sent;
    Packets packets = Ramp(64, 6, next, sent);
    // Each payload gets a four-byte little-endian prefix holding its own length, so a 48-byte
    // payload is preceded by 30 00 00 00.
    for (auto& packet : packets) {
        const ULONG length = ULONG(packet.size());
        packet.insert(packet.begin(), {UCHAR(length), UCHAR(length >> 8), UCHAR(length >> 16), UCHAR(length >> 24)});
    }
    Packets malformed(8, std::vector<UCHAR>{0xFF, 0x00, 0x00, 0x00, 0x01, 0x02});  // 255 bytes announced, 2 sent
    host.QueueOut(0x01, packets);
    host.QueueOut(0x01, malformed);
    ASSERT_TRUE(host.RunUntilComplete());
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    // Only the 8 malformed packets are framing errors; the 64 well-formed ones supply the 384
    // frames received.
    EXPECT_EQ(status.framingErrors, 8u);
    EXPECT_EQ(status.partialFramePackets, 0u);
    EXPECT_EQ(status.framesReceived, 64u * 6);
    const PlayedAudio played = host.Audio().Played(kPlaybackInterface);
    ASSERT_GT(played.samples.size(), 0u);
    // 2 * 48 * 6 samples are the first 288 stereo frames, which must equal the ramp with no prefix
    // bytes mixed in.
    EXPECT_TRUE(std::equal(played.samples.begin(), played.samples.begin() + 2 * 48 * 6, sent.begin()))
        << "the payloads, without their prefixes";
}

TEST(UnlockedClock, DropsPlaybackWhileTheClockIsNotValid) {
    BusHost host(FindProfile("hs-clock-never-valid-2.0")->profile);
    SetRate(host, 48000);
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 1)));
    // 16 packets of 6 frames of 4 bytes each; with the clock never valid the test expects every
    // one to be silenced by the device or counted late by the bus, and no frame received.
    host.QueueOut(0x01, Packets(16, std::vector<UCHAR>(6 * 4)));
    ASSERT_TRUE(host.RunUntilComplete());
    const PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_EQ(status.silencedPackets + host.Usb().Counters(0x01).latePackets, 16u) << "every packet on the bus";
    EXPECT_EQ(status.framesReceived, 0u);
}

// The explicit feedback endpoint reports the device clock's true rate in frames per bus
// interval: 16.16 in 4 bytes at high speed, 10.14 in 3 bytes at full speed.
struct FeedbackCase {
    // Bus speed of the host; it selects both the feedback format and the frames per interval.
    usb::Speed speed;
    // Clock drift in parts per million, positive meaning the device clock runs fast.
    LONG ppm;
};

class Feedback : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(Feedback, ReportsTheClockRateIncludingItsDrift) {
    const FeedbackCase c = GetParam();
    const AudioProfile& dac = FindProfile("hs-async-dac-2.0")->profile;
    // Full-speed runs use a copy of the DAC profile with only its speed changed.
    BusHost host(c.speed == usb::Speed::High ? dac : FullSpeed(dac));
    SetRate(host, 48000);
    host.Audio().SetDriftPpm(c.ppm);
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 1)));
    const bool high = c.speed == usb::Speed::High;
    const ULONG bytes = high ? 4 : 3;
    const size_t transfer = host.QueueIn(0x81, 4, bytes);
    ASSERT_TRUE(host.RunUntilComplete());
    // High speed expects 6 frames per 125 us microframe, full speed 48 per 1 ms frame; with +100
    // ppm at high speed that is 6.0006, about 393255 in 16.16.
    const double framesPerInterval = (high ? 6.0 : 48.0) * (1.0 + c.ppm * 1e-6);
    const double unit = high ? 65536.0 : 16384.0;
    ASSERT_EQ(host.Received(transfer).size(), 4u);
    for (const auto& packet : host.Received(transfer)) {
        ASSERT_EQ(packet.size(), bytes);
        ULONG value = 0;
        // The feedback value is assembled little-endian from the packet's 3 or 4 bytes and must
        // lie within one least significant unit of the expected rate.
        for (ULONG i = 0; i < bytes; ++i) value |= ULONG(packet[i]) << (8 * i);
        EXPECT_NEAR(value / unit, framesPerInterval, 1.0 / unit) << "ppm " << c.ppm;
    }
}

INSTANTIATE_TEST_SUITE_P(Drift, Feedback,
                         ::testing::Values(FeedbackCase{usb::Speed::High, 0}, FeedbackCase{usb::Speed::High, 100},
                                           FeedbackCase{usb::Speed::High, -100}, FeedbackCase{usb::Speed::Full, 0},
                                           FeedbackCase{usb::Speed::Full, 100},
                                           FeedbackCase{usb::Speed::Full, -100}));

// Feedback faults mid-stream: what a broken device reports instead of its clock's rate.
TEST(FeedbackFaults, ReplaceTheClockRateWithWhatTheFaultReports) {
    // 6 << 16 is 393216.
    const ULONG nominal = 6u << 16;  // 48 kHz at high speed, 16.16
    struct FaultCase {
        FeedbackFault fault;
        ULONG min;
        ULONG max;
    };
    // Noisy allows 1 << 13 units (an eighth of a frame) each way, plus 200 for the drift, which is
    // about 197 units at 500 ppm; OutOfRange's 400 covers 500 ppm of twice the nominal value,
    // about 393.
    const FaultCase cases[] = {
        {FeedbackFault::Stuck, nominal, nominal},  // stuck before the drift changed
        {FeedbackFault::Zero, 0, 0},
        {FeedbackFault::OutOfRange, 2 * nominal, 2 * nominal + 400},  // + 500 ppm of drift
        {FeedbackFault::Noisy, nominal - (1u << 13), nominal + (1u << 13) + 200},
    };
    for (const FaultCase& c : cases) {
        BusHost host(FindProfile("hs-async-dac-2.0")->profile);
        SetRate(host, 48000);
        ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kPlaybackInterface, 1)));
        // One packet is read before the fault and the drift are set, so the stream is running and
        // Stuck can report the rate that was current before the drift changed.
        host.QueueIn(0x81, 1, 4);
        ASSERT_TRUE(host.RunUntilComplete());
        host.Audio().SetFeedbackFault(c.fault);
        host.Audio().SetDriftPpm(500);
        const size_t transfer = host.QueueIn(0x81, 16, 4);
        ASSERT_TRUE(host.RunUntilComplete());
        std::set<ULONG> values;
        for (const auto& packet : host.Received(transfer)) {
            if (packet.empty()) continue;  // late: within the scheduling lead of the submission
            ASSERT_EQ(packet.size(), 4u);
            const ULONG value = ULONG(packet[0]) | ULONG(packet[1]) << 8 | ULONG(packet[2]) << 16 | ULONG(packet[3]) << 24;
            EXPECT_GE(value, c.min) << int(c.fault);
            EXPECT_LE(value, c.max) << int(c.fault);
            values.insert(value);
        }
        // Noise must yield more than four distinct values among the 16 packets, so a constant
        // value inside the band does not pass.
        if (c.fault == FeedbackFault::Noisy) {
            EXPECT_GT(values.size(), 4u) << "noise varies";
        }
    }
}

TEST_F(Playback, ALostClockStopsPlayingUntilItIsRestored) {
    host.QueueOut(0x01, Ramp(32, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    ASSERT_TRUE(host.Audio().Playback(kPlaybackInterface).playing);
    host.Audio().SetClockLost(true);
    std::vector<UCHAR> validity(1);
    // A device-to-host class request reading one byte of control selector 2 of the clock, which
    // the test expects to read 0 while the clock is lost.
    ASSERT_TRUE(NT_SUCCESS(host.Control(0xA1, 0x01, 0x0200, kClock << 8, validity)));
    EXPECT_EQ(validity, std::vector<UCHAR>{0});
    host.QueueOut(0x01, Ramp(16, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    PlaybackStatus status = host.Audio().Playback(kPlaybackInterface);
    EXPECT_FALSE(status.playing);
    EXPECT_EQ(status.silencedPackets + host.Usb().Counters(0x01).latePackets, 16u) << "every packet on the bus";
    EXPECT_EQ(status.fifoFrames, 0u) << "the FIFO is flushed";
    const ULONGLONG played = status.framesPlayed;
    host.Audio().SetClockLost(false);
    host.QueueOut(0x01, Ramp(32, 6, next, sent));
    ASSERT_TRUE(host.RunUntilComplete());
    status = host.Audio().Playback(kPlaybackInterface);
    // After the clock is restored the 32 new packets must rebuild a start fill and resume playing,
    // so framesPlayed grows past the value taken while it was lost.
    EXPECT_TRUE(status.playing) << "a new start fill";
    EXPECT_GT(status.framesPlayed, played);
}

// Capture packets carry what the device clock produced in their interval, so their sizes vary
// around the nominal one exactly as the rate requires, and the test signal runs on without a
// gap across packets and transfers.
struct CaptureCase {
    const char* profile;
    usb::Speed speed;
    ULONG rate;
    LONG ppm;
    ULONG packetsPerTransfer;
    // Every distinct packet size, in frames, that the received packets may and must show.
    std::set<ULONG> packetFrames;
    // Frames over both transfers together.
    ULONG totalFrames;
};

// At 44100 Hz high speed gives 5.5125 frames per microframe, so sizes 5 and 6; two transfers of 40
// microframes are 10 ms, 441 frames. The 1000 ppm case runs 1024 microframes, 6144 nominal frames,
// 6150 after drift.
const CaptureCase kCaptureCases[] = {
    {"hs-implicit-data-2.0", usb::Speed::High, 44100, 0, 40, {5, 6}, 441},   // 10 ms: 5.5125 per microframe
    {"hs-implicit-data-2.0", usb::Speed::Full, 44100, 0, 5, {44, 45}, 441},  // 10 ms: 44.1 per frame
    {"hs-implicit-data-2.0", usb::Speed::High, 48000, 1000, 512, {6, 7}, 6150},  // 128 ms, 0.1 % fast
    {"hs-bursty-capture-2.0", usb::Speed::High, 48000, 0, 16, {5, 6, 7}, 192},   // n, n - 1, n + 1, n
};

class Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, PacketsFollowTheDeviceClockAndTheSignalIsContinuous) {
    const CaptureCase& c = GetParam();
    const AudioProfile& profile = FindProfile(c.profile)->profile;
    BusHost host(c.speed == usb::Speed::High ? profile : FullSpeed(profile));
    SetRate(host, c.rate);
    host.Audio().SetDriftPpm(c.ppm);
    ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kCaptureInterface, 1)));
    const size_t first = host.QueueIn(0x82, c.packetsPerTransfer, 1024);
    const size_t second = host.QueueIn(0x82, c.packetsPerTransfer, 1024);
    ASSERT_TRUE(host.RunUntilComplete());
    constexpr UCHAR kBits = 24;
    constexpr UCHAR kContainer = 4;
    std::set<ULONG> sizes;
    ULONG frames = 0;
    for (size_t transfer : {first, second}) {
        for (const auto& packet : host.Received(transfer)) {
            // Packets must hold whole stereo frames of two 4-byte containers.
            ASSERT_EQ(packet.size() % (2 * kContainer), 0u);
            sizes.insert(ULONG(packet.size() / (2 * kContainer)));
            // The comma operator advances i before testing it, so `frames` steps after the second
            // channel of each frame: checks at i = 0 and 4 see frame 0, then frames becomes 1 at i
            // = 8.
            for (size_t i = 0; i < packet.size(); i += kContainer, frames += i % (2 * kContainer) == 0) {
                const CaptureSampleId id = DecodeCaptureSample(ReadContainer(&packet[i], kContainer), kBits, kContainer);
                // The expected counter wraps at the signal's modulus for 24 bits, so long runs
                // still compare equal.
                ASSERT_EQ(id.frameCounter, frames % CaptureFrameModulus(kBits));
                ASSERT_EQ(id.channel, (i / kContainer) % 2);
            }
        }
    }
    EXPECT_EQ(sizes, c.packetFrames);
    EXPECT_EQ(frames, c.totalFrames);
    EXPECT_EQ(host.Audio().Capture(kCaptureInterface).framesSent, c.totalFrames);
}

INSTANTIATE_TEST_SUITE_P(Rates, Capture, ::testing::ValuesIn(kCaptureCases));

// The capture signal's frame counters in what a transfer received, stereo 24 bits in 4 bytes.
std::vector<ULONG> CaptureCounters(const Packets& packets) {
    std::vector<ULONG> counters;
    for (const auto& packet : packets) {
        // Steps one stereo frame (8 bytes) at a time and decodes only the left channel's counter.
        for (size_t i = 0; i < packet.size(); i += 8) {
            counters.push_back(DecodeCaptureSample(ReadContainer(&packet[i], 4), 24, 4).frameCounter);
        }
    }
    return counters;
}

class CaptureDeviceTime : public ::testing::Test {
protected:
    // 48 kHz at high speed: 6 frames per microframe; a 4 ms FIFO holds 192 frames.
    void SetUp() override {
        SetRate(host, 48000);
        ASSERT_TRUE(NT_SUCCESS(host.SelectAlternate(kCaptureInterface, 1)));
    }
    BusHost host{FindProfile("hs-implicit-data-2.0")->profile};
};

TEST_F(CaptureDeviceTime, AHostThatStopsPollingLosesTheOldestFramesAndTheSignalJumps) {
    const size_t first = host.QueueIn(0x82, 16, 1024);
    ASSERT_TRUE(host.RunUntilComplete());
    // 10 bus frames are 80 microframes and 480 frames produced; with a 192-frame FIFO, 288 frames
    // are lost as overruns.
    host.AdvanceFrames(10);  // 80 microframes unread: 480 frames produced, the FIFO keeps 192
    const CaptureStatus waiting = host.Audio().Capture(kCaptureInterface);
    EXPECT_EQ(waiting.fifoFrames, 192u);
    EXPECT_EQ(waiting.overrunFrames, 480u - 192u);
    EXPECT_GT(waiting.overruns, 0u);
    // As soon as possible continues the stream where it was: the 80 passed microframes and the
    // 4 of the high-speed scheduling lead are late.
    const size_t second = host.QueueIn(0x82, 80 + 16, 1024);
    ASSERT_TRUE(host.RunUntilComplete());
    EXPECT_EQ(host.Usb().Counters(0x82).latePackets, 84u);
    const std::vector<ULONG> before = CaptureCounters(host.Received(first));
    const std::vector<ULONG> after = CaptureCounters(host.Received(second));
    ASSERT_EQ(before.size(), 96u);
    ASSERT_FALSE(after.empty());
    const ULONGLONG lost = host.Audio().Capture(kCaptureInterface).overrunFrames;
    // The device produces 6 frames in each of the 4 lead microframes while nobody reads, adding 24
    // lost frames to the 288.
    EXPECT_EQ(lost, 480u - 192u + 4 * 6) << "four more unread microframes while the lead passed";
    // The first frame after the pause must skip exactly the lost frames, and every frame after it
    // must follow by one.
    EXPECT_EQ(after.front(), before.back() + 1 + lost) << "the signal jumps over the lost frames";
    for (size_t i = 1; i < after.size(); ++i) ASSERT_EQ(after[i], after[i - 1] + 1);
    // The backlog drains at the class's one frame above the nominal 6 per packet, never faster.
    for (const auto& packet : host.Received(second)) EXPECT_LE(packet.size(), 7u * 8);
    EXPECT_EQ(host.Audio().Capture(kCaptureInterface).largestPacketFrames, 7u);
}

TEST_F(CaptureDeviceTime, AHostBufferSmallerThanTheDevicePacketFailsAsBabble) {
    // 5 * 8 bytes fit 5 stereo frames of 4-byte containers, while each packet at 48 kHz carries 6.
    const size_t transfer = host.QueueIn(0x82, 16, 5 * 8);  // room for 5 frames, the device sends 6
    EXPECT_FALSE(host.RunUntilComplete());
    EXPECT_EQ(host.TransferStatus(transfer), USBD_STATUS_ISOCH_REQUEST_FAILED);
    const usb::EndpointCounters counters = host.Usb().Counters(0x82);
    EXPECT_EQ(counters.babblePackets, 16u);
    EXPECT_EQ(counters.errorPackets, 16u);
    // The device's own count still includes all 16 packets of 6 frames even though the host
    // rejected each as babble.
    EXPECT_EQ(host.Audio().Capture(kCaptureInterface).framesSent, 16u * 6) << "the device sent them all the same";
}

}  // namespace
}  // namespace sim::audio::testing
