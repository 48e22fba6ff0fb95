/*
 * Looks up an interface descriptor and the endpoint descriptors that follow it inside a
 * configuration descriptor set, both by stepping with DescriptorWalk, so every read stays inside
 * [begin, end) and a malformed length ends the search instead of overrunning.
 */
#include "descriptor_walk.h"

namespace sim::usb {

const USB_INTERFACE_DESCRIPTOR* FindInterface(const UCHAR* begin, const UCHAR* end,
                                              UCHAR interfaceNumber, UCHAR alternateSetting) {
    DescriptorWalk walk(begin, end);
    // A descriptor of interface type whose bLength is too short for the full structure is skipped,
    // so its fields are never read.
    while (const USB_COMMON_DESCRIPTOR* descriptor = walk.Next()) {
        if (descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            continue;
        }
        const auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
        if (interface->bInterfaceNumber == interfaceNumber &&
            interface->bAlternateSetting == alternateSetting) {
            return interface;
        }
    }
    return nullptr;
}

ULONG CollectEndpoints(const USB_INTERFACE_DESCRIPTOR* interface, const UCHAR* end,
                       const USB_ENDPOINT_DESCRIPTOR** endpoints, ULONG capacity) {
    // The walk starts right after the interface descriptor and stops at the next interface
    // descriptor, even another alternate of the same interface. Non-endpoint descriptors in
    // between are skipped, and endpoints beyond `capacity` are neither stored nor counted.
    DescriptorWalk walk(reinterpret_cast<const UCHAR*>(interface) + interface->bLength, end);
    ULONG found = 0;
    while (const USB_COMMON_DESCRIPTOR* descriptor = walk.Next()) {
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (descriptor->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE ||
            descriptor->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            continue;
        }
        if (found == capacity) break;
        endpoints[found++] = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
    }
    return found;
}

}  // namespace sim::usb
