// What a virtual USB device looks like on the wire: a description in a few lines from which the
// byte-exact standard descriptors are generated, or a raw descriptor blob served byte for byte
// (the Linux sysfs `descriptors` layout: the 18-byte device descriptor, then each configuration
// descriptor set). Raw blobs are never checked: they exist to feed malformed devices to the host.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "km/usb.h"

namespace sim::usb {

enum class Speed : UCHAR { Full, High };

struct EndpointSpec {
    UCHAR address = 0;         // bEndpointAddress; bit 7 set for IN
    UCHAR attributes = 0;      // bmAttributes: transfer type 1..0, sync type 3..2, usage type 5..4
    USHORT maxPacketSize = 0;  // wMaxPacketSize as sent: bits 10..0 bytes, 12..11 extra transactions
    UCHAR interval = 1;        // bInterval
    // Audio class 1.0 endpoints carry two more bytes (9-byte descriptor).
    bool audioLayout = false;
    UCHAR refresh = 0;          // bRefresh
    UCHAR synchAddress = 0;     // bSynchAddress
    std::vector<UCHAR> trailing;  // descriptors placed right after the endpoint descriptor
};

struct AlternateSettingSpec {
    UCHAR alternateSetting = 0;
    UCHAR interfaceClass = 0;
    UCHAR interfaceSubClass = 0;
    UCHAR interfaceProtocol = 0;
    UCHAR iInterface = 0;
    std::vector<UCHAR> leading;   // descriptors before the interface descriptor (an association)
    std::vector<UCHAR> trailing;  // class-specific descriptors after it, before the endpoints
    std::vector<EndpointSpec> endpoints;
};

struct InterfaceSpec {
    UCHAR number = 0;
    std::vector<AlternateSettingSpec> alternates;  // in descriptor order
};

struct ConfigurationSpec {
    UCHAR value = 1;  // bConfigurationValue
    UCHAR iConfiguration = 0;
    UCHAR attributes = 0x80;  // bus powered
    UCHAR maxPower = 50;      // 2 mA units
    std::vector<InterfaceSpec> interfaces;
};

// The bytes a device answers GET_DESCRIPTOR with.
struct DescriptorSet {
    std::vector<UCHAR> device;                       // normally 18 bytes
    std::vector<std::vector<UCHAR>> configurations;  // index i: configuration descriptor i, whole set
};

struct DeviceSpec {
    Speed speed = Speed::High;
    USHORT bcdUSB = 0x0200;
    UCHAR deviceClass = 0;
    UCHAR deviceSubClass = 0;
    UCHAR deviceProtocol = 0;
    UCHAR maxPacketSize0 = 64;
    USHORT idVendor = 0;
    USHORT idProduct = 0;
    USHORT bcdDevice = 0x0100;
    UCHAR iManufacturer = 0;
    UCHAR iProduct = 0;
    UCHAR iSerialNumber = 0;
    std::vector<ConfigurationSpec> configurations;  // bNumConfigurations = their count
    // String descriptor 0. Empty: the device has no strings and stalls every string request.
    std::vector<USHORT> languages{0x0409};
    std::map<UCHAR, std::u16string> strings;  // the same text in every language of the table
    // When set, served instead of the descriptors generated from the fields above (only speed,
    // languages and strings still apply).
    std::optional<DescriptorSet> raw;
};

// The device descriptor and configuration sets generated from the description.
DescriptorSet BuildDescriptors(const DeviceSpec& spec);

// Splits a sysfs `descriptors` blob: the first 18 bytes (or fewer) are the device descriptor,
// then configuration sets by their wTotalLength. Malformed input is split as far as it goes; the
// remainder becomes one last configuration entry, never an error.
DescriptorSet SplitSysfsDescriptors(const std::vector<UCHAR>& blob);

// A string descriptor as a device sends it: bLength, type 3, UTF-16LE text (at most 126 chars).
std::vector<UCHAR> StringDescriptor(const std::u16string& text);

}  // namespace sim::usb
