// The Windows audio path end to end on the simulation's virtual clock: an audio stack client
// opens the driver's WaveRT pins through the port, plays the device's test signal into the
// cyclic buffer and reads capture out of it, while the device plays and records on the bus.
// After start-up the device must play every frame of the client's signal in order, capture must
// deliver the device's signal, neither client may see a glitch, and the stream's position must
// follow the device's clock; the miniport must keep the port's contract throughout. Without
// capture, the stream's service timer raises the clock's resolution while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver_on_bus.h"
#include "sim/audio_stack_client.h"
#include "sim/audio_test_signal.h"
#include "sim/clock.h"
#include "sim/runtime.h"
#include "sim/stream_checker.h"
#include "sim/wave_data_format.h"

namespace {

using namespace std::chrono_literals;
using sim::audio::AudioStackClient;
using sim::audio::ClientOptions;
using sim::audio::ClientReport;
using sim::audio::Scheduling;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kRun = 1s;
#else
constexpr auto kRun = 10s;
#endif
constexpr auto kSettle = 100ms;
constexpr LONGLONG kMs = 10'000;  // 100-ns units

std::string Describe(const ClientReport& report) {
    std::string text = "failed call: " + report.failedCall + "; ";
    for (size_t i = 0; i < report.notes.size() && i < 6; ++i) text += report.notes[i] + "; ";
    for (const std::string& violation : report.violations) text += "violation: " + violation + "; ";
    return text;
}

// How the signal sits in a pin's frames: its significant bits and each sample's container.
struct PinSignal {
    UCHAR channels;
    UCHAR bits;
    UCHAR bytes;
};

PinSignal SignalOf(const sim::portcls::WaveRtPin& pin) {
    const WAVEFORMATEX& wave = pin.WaveFormat();
    return {UCHAR(wave.nChannels), sim::portcls::ValidBitsOf(wave), UCHAR(wave.nBlockAlign / wave.nChannels)};
}

// The stream's position in frames since it started, followed across the buffer's wraps.
class UnwrappedPosition {
public:
    explicit UnwrappedPosition(sim::portcls::WaveRtPin& pin) : m_pin(pin) {}
    // Must be read at least once per buffer pass.
    ULONGLONG Read() {
        KSAUDIO_POSITION position{};
        EXPECT_EQ(m_pin.GetPosition(&position), STATUS_SUCCESS);
        const ULONG bytes = ULONG(position.PlayOffset);
        const ULONG size = m_pin.BufferBytes();
        m_total += (bytes + size - m_last) % size;
        m_last = bytes;
        return m_total / m_pin.WaveFormat().nBlockAlign;
    }

private:
    sim::portcls::WaveRtPin& m_pin;
    ULONG m_last = 0;
    ULONGLONG m_total = 0;
};

struct WaveCase {
    const char* profile;
    ULONG pendingRate;  // for a device whose streams choose their rate
    LONGLONG bufferMs;
    Scheduling scheduling;
};

class WaveRtOnVirtualTime : public testing::TestWithParam<WaveCase> {};

TEST_P(WaveRtOnVirtualTime, TheClientsSignalReachesTheDeviceAndCaptureReachesTheClient) {
    const WaveCase& c = GetParam();
    sim::clock::VirtualClock clock;
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile(c.profile));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    if (c.pendingRate != 0) {
        ASSERT_EQ(adapter.SetPendingSampleRate(c.pendingRate), STATUS_SUCCESS);
    }
    ASSERT_FALSE(driver.Subdevices().empty());
    PUNKNOWN port = sim::portcls::SubdevicePort(driver.Fdo(), driver.Subdevices().back());
    ASSERT_NE(port, nullptr);
    const std::optional<ULONG> playbackPin = sim::portcls::StreamingPin(port, false);
    const std::optional<ULONG> capturePin = sim::portcls::StreamingPin(port, true);
    ASSERT_TRUE(playbackPin.has_value());
    const bool duplex = adapter.UsbAudio().CaptureStream() != nullptr;
    ASSERT_EQ(capturePin.has_value(), duplex);

