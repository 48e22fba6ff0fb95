// The streaming engine on started catalogue devices, driven by test sources and sinks: what the
// device plays must be the source's frames in order, and capture must reach the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver_on_bus.h"
#include "engine_test_endpoints.h"

namespace {

using namespace std::chrono_literals;
using coretest::CountingSink;
using coretest::kRampStep;
using coretest::RampSource;

constexpr auto kHangGuard = 60s;
template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The non-silent frames the device played are ramp frames in order, none repeated. On the real
// clock a starved machine makes the engine rebuild the stream, which loses what was in flight:
// gaps are counted and allowed; a frame that repeats or goes back is a fault.
void ExpectOrderedRamp(const sim::audio::PlayedAudio& played, ULONGLONG minimumFrames, ULONG* gaps) {
    ASSERT_GT(played.channels, 0);
    LONG previous = 0;
    ULONGLONG rampFrames = 0;
    for (ULONGLONG frame = 0; frame < played.Frames(); ++frame) {
        const LONG value = played.samples[frame * played.channels];
        for (ULONG channel = 1; channel < played.channels; ++channel) {
            ASSERT_EQ(played.samples[frame * played.channels + channel], value) << "frame " << frame;
        }
        if (value == 0) continue;
        if (previous != 0) {
            ASSERT_GT(value, previous) << "frame " << frame << " repeats or goes back";
            ASSERT_EQ((value - previous) % kRampStep, 0) << "frame " << frame << " is not a ramp frame";
            if (value != previous + kRampStep) ++*gaps;
        }
        previous = value;
        ++rampFrames;
    }
    EXPECT_GE(rampFrames, minimumFrames);
}

struct StreamingCase {
    const char* profile;
    ULONG pendingRate;  // for a device whose streams choose their rate
    // A host controller whose isochronous scheduling needs the refilled-ahead pipeline.
    ULONG controllerVendor = 0;
    USB_CONTROLLER_FLAVOR controllerFlavor = EHCI_Generic;
};

class EngineStreaming : public testing::TestWithParam<StreamingCase> {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

TEST_P(EngineStreaming, TheDevicePlaysTheSourceInOrderAndCaptureReachesTheSink) {
    if (kSanitizerBuild) {
        // Streaming runs on the wall clock, which a sanitizer build starves into lost packets
        // that the device plays as gaps; these runs need the simulation's virtual clock.
        GTEST_SKIP() << "real-time streaming is checked in the plain host build";
    }
    const StreamingCase& c = GetParam();
    sim::usb::ControllerIdentity controller;
    if (c.controllerVendor != 0) {
        controller.pciVendorId = c.controllerVendor;
        controller.flavor = c.controllerFlavor;
    }
    coretest::DriverOnBus driver(controller);
    driver.Plug(coretest::Profile(c.profile));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    ASSERT_EQ(adapter.UsesAmdWorkaround(), c.controllerVendor != 0);
    if (c.pendingRate != 0) {
        ASSERT_EQ(adapter.SetPendingSampleRate(c.pendingRate), STATUS_SUCCESS);
    }
    CStreamingEngine& engine = adapter.Engine();
    const bool capture = adapter.UsbAudio().CaptureStream() != nullptr;

    ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS);
    const ActiveFormat format = engine.ActiveFormatOf(kPlaybackDirection);
    ASSERT_NE(format.channels, 0u);
    RampSource source(format.channels, format.sampleRate);
    ASSERT_EQ(engine.StartPlaybackClient(kAsioPlaybackClient, &source, 100), STATUS_SUCCESS);
    CountingSink sink(capture ? engine.ActiveFormatOf(kCaptureDirection) : ActiveFormat{});
    if (capture) {
        ASSERT_EQ(engine.StartCaptureClient(kAsioCaptureClient, &sink), STATUS_SUCCESS);
    }

