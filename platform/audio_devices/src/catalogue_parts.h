// Building blocks of the catalogue's profiles.
#pragma once

#include <initializer_list>

#include "sim/audio_catalogue.h"

namespace sim::audio::parts {

// Vendor ID for the class-compliant profiles: the catalogue's own test IDs.
constexpr USHORT kTestVendor = 0x1209;

// Terminal types.
constexpr USHORT kUsbStreaming = 0x0101;
constexpr USHORT kMicrophone = 0x0201;
constexpr USHORT kHeadphones = 0x0302;
constexpr USHORT kHeadset = 0x0402;
constexpr USHORT kLineConnector = 0x0603;

// Clock source bmAttributes.
constexpr UCHAR kExternalClock = 0x00;
constexpr UCHAR kInternalProgrammableClock = 0x03;

constexpr ULONG kStereo = 0x3;
constexpr ULONG kMono = 0x4;  // front centre

// Release 2.0 RANGE subranges of single rates.
inline std::vector<RateRange> DiscreteRates(std::initializer_list<ULONG> rates) {
    std::vector<RateRange> ranges;
    for (ULONG rate : rates) ranges.push_back({rate, rate, 0});
    return ranges;
}

inline std::vector<RateRange> ConsumerRates() {
    return DiscreteRates({44100, 48000, 88200, 96000, 176400, 192000});
}

inline ClockSource InternalClock(UCHAR id, std::vector<RateRange> rates) {
    ClockSource clock;
    clock.id = id;
    clock.attributes = kInternalProgrammableClock;
    clock.rates = std::move(rates);
    return clock;
}

// Master mute and volume, and a volume per channel.
inline FeatureUnit VolumeUnit(UCHAR id, UCHAR source, UCHAR channels) {
    FeatureUnit unit;
    unit.id = id;
    unit.source = source;
    unit.channels.push_back({{FeatureControl::Mute, Access::ReadWrite}, {FeatureControl::Volume, Access::ReadWrite}});
    for (UCHAR c = 0; c < channels; ++c) unit.channels.push_back({{FeatureControl::Volume, Access::ReadWrite}});
    return unit;
}

inline InputTerminal Input(UCHAR id, USHORT type, UCHAR clock, UCHAR channels, ULONG config = kStereo) {
    InputTerminal terminal;
    terminal.id = id;
    terminal.type = type;
    terminal.clock = clock;
    terminal.channels = channels;
    terminal.channelConfig = config;
    return terminal;
}

inline OutputTerminal Output(UCHAR id, USHORT type, UCHAR source, UCHAR clock) {
    OutputTerminal terminal;
    terminal.id = id;
    terminal.type = type;
    terminal.source = source;
    terminal.clock = clock;
    return terminal;
}

inline StreamAlternate Pcm(UCHAR endpoint, UCHAR channels, UCHAR subslotBytes, UCHAR bits,
                           SyncType sync = SyncType::Asynchronous) {
    StreamAlternate alternate;
    alternate.endpoint = endpoint;
    alternate.channels = channels;
    alternate.channelConfig = channels == 1 ? kMono : channels == 2 ? kStereo : (1u << channels) - 1;
    alternate.subslotBytes = subslotBytes;
    alternate.bitResolution = bits;
    alternate.sync = sync;
    return alternate;
}

inline StreamAlternate WithFeedback(StreamAlternate alternate, UCHAR address, UCHAR interval = 4) {
    alternate.feedback = FeedbackEndpoint{address, interval, 0};
    return alternate;
}

// Entity IDs the catalogue's profiles share.
constexpr UCHAR kClock = 0x29;
constexpr UCHAR kStreamingIn = 0x01;   // input terminal fed by the host
constexpr UCHAR kVolume = 0x0A;
constexpr UCHAR kJack = 0x14;          // output terminal to the outside
constexpr UCHAR kLineIn = 0x02;        // input terminal from the outside
constexpr UCHAR kStreamingOut = 0x15;  // output terminal towards the host

// A high-speed release 2.0 device with strings and nothing else yet.
AudioProfile HighSpeedDevice(USHORT productId, const char16_t* product);
// Stereo playback through a volume unit to a headphone jack with a connector control; 16-bit,
// 24-bit and 32-bit alternate settings, asynchronous with explicit feedback every millisecond.
AudioProfile AsyncDac(USHORT productId, const char16_t* product);
// Line in and line out on one clock, 24-bit stereo both ways (interfaces 1 playback, 2
// capture); playback without a feedback endpoint.
AudioProfile DuplexInterface(USHORT productId, const char16_t* product);

// Profiles by family; the catalogue lists them in this order.
std::vector<CatalogueEntry> ClassCompliantProfiles();
std::vector<CatalogueEntry> DeviceRowProfiles();

}  // namespace sim::audio::parts