    // Playback: the signal in the pin's own containers, stream frame n as signal frame n.
    AudioStackClient* playerSelf = nullptr;
    ClientOptions playOptions;
    playOptions.scheduling = c.scheduling;
    playOptions.bufferDuration = c.bufferMs * kMs;
    playOptions.timerPeriod = c.bufferMs * kMs / 3;
    playOptions.source = [&playerSelf](ULONGLONG first, PUCHAR frames, ULONG count) {
        const PinSignal signal = SignalOf(*playerSelf->Pin());
        for (ULONG i = 0; i < count; ++i) {
            for (UCHAR channel = 0; channel < signal.channels; ++channel) {
                sim::audio::WriteContainer(frames + (size_t(i) * signal.channels + channel) * signal.bytes,
                                           signal.bytes,
                                           sim::audio::CaptureSample(first + i, channel, signal.bits, signal.bytes));
            }
        }
    };
    auto playerHolder = std::make_unique<AudioStackClient>(port, *playbackPin, playOptions);
    AudioStackClient& player = *playerHolder;
    playerSelf = &player;

    // Capture: what the client reads, checked against the device's signal. The checker is made
    // on the client's thread once the pin's format is known.
    std::mutex capturedLock;
    std::unique_ptr<sim::audio::StreamChecker> captured;
    std::vector<LONG> samples;
    AudioStackClient* recorderSelf = nullptr;
    ClientOptions recordOptions = playOptions;
    recordOptions.source = nullptr;
    UCHAR captureInterface = 0;
    recordOptions.sink = [&](ULONGLONG, const UCHAR* frames, ULONG count) {
        const PinSignal signal = SignalOf(*recorderSelf->Pin());
        {
            std::lock_guard<std::mutex> guard(capturedLock);
            if (!captured) {
                // The signal's resolution is the device's, known once it records.
                const UCHAR resolution = driver.Audio().Capture(captureInterface).format.bitResolution;
                captured = std::make_unique<sim::audio::StreamChecker>(
                    sim::audio::SignalFormat{signal.channels, resolution != 0 ? resolution : signal.bits, signal.bytes});
            }
        }
        samples.resize(size_t(count) * signal.channels);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = sim::audio::ReadContainer(frames + i * signal.bytes, signal.bytes);
        }
        captured->Feed(samples.data(), count, 0);
    };
    std::unique_ptr<AudioStackClient> recorder;
    if (duplex) {
        captureInterface = adapter.UsbAudio().CaptureStream()->interfaceNumber;
        recorder = std::make_unique<AudioStackClient>(port, *capturePin, recordOptions);
        recorderSelf = recorder.get();
    }

    // The device's playback, checked as it goes by on the bus.
    const UCHAR interface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;
    std::unique_ptr<sim::audio::StreamChecker> played;
    ASSERT_EQ(player.Start(), STATUS_SUCCESS) << Describe(player.Report());
    {
        const PinSignal signal = SignalOf(*player.Pin());
        const ActiveFormat device = adapter.Engine().ActiveFormatOf(kPlaybackDirection);
        played = std::make_unique<sim::audio::StreamChecker>(
            sim::audio::SignalFormat{signal.channels, signal.bits, UCHAR(device.bitsPerSample / 8)});
        driver.Audio().SetPlaybackObserver(interface, played->Observer());
    }
    if (duplex) {
        ASSERT_EQ(recorder->Start(), STATUS_SUCCESS) << Describe(recorder->Report());
    }

    // The position is followed from the start, a read every millisecond, so that its frame
    // number is the stream's.
    UnwrappedPosition position(*player.Pin());
    const auto captureLocked = [&] {
        std::lock_guard<std::mutex> guard(capturedLock);
        return captured && captured->Locked();
    };
    const auto locked = [&] { return played->Locked() && (!duplex || captureLocked()); };
    for (int ms = 0; ms < 2000 && !locked(); ++ms) {
        sim::clock::SleepFor(1ms);
        position.Read();
    }
    ASSERT_TRUE(locked());
    for (auto settled = 0ms; settled < kSettle; settled += 1ms) {
        sim::clock::SleepFor(1ms);
        position.Read();
    }
    // Without capture the 1-ms service timer paces the stream, with the clock's resolution
    // raised to 1 ms while it runs; on a duplex device capture completions pace it.
    EXPECT_EQ(sim::RequestedTimerResolution(), duplex ? std::nullopt : std::optional<ULONG>(10000));
    const size_t playedEventsBefore = played->Events().size();
    const ClientReport playerBefore = player.Report();
    const ClientReport recorderBefore = duplex ? recorder->Report() : ClientReport{};

    // The stream's position follows the device's clock through the whole run.
    const ULONG rate = player.Pin()->WaveFormat().nSamplesPerSec;
    const ULONGLONG positionBefore = position.Read();
    const auto checks = std::chrono::duration_cast<std::chrono::milliseconds>(kRun).count();
    // How far the reported position is ahead of the last frame the device has played.
    // The signal's frame counter wraps, so the distance is taken within half a wrap either way.
    const LONGLONG wrap = LONGLONG(1) << (SignalOf(*player.Pin()).bits - 4);
    const auto lead = [&](ULONGLONG frame) {
        const LONGLONG distance = LONGLONG(frame - played->NextSignalFrame().value_or(0)) % wrap;
        const LONGLONG positive = distance < 0 ? distance + wrap : distance;
        return positive > wrap / 2 ? positive - wrap : positive;
    };
    LONGLONG leadMin = LLONG_MAX, leadMax = LLONG_MIN, leadSum = 0;
    for (LONGLONG i = 0; i < checks; ++i) {
        sim::clock::SleepFor(1ms);
        const LONGLONG ahead = lead(position.Read());
        leadMin = std::min(leadMin, ahead);
        leadMax = std::max(leadMax, ahead);
        leadSum += ahead;
    }
    printf("%-22s %3lld ms %-6s position ahead of the device: %.2f..%.2f ms (mean %.2f); reported hardware latency %.3f ms\n",
           c.profile, (long long)c.bufferMs, c.scheduling == Scheduling::EventDriven ? "events" : "timer",
           leadMin * 1000.0 / rate, leadMax * 1000.0 / rate, leadSum * 1000.0 / rate / checks,
           player.Report().hardwareLatency / 10000.0);
    // The position is where the engine has taken the buffer to: never behind what the device has
    // played, and ahead of it by no more than the transfers in flight.
    EXPECT_GE(leadMin, 0);
    EXPECT_LE(leadMax, LONGLONG(rate) * 10 / 1000);
    // The engine moves the position a transfer at a time: a few milliseconds either way.
    EXPECT_NEAR(double(position.Read() - positionBefore), double(rate) * (checks / 1000.0), rate / 100.0);
    // The client's signal is still what the device plays, and capture still delivers the device's.
    EXPECT_TRUE(played->Locked());
    if (duplex) {
        EXPECT_TRUE(captureLocked());
    }
    // After start-up the device plays every frame the client wrote, in order, and the client is
    // never late.
    EXPECT_EQ(played->Events().size(), playedEventsBefore);
    const ClientReport playerAfter = player.Report();
    EXPECT_EQ(playerAfter.glitches, playerBefore.glitches) << Describe(playerAfter);
    EXPECT_EQ(playerAfter.positionJumps, playerBefore.positionJumps) << Describe(playerAfter);
    EXPECT_EQ(playerAfter.positionRegressions, 0u) << Describe(playerAfter);
    EXPECT_EQ(playerAfter.stalls, playerBefore.stalls) << Describe(playerAfter);
    EXPECT_TRUE(playerAfter.violations.empty()) << Describe(playerAfter);
    EXPECT_EQ(playerAfter.failure, STATUS_SUCCESS) << Describe(playerAfter);
    if (duplex) {
        const ClientReport recorderAfter = recorder->Report();
        EXPECT_EQ(recorderAfter.glitches, recorderBefore.glitches) << Describe(recorderAfter);
        EXPECT_EQ(recorderAfter.positionJumps, recorderBefore.positionJumps) << Describe(recorderAfter);
        EXPECT_EQ(recorderAfter.positionRegressions, 0u) << Describe(recorderAfter);
        EXPECT_TRUE(recorderAfter.violations.empty()) << Describe(recorderAfter);
        EXPECT_EQ(recorderAfter.failure, STATUS_SUCCESS) << Describe(recorderAfter);
        recorder->Stop();
    }
    player.Stop();
    EXPECT_TRUE(player.Report().violations.empty()) << Describe(player.Report());
    EXPECT_FALSE(sim::RequestedTimerResolution().has_value()) << "the stream left the clock's resolution raised";
    // The closed pins still hold the miniport; the system lets the device go only after the
    // clients' handles are gone.
    recorder.reset();
    playerHolder.reset();
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

