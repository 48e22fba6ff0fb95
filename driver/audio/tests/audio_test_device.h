// Virtual USB audio devices for the audio function layer's tests: class-specific descriptor
// bytes for both class releases, a device description with a control interface and streaming
// interfaces, a device model answering the class and vendor requests and exchanging endpoint
// data, and a harness that brings a CUSBAudioCL up on the simulated bus.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "audio/usb_audio_client.h"
#include "base/pool_allocation.h"
#include "sim/usb_bus.h"

namespace audiotest {

using Bytes = std::vector<UCHAR>;
constexpr auto kHangGuard = std::chrono::milliseconds(60000);

constexpr UCHAR kAudioClass = 0x01;
constexpr UCHAR kVendorClass = 0xFF;
constexpr UCHAR kControlSubclass = 0x01;
constexpr UCHAR kStreamingSubclass = 0x02;
constexpr UCHAR kIsoAsyncData = 0x05;         // isochronous, asynchronous, data
constexpr UCHAR kIsoAdaptiveData = 0x09;      // isochronous, adaptive, data
constexpr UCHAR kIsoSyncData = 0x0D;          // isochronous, synchronous, data
constexpr UCHAR kIsoImplicitData = 0x25;      // isochronous, asynchronous, implicit feedback data
constexpr UCHAR kIsoFeedback = 0x11;          // isochronous, no sync, feedback
constexpr UCHAR kIsoRelease1Sync = 0x01;      // release 1.0 synch endpoint: isochronous, no sync
constexpr USHORT kUsbTerminalStreaming = 0x0101;
constexpr USHORT kSpeakerTerminal = 0x0301;
constexpr USHORT kMicrophoneTerminal = 0x0201;

inline void PutWord(Bytes& bytes, ULONG value) {
    bytes.push_back(UCHAR(value));
    bytes.push_back(UCHAR(value >> 8));
}
inline void PutDword(Bytes& bytes, ULONG value) {
    PutWord(bytes, value & 0xFFFF);
    PutWord(bytes, value >> 16);
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// ---- Release 2.0 audio control descriptors ----
namespace v2 {
inline Bytes Header(ULONG totalLength) {
    Bytes d = {9, 0x24, 1, 0x00, 0x02, 0x08};
    PutWord(d, totalLength);
    d.push_back(0);
    return d;
}
// bmControls 0x07: frequency read/write, validity readable.
inline Bytes ClockSource(UCHAR id, UCHAR controls = 0x07) { return {8, 0x24, 10, id, 0x03, controls, 0, 0}; }
inline Bytes ClockSelector(UCHAR id, Bytes sources) {
    Bytes d = {UCHAR(7 + sources.size()), 0x24, 11, id, UCHAR(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    d.push_back(0x03);
    d.push_back(0);
    return d;
}
inline Bytes ClockMultiplier(UCHAR id, UCHAR source) { return {7, 0x24, 12, id, source, 0x00, 0}; }
inline Bytes InputTerminal(UCHAR id, USHORT type, UCHAR clock, UCHAR channels, USHORT controls = 0) {
    Bytes d = {17, 0x24, 2, id};
    PutWord(d, type);
    d.push_back(0);
    d.push_back(clock);
    d.push_back(channels);
    PutDword(d, 0);
    d.push_back(0);
    PutWord(d, controls);
    d.push_back(0);
    return d;
}
inline Bytes OutputTerminal(UCHAR id, USHORT type, UCHAR source, UCHAR clock, USHORT controls = 0) {
    Bytes d = {12, 0x24, 3, id};
    PutWord(d, type);
    d.push_back(0);
    d.push_back(source);
    d.push_back(clock);
    PutWord(d, controls);
    d.push_back(0);
    return d;
}
// bmaControls per entry (master first).
inline Bytes FeatureUnit(UCHAR id, UCHAR source, std::vector<ULONG> controls) {
    Bytes d = {UCHAR(6 + 4 * controls.size()), 0x24, 6, id, source};
    for (ULONG c : controls) PutDword(d, c);
    d.push_back(0);
    return d;
}
// General descriptor: format type I with bmFormats.
inline Bytes General(UCHAR terminal, UCHAR channels, ULONG formats = 0x01) {
    Bytes d = {16, 0x24, 1, terminal, 0, 1};
    PutDword(d, formats);
    d.push_back(channels);
    PutDword(d, 0);
    d.push_back(0);
    return d;
}
inline Bytes FormatTypeI(UCHAR subslotBytes, UCHAR bits) { return {6, 0x24, 2, 1, subslotBytes, bits}; }
inline Bytes ClassEndpoint() { return {8, 0x25, 1, 0, 0, 0, 0, 0}; }
}  // namespace v2

// ---- Release 1.0 audio control descriptors ----
namespace v1 {
inline Bytes Header(ULONG totalLength, Bytes streamingInterfaces) {
    Bytes d = {UCHAR(8 + streamingInterfaces.size()), 0x24, 1, 0x00, 0x01};
    PutWord(d, totalLength);
    d.push_back(UCHAR(streamingInterfaces.size()));
    d.insert(d.end(), streamingInterfaces.begin(), streamingInterfaces.end());
    return d;
}
inline Bytes InputTerminal(UCHAR id, USHORT type, UCHAR channels) {
    Bytes d = {12, 0x24, 2, id};
    PutWord(d, type);
    d.push_back(0);
    d.push_back(channels);
    PutWord(d, 0);
    d.push_back(0);
    d.push_back(0);
    return d;
}
inline Bytes OutputTerminal(UCHAR id, USHORT type, UCHAR source) {
    Bytes d = {9, 0x24, 3, id};
    PutWord(d, type);
    d.push_back(0);
    d.push_back(source);
    d.push_back(0);
    return d;
}
inline Bytes FeatureUnit(UCHAR id, UCHAR source, UCHAR controlSize, std::vector<ULONG> controls) {
    Bytes d = {UCHAR(7 + controlSize * controls.size()), 0x24, 6, id, source, controlSize};
    for (ULONG c : controls) {
        for (UCHAR i = 0; i < controlSize; ++i) d.push_back(UCHAR(c >> (8 * i)));
    }
    d.push_back(0);
    return d;
}
inline Bytes ProcessingUnit(UCHAR id, UCHAR source) { return {13, 0x24, 7, id, 0x01, 0x00, 1, source, 2, 0, 0, 0, 0}; }
inline Bytes General(UCHAR terminal, USHORT formatTag = 1) {
    Bytes d = {7, 0x24, 1, terminal, 1};
    PutWord(d, formatTag);
    return d;
}
// bSamFreqType = the number of rates, or 0 with {lower, upper} for a continuous range.
inline Bytes FormatTypeI(UCHAR channels, UCHAR subframeBytes, UCHAR bits, std::vector<ULONG> rates,
                         bool continuous = false) {
    Bytes d = {UCHAR(8 + 3 * rates.size()), 0x24, 2, 1, channels, subframeBytes, bits,
               UCHAR(continuous ? 0 : rates.size())};
    for (ULONG rate : rates) {
        d.push_back(UCHAR(rate));
        d.push_back(UCHAR(rate >> 8));
        d.push_back(UCHAR(rate >> 16));
    }
    return d;
}
// bmAttributes bit 0: sampling frequency control.
inline Bytes ClassEndpoint(UCHAR attributes) { return {7, 0x25, 1, attributes, 0, 0, 0}; }
}  // namespace v1

// ---- Device descriptions ----

inline sim::usb::EndpointSpec Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval,
                                       Bytes trailing = {}) {
    sim::usb::EndpointSpec endpoint;
    endpoint.address = address;
    endpoint.attributes = attributes;
    endpoint.maxPacketSize = maxPacket;
    endpoint.interval = interval;
    endpoint.trailing = std::move(trailing);
    return endpoint;
}
// Release 1.0 9-byte endpoint naming its synch endpoint.
inline sim::usb::EndpointSpec AudioEndpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR synchAddress,
                                            Bytes trailing = {}) {
    sim::usb::EndpointSpec endpoint = Endpoint(address, attributes, maxPacket, 1, std::move(trailing));
    endpoint.audioLayout = true;
    endpoint.synchAddress = synchAddress;
    return endpoint;
}

struct StreamAlternate {
    Bytes classSpecific;  // general and format type descriptors
    std::vector<sim::usb::EndpointSpec> endpoints;
};

inline sim::usb::AlternateSettingSpec AlternateOf(UCHAR setting, UCHAR interfaceClass, UCHAR subclass,
                                                  Bytes trailing, std::vector<sim::usb::EndpointSpec> endpoints) {
    sim::usb::AlternateSettingSpec alternate;
    alternate.alternateSetting = setting;
    alternate.interfaceClass = interfaceClass;
    alternate.interfaceSubClass = subclass;
    alternate.trailing = std::move(trailing);
    alternate.endpoints = std::move(endpoints);
    return alternate;
}

inline sim::usb::InterfaceSpec ControlInterface(UCHAR number, Bytes block, UCHAR interfaceClass = kAudioClass) {
    return {number, {AlternateOf(0, interfaceClass, kControlSubclass, std::move(block), {})}};
}

// Alternate setting 0 without endpoints, then the given ones numbered from 1.
inline sim::usb::InterfaceSpec StreamingInterfaceSpec(UCHAR number, std::vector<StreamAlternate> alternates,
                                                      UCHAR interfaceClass = kAudioClass) {
    sim::usb::InterfaceSpec spec{number, {AlternateOf(0, interfaceClass, kStreamingSubclass, {}, {})}};
    UCHAR setting = 1;
    for (StreamAlternate& alternate : alternates) {
        spec.alternates.push_back(AlternateOf(setting++, interfaceClass, kStreamingSubclass,
                                              std::move(alternate.classSpecific), std::move(alternate.endpoints)));
    }
    return spec;
}

inline sim::usb::DeviceSpec DeviceOf(sim::usb::Speed speed, std::vector<sim::usb::InterfaceSpec> interfaces,
                                     USHORT vendorId = 0x1209, USHORT productId = 0x7001) {
    sim::usb::DeviceSpec spec;
    spec.speed = speed;
    spec.bcdUSB = 0x0200;
    spec.idVendor = vendorId;
    spec.idProduct = productId;
    sim::usb::ConfigurationSpec configuration;
    configuration.interfaces = std::move(interfaces);
    spec.configurations.push_back(std::move(configuration));
    return spec;
}

// The release 2.0 control block of a playback + capture interface on clock 0x28:
// IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker); IT 4 (microphone) -> OT 5 (USB streaming).
inline Bytes StandardControlBlock2(UCHAR playbackClock = 0x28, UCHAR captureClock = 0x28) {
    Bytes entities = Join({v2::ClockSource(0x28), v2::ClockSource(0x29),
                           v2::InputTerminal(1, kUsbTerminalStreaming, playbackClock, 2),
                           v2::FeatureUnit(2, 1, {0x0000000F, 0x0000000C, 0x0000000C}),
                           v2::OutputTerminal(3, kSpeakerTerminal, 2, playbackClock),
                           v2::InputTerminal(4, kMicrophoneTerminal, captureClock, 2),
                           v2::OutputTerminal(5, kUsbTerminalStreaming, 4, captureClock)});
    return Join({v2::Header(ULONG(9 + entities.size())), entities});
}

// ---- Device model ----

// Answers class requests from a table of controls (CUR values, RANGE replies, release 1.0
// MIN/MAX/RES), takes SET CUR into it, and exchanges isochronous data.
class TestAudioBehavior : public sim::usb::DeviceBehavior {
public:
    explicit TestAudioBehavior(bool release2) : m_release2(release2) {}

    // Recipient 1 = interface (entity ID in `target`), 2 = endpoint (address in `target`).
    void SetControl(UCHAR recipient, UCHAR request, UCHAR target, UCHAR selector, UCHAR channel, Bytes value) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_controls[Key{recipient, request, target, selector, channel}] = std::move(value);
    }
    std::optional<Bytes> Control(UCHAR recipient, UCHAR request, UCHAR target, UCHAR selector, UCHAR channel) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_controls.find(Key{recipient, request, target, selector, channel});
        if (found == m_controls.end()) return std::nullopt;
        return found->second;
    }
    // Release 2.0 clock source: current rate, RANGE subranges {min, max, res}, validity.
    void SetClock(UCHAR id, ULONG rate, std::vector<std::array<ULONG, 3>> ranges, bool valid = true) {
        Bytes cur;
        PutDword(cur, rate);
        SetControl(1, 1, id, 1, 0, cur);
        Bytes range;
        PutWord(range, ULONG(ranges.size()));
        for (const auto& r : ranges) {
            for (ULONG v : r) PutDword(range, v);
        }
        SetControl(1, 2, id, 1, 0, range);
        SetControl(1, 1, id, 2, 0, {UCHAR(valid ? 1 : 0)});
    }
    // Feedback packets the feedback endpoint sends, one per IN packet, repeating the last.
    void SetFeedbackPackets(UCHAR endpoint, std::vector<Bytes> packets) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_feedbackEndpoint = endpoint;
        m_feedbackPackets = std::move(packets);
        m_feedbackNext = 0;
    }
    // Every IN packet of `endpoint` carries `bytes` bytes of 0x5A.
    void SetCapturePackets(UCHAR endpoint, ULONG bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_captureEndpoint = endpoint;
        m_captureBytes = bytes;
    }
    struct OutPacket {
        ULONG frame;
        Bytes data;
    };
    std::vector<OutPacket> OutPackets() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_out;
    }
    std::vector<ULONG> OutPacketLengths() const {
        std::vector<ULONG> lengths;
        for (const OutPacket& packet : OutPackets()) lengths.push_back(ULONG(packet.data.size()));
        return lengths;
    }

    sim::usb::ControlResult ControlRequest(const sim::usb::SetupPacket& setup, Bytes& data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (setup.bmRequestType == 0x41 && setup.bRequest == 0) {
            m_streamModes.push_back({UCHAR(setup.wIndex), setup.wValue});
            return sim::usb::ControlResult::Ack;
        }
        if (setup.Type() != 0x20) return sim::usb::ControlResult::Stall;
        const UCHAR recipient = setup.Recipient();
        const UCHAR target = UCHAR(recipient == 1 ? setup.wIndex >> 8 : setup.wIndex & 0xFF);
        const UCHAR selector = UCHAR(setup.wValue >> 8);
        const UCHAR channel = UCHAR(setup.wValue & 0xFF);
        // SET CUR lands where GET CUR reads: bRequest 1 under release 2.0, 0x81 under 1.0.
        UCHAR request = setup.bRequest;
        const bool endpointRelease1 = recipient == 2 || !m_release2;
        if (!setup.In()) request = endpointRelease1 ? UCHAR(request | 0x80) : request;
        const auto found = m_controls.find(Key{recipient, request, target, selector, channel});
        if (found == m_controls.end()) return sim::usb::ControlResult::Stall;
        if (setup.In()) {
            data = found->second;
        } else {
            found->second = data;
        }
        return sim::usb::ControlResult::Ack;
    }
    ULONG ProduceIn(const sim::usb::PacketContext& packet, UCHAR* data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (packet.endpoint == m_feedbackEndpoint && !m_feedbackPackets.empty()) {
            const Bytes& value = m_feedbackPackets[m_feedbackNext];
            if (m_feedbackNext + 1 < m_feedbackPackets.size()) ++m_feedbackNext;
            const ULONG bytes = ULONG(value.size()) < packet.maxBytes ? ULONG(value.size()) : packet.maxBytes;
            std::copy(value.begin(), value.begin() + bytes, data);
            return bytes;
        }
        if (packet.endpoint == m_captureEndpoint) {
            const ULONG bytes = m_captureBytes < packet.maxBytes ? m_captureBytes : packet.maxBytes;
            std::fill(data, data + bytes, UCHAR(0x5A));
            return bytes;
        }
        return 0;
    }
    void ConsumeOut(const sim::usb::PacketContext& packet, const UCHAR* data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_out.push_back({packet.frame, Bytes(data, data + packet.maxBytes)});
    }
    std::vector<std::pair<UCHAR, USHORT>> StreamModes() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_streamModes;
    }

