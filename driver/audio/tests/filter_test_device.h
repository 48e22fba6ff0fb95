// Devices for the filter description's tests: a virtual audio device made from a profile (a
// catalogue entry or one the test writes) with the driver's CUSBAudioCL brought up on it, the
// building blocks of such profiles, and a description that frees itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "audio/filter_descriptor.h"
#include "audio/usb_audio_client.h"
#include "base/pool_allocation.h"
#include "sim/audio_device.h"
#include "sim/usb_bus.h"

namespace filtertest {

namespace audio = sim::audio;

constexpr auto kHangGuard = std::chrono::milliseconds(60000);
constexpr USHORT kUsbStreaming = 0x0101;
constexpr USHORT kMicrophone = 0x0201;
constexpr USHORT kSpeaker = 0x0301;
constexpr USHORT kHeadphones = 0x0302;
constexpr UCHAR kClockId = 0x29;

// ---- Profile building blocks ----

inline audio::ClockSource Clock(std::vector<audio::RateRange> rates, UCHAR id = kClockId) {
    audio::ClockSource clock;
    clock.id = id;
    clock.rates = std::move(rates);
    return clock;
}
inline std::vector<audio::RateRange> Rates(std::initializer_list<ULONG> rates) {
    std::vector<audio::RateRange> ranges;
    for (ULONG rate : rates) ranges.push_back({rate, rate, 0});
    return ranges;
}
inline audio::InputTerminal Input(UCHAR id, USHORT type, UCHAR clock = kClockId) {
    audio::InputTerminal terminal;
    terminal.id = id;
    terminal.type = type;
    terminal.clock = clock;
    return terminal;
}
inline audio::OutputTerminal Output(UCHAR id, USHORT type, UCHAR source, UCHAR clock = kClockId) {
    audio::OutputTerminal terminal;
    terminal.id = id;
    terminal.type = type;
    terminal.source = source;
    terminal.clock = clock;
    return terminal;
}
// A feature unit with the given controls on its master channel and two plain channels.
inline audio::FeatureUnit Feature(UCHAR id, UCHAR source, audio::FeatureControls master) {
    audio::FeatureUnit unit;
    unit.id = id;
    unit.source = source;
    unit.channels = {std::move(master), {}, {}};
    return unit;
}
inline audio::FeatureControls MuteAndVolume() {
    return {{audio::FeatureControl::Mute, audio::Access::ReadWrite},
            {audio::FeatureControl::Volume, audio::Access::ReadWrite}};
}
inline audio::StreamAlternate Alternate(UCHAR endpoint, UCHAR channels, UCHAR subslotBytes, UCHAR bits,
                                        audio::SampleFormat format = audio::SampleFormat::Pcm) {
    audio::StreamAlternate alternate;
    alternate.endpoint = endpoint;
    alternate.channels = channels;
    alternate.channelConfig = channels >= 32 ? 0 : (1u << channels) - 1;
    alternate.subslotBytes = subslotBytes;
    alternate.bitResolution = bits;
    alternate.format = format;
    alternate.sync = audio::SyncType::Synchronous;  // no feedback endpoint needed
    return alternate;
}
inline audio::AudioProfile Release2Profile(std::vector<audio::Entity> entities,
                                           std::vector<audio::StreamingInterface> streams) {
    audio::AudioProfile profile;
    profile.release = audio::ClassRelease::V2;
    profile.speed = sim::usb::Speed::High;
    profile.vendorId = 0x1209;
    profile.productId = 0x7F01;
    profile.entities = std::move(entities);
    profile.streams = std::move(streams);
    return profile;
}

// IT 1 (USB streaming) -> FU 2 (mute, volume) -> OT 3 (speaker);
// IT 4 (microphone) -> FU 5 (mute, volume) -> OT 6 (USB streaming), all on one clock.
inline audio::AudioProfile TypicalDevice(std::vector<audio::RateRange> rates = Rates({44100, 48000, 96000})) {
    return Release2Profile({Clock(std::move(rates)), Input(1, kUsbStreaming), Feature(2, 1, MuteAndVolume()),
                            Output(3, kSpeaker, 2), Input(4, kMicrophone), Feature(5, 4, MuteAndVolume()),
                            Output(6, kUsbStreaming, 5)},
                           {{1, 1, {Alternate(0x01, 2, 4, 24), Alternate(0x01, 2, 2, 16)}},
                            {6, 1, {Alternate(0x82, 2, 4, 24)}}});
}

// ---- The driver on a device ----

// A bus with the profile's device plugged in, a device object of a test driver and the
// driver's USB audio function on it. Nothing streams, so the bus clock stands.
class ProfileHarness {
public:
    explicit ProfileHarness(const audio::AudioProfile& profile)
        : m_bus(StandingClock()), m_device(audio::PlugAudioDevice(m_bus, profile)) {
        EXPECT_EQ(IoCreateDevice(&m_driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &m_ownDevice), STATUS_SUCCESS);
        m_audio = new (NonPagedPoolNx, kDriverPoolTag) CUSBAudioCL();
    }
    ~ProfileHarness() {
        m_bus.WaitForCompletions(kHangGuard);
        delete m_audio;
        if (m_ownDevice != nullptr) IoDeleteDevice(m_ownDevice);
    }
    ProfileHarness(const ProfileHarness&) = delete;
    ProfileHarness& operator=(const ProfileHarness&) = delete;