// A duplex device pulled out while Windows plays and records through it: its transfers fail as
// gone, plug and play's surprise removal follows, and the streams stop moving without breaking
// the port's contract; the clients close their pins and the driver lets the device go with
// nothing of it left (the test's leak checks see the pool).
TEST(WaveRtSurpriseRemoval, PlayingAndRecordingStreamsStopAndTheDeviceGoes) {
    sim::clock::VirtualClock clock;
    coretest::DriverOnBus driver;
    driver.Plug(coretest::Profile("hs-implicit-data-2.0"));
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    PUNKNOWN port = sim::portcls::SubdevicePort(driver.Fdo(), driver.Subdevices().back());
    ASSERT_NE(port, nullptr);
    const std::optional<ULONG> playbackPin = sim::portcls::StreamingPin(port, false);
    const std::optional<ULONG> capturePin = sim::portcls::StreamingPin(port, true);
    ASSERT_TRUE(playbackPin.has_value() && capturePin.has_value());
    ClientOptions playOptions;
    playOptions.bufferDuration = 10 * kMs;
    playOptions.source = [](ULONGLONG, PUCHAR, ULONG) {};  // the buffer's silence
    ClientOptions recordOptions = playOptions;
    recordOptions.source = nullptr;
    recordOptions.sink = [](ULONGLONG, const UCHAR*, ULONG) {};
    auto player = std::make_unique<AudioStackClient>(port, *playbackPin, playOptions);
    auto recorder = std::make_unique<AudioStackClient>(port, *capturePin, recordOptions);
    ASSERT_EQ(player->Start(), STATUS_SUCCESS) << Describe(player->Report());
    ASSERT_EQ(recorder->Start(), STATUS_SUCCESS) << Describe(recorder->Report());
    sim::clock::SleepFor(200ms);
    ASSERT_GT(recorder->Report().framesTransferred, 0u) << "capture flows before the device goes";

    driver.Usb().Disconnect();
    ASSERT_TRUE(sim::clock::RunUntil(
        [&] { return InterlockedCompareExchange(&driver.Extension()->deviceGone, 0, 0) != 0; }, 2s))
        << "a transfer reported the device gone";
    EXPECT_EQ(driver.Pnp().SurpriseRemove(driver.Node()), STATUS_SUCCESS);
    sim::clock::SleepFor(100ms);
    const ULONGLONG captured = recorder->Report().framesTransferred;
    sim::clock::SleepFor(100ms);
    EXPECT_EQ(recorder->Report().framesTransferred, captured) << "capture still moves without a device";

    recorder->Stop();
    player->Stop();
    EXPECT_TRUE(player->Report().violations.empty()) << Describe(player->Report());
    EXPECT_TRUE(recorder->Report().violations.empty()) << Describe(recorder->Report());
    recorder.reset();
    player.reset();
    EXPECT_FALSE(sim::RequestedTimerResolution().has_value());
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
}

const WaveCase kCases[] = {
    {"hs-async-dac-2.0", 48000, 10, Scheduling::EventDriven},
    {"hs-async-dac-2.0", 48000, 3, Scheduling::EventDriven},
    {"hs-async-dac-2.0", 48000, 20, Scheduling::TimerDriven},
    {"hs-multichannel-2.0", 0, 10, Scheduling::EventDriven},
    {"hs-multichannel-2.0", 0, 20, Scheduling::EventDriven},
    {"hs-implicit-data-2.0", 0, 10, Scheduling::EventDriven},
    {"hs-implicit-data-2.0", 0, 10, Scheduling::TimerDriven},
};

INSTANTIATE_TEST_SUITE_P(Devices, WaveRtOnVirtualTime, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WaveCase>& info) {
                             std::string name = std::string(info.param.profile) + "_" +
                                                std::to_string(info.param.bufferMs) + "ms_" +
                                                (info.param.scheduling == Scheduling::EventDriven ? "events" : "timer");
                             for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
