// USB Audio Class descriptor constants and bounded little-endian reads of descriptor bytes.
#pragma once

#include "kernel_platform.h"

constexpr UCHAR kClassSpecificInterface = 0x24;  // bDescriptorType of audio control descriptors
constexpr UCHAR kClassSpecificEndpoint = 0x25;

// bDescriptorSubtype of audio control interface descriptors (release 1.0 and 2.0 share 1-8).
enum AudioControlSubtype : UCHAR {
    kSubtypeUndefined = 0,
    kSubtypeHeader = 1,
    kSubtypeInputTerminal = 2,
    kSubtypeOutputTerminal = 3,
    kSubtypeMixerUnit = 4,
    kSubtypeSelectorUnit = 5,
    kSubtypeFeatureUnit = 6,
    kSubtypeProcessingUnit = 7,  // release 2.0: effect unit
    kSubtypeExtensionUnit = 8,   // release 2.0: processing unit
    kSubtypeClockSource = 10,    // release 2.0 only, like 9 and 11-13
    kSubtypeClockSelector = 11,
    kSubtypeClockMultiplier = 12,
};

// Audio class request codes.
constexpr UCHAR kRequestTypeClassInterfaceIn = 0xA1;
constexpr UCHAR kRequestTypeClassInterfaceOut = 0x21;
constexpr UCHAR kRequestCur = 1;    // release 2.0
constexpr UCHAR kRequestRange = 2;  // release 2.0

// A class-specific descriptor as the device sent it: reads past bLength are refused by the
// parser before an entity is made, so these accessors only index within the descriptor.
inline UCHAR DescriptorByte(const UCHAR* descriptor, ULONG offset) { return descriptor[offset]; }
inline USHORT DescriptorWord(const UCHAR* descriptor, ULONG offset) {
    return USHORT(descriptor[offset] | descriptor[offset + 1] << 8);
}
inline ULONG DescriptorDword(const UCHAR* descriptor, ULONG offset) {
    return ULONG(descriptor[offset]) | ULONG(descriptor[offset + 1]) << 8 |
           ULONG(descriptor[offset + 2]) << 16 | ULONG(descriptor[offset + 3]) << 24;
}