    const UCHAR playbackInterface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;
    const UCHAR playbackEndpoint = adapter.UsbAudio().PlaybackStream()->dataPipe->EndpointAddress;
    const ULONGLONG target = format.sampleRate / 5;  // 200 ms of audio
    ASSERT_TRUE(WaitFor([&] { return driver.Audio().Playback(playbackInterface).framesPlayed >= target; }));
    if (capture) {
        ASSERT_TRUE(WaitFor([&] { return sink.m_frames + sink.m_losses > 0; })) << "capture reached the sink";
    }

    engine.StopPlaybackClient(kAsioPlaybackClient);
    engine.StopCaptureClient(kAsioCaptureClient);
    ASSERT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS);
    EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u) << "back to zero bandwidth";
    // Each gap has a cause a real machine has too: a rebuild of the stream, or packets that
    // reached the bus after their frames had passed. A starved machine may lose most of the
    // run that way; a quiet one plays at least a quarter of it as ramp.
    const sim::usb::EndpointCounters counters = driver.Usb().Counters(playbackEndpoint);
    const bool starved = engine.PlaybackRestarts() + counters.latePackets != 0;
    ULONG gaps = 0;
    ExpectOrderedRamp(driver.Audio().Played(playbackInterface), starved ? 1 : target / 4, &gaps);
    EXPECT_LE(gaps, engine.PlaybackRestarts() + counters.latePackets + counters.errorPackets)
        << "frames lost without a cause; device: " << driver.Audio().Playback(playbackInterface).overruns
        << " overruns, " << driver.Audio().Playback(playbackInterface).underruns << " underruns, "
        << driver.Audio().Playback(playbackInterface).partialFramePackets << " partial packets";
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Profiles, EngineStreaming,
                         testing::Values(StreamingCase{"hs-async-dac-2.0", 48000}, StreamingCase{"hs-multichannel-2.0", 0},
                                         StreamingCase{"hs-vendor-class-duplex", 0},
                                         StreamingCase{"hs-headset-with-hid-2.0", 0},
                                         StreamingCase{"hs-dac-with-dfu-2.0", 48000}, StreamingCase{"hs-dsd-dac-2.0", 48000},
                                         StreamingCase{"hs-slow-lock-2.0", 48000}, StreamingCase{"hs-implicit-data-2.0", 0},
                                         StreamingCase{"hs-unusable-feedback-2.0", 0},
                                         StreamingCase{"hs-bursty-capture-2.0", 0},
                                         StreamingCase{"hs-framed-playback-vendor", 48000},
                                         StreamingCase{"hs-implicit-data-2.0", 0, 0x1022, OHCI_Generic},
                                         StreamingCase{"hs-multichannel-2.0", 0, 0x1002, EHCI_Generic}),
                         [](const testing::TestParamInfo<StreamingCase>& info) {
                             std::string name = info.param.profile;
                             if (info.param.controllerVendor != 0) name += "_behind_" + std::to_string(info.param.controllerVendor);
                             for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(EngineStart, ARemovedDeviceDoesNotStartAndRunCountsFollowStartsAndStops) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-multichannel-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CStreamingEngine& engine = driver.Adapter().Engine();
    ASSERT_EQ(engine.StartDirection(kCaptureDirection), STATUS_SUCCESS);
    ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS) << "a second user of the duplex stream";
    ASSERT_EQ(engine.StopDirection(kCaptureDirection), STATUS_SUCCESS);
    EXPECT_NE(driver.Adapter().UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u) << "one user left";
    ASSERT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS);
    EXPECT_EQ(driver.Adapter().UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u);
    EXPECT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS) << "a stop of a stopped device is traced only";

    ASSERT_EQ(driver.Pnp().QueryRemove(driver.Node()), STATUS_SUCCESS);
    EXPECT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_DELETE_PENDING);
    ASSERT_EQ(driver.Pnp().CancelRemove(driver.Node()), STATUS_SUCCESS);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

TEST(EngineStart, AClockThatNeverBecomesValidFailsTheStartAndLeavesTheDirectionStopped) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-clock-never-valid-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    ASSERT_EQ(adapter.SetPendingSampleRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(adapter.Engine().StartDirection(kPlaybackDirection), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

}  // namespace
