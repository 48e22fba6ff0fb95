// A USB Audio Class device model: a DeviceBehavior for the simulated bus that answers the
// class requests of its profile (sim/audio_profile.h) and streams at its own sample clock.
//
//     sim::usb::Bus bus;
//     sim::audio::PluggedAudioDevice device =
//         sim::audio::PlugAudioDevice(bus, sim::audio::FindProfile("hs-async-dac-2.0")->profile);
//     ... the driver streams ...
//     EXPECT_EQ(device.audio->Playback(1).underruns, 0u);
//
// Requests answered (anything else stalls, as a device stalls what it does not implement):
// release 2.0 clock source and selector controls (sim/audio_profile.h, ClockSource), feature
// unit mute and volume, terminal connector controls, release 1.0 endpoint sampling frequency,
// and the vendor stream-mode request (bmRequestType 0x41, bRequest 0, wValue = mode, wIndex =
// streaming interface) on devices that know it.
//
// Streaming: the sample clock of a stream counts the bus intervals from its start and runs at
// the selected rate times (1 + drift), every bus interval while the interface is on a streaming
// alternate setting, whether or not the host sends or asks for packets; a stream whose clock is
// not valid sends empty capture packets and drops playback packets. Playback and feedback: see
// PlaybackStream; capture: see CaptureStream (src/).
//
// Threads: the bus calls the handlers on its threads; every method may be called from any
// thread. The bus clock callback is never called with the device's lock held, so the device
// adds no lock order of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/audio_profile.h"
#include "sim/audio_stream_status.h"
#include "sim/usb_bus.h"

namespace sim::audio {

class ClockModel;
class UnitControls;
class EndpointRates;
class PlaybackStream;
class CaptureStream;

struct StreamModeRequest {
    UCHAR interfaceNumber;
    USHORT mode;
};

class AudioDevice : public usb::DeviceBehavior {
public:
    // The current bus frame number (1 ms); clock locking after a rate change is timed by it.
    using BusClock = std::function<ULONG()>;
    static constexpr ULONGLONG kDefaultRecordingLimitFrames = 1ull << 22;

    AudioDevice(AudioProfile profile, BusClock busClock,
                ULONGLONG recordingLimitFrames = kDefaultRecordingLimitFrames);
    ~AudioDevice() override;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    const AudioProfile& Profile() const { return m_profile; }

    // The sample clocks' deviation from their nominal rates, from the next packet on.
    void SetDriftPpm(LONG ppm);
    // Faults mid-stream. Clock lost: every clock reads invalid and the streams stop (playback
    // flushes its FIFO, capture sends empty packets) until it is restored.
    void SetClockLost(bool lost);
    void SetFeedbackFault(FeedbackFault fault);
    // A jack plugged in or pulled; false for a terminal without a connector control.
    bool SetConnected(UCHAR terminal, bool connected);

    // Release 2.0: the rate a clock entity delivers (through selectors); the selector's pin.
    ULONG ClockRate(UCHAR clockId) const;
    UCHAR SelectedClockPin(UCHAR selectorId) const;
    // Release 1.0: a data endpoint's sampling frequency.
    ULONG EndpointRate(UCHAR endpoint) const;
    std::optional<bool> Mute(UCHAR unit, UCHAR channel) const;
    std::optional<SHORT> Volume(UCHAR unit, UCHAR channel) const;
    std::vector<StreamModeRequest> StreamModeRequests() const;

    // Called at the end of every bus interval with what the playback interface played in it
    // (sim/stream_checker.h checks it as it plays); null removes it. It runs on the bus thread
    // with the device's lock held: it must not call back into the device or the bus.
    void SetPlaybackObserver(UCHAR interfaceNumber, PlaybackObserver observer);

    // Per streaming interface number; a default status for an interface of the other direction.
    PlaybackStatus Playback(UCHAR interfaceNumber) const;
    PlayedAudio Played(UCHAR interfaceNumber) const;
    CaptureStatus Capture(UCHAR interfaceNumber) const;

    usb::ControlResult ControlRequest(const usb::SetupPacket& setup, std::vector<UCHAR>& data) override;
    void ConfigurationSet(UCHAR configurationValue) override;
    void InterfaceSet(UCHAR interfaceNumber, UCHAR alternateSetting) override;
    ULONG ProduceIn(const usb::PacketContext& packet, UCHAR* data) override;
    void ConsumeOut(const usb::PacketContext& packet, const UCHAR* data) override;
    void IntervalEnded(const usb::IntervalContext& interval) override;

private:
    struct Stream;

    usb::ControlResult StreamModeRequestLocked(const usb::SetupPacket& setup);
    Stream* FindStream(UCHAR interfaceNumber) const;
    // The running stream whose data or feedback endpoint this is.
    Stream* StreamOfEndpoint(UCHAR endpoint, bool& feedback) const;
    ULONG RateOf(const Stream& stream) const;
    LONG DriftOf(const Stream& stream) const;
    bool ClockValid(const Stream& stream, ULONG frame) const;
    ULONG ServiceIntervalsOf(const Stream& stream) const;

    const AudioProfile m_profile;
    const BusClock m_busClock;

    mutable std::mutex m_lock;  // guards everything below
    std::unique_ptr<ClockModel> m_clocks;
    std::unique_ptr<UnitControls> m_units;
    std::unique_ptr<EndpointRates> m_endpointRates;
    std::vector<std::unique_ptr<Stream>> m_streams;
    std::vector<StreamModeRequest> m_streamModes;
    LONG m_driftPpm = 0;
    FeedbackFault m_feedbackFault = FeedbackFault::None;
    bool m_clockLost = false;
};

struct PluggedAudioDevice {
    usb::VirtualDevice& usb;
    std::shared_ptr<AudioDevice> audio;
};

// Plugs the profile's device into the bus, its clock locking timed by the bus frame clock.
PluggedAudioDevice PlugAudioDevice(usb::Bus& bus, const AudioProfile& profile);

}  // namespace sim::audio