private:
    using Key = std::tuple<UCHAR, UCHAR, UCHAR, UCHAR, UCHAR>;
    mutable std::mutex m_lock;
    bool m_release2;
    std::map<Key, Bytes> m_controls;
    UCHAR m_feedbackEndpoint = 0;
    std::vector<Bytes> m_feedbackPackets;
    size_t m_feedbackNext = 0;
    UCHAR m_captureEndpoint = 0;
    ULONG m_captureBytes = 0;
    std::vector<OutPacket> m_out;
    std::vector<std::pair<UCHAR, USHORT>> m_streamModes;
};

// Transfer callbacks as they arrive (at DISPATCH_LEVEL on the bus thread).
class Completions {
public:
    struct Record {
        NTSTATUS status;
        ULONG bytes;
        ULONG startFrame;
        ULONG frames;
    };
    static void Callback(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames) {
        auto* self = static_cast<Completions*>(context);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_records.push_back({status, bytes, startFrame, frames});
        self->m_arrived.notify_all();
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records.size();
    }
    // The first `count` records; fails the test after the hang guard.
    std::vector<Record> WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        const bool arrived = m_arrived.wait_for(lock, kHangGuard, [&] { return m_records.size() >= count; });
        EXPECT_TRUE(arrived) << "only " << m_records.size() << " of " << count << " callbacks arrived";
        return m_records;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Record> m_records;
};

