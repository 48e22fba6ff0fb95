// A virtual USB Audio Class device described in terms of the class documents: its clocks,
// terminals and units in audio control descriptor order, its streaming interfaces with their
// alternate settings, and the few behaviours that set some devices apart. The descriptor
// builder (sim/audio_descriptor_builder.h) turns a profile into byte-exact release 1.0 or 2.0
// descriptors; AudioDevice (sim/audio_device.h) answers the class requests and streams for it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/usb_device_spec.h"

namespace sim::audio {

// bcdADC 0x0100 or 0x0200.
enum class ClassRelease : UCHAR { V1, V2 };

// Access to one control. Release 2.0 encodes it in two bits per control (01 read only, 11 host
// programmable); release 1.0 only says whether the control is present, and a present control
// can be read and set.
enum class Access : UCHAR { None = 0, Read = 1, ReadWrite = 3 };

// Feature unit controls in bitmap order; the control selector on the wire is the value + 1.
enum class FeatureControl : UCHAR {
    Mute, Volume, Bass, Mid, Treble, GraphicEqualizer, AutomaticGain, Delay, BassBoost, Loudness,
    InputGain, InputGainPad, PhaseInverter, Underflow, Overflow,
};
using FeatureControls = std::map<FeatureControl, Access>;

// How the clock validity control answers after the sampling frequency was set (every SET CUR
// of the frequency relocks the clock, even to the same rate). A clock is valid at plug-in
// unless it never is.
struct ClockLock {
    enum class Kind : UCHAR { Immediate, AfterMilliseconds, AfterRequests, Never } kind = Kind::Immediate;
    ULONG count = 0;  // bus milliseconds, or validity reads that still answer "invalid"
};

// One subrange of a sampling frequency RANGE answer, in Hz; min == max: a single rate.
struct RateRange {
    ULONG min = 0;
    ULONG max = 0;
    ULONG res = 0;
};

// Release 2.0 clock entities.
struct ClockSource {
    UCHAR id = 0;
    // bmAttributes: bits 1..0 external (0), internal fixed (1), internal variable (2), internal
    // programmable (3); bit 2 synchronised to the start of frame.
    UCHAR attributes = 0x03;
    Access frequency = Access::ReadWrite;
    Access validity = Access::Read;
    UCHAR assocTerminal = 0;
    std::vector<RateRange> rates;
    ULONG initialRate = 0;  // 0: the first subrange's minimum
    ClockLock lock;
};

struct ClockSelector {
    UCHAR id = 0;
    std::vector<UCHAR> sources;  // baCSourceID; pins are numbered from 1
    Access selector = Access::ReadWrite;
    UCHAR initialPin = 1;
};

// Passes its source's rate on unchanged (numerator and denominator 1).
struct ClockMultiplier {
    UCHAR id = 0;
    UCHAR source = 0;
};

struct InputTerminal {
    UCHAR id = 0;
    USHORT type = 0x0101;  // wTerminalType: 0x0101 USB streaming, 0x0201 microphone, 0x0603 line...
    UCHAR assocTerminal = 0;
    UCHAR clock = 0;  // release 2.0 bCSourceID
    UCHAR channels = 2;
    ULONG channelConfig = 0x3;
    Access connector = Access::None;  // release 2.0 connector control
};

struct OutputTerminal {
    UCHAR id = 0;
    USHORT type = 0x0301;  // 0x0101 USB streaming, 0x0301 speaker, 0x0302 headphones, 0x0603 line...
    UCHAR assocTerminal = 0;
    UCHAR source = 0;
    UCHAR clock = 0;  // release 2.0 bCSourceID
    Access connector = Access::None;
    UCHAR connectorChannels = 2;  // what the connector control reports while plugged in
};

// Volume in 1/256 dB.
struct VolumeRange {
    SHORT min = -0x7F00;  // -127 dB
    SHORT max = 0;
    SHORT res = 0x0100;   // 1 dB
};

struct FeatureUnit {
    UCHAR id = 0;
    UCHAR source = 0;
    std::vector<FeatureControls> channels;  // entry 0 is the master channel
    VolumeRange volume;
    UCHAR controlSize = 0;  // release 1.0 bControlSize; 0: the smallest size that holds the controls
};

// Units the host only has to parse: minimal but well-formed descriptors, no requests answered.
struct OtherUnit {
    enum class Kind : UCHAR { Mixer, Selector, Processing, Extension } kind = Kind::Processing;
    UCHAR id = 0;
    std::vector<UCHAR> sources;
    UCHAR channels = 2;
    USHORT code = 0;  // wProcessType or wExtensionCode
};

using Entity = std::variant<ClockSource, ClockSelector, ClockMultiplier, InputTerminal, OutputTerminal,
                            FeatureUnit, OtherUnit>;

// Release 2.0 bmFormats bit / release 1.0 wFormatTag of an alternate setting.
enum class SampleFormat : UCHAR { Pcm, Pcm8, Float, ALaw, MuLaw, RawData };

enum class SyncType : UCHAR { None = 0, Asynchronous = 1, Adaptive = 2, Synchronous = 3 };

struct FeedbackEndpoint {
    UCHAR address = 0x81;
    UCHAR interval = 4;  // release 2.0 bInterval (high speed 4: every 8 microframes)
    UCHAR refresh = 0;   // release 1.0 bRefresh (feedback period 2^bRefresh ms)
};

// One alternate setting from 1 on; alternate setting 0 (no endpoints) is always generated.
struct StreamAlternate {
    SampleFormat format = SampleFormat::Pcm;
    UCHAR channels = 2;
    ULONG channelConfig = 0x3;
    UCHAR subslotBytes = 2;  // bSubslotSize (2.0) / bSubframeSize (1.0)
    UCHAR bitResolution = 16;
    // Release 1.0 sampling frequencies: a discrete list, or a continuous range when set.
    std::vector<ULONG> rates;
    std::optional<RateRange> continuousRates;
    // The data endpoint; its direction makes the interface playback (OUT) or capture (IN).
    UCHAR endpoint = 0x01;
    SyncType sync = SyncType::Asynchronous;
    bool implicitFeedbackData = false;  // usage type 2: the host paces playback from this endpoint
    USHORT maxPacketSize = 0;  // 0: the fastest rate's largest packet plus one frame
    UCHAR interval = 1;        // bInterval
    bool samplingFrequencyControl = false;  // release 1.0 class-specific endpoint, bmAttributes bit 0
    std::optional<FeedbackEndpoint> feedback;
};

struct StreamingInterface {
    UCHAR terminalLink = 0;  // the USB streaming terminal the interface feeds or is fed by
    UCHAR delay = 1;         // release 1.0 bDelay, in frames
    std::vector<StreamAlternate> alternates;
};

// Playback packets on the wire: samples only, or each packet a 32-bit little-endian payload
// length followed by the payload.
enum class PlaybackFraming : UCHAR { Plain, LengthPrefixed };

struct AudioProfile {
    ClassRelease release = ClassRelease::V2;
    usb::Speed speed = usb::Speed::High;
    USHORT vendorId = 0;
    USHORT productId = 0;
    USHORT bcdDevice = 0x0100;
    std::u16string manufacturer;
    std::u16string product;
    std::u16string serial;
    // Class code of the audio control and streaming interfaces: 1 (audio), or 0xFF on devices
    // that hide the audio function behind a vendor-specific class.
    UCHAR interfaceClass = 1;
    std::vector<Entity> entities;  // the audio control block in descriptor order
    std::vector<StreamingInterface> streams;  // interfaces 1, 2, ...
    // Interfaces after the audio function (MIDI, firmware update, HID); numbered after the streams.
    std::vector<usb::InterfaceSpec> extraInterfaces;
    // Answers the vendor stream-mode request (0x41, bRequest 0, wValue mode, wIndex interface);
    // devices without it stall the request.
    bool streamModeRequest = false;
    PlaybackFraming framing = PlaybackFraming::Plain;
    // Capture packets swing by up to this many frames around what the clock produced (the long
    // run stays exact): devices that move samples in bursts.
    UCHAR captureJitterFrames = 0;
    // Playback FIFO: capacity, and the fill at which the device starts to play.
    ULONG playbackFifoMilliseconds = 20;
    ULONG playbackPrefillMilliseconds = 1;
    // Capture FIFO: what the device holds of frames the host has not taken yet.
    ULONG captureFifoMilliseconds = 4;
};

}  // namespace sim::audio
