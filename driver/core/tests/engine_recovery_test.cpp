// Recovery on the virtual clock: a fault mid-stream makes the engine rebuild the stream it
// hit, and after that the device plays and captures the signal again without a further glitch.
// What the fault itself costs is allowed; anything after the recovery is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "base/driver_globals.h"
#include "driver_on_bus.h"
#include "engine_test_endpoints.h"
#include "sim/clock.h"

namespace {

using namespace std::chrono_literals;
using coretest::CheckingSink;
using coretest::SignalSource;

// Long enough for any restart (the rebuild pauses 25 ms, a stall of 30 ms passes).
constexpr auto kRecovery = 300ms;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A simulated second of a duplex device takes about twenty under the sanitizers.
constexpr auto kSettle = 100ms;
constexpr auto kAfterwards = 300ms;
#else
constexpr auto kSettle = 500ms;
constexpr auto kAfterwards = 2s;
#endif

struct RecoveryCase {
    const char* what;
    const char* profile;
    // Injects the fault into a streaming device.
    std::function<void(coretest::DriverOnBus&)> inject;
    bool playbackRestarts;
    bool captureRestarts;
};

// Every OUT packet of the next 4 ms fails: whole transfers fail, not single packets.
void FailPlaybackPackets(coretest::DriverOnBus& driver) {
    const ULONG from = driver.Bus().CurrentFrame();
    driver.Usb().SetPacketFaults([from](const sim::usb::PacketContext& packet) -> std::optional<sim::usb::PacketFault> {
        if ((packet.endpoint & 0x80) != 0 || packet.frame - from > 4) return std::nullopt;
        return sim::usb::PacketFault{USBD_STATUS_ISO_TD_ERROR, std::nullopt};
    });
}

const RecoveryCase kCases[] = {
    {"failed playback transfers", "hs-multichannel-2.0", FailPlaybackPackets, true, false},
    {"the playback error injection", "hs-multichannel-2.0",
     [](coretest::DriverOnBus&) { InterlockedExchange(&g_driver.injectPlaybackError, 1); }, true, false},
    {"the capture error injection", "hs-multichannel-2.0",
     [](coretest::DriverOnBus&) { InterlockedExchange(&g_driver.injectCaptureError, 1); }, false, true},
    {"the capture error injection, playback paced by capture", "hs-implicit-data-2.0",
     [](coretest::DriverOnBus&) { InterlockedExchange(&g_driver.injectCaptureError, 1); }, true, true},
    {"a host that stalls 30 ms (a frame gap beyond the pipeline)", "hs-multichannel-2.0",
     [](coretest::DriverOnBus& driver) { driver.Bus().StallCompletions(30); }, true, true},
    {"a clock lost for 50 ms", "hs-async-dac-2.0",
     [](coretest::DriverOnBus& driver) {
         driver.Audio().SetClockLost(true);
         sim::clock::SleepFor(50ms);
         driver.Audio().SetClockLost(false);
     },
     false, false},  // no transfer fails: the lost span is silence, then the stream goes on
};

class EngineRecovery : public testing::TestWithParam<RecoveryCase> {};

TEST_P(EngineRecovery, RebuildsTheStreamAndThenStreamsWithoutAGlitch) {
    const RecoveryCase& c = GetParam();
    sim::clock::VirtualClock clock;
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile(c.profile));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    if (adapter.IsOutputOnly()) {
        ASSERT_EQ(adapter.SetPendingSampleRate(48000), STATUS_SUCCESS);
    }
    CStreamingEngine& engine = adapter.Engine();
    const bool duplex = adapter.UsbAudio().CaptureStream() != nullptr;
    ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS);
    const ActiveFormat playback = engine.ActiveFormatOf(kPlaybackDirection);
    const ActiveFormat capture = duplex ? engine.ActiveFormatOf(kCaptureDirection) : ActiveFormat{};
    const UCHAR bits = UCHAR(playback.bitsPerSample);
    sim::audio::StreamChecker played({UCHAR(playback.channels), bits, UCHAR(bits / 8)});
    const UCHAR interface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;
    driver.Audio().SetPlaybackObserver(interface, played.Observer());
    SignalSource source(playback.channels, playback.sampleRate, bits);
    ASSERT_EQ(engine.StartPlaybackClient(kAsioPlaybackClient, &source, 100), STATUS_SUCCESS);
    const UCHAR captureBits =
        duplex ? driver.Audio().Capture(adapter.UsbAudio().CaptureStream()->interfaceNumber).format.bitResolution : 0;
    // (An output-only device has no capture signal; its checker keeps the default format.)
    sim::audio::StreamChecker captured(duplex ? sim::audio::SignalFormat{UCHAR(capture.channels), captureBits,
                                                                         UCHAR(capture.bitsPerSample / 8)}
                                              : sim::audio::SignalFormat{});
    CheckingSink sink(capture, &captured);
    if (duplex) {
        ASSERT_EQ(engine.StartCaptureClient(kAsioCaptureClient, &sink), STATUS_SUCCESS);
    }
    ASSERT_TRUE(sim::clock::RunUntil([&] { return played.Locked() && (!duplex || captured.Locked()); }, 2s));
    sim::clock::SleepFor(kSettle);
    ASSERT_TRUE(played.Events().empty()) << "glitches before the fault";
    const ULONG playbackRestarts = engine.PlaybackRestarts();
    const ULONG captureRestarts = engine.CaptureRestarts();

    c.inject(driver);
    sim::clock::SleepFor(kRecovery);
    driver.Usb().ClearFaults();
    EXPECT_EQ(engine.PlaybackRestarts() > playbackRestarts, c.playbackRestarts) << c.what;
    EXPECT_EQ(engine.CaptureRestarts() > captureRestarts, c.captureRestarts) << c.what;
    const size_t playedEvents = played.Events().size();
    const size_t capturedEvents = captured.Events().size();
    const ULONG underruns = driver.Audio().Playback(interface).underruns;
    const ULONGLONG fed = played.FramesFed();

    sim::clock::SleepFor(kAfterwards);
    EXPECT_EQ(played.Events().size(), playedEvents) << c.what << ": playback glitched after the recovery";
    EXPECT_EQ(captured.Events().size(), capturedEvents) << c.what << ": capture glitched after the recovery";
    EXPECT_EQ(driver.Audio().Playback(interface).underruns, underruns) << c.what;
    EXPECT_GT(played.FramesFed(), fed + playback.sampleRate / 10) << c.what << ": the device plays again";

    engine.StopPlaybackClient(kAsioPlaybackClient);
    engine.StopCaptureClient(kAsioCaptureClient);
    ASSERT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineRecovery, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RecoveryCase>& info) {
                             std::string name = info.param.what;
                             for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A first transfer that does not complete within 10 s (a host that delivers nothing for 10.5 s)
// fails the start, which then waits for its transfers to come back before it returns, and
// leaves the direction stopped at zero bandwidth.
TEST(EngineStartOnVirtualTime, AFirstTransferThatNeverCompletesFailsTheStartAfterTenSeconds) {
    sim::clock::VirtualClock clock;
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-multichannel-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    driver.Bus().StallCompletions(10500);
    const auto started = clock.Elapsed();
    EXPECT_EQ(adapter.Engine().StartDirection(kPlaybackDirection), STATUS_UNSUCCESSFUL);
    const auto waited = clock.Elapsed() - started;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 11s);
    EXPECT_EQ(adapter.Engine().RunCount(kPlaybackDirection), 0u);
    EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u);
    EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

