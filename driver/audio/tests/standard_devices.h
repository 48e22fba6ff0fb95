// The two device descriptions most tests start from, one per class release, and the knobs the
// tests turn on them.
#pragma once

#include "audio_test_device.h"

namespace audiotest {

// Release 2.0, high speed unless told otherwise. Playback interface 1 (terminal 1): alternate
// setting 1 carries 2 x 24 bits in 4-byte subslots, 2 carries 2 x 16 bits; data endpoint 0x01
// and feedback endpoint 0x81. Capture interface 2 (terminal 5): 2 x 24 bits in 4 bytes on 0x82.
struct Release2Options {
    sim::usb::Speed speed = sim::usb::Speed::High;
    Bytes controlBlock = StandardControlBlock2();
    UCHAR dataInterval = 1;
    USHORT dataMaxPacket = 512;
    UCHAR feedbackInterval = 4;
    bool withFeedback = true;
    UCHAR captureAttributes = kIsoAsyncData;
    bool withCapture = true;
    USHORT vendorId = 0x1209;
    USHORT productId = 0x7001;
    UCHAR interfaceClass = kAudioClass;
};

inline sim::usb::DeviceSpec Release2Device(const Release2Options& o = {}) {
    std::vector<sim::usb::EndpointSpec> playbackEndpoints = {
        Endpoint(0x01, kIsoAsyncData, o.dataMaxPacket, o.dataInterval, v2::ClassEndpoint())};
    if (o.withFeedback) playbackEndpoints.push_back(Endpoint(0x81, kIsoFeedback, 4, o.feedbackInterval));
    std::vector<sim::usb::EndpointSpec> playback16 = playbackEndpoints;
    std::vector<sim::usb::InterfaceSpec> interfaces = {
        ControlInterface(0, o.controlBlock, o.interfaceClass),
        StreamingInterfaceSpec(1,
                               {{Join({v2::General(1, 2), v2::FormatTypeI(4, 24)}), playbackEndpoints},
                                {Join({v2::General(1, 2), v2::FormatTypeI(2, 16)}), playback16}},
                               o.interfaceClass)};
    if (o.withCapture) {
        interfaces.push_back(StreamingInterfaceSpec(
            2, {{Join({v2::General(5, 2), v2::FormatTypeI(4, 24)}), {Endpoint(0x82, o.captureAttributes, 512, 1)}}},
            o.interfaceClass));
    }
    return DeviceOf(o.speed, std::move(interfaces), o.vendorId, o.productId);
}

// A release 2.0 model answering clocks 0x28 and 0x29 with the given rates.
inline std::shared_ptr<TestAudioBehavior> Release2Behavior(std::vector<std::array<ULONG, 3>> ranges = {
                                                               {44100, 44100, 0}, {48000, 48000, 0},
                                                               {96000, 96000, 0}}) {
    auto behavior = std::make_shared<TestAudioBehavior>(true);
    behavior->SetClock(0x28, 48000, ranges);
    behavior->SetClock(0x29, 48000, ranges);
    return behavior;
}

// Release 1.0, full speed. IT 1 -> FU 2 -> OT 3 for playback, IT 4 -> OT 5 for capture.
// Playback interface 1: alternate 1 is 2 x 16 bits, 2 is 2 x 24 bits in 3 bytes, both at
// 44100 and 48000 Hz on adaptive endpoint 0x01 with the sampling frequency control. Capture
// interface 2: 2 x 16 bits at 44100 and 48000 Hz on asynchronous endpoint 0x82 without it.
inline Bytes StandardControlBlock1() {
    Bytes entities = Join({v1::InputTerminal(1, kUsbTerminalStreaming, 2), v1::FeatureUnit(2, 1, 2, {0x0003, 0, 0}),
                           v1::OutputTerminal(3, kSpeakerTerminal, 2), v1::InputTerminal(4, kMicrophoneTerminal, 2),
                           v1::OutputTerminal(5, kUsbTerminalStreaming, 4)});
    return Join({v1::Header(ULONG(10 + entities.size()), {1, 2}), entities});
}

inline sim::usb::DeviceSpec Release1Device(Bytes controlBlock = StandardControlBlock1(),
                                           Bytes captureClassEndpoint = v1::ClassEndpoint(0x00),
                                           USHORT captureMaxPacket = 196) {
    return DeviceOf(
        sim::usb::Speed::Full,
        {ControlInterface(0, std::move(controlBlock)),
         StreamingInterfaceSpec(
             1, {{Join({v1::General(1), v1::FormatTypeI(2, 2, 16, {44100, 48000})}),
                  {AudioEndpoint(0x01, kIsoAdaptiveData, 196, 0, v1::ClassEndpoint(0x01))}},
                 {Join({v1::General(1), v1::FormatTypeI(2, 3, 24, {44100, 48000})}),
                  {AudioEndpoint(0x01, kIsoAdaptiveData, 294, 0, v1::ClassEndpoint(0x01))}}}),
         StreamingInterfaceSpec(2, {{Join({v1::General(5), v1::FormatTypeI(2, 2, 16, {44100, 48000})}),
                                     {AudioEndpoint(0x82, kIsoAsyncData, captureMaxPacket, 0, std::move(captureClassEndpoint))}}})});
}

// A release 1.0 model whose capture endpoint 0x82 reports `captureRate` and whose endpoint
// 0x01 takes rates.
inline std::shared_ptr<TestAudioBehavior> Release1Behavior(ULONG captureRate = 48000) {
    auto behavior = std::make_shared<TestAudioBehavior>(false);
    Bytes rate = {UCHAR(captureRate), UCHAR(captureRate >> 8), UCHAR(captureRate >> 16)};
    behavior->SetControl(2, 0x81, 0x82, 1, 0, rate);
    behavior->SetControl(2, 0x81, 0x01, 1, 0, {0x00, 0x00, 0x00});
    return behavior;
}

}  // namespace audiotest