// A bus whose frame clock stands until the test moves it.
inline sim::usb::BusOptions PausedClock() {
    sim::usb::BusOptions options;
    options.clockRunning = false;
    return options;
}

// ---- Harness ----

// A bus with one plugged device, a device object of a test driver and a CUSBAudioCL made the
// way the driver makes it. Teardown: completions delivered, function, device object, bus.
class AudioHarness {
public:
    explicit AudioHarness(const sim::usb::DeviceSpec& spec, std::shared_ptr<TestAudioBehavior> behavior = nullptr,
                          sim::usb::BusOptions options = {})
        : m_behavior(behavior), m_bus(options), m_device(m_bus.Plug(spec, behavior)) {
        EXPECT_EQ(IoCreateDevice(&m_driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &m_ownDevice), STATUS_SUCCESS);
        m_audio = new (NonPagedPoolNx, kDriverPoolTag) CUSBAudioCL();
    }
    ~AudioHarness() {
        m_bus.WaitForCompletions(kHangGuard);
        delete m_audio;
        if (m_ownDevice != nullptr) IoDeleteDevice(m_ownDevice);
    }
    AudioHarness(const AudioHarness&) = delete;
    AudioHarness& operator=(const AudioHarness&) = delete;

    NTSTATUS Initialize() { return m_audio->Initialize(m_bus.PhysicalDeviceObject(m_device), m_ownDevice, 8); }
    // Initialize and Configure, both required to succeed.
    void Start() {
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(m_audio->Configure(), STATUS_SUCCESS);
    }

