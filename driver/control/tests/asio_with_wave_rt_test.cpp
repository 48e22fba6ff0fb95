// ASIO and Windows audio at once: an audio stack client plays through the driver's WaveRT pin
// while an ASIO client streams through the private channel to the same device. The engine mixes
// both playback clients into every packet of a device that also records (an output-only device
// takes one client per direction), so the device must play their sum, held at full scale
// where it overflows, with neither signal losing a frame.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "sim/audio_stack_client.h"
#include "sim/audio_test_signal.h"
#include "sim/portcls_control.h"
#include "streaming_fixture.h"

namespace channeltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 10s;  // of the virtual clock: only catches a stream that stalls
constexpr LONGLONG kMs = 10'000;  // 100-ns units
// What the Windows client plays on every channel: 31/32 of full scale, as a 32-bit sample. The
// ASIO signal's counter pattern climbs from 0, so the sum overflows within the first second.
constexpr LONGLONG kWaveRtLevel = 0x7C000000;

// A sample in a container of `bytes` bytes as a 32-bit sample (the container's top bits).
LONGLONG Scaled(LONG container, UCHAR bytes) { return LONGLONG(container) * (LONGLONG(1) << (32 - 8 * bytes)); }

LONGLONG Saturated(LONGLONG sum) {
    constexpr LONGLONG kMax = 0x7FFFFFFF;
    constexpr LONGLONG kMin = -kMax - 1;
    return sum > kMax ? kMax : sum < kMin ? kMin : sum;
}

class AsioWithWaveRt : public StreamingTest {};

TEST_F(AsioWithWaveRt, TheDevicePlaysTheSaturatedSumOfBothClients) {
    sim::pnp::DeviceNode& node = StartDevice("hs-multichannel-2.0");
    auto asio = NewClient(node);

    // The Windows client first: a constant level in the pin's own containers.
    const std::vector<std::string> subdevices = sim::portcls::RegisteredSubdevices(node.functionalDevice);
    ASSERT_FALSE(subdevices.empty());
    PUNKNOWN port = sim::portcls::SubdevicePort(node.functionalDevice, subdevices.back());
    ASSERT_NE(port, nullptr);
    const std::optional<ULONG> pin = sim::portcls::StreamingPin(port, false);
    ASSERT_TRUE(pin.has_value());
    sim::audio::AudioStackClient* playerSelf = nullptr;
    sim::audio::ClientOptions options;
    options.bufferDuration = 10 * kMs;
    options.source = [&playerSelf](ULONGLONG, PUCHAR frames, ULONG count) {
        const WAVEFORMATEX& wave = playerSelf->Pin()->WaveFormat();
        const UCHAR bytes = UCHAR(wave.nBlockAlign / wave.nChannels);
        const LONG level = LONG(kWaveRtLevel >> (32 - 8 * bytes));
        for (ULONG i = 0; i < count * wave.nChannels; ++i) sim::audio::WriteContainer(frames + i * bytes, bytes, level);
    };
    auto player = std::make_unique<sim::audio::AudioStackClient>(port, *pin, options);
    playerSelf = player.get();
    ASSERT_EQ(player->Start(), STATUS_SUCCESS);
    const WAVEFORMATEX wave = player->Pin()->WaveFormat();  // a copy: the pin goes before the checks
    const ULONG rate = wave.nSamplesPerSec;  // the device's, which the ASIO client streams at too
    sim::clock::SleepFor(200ms);

    // Then the ASIO client, playback only, with the counter pattern at the device's resolution.
    ASSERT_EQ(asio->Acquire(), STATUS_SUCCESS);
    ASSERT_EQ(asio->Prepare({64, false, true, BRK7_SAMPLE_TYPE_INTEGER, false}), STATUS_SUCCESS);
    ASSERT_EQ(asio->Start(), STATUS_SUCCESS);
    const sim::audio::SignalFormat ring = RingSignal(node, *asio, kPlaybackDirection);
    asio->Run(StreamsFor(node, *asio));
    const UCHAR interfaceNumber = Interface(node, kPlaybackDirection);
    const ULONGLONG playedBefore = Audio(node).Playback(interfaceNumber).framesPlayed;
    const ULONGLONG kFrames = rate;  // one second of both together
    ASSERT_TRUE(sim::clock::RunUntil(
        [&] { return Audio(node).Playback(interfaceNumber).framesPlayed >= playedBefore + kFrames + rate / 10; },
        kHangGuard));
    EXPECT_EQ(asio->Stop(), STATUS_SUCCESS);
    const sim::audio::ClientReport report = player->Report();
    player->Stop();
    player.reset();

    EXPECT_EQ(report.glitches, 0u);
    const sim::audio::PlayedAudio played = Audio(node).Played(interfaceNumber);
    const sim::audio::StreamFormat device = DeviceFormat(node, kPlaybackDirection);
    ASSERT_EQ(played.channels, wave.nChannels);
    ASSERT_EQ(played.channels, ring.channels) << "both clients cover every channel";
    const UCHAR bytes = played.subslotBytes;
    // Only the bits the device resolves count.
    const LONGLONG resolutionStep = LONGLONG(1) << (32 - device.bitResolution);
    const auto deviceValue = [&](LONGLONG scaled) { return scaled / resolutionStep; };
    const auto sample = [&](ULONGLONG frame, UCHAR channel) {
        return Scaled(played.samples[frame * played.channels + channel], bytes);
    };

    // The Windows client alone: its level, exactly (the conversion to the device widens).
    ULONGLONG start = 0;
    while (start < played.Frames() && sample(start, 0) == 0) ++start;
    ASSERT_LT(start, played.Frames()) << "the Windows client's level reached the device";
    EXPECT_EQ(deviceValue(sample(start, 0)), deviceValue(kWaveRtLevel));
    // The ASIO signal begins where channel 1 leaves the level: frame 0 of the pattern is 0 on
    // channel 0 but not on channel 1.
    while (start < played.Frames() && deviceValue(sample(start, 1)) == deviceValue(kWaveRtLevel)) ++start;
    ASSERT_LT(start + kFrames, played.Frames()) << "a second of both clients";

    ULONGLONG saturated = 0;
    for (ULONGLONG frame = 0; frame < kFrames; ++frame) {
        for (UCHAR channel = 0; channel < played.channels; ++channel) {
            const LONG asioSample = sim::audio::CaptureSample(frame, channel, ring.bitResolution, ring.subslotBytes);
            const LONGLONG expected = Saturated(Scaled(asioSample, ring.subslotBytes) + kWaveRtLevel);
            if (expected == 0x7FFFFFFF) ++saturated;
            ASSERT_EQ(deviceValue(sample(start + frame, channel)), deviceValue(expected))
                << "frame " << frame << " of the ASIO signal, channel " << int(channel);
        }
    }
    EXPECT_GT(saturated, 0u) << "the sum overflowed somewhere and was held at full scale";
}

}  // namespace
}  // namespace channeltest
