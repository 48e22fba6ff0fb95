// The streaming engine on every kind of catalogue device, on the simulation's virtual clock:
// a source plays the device's test signal and capture delivers it, while the device's clock
// runs 500 ppm slow, exact or 500 ppm fast. Checked online as the device plays and as capture
// arrives: after start-up not a single frame may be dropped, repeated or replaced by silence,
// the device's FIFOs neither underrun nor overrun, and the engine never rebuilds a stream.
// Virtual time makes this independent of the machine's load; it is as exact as the hardware.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/driver_globals.h"
#include "driver_on_bus.h"
#include "engine/latency_target.h"
#include "engine_test_endpoints.h"
#include "sim/audio_test_signal.h"
#include "sim/clock.h"
#include "sim/stream_checker.h"
#include "usb/endpoint_attributes.h"

namespace {

using namespace std::chrono_literals;
using coretest::CheckingSink;
using coretest::SignalSource;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow the device model down forty times (a simulated second of a duplex
// device takes about twenty): they check the memory and the races of one device of each
// pacing kind for a simulated second.
constexpr bool kSanitizerBuild = true;
constexpr ULONG kSeconds = 1;
#else
constexpr bool kSanitizerBuild = false;
constexpr ULONG kSeconds = 60;
#endif
constexpr ULONG kLongSeconds = 600;
// Start-up: the first packets, the FIFOs' fill and the feedback's first values settle.
constexpr auto kSettle = 100ms;

struct DeviceCase {
    const char* profile;
    ULONG pendingRate;  // for a device whose streams choose their rate
    ULONG controllerVendor = 0;
    USB_CONTROLLER_FLAVOR controllerFlavor = EHCI_Generic;
};

struct VirtualStreamingCase {
    DeviceCase device;
    LONG driftPpm;
    ULONG seconds;
};

std::string Describe(const std::vector<sim::audio::StreamEvent>& events) {
    static const char* const kKinds[] = {"dropped", "duplicated", "repeated", "silence", "swapped channels",
                                         "not the signal"};
    std::string text;
    for (size_t i = 0; i < events.size() && i < 8; ++i) {
        const sim::audio::StreamEvent& event = events[i];
        text += std::string(kKinds[int(event.kind)]) + " " + std::to_string(event.frames) + " frames at frame " +
                std::to_string(event.position) + "; ";
    }
    return text;
}

// From the bus frame a signal frame was read in to the microframe it left the device in, over
// the run after start-up, against the latency target a capture-paced client keeps. A table
// line per case in the test output (information, not an assertion on timing).
void ReportLatency(const VirtualStreamingCase& c, const ActiveFormat& playback, bool paced, SignalSource& source,
                   const sim::audio::StreamChecker& played) {
    double minimum = 1e9, maximum = 0, sum = 0;
    ULONG samples = 0;
    for (const SignalSource::ReadTime& read : source.Reads()) {
        const std::optional<ULONGLONG> at = played.PlayedAt(read.firstFrame);
        if (!at || *at < read.microframe) continue;
        const double ms = double(*at - read.microframe) / 8.0;
        minimum = std::min(minimum, ms);
        maximum = std::max(maximum, ms);
        sum += ms;
        ++samples;
    }
    if (samples == 0) return;
    const PerformanceValues& performance = g_driver.performance;
    const LatencyTargetInputs inputs = {playback.BytesPerFrame(), playback.sampleRate, 100, performance.param1,
                                        performance.param2,       performance.param3,  g_driver.latencyOverride};
    const double target = double(LatencyTargetBytes(inputs)) / playback.BytesPerFrame() * 1000.0 / playback.sampleRate;
    std::printf("latency %-28s %+5d ppm: measured %6.2f ms mean, %6.2f min, %6.2f max; target %s\n", c.device.profile,
                int(c.driftPpm), sum / samples, minimum, maximum,
                paced ? (std::to_string(target).substr(0, 5) + " ms").c_str() : "none (paced by the packets)");
}

class EngineOnVirtualTime : public testing::TestWithParam<VirtualStreamingCase> {};

TEST_P(EngineOnVirtualTime, PlaysAndCapturesTheSignalWithoutASingleGlitch) {
    const VirtualStreamingCase& c = GetParam();
    sim::clock::VirtualClock clock;
    sim::usb::ControllerIdentity controller;
    if (c.device.controllerVendor != 0) {
        controller.pciVendorId = c.device.controllerVendor;
        controller.flavor = c.device.controllerFlavor;
    }
    coretest::DriverOnBus driver(controller);
    driver.Plug(coretest::Profile(c.device.profile));
    driver.Audio().SetDriftPpm(c.driftPpm);
    ASSERT_EQ(driver.Start(), STATUS_SUCCESS);
    CAudioAdapter& adapter = driver.Adapter();
    if (c.device.pendingRate != 0) {
        ASSERT_EQ(adapter.SetPendingSampleRate(c.device.pendingRate), STATUS_SUCCESS);
    }
    CStreamingEngine& engine = adapter.Engine();
    const bool duplex = adapter.UsbAudio().CaptureStream() != nullptr;
    ASSERT_EQ(engine.StartDirection(kPlaybackDirection), STATUS_SUCCESS);
    const ActiveFormat playback = engine.ActiveFormatOf(kPlaybackDirection);
    const ActiveFormat capture = duplex ? engine.ActiveFormatOf(kCaptureDirection) : ActiveFormat{};
    const UCHAR playbackBits = UCHAR(playback.bitsPerSample);
    sim::audio::StreamChecker played({UCHAR(playback.channels), playbackBits, UCHAR(playbackBits / 8)});
    const UCHAR interface = adapter.UsbAudio().PlaybackStream()->interfaceNumber;
    driver.Audio().SetPlaybackObserver(interface, played.Observer());
    // With capture, the source is paced by it, as a low-latency client is; its frames then go
    // ahead into the packets in flight at the latency target.
    sim::usb::Bus& bus = driver.Bus();
    SignalSource source(playback.channels, playback.sampleRate, playbackBits, duplex,
                        [&bus] { return ULONGLONG(bus.CurrentFrame()) * 8 + 4; });
    ASSERT_EQ(engine.StartPlaybackClient(kAsioPlaybackClient, &source, 100), STATUS_SUCCESS);
    // The capture signal's resolution is the device's: the bits its alternate setting names.
    const sim::audio::CaptureStatus captureStatus = duplex ? driver.Audio().Capture(adapter.UsbAudio().CaptureStream()->interfaceNumber)
                                                           : sim::audio::CaptureStatus{};
    // (An output-only device has no capture signal; its checker keeps the default format.)
    sim::audio::StreamChecker captured(duplex ? sim::audio::SignalFormat{UCHAR(capture.channels),
                                                                         UCHAR(captureStatus.format.bitResolution),
                                                                         UCHAR(capture.bitsPerSample / 8)}
                                              : sim::audio::SignalFormat{});
    CheckingSink sink(capture, &captured);
    if (duplex) {
        ASSERT_EQ(engine.StartCaptureClient(kAsioCaptureClient, &sink), STATUS_SUCCESS);
    }

    // Start-up ends once both checkers follow their signal and the streams have settled.
    ASSERT_TRUE(sim::clock::RunUntil([&] { return played.Locked() && (!duplex || captured.Locked()); }, 2s));
    sim::clock::SleepFor(kSettle);
    const sim::audio::PlaybackStatus playingBefore = driver.Audio().Playback(interface);
    const size_t playedEventsBefore = played.Events().size();
    const size_t capturedEventsBefore = captured.Events().size();
    const ULONG restartsBefore = engine.PlaybackRestarts() + engine.CaptureRestarts();
    const ULONGLONG fedBefore = played.FramesFed();

    sim::clock::SleepFor(std::chrono::seconds(c.seconds));

    const sim::audio::PlaybackStatus playingAfter = driver.Audio().Playback(interface);
    const std::vector<sim::audio::StreamEvent> playedEvents = played.Events();
    const std::vector<sim::audio::StreamEvent> capturedEvents = captured.Events();
    EXPECT_EQ(playedEvents.size(), playedEventsBefore) << Describe(playedEvents);
    EXPECT_EQ(capturedEvents.size(), capturedEventsBefore) << Describe(capturedEvents);
    EXPECT_EQ(playingAfter.underruns, playingBefore.underruns);
    EXPECT_EQ(playingAfter.overruns, playingBefore.overruns);
    EXPECT_EQ(engine.PlaybackRestarts() + engine.CaptureRestarts(), restartsBefore);
    EXPECT_EQ(sink.losses, 0u);
    // The device played the whole time, at its own clock's pace: only an asynchronous endpoint
    // has a clock of its own; the others follow the bus.
    const StreamingInterface* stream = adapter.UsbAudio().PlaybackStream();
    const UCHAR attributes = stream->alternates[adapter.UsbAudio().GetCurrentAlternate(kPlaybackDirection)].dataEndpoint->bmAttributes;
    const LONG drift = EndpointSyncType(attributes) == kEndpointSyncAsynchronous ? c.driftPpm : 0;
    const double expected = double(playback.sampleRate) * c.seconds * (1.0 + drift * 1e-6);
    EXPECT_NEAR(double(played.FramesFed() - fedBefore), expected, playback.sampleRate / 500.0);
    if (duplex) {
        const UCHAR captureInterface = adapter.UsbAudio().CaptureStream()->interfaceNumber;
        EXPECT_EQ(driver.Audio().Capture(captureInterface).overruns, captureStatus.overruns);
    }

    engine.StopPlaybackClient(kAsioPlaybackClient);
    engine.StopCaptureClient(kAsioCaptureClient);
    ASSERT_EQ(engine.StopDirection(kPlaybackDirection), STATUS_SUCCESS);
    EXPECT_EQ(driver.Pnp().Remove(driver.Node()), STATUS_SUCCESS);
    ReportLatency(c, playback, duplex, source, played);
}

const DeviceCase kDevices[] = {
    {"hs-async-dac-2.0", 48000},          {"hs-multichannel-2.0", 0},
    {"hs-vendor-class-duplex", 0},        {"hs-headset-with-hid-2.0", 0},
    {"hs-dac-with-dfu-2.0", 48000},       {"hs-dsd-dac-2.0", 48000},
    {"hs-slow-lock-2.0", 48000},          {"hs-implicit-data-2.0", 0},
    {"hs-unusable-feedback-2.0", 0},      {"hs-bursty-capture-2.0", 0},
    {"hs-framed-playback-vendor", 48000}, {"fs-adaptive-1.0", 16000},
    // Behind the host controllers whose scheduling needs the refilled-ahead pipeline.
    {"hs-multichannel-2.0", 0, 0x1002, EHCI_Generic}, {"hs-implicit-data-2.0", 0, 0x1022, OHCI_Generic},
};

// A minute of every device at each drift, and ten minutes of the two pacing kinds that keep
// their state longest: explicit feedback with both directions, and playback paced by capture.
std::vector<VirtualStreamingCase> AllCases() {
    std::vector<VirtualStreamingCase> cases;
    if (kSanitizerBuild) {
        cases.push_back({{"hs-async-dac-2.0", 48000}, 500, kSeconds});
        cases.push_back({{"hs-multichannel-2.0", 0}, -500, kSeconds});
        cases.push_back({{"hs-implicit-data-2.0", 0}, 500, kSeconds});
        return cases;
    }
    for (const DeviceCase& device : kDevices) {
        for (LONG drift : {-500, 0, 500}) cases.push_back({device, drift, kSeconds});
    }
    cases.push_back({{"hs-multichannel-2.0", 0}, -500, kLongSeconds});
    cases.push_back({{"hs-implicit-data-2.0", 0}, 500, kLongSeconds});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Devices, EngineOnVirtualTime, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<VirtualStreamingCase>& info) {
                             std::string name = info.param.device.profile;
                             if (info.param.device.controllerVendor != 0) {
                                 name += "_behind_" + std::to_string(info.param.device.controllerVendor);
                             }
                             name += info.param.driftPpm < 0 ? "_slow" : info.param.driftPpm > 0 ? "_fast" : "_exact";
                             name += "_" + std::to_string(info.param.seconds) + "s";
                             for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
