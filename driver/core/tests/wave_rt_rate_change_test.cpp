// A sample-rate change while Windows streams: the filter registered for the old rate goes with
// the engine link of its streams, a stream still open on it stands still and closes cleanly,
// the old filter takes no new stream, and a client of the filter registered under the new
// rate's name streams at the new rate without a glitch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "driver_on_bus.h"
#include "sim/audio_stack_client.h"
#include "sim/clock.h"
#include "sim/portcls_control.h"
#include "sim/wave_data_format.h"
#include "sim/wave_rt_pin.h"

namespace {

using namespace std::chrono_literals;
using sim::audio::AudioStackClient;
using sim::audio::ClientOptions;
using sim::audio::ClientReport;

constexpr LONGLONG kMs = 10'000;  // 100-ns units

struct PlayingClient {
    PUNKNOWN port;
    std::unique_ptr<AudioStackClient> client;
};

// An event-driven shared-mode client of the playback pin of the filter registered last; the
// port is referenced for as long as the test needs it.
PlayingClient StartPlayer(coretest::DriverOnBus& driver) {
    const std::vector<std::string> subdevices = driver.Subdevices();
    EXPECT_EQ(subdevices.size(), 1u);
    PUNKNOWN port = sim::portcls::SubdevicePort(driver.Fdo(), subdevices.back());
    EXPECT_NE(port, nullptr);
    if (port == nullptr) return {};
    port->AddRef();
    const std::optional<ULONG> pin = sim::portcls::StreamingPin(port, false);
    EXPECT_TRUE(pin.has_value());
    ClientOptions options;
    options.bufferDuration = 10 * kMs;
    auto client = std::make_unique<AudioStackClient>(port, pin.value_or(0), options);
    EXPECT_EQ(client->Start(), STATUS_SUCCESS) << client->Report().failedCall;
    return {port, std::move(client)};
}

TEST(WaveRtRateChange, TheOldFilterStreamsNoMoreAndTheNewOneStreamsAtTheNewRate) {
    sim::clock::VirtualClock clock;
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    const std::string oldName = driver.Subdevices().at(0);
    const UCHAR interface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;

    PlayingClient old = StartPlayer(driver);
    ASSERT_NE(old.client, nullptr);
    ASSERT_EQ(old.client->Pin()->WaveFormat().nSamplesPerSec, 44100u);
    sim::clock::SleepFor(100ms);
    ASSERT_GT(driver.Audio().Playback(interface).framesPlayed, 0u);

    ASSERT_EQ(adapter.SetSampleRate(48000), STATUS_SUCCESS);
    const std::vector<std::string> registered = driver.Subdevices();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_NE(registered[0], oldName) << "the filter is registered under the new rate's name";

    // The old stream is cut off from the engine: its position stands where it was.
    KSAUDIO_POSITION before{};
    KSAUDIO_POSITION after{};
    const NTSTATUS first = old.client->Pin()->GetPosition(&before);
    sim::clock::SleepFor(50ms);
    const NTSTATUS second = old.client->Pin()->GetPosition(&after);
    EXPECT_EQ(first, second);
    if (NT_SUCCESS(first) && NT_SUCCESS(second)) {
        EXPECT_EQ(after.PlayOffset, before.PlayOffset);
    }
    // The old filter takes no new stream (the unregistered filter, or its detached miniport,
    // refuses it).
    std::unique_ptr<sim::portcls::WaveRtPin> refused;
    const std::vector<UCHAR> format = sim::portcls::MakeDataFormat(sim::portcls::Pcm16(44100));
    EXPECT_FALSE(NT_SUCCESS(sim::portcls::OpenPin(old.port, *sim::portcls::StreamingPin(old.port, false),
                                                  sim::portcls::AsDataFormat(format), &refused)));
    old.client->Stop();
    const ClientReport oldReport = old.client->Report();
    EXPECT_TRUE(oldReport.violations.empty()) << oldReport.violations.front();
    old.client.reset();
    old.port->Release();
    // Nothing runs for the old stream any more: the device's interface is idle.
    sim::clock::SleepFor(20ms);
    EXPECT_EQ(driver.Audio().Playback(interface).format.alternateSetting, 0) << "the interface is idle";

    // The new filter streams at the new rate.
    PlayingClient fresh = StartPlayer(driver);
    ASSERT_NE(fresh.client, nullptr);
    EXPECT_EQ(fresh.client->Pin()->WaveFormat().nSamplesPerSec, 48000u);
    const ULONGLONG playedBefore = driver.Audio().Playback(interface).framesPlayed;
    sim::clock::SleepFor(1s);
    const ULONGLONG played = driver.Audio().Playback(interface).framesPlayed - playedBefore;
    EXPECT_NEAR(double(played), 48000.0, 480.0) << "a second at 48 kHz";
    EXPECT_EQ(driver.Audio().Playback(interface).format.rate, 48000u);
    const ClientReport report = fresh.client->Report();
    EXPECT_EQ(report.glitches, 0u);
    EXPECT_EQ(report.positionJumps, 0u);
    EXPECT_EQ(report.stalls, 0u);
    EXPECT_TRUE(report.violations.empty());
    fresh.client->Stop();
    fresh.client.reset();
    fresh.port->Release();
}

}  // namespace