    // Initialize and Configure, as the adapter starts a device.
    void Start() {
        ASSERT_EQ(m_audio->Initialize(m_bus.PhysicalDeviceObject(m_device.usb), m_ownDevice, 8), STATUS_SUCCESS);
        ASSERT_EQ(m_audio->Configure(), STATUS_SUCCESS);
    }
    CUSBAudioCL& Audio() { return *m_audio; }

private:
    static sim::usb::BusOptions StandingClock() {
        sim::usb::BusOptions options;
        options.clockRunning = false;
        return options;
    }

    sim::usb::Bus m_bus;
    audio::PluggedAudioDevice m_device;
    DRIVER_OBJECT m_driver{};
    PDEVICE_OBJECT m_ownDevice = nullptr;
    CUSBAudioCL* m_audio = nullptr;
};

// Automation tables that only need distinct addresses: the description names them, nothing
// here calls their handlers.
struct TestAutomationTables {
    PCAUTOMATION_TABLE filter{};
    PCAUTOMATION_TABLE volume{};
    PCAUTOMATION_TABLE mute{};
    FilterAutomationTables Tables() const { return {&filter, &volume, &mute}; }
};

// A description built on construction and freed on destruction.
class BuiltFilter {
public:
    BuiltFilter(CUSBAudioCL& audio, const FilterAutomationTables& tables) : m_audio(audio) {
        status = audio.BuildFilterDescriptor(&record, tables);
    }
    ~BuiltFilter() { m_audio.FreeFilterDescriptor(&record); }
    BuiltFilter(const BuiltFilter&) = delete;
    BuiltFilter& operator=(const BuiltFilter&) = delete;

    const PCFILTER_DESCRIPTOR& Filter() const { return record.filter; }
    const FilterElement& Pin(ULONG pin) const { return *FilterPin(record.filter, pin); }
    const FilterElement& Node(ULONG node) const { return *FilterNode(record.filter, node); }
    // The audio ranges of a pin: the entries before any attribute list.
    std::vector<KSDATARANGE_AUDIO> AudioRanges(ULONG pin) const {
        std::vector<KSDATARANGE_AUDIO> ranges;
        const KSPIN_DESCRIPTOR& ks = Pin(pin).pin.KsPinDescriptor;
        for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
            ranges.push_back(*reinterpret_cast<const KSDATARANGE_AUDIO*>(ks.DataRanges[i]));
            if (ks.DataRanges[i]->Flags & KSDATARANGE_ATTRIBUTES) break;
        }
        return ranges;
    }

    NTSTATUS status;
    FilterDescriptorRecord record{};

private:
    CUSBAudioCL& m_audio;
};

}  // namespace filtertest
