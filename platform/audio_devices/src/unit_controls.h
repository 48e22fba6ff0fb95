// Feature unit and terminal controls of a device, with the values a host reads and sets.
//   Feature units: mute CUR (1 byte); volume (2 bytes, 1/256 dB): release 2.0 CUR and RANGE
//   (one subrange: wNumSubRanges, min, max, res), release 1.0 CUR, MIN, MAX, RES and SET_CUR.
//   A set volume is clamped to the unit's range.
//   Terminals (release 2.0): connector CUR (6 bytes: connected channel count, channel
//   configuration, channel names; the count is 0 while unplugged).
// Controls that the descriptor does not offer on that channel, or does not let the host set, are
// stalled; so are the other feature controls, which hold no value here.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "sim/audio_profile.h"
#include "sim/virtual_usb_device.h"

namespace sim::audio {

class UnitControls {
public:
    explicit UnitControls(const AudioProfile& profile);

    // nullopt: `entity` is no feature unit or terminal of this device.
    std::optional<usb::ControlResult> Request(const usb::SetupPacket& setup, std::vector<UCHAR>& data);

    std::optional<bool> Mute(UCHAR unit, UCHAR channel) const;
    std::optional<SHORT> Volume(UCHAR unit, UCHAR channel) const;
    // A jack plugged in or pulled; false for a terminal without a connector control.
    bool SetConnected(UCHAR terminal, bool connected);

private:
    struct ChannelState {
        bool mute = false;
        SHORT volume = 0;
    };
    struct FeatureState {
        const FeatureUnit* definition;
        std::vector<ChannelState> channels;
    };
    struct ConnectorState {
        UCHAR channels;
        ULONG channelConfig;
        Access access;
        bool connected = true;
    };

    usb::ControlResult FeatureRequest(FeatureState& unit, const usb::SetupPacket& setup, std::vector<UCHAR>& data);
    usb::ControlResult VolumeRequest(const FeatureUnit& definition, ChannelState& channel, Access access,
                                     const usb::SetupPacket& setup, std::vector<UCHAR>& data);
    usb::ControlResult ConnectorRequest(const ConnectorState& terminal, const usb::SetupPacket& setup,
                                        std::vector<UCHAR>& data);

    bool m_v2;
    std::map<UCHAR, FeatureState> m_features;
    std::map<UCHAR, ConnectorState> m_terminals;
};

}  // namespace sim::audio
