/*
 * Holds the state behind a device's feature unit and terminal controls and answers the class
 * requests addressed to them. The constructor walks the profile's entities once. It gives each
 * feature unit a mute and volume per channel, and each input or output terminal a connector state.
 * Request routes by entity ID, and the private handlers choose between release 2.0's CUR/RANGE
 * codes and release 1.0's separate GET/SET codes. They either fill the reply and ack, or stall.
 * Mute, Volume and SetConnected read or change the same state directly.
 */
#include "unit_controls.h"

#include <algorithm>

#include "class_request.h"

namespace sim::audio {
namespace {

// Selectors are matched within feature units and terminals separately, so the volume and connector
// selectors can share a value.
constexpr UCHAR kMuteControl = 0x01;       // FU_MUTE_CONTROL
constexpr UCHAR kVolumeControl = 0x02;     // FU_VOLUME_CONTROL
constexpr UCHAR kConnectorControl = 0x02;  // TE_CONNECTOR_CONTROL
constexpr SHORT kUnitDefaultVolume = 0;    // 0 dB, or the maximum when that is below

Access ControlAccess(const FeatureControls& controls, FeatureControl control) {
    const auto found = controls.find(control);
    // A control missing from the channel's map counts as not offered.
    return found == controls.end() ? Access::None : found->second;
}

// The signed value is written as its 16-bit pattern. For example, -10 dB is -2560 = 0xF600, sent
// as bytes 00 F6.
void PutWord(std::vector<UCHAR>& data, SHORT value) { PutLittleEndian(data, ULONG(USHORT(value)), 2); }

}  // namespace

UnitControls::UnitControls(const AudioProfile& profile) : m_v2(profile.release == ClassRelease::V2) {
    for (const Entity& entity : profile.entities) {
        if (const auto* unit = std::get_if<FeatureUnit>(&entity)) {
            // Each channel starts unmuted at 0 dB, pulled into the unit's range.
            const SHORT initial = std::clamp(kUnitDefaultVolume, unit->volume.min, unit->volume.max);
            // `definition` points into `profile.entities`, so the profile must outlive these
            // controls.
            m_features.emplace(unit->id,
                               FeatureState{unit, std::vector<ChannelState>(unit->channels.size(), {false, initial})});
        } else if (const auto* input = std::get_if<InputTerminal>(&entity)) {
            m_terminals.emplace(input->id, ConnectorState{input->channels, input->channelConfig, input->connector});
        } else if (const auto* output = std::get_if<OutputTerminal>(&entity)) {
            // An output terminal's configuration is a mask of its low connectorChannels bits: 2
            // channels give 0x3. With 32 or more channels all bits are set, since a 32-bit shift
            // would be undefined.
            const ULONG config = output->connectorChannels >= 32 ? ~0u : (1u << output->connectorChannels) - 1;
            m_terminals.emplace(output->id, ConnectorState{output->connectorChannels, config, output->connector});
        }
    }
}

std::optional<usb::ControlResult> UnitControls::Request(const usb::SetupPacket& setup, std::vector<UCHAR>& data) {
    const UCHAR entity = AddressOf(setup).entity;
    // Feature units are looked up before terminals, so an ID present in both maps is handled as a
    // feature unit.
    if (const auto unit = m_features.find(entity); unit != m_features.end()) {
        return FeatureRequest(unit->second, setup, data);
    }
    if (const auto terminal = m_terminals.find(entity); terminal != m_terminals.end()) {
        return ConnectorRequest(terminal->second, setup, data);
    }
    // Returning nullopt tells the caller that no feature unit or terminal here has this ID.
    return std::nullopt;
}

usb::ControlResult UnitControls::FeatureRequest(FeatureState& unit, const usb::SetupPacket& setup,
                                                std::vector<UCHAR>& data) {
    const EntityAddress address = AddressOf(setup);
    // A channel number at or past the unit's channel count stalls.
    if (address.channel >= unit.channels.size()) return usb::ControlResult::Stall;
    const FeatureControls& offered = unit.definition->channels[address.channel];
    ChannelState& channel = unit.channels[address.channel];
    if (address.selector == kVolumeControl) {
        return VolumeRequest(*unit.definition, channel, ControlAccess(offered, FeatureControl::Volume), setup, data);
    }
    if (address.selector != kMuteControl) return usb::ControlResult::Stall;
    const Access access = ControlAccess(offered, FeatureControl::Mute);
    // Release 2.0 uses one CUR code for both directions, while release 1.0 has distinct GET_CUR
    // and SET_CUR codes.
    const bool cur = m_v2 ? setup.bRequest == kRequestCur : setup.bRequest == (setup.In() ? kGetCur : kSetCur);
    if (access == Access::None || !cur) return usb::ControlResult::Stall;
    if (setup.In()) {
        data.push_back(channel.mute ? 1 : 0);
        return usb::ControlResult::Ack;
    }
    ULONG value = 0;
    // Release 1.0 has no read-only encoding: a present control can be set.
    if ((m_v2 && access != Access::ReadWrite) || !GetLittleEndian(data, 1, value)) return usb::ControlResult::Stall;
    // Any nonzero byte mutes the channel.
    channel.mute = value != 0;
    return usb::ControlResult::Ack;
}

usb::ControlResult UnitControls::VolumeRequest(const FeatureUnit& definition, ChannelState& channel, Access access,
                                               const usb::SetupPacket& setup, std::vector<UCHAR>& data) {
    if (access == Access::None) return usb::ControlResult::Stall;
    const VolumeRange& range = definition.volume;
    if (!setup.In()) {
        ULONG value = 0;
        const bool cur = setup.bRequest == (m_v2 ? kRequestCur : kSetCur);
        // A value shorter than 2 bytes, a non-CUR set, or a release 2.0 control that is not
        // read-write is stalled rather than partly applied.
        if (!cur || (m_v2 && access != Access::ReadWrite) || !GetLittleEndian(data, 2, value)) {
            return usb::ControlResult::Stall;
        }
        // An out-of-range value is clamped, not refused. For example, +10 dB on a unit whose
        // maximum is 0 dB stores 0.
        channel.volume = std::clamp(SHORT(USHORT(value)), range.min, range.max);
        return usb::ControlResult::Ack;
    }
    if (m_v2) {
        if (setup.bRequest == kRequestCur) {
            PutWord(data, channel.volume);
        } else if (setup.bRequest == kRequestRange) {
            // The reply starts with wNumSubRanges = 1, followed by min, max and res: 8 bytes in
            // all.
            PutLittleEndian(data, 1, 2);
            PutWord(data, range.min);
            PutWord(data, range.max);
            PutWord(data, range.res);
        } else {
            return usb::ControlResult::Stall;
        }
        return usb::ControlResult::Ack;
    }
    // Release 1.0 reads each attribute with its own GET code, and any other code stalls.
    switch (setup.bRequest) {
    case kGetCur:
        PutWord(data, channel.volume);
        return usb::ControlResult::Ack;
    case kGetMin:
        PutWord(data, range.min);
        return usb::ControlResult::Ack;
    case kGetMax:
        PutWord(data, range.max);
        return usb::ControlResult::Ack;
    case kGetRes:
        PutWord(data, range.res);
        return usb::ControlResult::Ack;
    default:
        return usb::ControlResult::Stall;
    }
}

usb::ControlResult UnitControls::ConnectorRequest(const ConnectorState& terminal, const usb::SetupPacket& setup,
                                                  std::vector<UCHAR>& data) {
    const EntityAddress address = AddressOf(setup);
    // Only a release 2.0 read of CUR on channel 0 of a terminal with a connector control is
    // answered.
    if (!m_v2 || terminal.access == Access::None || address.selector != kConnectorControl ||
        address.channel != 0 || !setup.In() || setup.bRequest != kRequestCur) {
        return usb::ControlResult::Stall;
    }
    // While unplugged, both the channel count and the configuration read as 0.
    data.push_back(terminal.connected ? terminal.channels : 0);
    PutLittleEndian(data, terminal.connected ? terminal.channelConfig : 0, 4);
    data.push_back(0);  // iChannelNames
    return usb::ControlResult::Ack;
}

std::optional<bool> UnitControls::Mute(UCHAR unit, UCHAR channel) const {
    const auto found = m_features.find(unit);
    // An unknown unit, or a channel past the unit's count, gives nullopt.
    if (found == m_features.end() || channel >= found->second.channels.size()) return std::nullopt;
    return found->second.channels[channel].mute;
}

std::optional<SHORT> UnitControls::Volume(UCHAR unit, UCHAR channel) const {
    const auto found = m_features.find(unit);
    if (found == m_features.end() || channel >= found->second.channels.size()) return std::nullopt;
    return found->second.channels[channel].volume;
}

bool UnitControls::SetConnected(UCHAR terminal, bool connected) {
    const auto found = m_terminals.find(terminal);
    // A terminal without a connector control refuses, and its state stays unchanged.
    if (found == m_terminals.end() || found->second.access == Access::None) return false;
    found->second.connected = connected;
    return true;
}

}  // namespace sim::audio
