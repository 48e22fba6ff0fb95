// Byte-exact standard descriptors from a device description, and the sysfs blob split.
#include "sim/usb_device_spec.h"

namespace sim::usb {
namespace {

constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kConfigurationHeaderBytes = 9;
constexpr size_t kMaxStringCharacters = 126;  // bLength is one byte: 2 + 2 * 126 = 254

// Little-endian, as USB descriptors require: 0x0200 is written as 00 02.
void PutWord(std::vector<UCHAR>& bytes, USHORT value) {
    bytes.push_back(UCHAR(value & 0xFF));
    bytes.push_back(UCHAR(value >> 8));
}

void Append(std::vector<UCHAR>& bytes, const std::vector<UCHAR>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// audioLayout adds bRefresh and bSynchAddress, so bLength is 9 instead of 7. The `trailing` bytes
// follow the endpoint descriptor and are not counted in its bLength.
void AppendEndpoint(std::vector<UCHAR>& bytes, const EndpointSpec& endpoint) {
    bytes.push_back(endpoint.audioLayout ? 9 : 7);
    bytes.push_back(USB_ENDPOINT_DESCRIPTOR_TYPE);
    bytes.push_back(endpoint.address);
    bytes.push_back(endpoint.attributes);
    PutWord(bytes, endpoint.maxPacketSize);
    bytes.push_back(endpoint.interval);
    if (endpoint.audioLayout) {
        bytes.push_back(endpoint.refresh);
        bytes.push_back(endpoint.synchAddress);
    }
    Append(bytes, endpoint.trailing);
}

// `leading` bytes go in front of the interface descriptor and `trailing` bytes go between it and
// its endpoints. bNumEndpoints counts only the endpoints listed in the spec.
void AppendAlternate(std::vector<UCHAR>& bytes, UCHAR number, const AlternateSettingSpec& alternate) {
    Append(bytes, alternate.leading);
    bytes.push_back(9);
    bytes.push_back(USB_INTERFACE_DESCRIPTOR_TYPE);
    bytes.push_back(number);
    bytes.push_back(alternate.alternateSetting);
    bytes.push_back(UCHAR(alternate.endpoints.size()));
    bytes.push_back(alternate.interfaceClass);
    bytes.push_back(alternate.interfaceSubClass);
    bytes.push_back(alternate.interfaceProtocol);
    bytes.push_back(alternate.iInterface);
    Append(bytes, alternate.trailing);
    for (const EndpointSpec& endpoint : alternate.endpoints) AppendEndpoint(bytes, endpoint);
}

// Each alternate setting emits its own interface descriptor carrying the interface's number, while
// bNumInterfaces counts interfaces, not alternates. wTotalLength (bytes 2 and 3) starts as zero
// and is patched once everything has been appended.
std::vector<UCHAR> ConfigurationBytes(const ConfigurationSpec& configuration) {
    std::vector<UCHAR> bytes{9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                             UCHAR(configuration.interfaces.size()), configuration.value,
                             configuration.iConfiguration, configuration.attributes,
                             configuration.maxPower};
    for (const InterfaceSpec& interface : configuration.interfaces) {
        for (const AlternateSettingSpec& alternate : interface.alternates) {
            AppendAlternate(bytes, interface.number, alternate);
        }
    }
    // The total covers the header and everything after it. For example, 9 + 9 + 7 = 25 is written
    // as 19 00.
    bytes[2] = UCHAR(bytes.size() & 0xFF);
    bytes[3] = UCHAR(bytes.size() >> 8);
    return bytes;
}

}  // namespace

// A raw descriptor set in the spec is returned as it is, and nothing is built. Otherwise the
// 18-byte device descriptor is written in standard field order, with bNumConfigurations taken from
// the spec's configuration count.
DescriptorSet BuildDescriptors(const DeviceSpec& spec) {
    if (spec.raw) return *spec.raw;
    DescriptorSet set;
    std::vector<UCHAR>& device = set.device;
    device = {UCHAR(kDeviceDescriptorBytes), USB_DEVICE_DESCRIPTOR_TYPE};
    PutWord(device, spec.bcdUSB);
    device.push_back(spec.deviceClass);
    device.push_back(spec.deviceSubClass);
    device.push_back(spec.deviceProtocol);
    device.push_back(spec.maxPacketSize0);
    PutWord(device, spec.idVendor);
    PutWord(device, spec.idProduct);
    PutWord(device, spec.bcdDevice);
    device.push_back(spec.iManufacturer);
    device.push_back(spec.iProduct);
    device.push_back(spec.iSerialNumber);
    device.push_back(UCHAR(spec.configurations.size()));
    for (const ConfigurationSpec& configuration : spec.configurations) {
        set.configurations.push_back(ConfigurationBytes(configuration));
    }
    return set;
}

// The first 18 bytes, or the whole blob if it is shorter, become the device descriptor. Each
// following configuration set is sized by its own wTotalLength at offsets 2 and 3. For example, 18
// + 32 + 25 bytes with totals 32 and 25 split into two sets. Because `take` is always at least 1,
// the loop always ends.
DescriptorSet SplitSysfsDescriptors(const std::vector<UCHAR>& blob) {
    DescriptorSet set;
    const size_t deviceBytes = blob.size() < kDeviceDescriptorBytes ? blob.size() : kDeviceDescriptorBytes;
    set.device.assign(blob.begin(), blob.begin() + deviceBytes);
    size_t position = deviceBytes;
    while (position < blob.size()) {
        const size_t left = blob.size() - position;
        size_t take = left;
        // With fewer than 4 bytes left there is no wTotalLength to read, so the remainder becomes
        // one final set.
        if (left >= 4) {
            const size_t total = size_t(blob[position + 2]) | size_t(blob[position + 3]) << 8;
            // A set shorter than its own header cannot be told from the next one: keep the rest.
            if (total >= kConfigurationHeaderBytes && total <= left) take = total;
        }
        set.configurations.emplace_back(blob.begin() + position, blob.begin() + position + take);
        position += take;
    }
    return set;
}

// Each UTF-16 code unit becomes one little-endian word after the 2-byte header. "Hi" gives bLength
// 6, and empty text gives a 2-byte descriptor.
std::vector<UCHAR> StringDescriptor(const std::u16string& text) {
    const size_t characters = text.size() < kMaxStringCharacters ? text.size() : kMaxStringCharacters;
    std::vector<UCHAR> bytes{UCHAR(2 + 2 * characters), USB_STRING_DESCRIPTOR_TYPE};
    for (size_t i = 0; i < characters; ++i) PutWord(bytes, USHORT(text[i]));
    return bytes;
}

}  // namespace sim::usb