    CUSBAudioCL& Audio() { return *m_audio; }
    TestAudioBehavior& Behavior() { return *m_behavior; }
    sim::usb::Bus& Bus() { return m_bus; }
    // Paused clock: moves it on frame by frame until `completions` holds `count` callbacks.
    void RunUntil(Completions& completions, size_t count) {
        constexpr ULONG kFrameGuard = 10000;
        for (ULONG frame = 0; frame < kFrameGuard && completions.Count() < count; ++frame) m_bus.AdvanceClock(1);
        EXPECT_GE(completions.Count(), count) << "transfers still pending after " << kFrameGuard << " frames";
    }
    sim::usb::VirtualDevice& Device() { return m_device; }

private:
    std::shared_ptr<TestAudioBehavior> m_behavior;
    sim::usb::Bus m_bus;
    sim::usb::VirtualDevice& m_device;
    DRIVER_OBJECT m_driver{};
    PDEVICE_OBJECT m_ownDevice = nullptr;
    CUSBAudioCL* m_audio = nullptr;
};

// The class requests the device saw (setup packets of type class or vendor).
inline std::vector<sim::usb::SetupPacket> ClassRequests(const sim::usb::VirtualDevice& device) {
    std::vector<sim::usb::SetupPacket> requests;
    for (const sim::usb::SetupPacket& setup : device.ControlLog()) {
        if (setup.Type() != 0) requests.push_back(setup);
    }
    return requests;
}

}  // namespace audiotest
