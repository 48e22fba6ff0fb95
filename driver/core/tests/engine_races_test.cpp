// Starts, stops, restarts and removal of the streaming engine racing each other on a streaming
// device: whatever the interleaving, the run counts end balanced, the streaming interfaces go
// back to zero bandwidth, nothing deadlocks and (checked by the test runtime) no pool is left.
// The sanitizer builds run these too; they assert on states, never on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/driver_globals.h"
#include "driver_on_bus.h"
#include "engine_test_endpoints.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 20;

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(EngineRaces, StartsStopsAndInjectedRestartsOnBothDirectionsEndBalanced) {
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-multichannel-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    CStreamingEngine& engine = adapter.Engine();
    ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS);  // to learn the formats
    const ActiveFormat playbackFormat = engine.ActiveFormatOf(kPlaybackDirection);
    const ActiveFormat captureFormat = engine.ActiveFormatOf(kCaptureDirection);
    ASSERT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS);
    coretest::RampSource source(playbackFormat.channels, playbackFormat.sampleRate);
    coretest::CountingSink sink(captureFormat);

    std::atomic<int> failedStarts{0};
    std::thread playback([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (!NT_SUCCESS(engine.StartDirection(kPlaybackDirection))) {
                ++failedStarts;
                continue;
            }
            engine.StartPlaybackClient(kAsioPlaybackClient, &source, 100);
            std::this_thread::sleep_for(3ms);
            engine.StopPlaybackClient(kAsioPlaybackClient);
            engine.StopDirection(kPlaybackDirection);
        }
    });
    std::thread capture([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (!NT_SUCCESS(engine.StartDirection(kCaptureDirection))) {
                ++failedStarts;
                continue;
            }
            engine.StartCaptureClient(kAsioCaptureClient, &sink);
            std::this_thread::sleep_for(2ms);
            engine.StopCaptureClient(kAsioCaptureClient);
            engine.StopDirection(kCaptureDirection);
        }
    });
    std::thread faults([&] {
        for (int round = 0; round < kRounds; ++round) {
            InterlockedExchange(&g_driver.injectPlaybackError, 1);
            std::this_thread::sleep_for(2ms);
            InterlockedExchange(&g_driver.injectCaptureError, 1);
            std::this_thread::sleep_for(2ms);
        }
    });
    playback.join();
    capture.join();
    faults.join();
    InterlockedExchange(&g_driver.injectPlaybackError, 0);
    InterlockedExchange(&g_driver.injectCaptureError, 0);

    EXPECT_EQ(failedStarts.load(), 0) << "a start failed although the device stayed";
    EXPECT_GT(engine.PlaybackRestarts(), 0u) << "the injected errors rebuilt the playback stream";
    EXPECT_EQ(engine.RunCount(kPlaybackDirection), 0u);
    EXPECT_EQ(engine.RunCount(kCaptureDirection), 0u);
    EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(kPlaybackDirection), 0u);
    EXPECT_EQ(adapter.UsbAudio().GetCurrentAlternate(kCaptureDirection), 0u);
    // The engine still streams afterwards.
    ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS);
    ASSERT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

// A device that leaves the bus mid-stream: its transfers fail as gone, which stops the
// threads instead of restarting them; plug and play's surprise removal follows a little later
// and the driver unwinds with its clients still attached.
TEST(EngineRaces, ADeviceThatLeavesMidStreamStopsItsThreadsAndUnwinds) {
    const char* const profiles[] = {"hs-multichannel-2.0", "hs-implicit-data-2.0", "hs-async-dac-2.0"};
    for (const char* profile : profiles) {
        SCOPED_TRACE(profile);
        coretest::DriverOnBus driver;
        driver.Plug(coretest::Profile(profile));
        ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
        CAudioAdapter& adapter = driver.Adapter();
        if (adapter.IsOutputOnly()) {
            ASSERT_EQ(adapter.SetPendingSampleRate(48000), STATUS_SUCCESS);
        }
        CStreamingEngine& engine = adapter.Engine();
        ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS);
        const ActiveFormat format = engine.ActiveFormatOf(kPlaybackDirection);
        coretest::RampSource source(format.channels, format.sampleRate);
        ASSERT_EQ(engine.StartPlaybackClient(kAsioPlaybackClient, &source, 100), STATUS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return source.m_framesRead > format.sampleRate / 50; }));

        driver.Usb().Disconnect();
        ASSERT_TRUE(WaitFor([&] { return InterlockedCompareExchange(&driver.Extension()->deviceGone, 0, 0) != 0; }))
            << "a transfer reported the device gone";
        EXPECT_EQ(driver.Pnp().SurpriseRemove(driver.Node()), STATUS_SUCCESS);
        EXPECT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_DELETE_PENDING);
        EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
    }
}

}  // namespace