// Explicit feedback: no playback transfer goes to the bus before the first feedback value has
// come; then the whole pipeline (param2 transfers of param1 ms) is submitted at once, so the
// first param2 transfers sit back to back from the first one's frame on.
TEST(EngineStartOnVirtualTime, ExplicitFeedbackSendsNothingBeforeTheFirstValueThenTheWholePipeline) {
    sim::clock::VirtualClock clock;
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-async-dac-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    ASSERT_EQ(adapter.SetPendingSampleRate(48000), STATUS_SUCCESS);
    const StreamingInterface* playback = adapter.UsbAudio().PlaybackStream();
    ASSERT_NE(playback, nullptr);
    driver.Usb().ClearRequestLog();
    ASSERT_EQ(adapter.Engine().StartDirection(kPlaybackDirection), STATUS_SUCCESS);
    sim::clock::SleepFor(50ms);
    ASSERT_NE(playback->feedbackPipe, nullptr);
    const UCHAR dataEndpoint = playback->dataPipe->EndpointAddress;
    const UCHAR feedbackEndpoint = playback->feedbackPipe->EndpointAddress;
    const std::vector<sim::usb::BusEvent> log = driver.Usb().RequestLog();
    // Transfers queued one after another's completion would miss their first frames.
    EXPECT_EQ(driver.Usb().Counters(dataEndpoint).latePackets, 0u);
    ASSERT_EQ(adapter.Engine().StopDirection(kPlaybackDirection), STATUS_SUCCESS);

    // The DAC's feedback endpoint sends in the first microframe of each frame: the first value
    // is there once the first read's last packet has been exchanged, and its completion cannot
    // come earlier. The microframe in which each data transfer was handed over shows whether it
    // waited for that value, not only where it was scheduled: a transfer sent early to a frame
    // far enough ahead is still early.
    const auto isFeedback = [&](const sim::usb::BusEvent& event) { return event.endpoint == feedbackEndpoint; };
    const auto firstFeedback = std::find_if(log.begin(), log.end(), isFeedback);
    ASSERT_NE(firstFeedback, log.end());
    ASSERT_EQ(firstFeedback->status, STATUS_SUCCESS);
    const ULONGLONG firstValue = ULONGLONG(firstFeedback->startFrame + firstFeedback->packets - 1) * 8 + 1;
    std::vector<ULONG> dataStarts;
    for (const sim::usb::BusEvent& event : log) {
        if (event.endpoint != dataEndpoint) continue;
        dataStarts.push_back(event.startFrame);
        EXPECT_GE(event.submittedMicroframe, firstValue)
            << "a playback transfer (frame " << event.startFrame << ") was submitted in microframe "
            << event.submittedMicroframe << ", before the first feedback value had come";
    }
    const ULONG param1 = g_driver.performance.param1;
    const ULONG param2 = g_driver.performance.param2;
    ASSERT_GE(dataStarts.size(), size_t(param2));
    std::sort(dataStarts.begin(), dataStarts.end());
    for (ULONG i = 1; i < param2; ++i) {
        EXPECT_EQ(dataStarts[i], dataStarts[0] + i * param1) << "transfer " << i << " of the first pipeline";
    }
}

}  // namespace
