#include "streaming_descriptors.h"

namespace {

constexpr ULONG kEndpointBytes = 7;
constexpr ULONG kAudioEndpointBytes = 9;  // + bRefresh, bSynchAddress
constexpr ULONG kGeneralBytes1 = 7;       // bTerminalLink 3, bDelay 4, wFormatTag 5-6
constexpr ULONG kGeneralBytes2 = 11;      // ... bFormatType 5, bmFormats 6-9, bNrChannels 10
constexpr ULONG kFormatTypeHeadBytes = 4;  // bFormatType 3
constexpr ULONG kFormatTypeIBytes1 = 8;    // ... bBitResolution 6, bSamFreqType 7
constexpr ULONG kFormatTypeIBytes2 = 6;    // bSubslotSize 4, bBitResolution 5
constexpr ULONG kFrequencyBytes = 3;
constexpr ULONG kClassEndpointBytes = 4;   // bmAttributes 3

}  // namespace

const UCHAR* DescriptorWalk::Next() {
    // Fewer than two bytes left means there is no bLength and type to read. A walk already ended
    // by a malformed descriptor also stops here, because its position is null.
    if (m_position == nullptr || m_end - m_position < 2) return nullptr;
    const UCHAR* descriptor = m_position;
    if (descriptor[0] < 2 || descriptor[0] > m_end - descriptor) {
        // Nulling the position makes every later call return null, so nothing past the malformed
        // descriptor is ever returned.
        m_position = nullptr;
        return nullptr;
    }
    m_position += descriptor[0];
    return descriptor;
}

const UCHAR* ConfigurationEnd(const USB_CONFIGURATION_DESCRIPTOR* configuration) {
    return reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
}

const UCHAR* NextInterfaceOrEnd(const UCHAR* descriptor, const UCHAR* end) {
    DescriptorWalk walk(descriptor, end);
    walk.Next();  // `descriptor` itself
    while (const UCHAR* next = walk.Next()) {
        if (next[1] == USB_INTERFACE_DESCRIPTOR_TYPE) return next;
    }
    // Also reached when the walk stops at a malformed descriptor. The bound is then `end`, and any
    // walk within it stops at that same descriptor.
    return end;
}

bool EndpointComplete(const UCHAR* descriptor) { return descriptor[0] >= kEndpointBytes; }
bool EndpointHasSynchAddress(const UCHAR* descriptor) { return descriptor[0] >= kAudioEndpointBytes; }

bool GeneralComplete(const UCHAR* descriptor, bool release2) {
    return descriptor[0] >= (release2 ? kGeneralBytes2 : kGeneralBytes1);
}

bool FormatTypeComplete(const UCHAR* descriptor, bool release2) {
    const ULONG length = descriptor[0];
    if (length < kFormatTypeHeadBytes) return false;
    if (descriptor[3] != kFormatTypeI) return true;  // only bFormatType is read of other types
    if (release2) return length >= kFormatTypeIBytes2;
    if (length < kFormatTypeIBytes1) return false;
    // A continuous range (bSamFreqType 0) needs 8 + 2 x 3 = 14 bytes; three discrete rates need 8
    // + 3 x 3 = 17.
    const ULONG entries = SampleFrequencyType(descriptor) == 0 ? 2 : SampleFrequencyType(descriptor);
    return length >= kFormatTypeIBytes1 + entries * kFrequencyBytes;
}

bool ClassEndpointComplete(const UCHAR* descriptor) { return descriptor[0] >= kClassEndpointBytes; }

ULONG SampleFrequency(const UCHAR* formatType, ULONG index) {
    const UCHAR* entry = formatType + kFormatTypeIBytes1 + index * kFrequencyBytes;
    // Three bytes, little-endian: 0x44, 0xAC, 0x00 gives 44100.
    return ULONG(entry[0]) | ULONG(entry[1]) << 8 | ULONG(entry[2]) << 16;
}

bool FormatTypeOffersRate(const UCHAR* formatType, ULONG rate) {
    const ULONG entries = SampleFrequencyType(formatType);
    // Both ends of the range are inclusive.
    if (entries == 0) return SampleFrequency(formatType, 0) <= rate && rate <= SampleFrequency(formatType, 1);
    for (ULONG i = 0; i < entries; ++i) {
        if (SampleFrequency(formatType, i) == rate) return true;
    }
    return false;
}
