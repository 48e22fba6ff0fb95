// Streaming through the private channel on the virtual clock: a started catalogue device under
// the whole driver, and ASIO clients in processes of their own. The clock comes first, so that
// it outlives the bus and the driver.
#pragma once

#include <memory>

#include "channel_fixture.h"
#include "core/audio_adapter.h"
#include "sim/audio_test_signal.h"
#include "sim/clock.h"
#include "sim/stream_checker.h"
#include "simulated_asio_client.h"

namespace channeltest {

// The DSD word a client plays as frame `frame` of `channel`: bits that DSD silence never has
// and that no PCM conversion would keep, so any change shows.
inline LONG DsdWord(ULONGLONG frame, UCHAR channel) {
    const ULONG word = ULONG(frame * 2 + channel) * 2654435761u;
    return LONG(word == 0x96969696u ? word ^ 1u : word);
}

// The test signal's layout in a ring whose samples are `ringBitsPerSample` wide, for a device
// stream of `device`'s channels and bit resolution.
inline sim::audio::SignalFormat SignalOf(const sim::audio::StreamFormat& device, ULONG ringBitsPerSample) {
    return {device.channels, device.bitResolution, UCHAR(ringBitsPerSample / 8)};
}

struct VirtualTime {
    sim::clock::VirtualClock clock{"test thread"};
};

class StreamingTest : public VirtualTime, public ChannelTest {
protected:
    std::unique_ptr<SimulatedAsioClient> NewClient(const sim::pnp::DeviceNode& node, const char* process = "asio host") {
        auto client = std::make_unique<SimulatedAsioClient>(ControlPath(node), process);
        EXPECT_TRUE(client->Opened());
        return client;
    }

    static CAudioAdapter& Adapter(const sim::pnp::DeviceNode& node) {
        return *CAudioAdapter::FromInterface(AdapterOf(node));
    }

    // The virtual device behind a node started by this fixture, and its streaming interfaces.
    sim::audio::AudioDevice& Audio(const sim::pnp::DeviceNode& node) {
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            if (m_nodes[i] == &node) return *m_devices[i];
        }
        ADD_FAILURE() << "no device behind the node";
        return *m_devices.front();
    }
    static UCHAR Interface(const sim::pnp::DeviceNode& node, ULONG direction) {
        const StreamingInterface* stream = Adapter(node).UsbAudio().StreamFor(direction);
        return stream != nullptr ? stream->interfaceNumber : 0;
    }
    // What the device streams in a direction now.
    sim::audio::StreamFormat DeviceFormat(const sim::pnp::DeviceNode& node, ULONG direction) {
        const UCHAR interfaceNumber = Interface(node, direction);
        return direction == kPlaybackDirection ? Audio(node).Playback(interfaceNumber).format
                                               : Audio(node).Capture(interfaceNumber).format;
    }
    // The layout of the test signal in a ring of a started client, from what the device streams.
    sim::audio::SignalFormat RingSignal(const sim::pnp::DeviceNode& node, SimulatedAsioClient& client, ULONG direction) {
        UserRing* ring = direction == kPlaybackDirection ? client.PlaybackRing() : client.CaptureRing();
        const sim::audio::StreamFormat device = DeviceFormat(node, direction);
        return SignalOf(device, ring->Header().bytesPerFrame / device.channels * 8);
    }
    // The layout of the test signal in what the device plays.
    sim::audio::SignalFormat PlayedSignal(const sim::pnp::DeviceNode& node) {
        const sim::audio::StreamFormat device = DeviceFormat(node, kPlaybackDirection);
        return SignalOf(device, device.subslotBytes * 8);
    }

    // A started client's streams: the test signal in the playback ring's samples at the
    // device's bit resolution (DSD words in DSD mode), and what it captured fed to `captured`.
    ClientStreams StreamsFor(const sim::pnp::DeviceNode& node, SimulatedAsioClient& client,
                             sim::audio::StreamChecker* captured = nullptr) {
        ClientStreams streams;
        if (client.PlaybackRing() != nullptr) {
            const sim::audio::SignalFormat format = RingSignal(node, client, kPlaybackDirection);
            const bool dsd = client.Setup().dsd;
            auto next = std::make_shared<ULONGLONG>(0);
            streams.produce = [format, dsd, next](UCHAR* data, ULONG frames) {
                for (ULONG frame = 0; frame < frames; ++frame, ++*next) {
                    for (UCHAR channel = 0; channel < format.channels; ++channel, data += format.subslotBytes) {
                        const LONG sample = dsd ? DsdWord(*next, channel)
                                                : sim::audio::CaptureSample(*next, channel, format.bitResolution,
                                                                            format.subslotBytes);
                        sim::audio::WriteContainer(data, format.subslotBytes, sample);
                    }
                }
            };
        }
        if (client.CaptureRing() != nullptr && captured != nullptr) {
            const sim::audio::SignalFormat format = RingSignal(node, client, kCaptureDirection);
            streams.consume = [format, captured](const UCHAR* data, ULONG frames) {
                std::vector<LONG> samples(size_t(frames) * format.channels);
                for (size_t i = 0; i < samples.size(); ++i) {
                    samples[i] = sim::audio::ReadContainer(data + i * format.subslotBytes, format.subslotBytes);
                }
                captured->Feed(samples.data(), frames, 0);
            };
        }
        return streams;
    }
};

}  // namespace channeltest
