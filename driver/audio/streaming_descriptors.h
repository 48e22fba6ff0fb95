// The descriptors of audio streaming interfaces: bounded walks over the configuration set and
// the fields of the general, format type and class-specific endpoint descriptors. Every
// descriptor comes from the device; a class-specific descriptor whose bLength does not cover
// the fields the driver reads is treated as absent (see the *Complete checks).
#pragma once

#include "kernel_platform.h"

// Walks whole descriptors in [begin, end). A bLength below 2 or one that runs past `end` ends
// the walk: nothing after a malformed descriptor can be located reliably.
class DescriptorWalk {
public:
    DescriptorWalk(const UCHAR* begin, const UCHAR* end) : m_position(begin), m_end(end) {}
    const UCHAR* Next();

private:
    const UCHAR* m_position;
    const UCHAR* m_end;
};

// The end of the configuration descriptor set.
const UCHAR* ConfigurationEnd(const USB_CONFIGURATION_DESCRIPTOR* configuration);
// The next interface descriptor after `descriptor`, or `end` when there is none: the bound of
// the descriptors that belong to `descriptor`'s interface or alternate setting.
const UCHAR* NextInterfaceOrEnd(const UCHAR* descriptor, const UCHAR* end);

// Length checks, one per descriptor the driver reads fields of.
// Standard endpoint descriptor (7 bytes); the 9-byte audio layout adds bSynchAddress.
bool EndpointComplete(const UCHAR* descriptor);
bool EndpointHasSynchAddress(const UCHAR* descriptor);
// Class-specific general descriptor: release 1.0 up to wFormatTag, 2.0 up to bNrChannels.
bool GeneralComplete(const UCHAR* descriptor, bool release2);
// Format type descriptor: bFormatType always; for type I the sizes and resolution and, under
// release 1.0, the whole sampling frequency list (two entries for a continuous range).
bool FormatTypeComplete(const UCHAR* descriptor, bool release2);
// Class-specific endpoint descriptor up to bmAttributes.
bool ClassEndpointComplete(const UCHAR* descriptor);

constexpr UCHAR kFormatTypeI = 1;

// The general descriptor's terminal link (both releases).
inline UCHAR GeneralTerminalLink(const UCHAR* general) { return general[3]; }

// Release 1.0 type I sampling frequencies: bSamFreqType 0 is a continuous range given by two
// entries, otherwise it counts the discrete entries.
inline UCHAR SampleFrequencyType(const UCHAR* formatType) { return formatType[7]; }
ULONG SampleFrequency(const UCHAR* formatType, ULONG index);
// Whether the type I descriptor's list or range holds `rate`.
bool FormatTypeOffersRate(const UCHAR* formatType, ULONG rate);
