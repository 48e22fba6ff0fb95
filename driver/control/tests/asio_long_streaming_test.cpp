// Ten virtual minutes of ASIO streaming through the private channel, for each row of a table of
// devices, buffer sizes, clock deviations and directions: after start-up the device plays the
// client's signal and the client captures the device's without a discontinuity, the client is
// never told to start over, and it is woken for every buffer. The buffer period and its jitter
// are measured and printed for information; timing is never asserted.
//
// The table covers each way the engine paces the ASIO client's playback (by capture with
// implicit feedback, by capture with explicit feedback, without capture on a playback-only
// device and on a duplex device whose capture runs anyway), the buffer sizes 16,
// 32, 64, 256 and 4096 frames with and without capture, and both signs of the deviation. Each
// row streams a path no other row takes; at roughly a minute of wall time per row on a quiet
// machine, more rows would repeat paths at the cost of every run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "streaming_fixture.h"

namespace channeltest {
namespace {

using namespace std::chrono_literals;

// The sanitizers make the device model's per-microframe work many times slower (ThreadSanitizer
// some forty times): those builds stream a shorter run over the same paths.
#if defined(__SANITIZE_THREAD__)
constexpr ULONG kSeconds = 20;
#elif defined(__SANITIZE_ADDRESS__)
constexpr ULONG kSeconds = 60;
#else
constexpr ULONG kSeconds = 600;
#endif
// Start-up (the rings filling, the first buffers written ahead) is left out of the timing.
constexpr LONGLONG kStartUp = 10000000;  // 1 s in 100 ns
constexpr ULONG kRate = 48000;

struct LongRunCase {
    const char* name;
    const char* profile;
    ULONG bufferFrames;
    LONG ppm;  // the device's clock against nominal
    bool capture;
    const char* why;
};

const LongRunCase kCases[] = {
    {"ImplicitFeedback16", "hs-implicit-data-2.0", 16, 500, true,
     "implicit feedback; a buffer far below a transfer"},
    {"ExplicitFeedback64", "hs-multichannel-2.0", 64, -500, true, "8 channels, explicit feedback paces playback"},
    {"VendorClass32", "hs-vendor-class-duplex", 32, -500, true, "stereo, vendor-class interfaces, explicit feedback"},
    {"Bursty4096", "hs-bursty-capture-2.0", 4096, 500, true, "the largest buffer over bursty capture packets"},
    {"PlaybackOnly32", "hs-async-dac-2.0", 32, 500, false, "no capture: each fetch wakes the client"},
    {"PlaybackOnly4096", "hs-async-dac-2.0", 4096, -500, false, "no capture, the largest buffer"},
    {"DuplexDevicePlaybackOnly256", "hs-multichannel-2.0", 256, 500, false, "capture off on a duplex device"},
};

// The buffer switches' intervals after start-up against the buffer period of the device's clock.
struct Timing {
    double expectedMicroseconds;
    double meanMicroseconds;
    double deviationMicroseconds;  // standard
    double worstMicroseconds;      // largest distance from the period
};

Timing MeasureTiming(const std::vector<LONGLONG>& switches, ULONG bufferFrames, LONG ppm) {
    Timing timing{};
    timing.expectedMicroseconds = 1e6 * bufferFrames / (kRate * (1.0 + ppm * 1e-6));
    const auto first = std::lower_bound(switches.begin(), switches.end(), switches.front() + kStartUp);
    const size_t start = size_t(first - switches.begin());
    if (switches.size() < start + 2) return timing;
    double sum = 0;
    double squares = 0;
    for (size_t i = start + 1; i < switches.size(); ++i) {
        const double interval = (switches[i] - switches[i - 1]) / 10.0;  // 100 ns to us
        sum += interval;
        squares += interval * interval;
        timing.worstMicroseconds = std::max(timing.worstMicroseconds, std::fabs(interval - timing.expectedMicroseconds));
    }
    const double count = double(switches.size() - start - 1);
    timing.meanMicroseconds = sum / count;
    timing.deviationMicroseconds = std::sqrt(std::max(0.0, squares / count - timing.meanMicroseconds * timing.meanMicroseconds));
    return timing;
}

void ExpectNoDiscontinuity(const sim::audio::StreamChecker& checker, const char* stream) {
    EXPECT_TRUE(checker.Locked()) << stream << " never carried the signal";
    for (const sim::audio::StreamEvent& event : checker.Events()) {
        ADD_FAILURE() << stream << ": discontinuity of kind " << int(event.kind) << " at frame " << event.position
                      << ", " << event.frames << " frames";
    }
}

class AsioLongStreaming : public StreamingTest, public testing::WithParamInterface<LongRunCase> {};

TEST_P(AsioLongStreaming, StreamsTenMinutesWithoutADiscontinuityAndWakesTheClientEveryBuffer) {
    const LongRunCase& c = GetParam();
    const auto wallStart = std::chrono::steady_clock::now();
    sim::pnp::DeviceNode& node = StartDevice(c.profile);
    Audio(node).SetDriftPpm(c.ppm);
    auto client = NewClient(node);
    ASSERT_EQ(client->Control(IOCTL_ASIO_SET_SAMPLE_RATE, Value(kRate)).status, STATUS_SUCCESS);
    ASSERT_EQ(client->Acquire(), STATUS_SUCCESS);
    ASSERT_EQ(client->Prepare({c.bufferFrames, c.capture, true}), STATUS_SUCCESS);
    ASSERT_EQ(client->Start(), STATUS_SUCCESS);

    const UCHAR playbackInterface = Interface(node, kPlaybackDirection);
    sim::audio::StreamChecker played(PlayedSignal(node));
    std::unique_ptr<sim::audio::StreamChecker> captured;
    if (c.capture) captured = std::make_unique<sim::audio::StreamChecker>(RingSignal(node, *client, kCaptureDirection));
    Audio(node).SetPlaybackObserver(playbackInterface, played.Observer());
    client->Run(StreamsFor(node, *client, captured.get()));
    const ULONGLONG frames = ULONGLONG(kRate) * kSeconds;
    const bool reached =
        sim::clock::RunUntil([&] { return played.FramesFed() >= frames; }, std::chrono::seconds(kSeconds + 60));
    client->Halt();
    Audio(node).SetPlaybackObserver(playbackInterface, nullptr);
    ASSERT_TRUE(reached) << "the device played " << played.FramesFed() << " of " << frames << " frames";

    ExpectNoDiscontinuity(played, "played");
    if (captured != nullptr) ExpectNoDiscontinuity(*captured, "captured");
    const ClientRecord record = client->Record();
    EXPECT_EQ(record.resetsFollowed, 0u);
    EXPECT_EQ(record.silentWaits, 0u) << "a second without a notification";
    EXPECT_EQ(record.failedRequests, 0u);
    // Every buffer the device played was one the client was woken for: the switches cover the
    // run, less what the rings and the transfers in flight hold at its end.
    const double buffers = double(frames) / c.bufferFrames;
    EXPECT_GE(double(record.switchTimes.size()), buffers - 3.0 - 0.1 * kRate / c.bufferFrames);
    EXPECT_EQ(Adapter(node).Engine().PlaybackRestarts(), 0u);
    EXPECT_EQ(Adapter(node).Engine().CaptureRestarts(), 0u);
    EXPECT_EQ(client->Stop(), STATUS_SUCCESS);

    const Timing timing = MeasureTiming(record.switchTimes, c.bufferFrames, c.ppm);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    printf("[   INFO   ] %s (%s): %u s, %zu buffer switches; period %.2f us (expected %.2f, %+.1f ppm), jitter "
           "%.2f us (standard), %.2f us (worst); %.1f s of wall time\n",
           c.name, c.why, kSeconds, record.switchTimes.size(), timing.meanMicroseconds, timing.expectedMicroseconds,
           (timing.meanMicroseconds / timing.expectedMicroseconds - 1.0) * 1e6, timing.deviationMicroseconds,
           timing.worstMicroseconds, wall);
}

INSTANTIATE_TEST_SUITE_P(Table, AsioLongStreaming, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LongRunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace channeltest
