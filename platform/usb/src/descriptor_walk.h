// Bounded walks over a configuration descriptor set. Descriptors come from devices and are
// untrusted: a walk never reads past the end it was given, and a bLength below 2 or one that
// runs past the end stops it.
#pragma once

#include "km/usb.h"

namespace sim::usb {

class DescriptorWalk {
public:
    DescriptorWalk(const UCHAR* begin, const UCHAR* end) : m_position(begin), m_end(end) {}

    // The next whole descriptor, or null when the set ends or is malformed from here on.
    const USB_COMMON_DESCRIPTOR* Next() {
        if (m_position == nullptr || m_end - m_position < 2) return nullptr;
        const auto* descriptor = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(m_position);
        if (descriptor->bLength < 2 || descriptor->bLength > m_end - m_position) {
            m_position = nullptr;
            return nullptr;
        }
        m_position += descriptor->bLength;
        return descriptor;
    }

private:
    const UCHAR* m_position;
    const UCHAR* m_end;
};

// The interface descriptor (number, alternate setting) of a configuration set, or null.
const USB_INTERFACE_DESCRIPTOR* FindInterface(const UCHAR* begin, const UCHAR* end,
                                              UCHAR interfaceNumber, UCHAR alternateSetting);

// Up to `capacity` endpoint descriptors that follow `interface` up to the next interface
// descriptor; returns how many were found.
ULONG CollectEndpoints(const USB_INTERFACE_DESCRIPTOR* interface, const UCHAR* end,
                       const USB_ENDPOINT_DESCRIPTOR** endpoints, ULONG capacity);

}  // namespace sim::usb
