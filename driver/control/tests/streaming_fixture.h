// Streaming through the private channel on the virtual clock: a started catalogue device under
// the whole driver, and ASIO clients in processes of their own. The clock comes first, so that
// it outlives the bus and the driver.
#pragma once

#include <memory>

#include "asio_test_client.h"
#include "channel_fixture.h"
#include "core/audio_adapter.h"
#include "sim/clock.h"

namespace channeltest {

struct VirtualTime {
    sim::clock::VirtualClock clock{"test thread"};
};

class StreamingTest : public VirtualTime, public ChannelTest {
protected:
    std::unique_ptr<AsioTestClient> NewClient(const sim::pnp::DeviceNode& node, const char* process = "asio host") {
        auto client = std::make_unique<AsioTestClient>(ControlPath(node), process);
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
    // The layout of the test signal in each ring, from what the device streams once started.
    StreamSignals SignalsFor(const sim::pnp::DeviceNode& node, AsioTestClient& client) {
        StreamSignals signals{};
        if (UserRing* ring = client.PlaybackRing()) {
            const sim::audio::StreamFormat device = DeviceFormat(node, kPlaybackDirection);
            signals.playback = SignalOf(device, ring->Header().bytesPerFrame / device.channels * 8);
        }
        if (UserRing* ring = client.CaptureRing()) {
            const sim::audio::StreamFormat device = DeviceFormat(node, kCaptureDirection);
            signals.capture = SignalOf(device, ring->Header().bytesPerFrame / device.channels * 8);
        }
        return signals;
    }
};

}  // namespace channeltest
