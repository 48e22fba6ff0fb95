// The device description of an audio profile: device descriptor fields, the audio control
// interface, the streaming interfaces with their alternate settings and endpoints, and any
// extra interfaces after the audio function.
#include "byte_writer.h"
#include "profile_queries.h"
#include "sim/audio_descriptor_builder.h"

namespace sim::audio {
namespace {

constexpr UCHAR kAudioSubclassControl = 0x01;
constexpr UCHAR kAudioSubclassStreaming = 0x02;
constexpr UCHAR kProtocolV2 = 0x20;  // IP_VERSION_02_00
constexpr UCHAR kInterfaceAssociation = 0x0B;
constexpr UCHAR kStreamingGeneral = 0x01;
constexpr UCHAR kFormatType = 0x02;
constexpr UCHAR kFormatTypeI = 0x01;
constexpr UCHAR kEndpointGeneral = 0x01;

constexpr UCHAR kIsochronous = 0x01;
constexpr UCHAR kUsageFeedback = 0x10;
constexpr UCHAR kUsageImplicitFeedbackData = 0x20;

constexpr UCHAR kManufacturerString = 1;
constexpr UCHAR kProductString = 2;
constexpr UCHAR kSerialString = 3;

// Release 2.0 bmFormats bit and release 1.0 wFormatTag per SampleFormat (release 1.0 has no
// raw data tag: TYPE_I_UNDEFINED).
struct FormatCodes {
    ULONG formatsBit;
    USHORT formatTag;
};
// StreamingClassDescriptors indexes this table with size_t(alternate.format), so the rows must
// stay in SampleFormat's order and every format value must be below six; Float, for instance,
// selects bmFormats bit 2 (0x4) or wFormatTag 0x0003.
constexpr FormatCodes kFormatCodes[] = {
    {1u << 0, 0x0001},   // Pcm
    {1u << 1, 0x0002},   // Pcm8
    {1u << 2, 0x0003},   // Float
    {1u << 3, 0x0004},   // ALaw
    {1u << 4, 0x0005},   // MuLaw
    {1u << 31, 0x0000},  // RawData
};

std::vector<UCHAR> StreamingClassDescriptors(const AudioProfile& profile, const StreamingInterface& stream,
                                             const StreamAlternate& alternate) {
    const FormatCodes codes = kFormatCodes[size_t(alternate.format)];
    std::vector<UCHAR> bytes;
    if (profile.release == ClassRelease::V2) {
        Descriptor(kClassSpecificInterface, kStreamingGeneral)
            .Byte(stream.terminalLink)
            .Byte(0)  // bmControls
            .Byte(kFormatTypeI)
            .Dword(codes.formatsBit)
            .Byte(alternate.channels)
            .Dword(alternate.channelConfig)
            .Byte(0)
            .AppendTo(bytes);
        Descriptor(kClassSpecificInterface, kFormatType)
            .Byte(kFormatTypeI)
            .Byte(alternate.subslotBytes)
            .Byte(alternate.bitResolution)
            .AppendTo(bytes);
        return bytes;
    }
    Descriptor(kClassSpecificInterface, kStreamingGeneral)
        .Byte(stream.terminalLink)
        .Byte(stream.delay)
        .Word(codes.formatTag)
        .AppendTo(bytes);
    Descriptor format(kClassSpecificInterface, kFormatType);
    format.Byte(kFormatTypeI).Byte(alternate.channels).Byte(alternate.subslotBytes).Byte(alternate.bitResolution);
    // A continuous range is sent as a rate count of 0 followed by its minimum and maximum, 3 bytes
    // each; otherwise the count and then each rate, so rates {44100, 48000} give the byte 2 and
    // two triples.
    if (alternate.continuousRates) {
        format.Byte(0).Triple(alternate.continuousRates->min).Triple(alternate.continuousRates->max);
    } else {
        format.Byte(alternate.rates.size());
        for (ULONG rate : alternate.rates) format.Triple(rate);
    }
    format.AppendTo(bytes);
    return bytes;
}

// bmAttributes takes the transfer type in bits 1..0, the sync type in bits 3..2 and the implicit
// feedback usage in bits 5..4, e.g. sync 1 with implicit feedback data gives 0x01 | 0x04 | 0x20 =
// 0x25. The packet size comes from DataMaxPacketSize, the same query the device model uses.
usb::EndpointSpec DataEndpoint(const AudioProfile& profile, const StreamingInterface& stream,
                               const StreamAlternate& alternate) {
    const bool v2 = profile.release == ClassRelease::V2;
    usb::EndpointSpec endpoint;
    endpoint.address = alternate.endpoint;
    endpoint.attributes = UCHAR(kIsochronous | UCHAR(alternate.sync) << 2 |
                                (alternate.implicitFeedbackData ? kUsageImplicitFeedbackData : 0));
    endpoint.maxPacketSize = DataMaxPacketSize(profile, stream, alternate);
    endpoint.interval = alternate.interval;
    if (v2) {
        Descriptor(kClassSpecificEndpoint, kEndpointGeneral)
            .Byte(0)   // bmAttributes
            .Byte(0)   // bmControls
            .Byte(0)   // bLockDelayUnits
            .Word(0)   // wLockDelay
            .AppendTo(endpoint.trailing);
    } else {
        // Release 1.0 names the explicit feedback endpoint in synchAddress, 0 without one; the
        // first byte of its class descriptor advertises the sampling frequency control that
        // EndpointRates requires before it accepts SET_CUR.
        endpoint.audioLayout = true;
        endpoint.synchAddress = alternate.feedback ? alternate.feedback->address : 0;
        Descriptor(kClassSpecificEndpoint, kEndpointGeneral)
            .Byte(alternate.samplingFrequencyControl ? 0x01 : 0x00)
            .Byte(0)
            .Word(0)
            .AppendTo(endpoint.trailing);
    }
    return endpoint;
}

// 10.14 in 3 bytes at full speed, 16.16 in 4 bytes at high speed.
usb::EndpointSpec FeedbackEndpointDescription(const AudioProfile& profile, const FeedbackEndpoint& feedback) {
    usb::EndpointSpec endpoint;
    endpoint.address = feedback.address;
    // 3 or 4 bytes, matching what PlaybackStream::Feedback writes at each speed. Release 2.0 marks
    // the usage as feedback and takes the profile's interval; release 1.0 fixes the interval at 1
    // and takes the profile's refresh value.
    endpoint.maxPacketSize = profile.speed == usb::Speed::High ? 4 : 3;
    if (profile.release == ClassRelease::V2) {
        endpoint.attributes = kIsochronous | kUsageFeedback;
        endpoint.interval = feedback.interval;
    } else {
        endpoint.attributes = kIsochronous;
        endpoint.interval = 1;
        endpoint.audioLayout = true;
        endpoint.refresh = feedback.refresh;
    }
    return endpoint;
}

// An alternate with no endpoints and no class descriptors; streaming interfaces use it as setting
// 0, the zero-bandwidth setting. The protocol is 0x20 only for release 2.0.
usb::AlternateSettingSpec BareAlternate(const AudioProfile& profile, UCHAR subclass, UCHAR number) {
    usb::AlternateSettingSpec alternate;
    alternate.alternateSetting = number;
    alternate.interfaceClass = profile.interfaceClass;
    alternate.interfaceSubClass = subclass;
    alternate.interfaceProtocol = profile.release == ClassRelease::V2 ? kProtocolV2 : 0;
    return alternate;
}

// Release 2.0 puts an interface association descriptor before the control interface, spanning it
// and every streaming interface, so two streams give a count of 3; extra interfaces lie outside
// it.
usb::InterfaceSpec ControlInterface(const AudioProfile& profile) {
    usb::AlternateSettingSpec alternate = BareAlternate(profile, kAudioSubclassControl, 0);
    if (profile.release == ClassRelease::V2) {
        Descriptor(kInterfaceAssociation)
            .Byte(kControlInterfaceNumber)
            .Byte(1 + profile.streams.size())
            .Byte(profile.interfaceClass)
            .Byte(0)  // bFunctionSubClass: undefined
            .Byte(kProtocolV2)
            .Byte(0)
            .AppendTo(alternate.leading);
    }
    alternate.trailing = AudioControlBlock(profile);
    return {kControlInterfaceNumber, {alternate}};
}

// Setting 0 is the bare alternate; profile alternate i becomes setting i + 1 with its class
// descriptors, its data endpoint and, when it has one, its feedback endpoint after the data
// endpoint.
usb::InterfaceSpec StreamingInterfaceDescription(const AudioProfile& profile, size_t index) {
    const StreamingInterface& stream = profile.streams[index];
    usb::InterfaceSpec interface{StreamingInterfaceNumber(index), {}};
    interface.alternates.push_back(BareAlternate(profile, kAudioSubclassStreaming, 0));
    for (size_t i = 0; i < stream.alternates.size(); ++i) {
        const StreamAlternate& alternate = stream.alternates[i];
        usb::AlternateSettingSpec definition = BareAlternate(profile, kAudioSubclassStreaming, UCHAR(i + 1));
        definition.trailing = StreamingClassDescriptors(profile, stream, alternate);
        definition.endpoints.push_back(DataEndpoint(profile, stream, alternate));
        if (alternate.feedback) definition.endpoints.push_back(FeedbackEndpointDescription(profile, *alternate.feedback));
        interface.alternates.push_back(std::move(definition));
    }
    return interface;
}

}  // namespace

usb::DeviceSpec DescribeDevice(const AudioProfile& profile) {
    usb::DeviceSpec definition;
    definition.speed = profile.speed;
    const bool v2 = profile.release == ClassRelease::V2;
    // USB 2.0 whenever the function uses release 2.0 or runs at high speed, 1.1 otherwise.
    definition.bcdUSB = v2 || profile.speed == usb::Speed::High ? 0x0200 : 0x0110;
    if (v2) {  // the function is announced by its interface association descriptor
        definition.deviceClass = 0xEF;
        definition.deviceSubClass = 0x02;
        definition.deviceProtocol = 0x01;
    }
    definition.idVendor = profile.vendorId;
    definition.idProduct = profile.productId;
    definition.bcdDevice = profile.bcdDevice;
    // Manufacturer, product and serial get the fixed string indices 1, 2 and 3; an empty string
    // leaves its index field untouched and adds no string entry, and the other indices do not
    // shift.
    const std::pair<UCHAR, const std::u16string*> strings[] = {
        {kManufacturerString, &profile.manufacturer},
        {kProductString, &profile.product},
        {kSerialString, &profile.serial},
    };
    UCHAR* indices[] = {&definition.iManufacturer, &definition.iProduct, &definition.iSerialNumber};
    for (size_t i = 0; i < 3; ++i) {
        if (strings[i].second->empty()) continue;
        *indices[i] = strings[i].first;
        definition.strings[strings[i].first] = *strings[i].second;
    }
    usb::ConfigurationSpec configuration;
    configuration.interfaces.push_back(ControlInterface(profile));
    for (size_t i = 0; i < profile.streams.size(); ++i) {
        configuration.interfaces.push_back(StreamingInterfaceDescription(profile, i));
    }
    // Extra interfaces follow the last streaming interface and are renumbered consecutively from
    // there, whatever number the profile gave them; the loop works on copies, so the profile stays
    // unchanged.
    UCHAR next = StreamingInterfaceNumber(profile.streams.size());
    for (usb::InterfaceSpec extra : profile.extraInterfaces) {
        extra.number = next++;
        configuration.interfaces.push_back(std::move(extra));
    }
    definition.configurations.push_back(std::move(configuration));
    return definition;
}

// The device descriptor followed by each configuration's bytes, in order, as one buffer.
std::vector<UCHAR> SysfsDescriptors(const AudioProfile& profile) {
    const usb::DescriptorSet set = usb::BuildDescriptors(DescribeDevice(profile));
    std::vector<UCHAR> blob = set.device;
    for (const std::vector<UCHAR>& configuration : set.configurations) {
        blob.insert(blob.end(), configuration.begin(), configuration.end());
    }
    return blob;
}

}  // namespace sim::audio
