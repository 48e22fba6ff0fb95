// Profiles of the devices the driver recognises by vendor and product ID, each modelling the
// behaviour that earns it its row.
#include "catalogue_parts.h"

namespace sim::audio::parts {
namespace {

// Class codes compared against the standard USB values: 0xFF vendor-specific, 0x03 HID and 0xFE
// application-specific.
constexpr UCHAR kVendorClass = 0xFF;
constexpr UCHAR kHidClass = 0x03;
constexpr UCHAR kApplicationClass = 0xFE;
constexpr UCHAR kFirmwareUpgradeSubclass = 0x01;

// A second function after the audio one, with the descriptors a real one carries.
usb::InterfaceSpec FirmwareUpgradeInterface() {
    // The interface has a single alternate setting with no endpoints, so all of its information
    // sits in the trailing functional descriptor.
    usb::AlternateSettingSpec alternate;
    alternate.interfaceClass = kApplicationClass;
    alternate.interfaceSubClass = kFirmwareUpgradeSubclass;
    alternate.interfaceProtocol = 0x01;
    // Functional descriptor: detach, download and upload; 1 s detach time-out, 64-byte blocks.
    alternate.trailing = {0x09, 0x21, 0x07, 0xE8, 0x03, 0x40, 0x00, 0x10, 0x01};
    return {0, {alternate}};
}

// Returns a HID interface with one alternate setting carrying the HID descriptor as trailing bytes
// and one interrupt endpoint.
usb::InterfaceSpec HidButtonsInterface() {
    usb::AlternateSettingSpec alternate;
    alternate.interfaceClass = kHidClass;
    // HID descriptor: release 1.11, no country, one 33-byte report descriptor.
    alternate.trailing = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x21, 0x00};
    usb::EndpointSpec buttons;
    // Bit 7 set makes this an IN endpoint, so button reports travel from device to host.
    buttons.address = 0x87;
    buttons.attributes = 0x03;  // interrupt
    buttons.maxPacketSize = 16;
    buttons.interval = 4;
    alternate.endpoints = {buttons};
    return {0, {alternate}};
}

// Returns a vendor-class interface with a bulk OUT and IN endpoint pair after the audio function.
usb::InterfaceSpec VendorControlInterface() {
    usb::AlternateSettingSpec alternate;
    alternate.interfaceClass = kVendorClass;
    usb::EndpointSpec out;
    out.address = 0x03;
    out.attributes = 0x02;  // bulk
    out.maxPacketSize = 512;
    // The IN endpoint is copied from the OUT one, so only the address differs; both use 512-byte
    // packets.
    usb::EndpointSpec in = out;
    in.address = 0x83;
    alternate.endpoints = {out, in};
    return {0, {alternate}};
}

CatalogueEntry FramedPlayback() {
    // HighSpeedDevice supplies only the device and its strings, so the entity graph and streams
    // below are the whole audio function.
    AudioProfile profile = HighSpeedDevice(0x0B10, u"Framed Playback DAC");
    profile.vendorId = 0x7A3C;
    profile.interfaceClass = kVendorClass;
    // The graph is clock, then streaming input terminal, then line output, with no feature unit,
    // so there is no volume or mute to address.
    profile.entities = {InternalClock(kClock, DiscreteRates({44100, 48000, 88200, 96000, 176400, 192000, 352800,
                                                             384000})),
                        Input(kStreamingIn, kUsbStreaming, kClock, 2),
                        Output(kJack, kLineConnector, kStreamingIn, kClock)};
    // The third alternate is the first 32-bit alternate with its format switched to RawData.
    StreamAlternate dsd = Pcm(0x01, 2, 4, 32, SyncType::Synchronous);
    dsd.format = SampleFormat::RawData;
    // None of the three alternates gets WithFeedback, and all are synchronous; this matches the
    // row's "without feedback".
    profile.streams = {{kStreamingIn, 1,
                        {Pcm(0x01, 2, 4, 32, SyncType::Synchronous), Pcm(0x01, 2, 3, 24, SyncType::Synchronous),
                         dsd}}};
    profile.framing = PlaybackFraming::LengthPrefixed;
    profile.streamModeRequest = true;
    return {"hs-framed-playback-vendor",
            "The maker's own DAC (7A3C:0B10): audio interfaces of class 0xFF, synchronous playback "
            "without feedback in which every packet is a 32-bit little-endian payload length followed "
            "by the payload; answers the vendor stream-mode request",
            profile};
}

CatalogueEntry VendorClassInterface() {
    AudioProfile profile = DuplexInterface(0x1504, u"Vendor Class Interface");
    profile.vendorId = 0x0499;
    profile.interfaceClass = kVendorClass;
    // DuplexInterface gives playback no feedback endpoint. This adds one at 0x81 (interval 4 by
    // default) to the first stream's first alternate only.
    profile.streams[0].alternates[0] = WithFeedback(profile.streams[0].alternates[0], 0x81);
    profile.extraInterfaces = {VendorControlInterface()};
    return {"hs-vendor-class-duplex",
            "Release 2.0 interface (0499:1504) whose audio control and streaming interfaces carry the "
            "vendor-specific class 0xFF; capture and playback with explicit feedback, and a vendor "
            "bulk interface after the audio function",
            profile};
}

CatalogueEntry BurstyCapture() {
    AudioProfile profile = DuplexInterface(0x020A, u"Bursty Capture Interface");
    profile.vendorId = 0x0944;
    // The second stream's first alternate is marked as carrying implicit feedback data. The jitter
    // of one frame gives the n, n - 1, n + 1, n pattern from the description.
    profile.streams[1].alternates[0].implicitFeedbackData = true;
    profile.captureJitterFrames = 1;
    return {"hs-bursty-capture-2.0",
            "Release 2.0 interface (0944:020A) with implicit feedback whose capture packets swing one "
            "frame further than the clock explains (n, n - 1, n + 1, n): the playback packet size "
            "limits must widen to follow them",
            profile};
}

CatalogueEntry DacWithFirmwareInterface() {
    AudioProfile profile = AsyncDac(0x0002, u"DAC With Firmware Upgrade");
    profile.vendorId = 0x20B1;
    profile.extraInterfaces = {FirmwareUpgradeInterface()};
    return {"hs-dac-with-dfu-2.0",
            "The asynchronous DAC (20B1:0002) with a firmware upgrade interface after the audio "
            "function: every interface must be part of the select-configuration request",
            profile};
}

CatalogueEntry HeadsetWithHid() {
    AudioProfile profile = DuplexInterface(0x09D5, u"Headset");
    profile.vendorId = 0x054C;
    // This relies on DuplexInterface placing an output terminal at index 3 and an input terminal
    // at index 4. If that order changes, std::get throws std::bad_variant_access.
    auto& entities = profile.entities;
    std::get<OutputTerminal>(entities[3]).type = kHeadset;
    std::get<InputTerminal>(entities[4]).type = kHeadset;
    profile.extraInterfaces = {HidButtonsInterface()};
    return {"hs-headset-with-hid-2.0",
            "Release 2.0 headset (054C:09D5) with capture and playback on one clock and a HID interface "
            "for its buttons after the audio function: every interface must be part of the "
            "select-configuration request",
            profile};
}

}  // namespace

std::vector<CatalogueEntry> DeviceRowProfiles() {
    // The rows are returned in this fixed order, which is the order in which they join the
    // catalogue.
    return {FramedPlayback(), VendorClassInterface(), BurstyCapture(), DacWithFirmwareInterface(), HeadsetWithHid()};
}

}  // namespace sim::audio::parts
