// Audio class request codes and the addressing of entity and endpoint requests:
// wValue = control selector << 8 | channel number, wIndex = entity << 8 | interface (entity
// requests) or the endpoint address (endpoint requests).
#pragma once

#include <vector>

#include "sim/virtual_usb_device.h"

namespace sim::audio {

// Release 2.0 bRequest.
constexpr UCHAR kRequestCur = 0x01;
constexpr UCHAR kRequestRange = 0x02;
// Release 1.0 bRequest: bit 7 set for GET.
constexpr UCHAR kSetCur = 0x01;
constexpr UCHAR kGetCur = 0x81;
constexpr UCHAR kGetMin = 0x82;
constexpr UCHAR kGetMax = 0x83;
constexpr UCHAR kGetRes = 0x84;

struct EntityAddress {
    UCHAR selector;
    UCHAR channel;
    UCHAR entity;
    UCHAR interfaceNumber;
};

inline EntityAddress AddressOf(const usb::SetupPacket& setup) {
    return {UCHAR(setup.wValue >> 8), UCHAR(setup.wValue & 0xFF), UCHAR(setup.wIndex >> 8),
            UCHAR(setup.wIndex & 0xFF)};
}

inline void PutLittleEndian(std::vector<UCHAR>& data, ULONG value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) data.push_back(UCHAR(value >> (8 * i)));
}

// An OUT request's value; false when the host sent fewer bytes than the control holds.
inline bool GetLittleEndian(const std::vector<UCHAR>& data, size_t bytes, ULONG& value) {
    if (data.size() < bytes) return false;
    value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= ULONG(data[i]) << (8 * i);
    return true;
}

inline usb::ControlResult Answer(bool ok) { return ok ? usb::ControlResult::Ack : usb::ControlResult::Stall; }

}  // namespace sim::audio
