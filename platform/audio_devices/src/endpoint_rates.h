// Release 1.0 sampling frequency of each data endpoint (3 bytes, little-endian):
//   SET_CUR (0x22, 0x01, wValue 0x0100, wIndex = endpoint) where the class-specific endpoint
//   descriptor offers the sampling frequency control and the rate is one the endpoint's
//   alternate settings list or span; GET_CUR (0xA2, 0x81) on any data endpoint, which is what
//   devices without the control answer too (their fixed or last rate).
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "sim/audio_profile.h"
#include "sim/virtual_usb_device.h"

namespace sim::audio {

class EndpointRates {
public:
    explicit EndpointRates(const AudioProfile& profile);

    // nullopt: no release 1.0 data endpoint with that address.
    std::optional<usb::ControlResult> Request(const usb::SetupPacket& setup, std::vector<UCHAR>& data);
    ULONG Rate(UCHAR endpoint) const;

private:
    struct EndpointState {
        std::vector<const StreamAlternate*> alternates;
        bool settable = false;
        ULONG rate = 0;
    };
    static bool Supports(const EndpointState& endpoint, ULONG rate);

    std::map<UCHAR, EndpointState> m_endpoints;
};

}  // namespace sim::audio
