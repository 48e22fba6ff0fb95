/*
 * Answers KS volume-level and mute property requests on filter nodes backed by USB feature units.
 * HandleAudioNodeRequest checks the property and node, finds the unit through the filter
 * description and sends basic-support queries to NodeBasicSupport and get or set to VolumeRequest
 * or MuteRequest. Levels pass between KS units and device units with a factor of 256, and KS
 * channel n is USB channel n+1, entry 0 being the master. A failed get or set reports no value
 * bytes.
 */
#include "audio_node_properties.h"

#include "audio/audio_feature_unit.h"
#include "audio/filter_descriptor.h"
#include "base/driver_trace.h"
#include "wave/property_replies.h"

namespace {

// KS levels are 1/65536 dB in 32 bits, the device's 1/256 dB in 16 bits; silence (-inf) has a
// value of its own on both sides and never goes through the scaling.
constexpr LONG kKsStepsPerUsbStep = 256;
constexpr LONG kKsSilence = LONG(0x80000000);
constexpr SHORT kUsbSilence = SHORT(0x8000);

// The Instance value that asks for every channel at once; only sets take it.
constexpr ULONG kAllChannels = 0xFFFFFFFF;
// Control entry 0, the master, which holds the one mute.
constexpr ULONG kMasterEntry = 0;
// Reported both in the ULONG-only reply and in the full description.
constexpr ULONG kNodeAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
// Variant types of the property values.
constexpr ULONG kVariantInt32 = 3;   // VT_I4: volume level
constexpr ULONG kVariantBool = 11;   // VT_BOOL: mute

// The node basic-support reply up to its first per-channel stepping.
struct NodeBasicSupportHead {
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER members;
};
// The steppings are written right after the head, so the head must be the two structures with no
// padding between or after them.
static_assert(sizeof(NodeBasicSupportHead) == 56, "node basic-support head");

// Copies instead of dereferencing, so request buffers need no ULONG alignment.
ULONG ReadUlong(const void* buffer) {
    ULONG value;
    RtlCopyMemory(&value, buffer, sizeof value);
    return value;
}

void WriteUlong(void* buffer, ULONG value) { RtlCopyMemory(buffer, &value, sizeof value); }

bool IsAudioProperty(const PCPROPERTY_REQUEST* request, ULONG* property) {
    const PCPROPERTY_ITEM* item = request->PropertyItem;
    // Only the KS audio set is handled; other sets and items without a set are left alone.
    if (item == nullptr || item->Set == nullptr || !IsEqualGUIDAligned(*item->Set, KSPROPSETID_Audio)) return false;
    *property = item->Id;
    // The id is written for any audio-set item, but only volume level and mute are accepted.
    return item->Id == KSPROPERTY_AUDIO_VOLUMELEVEL || item->Id == KSPROPERTY_AUDIO_MUTE;
}

// The feature unit behind a node of the description, or null when there is none.
CUSBAudioFeatureUnit* NodeFeatureUnit(const PCFILTER_DESCRIPTOR* filter, ULONG node) {
    // The description must use FilterElement-sized nodes, or FilterNode would step through them
    // with the wrong stride.
    if (filter == nullptr || filter->Nodes == nullptr || filter->NodeSize != sizeof(FilterElement) ||
        node >= filter->NodeCount) {
        return nullptr;
    }
    const FilterElement* element = FilterNode(*filter, node);
    // Pin entries and nodes without an entity have no unit behind them.
    if (element->isPin != 0 || element->entity == nullptr) return nullptr;
    return element->entity->AsFeatureUnit();
}

// Logical channels: every control entry but the master.
ULONG NodeChannels(const CUSBAudioFeatureUnit* unit) {
    const LONG entries = unit->GetControlEntries();
    // Example: 3 control entries (master plus two) give 2 channels; 1 or 0 entries give none.
    return entries > 1 ? ULONG(entries - 1) : 0;
}

// Example: a device level of -10 becomes -2560 in KS units.
LONG KsLevel(SHORT usbLevel) { return usbLevel == kUsbSilence ? kKsSilence : LONG(usbLevel) * kKsStepsPerUsbStep; }

// The device value for a requested level: rounded to the nearest step of the channel
// (halves away from zero) and clamped to its range. A channel that reports no step size
// cannot be set to a level at all and is silenced. 64-bit, so that levels near the ends
// of the 32-bit range cannot overflow while rounding.
SHORT UsbLevelFor(LONG requested, SHORT minimum, SHORT maximum, SHORT resolution) {
    if (requested == kKsSilence || resolution == 0) return kUsbSilence;
    // Example: resolution 1 gives a step of 256 KS units.
    const LONGLONG step = LONGLONG(resolution) * kKsStepsPerUsbStep;
    LONGLONG level = requested;
    if (level % step != 0) {
        // Example with step 256: -300 becomes -428 and truncates to -256; 128 becomes 256, so
        // halves go away from zero.
        level += level < 0 ? -step / 2 : step / 2;
        level = level / step * step;
    }
    const LONGLONG lowest = LONGLONG(minimum) * kKsStepsPerUsbStep;
    const LONGLONG highest = LONGLONG(maximum) * kKsStepsPerUsbStep;
    // Example: minimum -100 clamps anything below -25600 to -25600.
    if (level < lowest) {
        level = lowest;
    } else if (level > highest) {
        level = highest;
    }
    // The level is now a multiple of 256, so the division is exact.
    return SHORT(level / kKsStepsPerUsbStep);
}

NTSTATUS SetChannelVolume(CUSBAudioFeatureUnit* unit, ULONG usbChannel, LONG requested) {
    SHORT minimum = 0, maximum = 0, resolution = 0;
    // Silence needs no range: the zeros stay and UsbLevelFor returns silence before reading them.
    if (requested != kKsSilence) {
        const NTSTATUS status = GetVolumeRange(unit, usbChannel, &minimum, &maximum, &resolution);
        if (!NT_SUCCESS(status)) return status;
    }
    return SetVolume(unit, usbChannel, UsbLevelFor(requested, minimum, maximum, resolution));
}

NTSTATUS GetChannelVolume(CUSBAudioFeatureUnit* unit, ULONG usbChannel, LONG* level) {
    SHORT minimum, maximum, resolution, current;
    NTSTATUS status = GetVolumeRange(unit, usbChannel, &minimum, &maximum, &resolution);
    if (NT_SUCCESS(status)) status = GetVolume(unit, usbChannel, &current);
    if (!NT_SUCCESS(status)) return status;
    // A level off the reported range or step is only traced; it is still converted and returned.
    if (current != kUsbSilence &&
        (current < minimum || current > maximum || (resolution != 0 && current % resolution != 0))) {
        BRK7_TRACE_INFO(41, "unit %u channel %u: level 0x%04X off its range 0x%04X..0x%04X step 0x%04X",
                        unit->GetId(), usbChannel, USHORT(current), USHORT(minimum), USHORT(maximum),
                        USHORT(resolution));
    }
    *level = KsLevel(current);
    return STATUS_SUCCESS;
}

NTSTATUS VolumeRequest(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit* unit, ULONG channel) {
    const ULONG channels = NodeChannels(unit);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        // A get needs one channel, so the all-channels value fails here as out of range.
        if (channel >= channels) return STATUS_INVALID_PARAMETER;
        LONG level;
        // KS channel 0 is USB channel 1, since entry 0 is the master.
        const NTSTATUS status = GetChannelVolume(unit, channel + 1, &level);
        if (NT_SUCCESS(status)) WriteUlong(request->Value, ULONG(level));
        return status;
    }
    const LONG requested = LONG(ReadUlong(request->Value));
    if (channel != kAllChannels) {
        if (channel >= channels) return STATUS_INVALID_PARAMETER;
        return SetChannelVolume(unit, channel + 1, requested);
    }
    // A unit with only a master entry has no channel to set.
    if (channels < 1) return STATUS_INVALID_PARAMETER;
    // Each channel is rounded and clamped to its own range.
    for (ULONG usbChannel = 1; usbChannel <= channels; ++usbChannel) {
        const NTSTATUS status = SetChannelVolume(unit, usbChannel, requested);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// The device has one mute for all channels, on the master entry; every channel names it.
NTSTATUS MuteRequest(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit* unit, ULONG channel) {
    // Any valid channel or the all-channels value reaches the same master mute.
    if (channel != kAllChannels && channel >= NodeChannels(unit)) return STATUS_INVALID_PARAMETER;
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        UCHAR mute = 0;
        const NTSTATUS status = GetMute(unit, kMasterEntry, &mute);
        if (NT_SUCCESS(status)) WriteUlong(request->Value, mute != 0 ? TRUE : FALSE);
        return status;
    }
    return SetMute(unit, kMasterEntry, ReadUlong(request->Value) != 0 ? 1 : 0);
}

// The description, one members header and one stepping per channel: the volume steppings are
// the channels' ranges, read from the device only when the whole reply fits.
NTSTATUS NodeBasicSupport(PPCPROPERTY_REQUEST request, CUSBAudioFeatureUnit* unit, ULONG property) {
    // Not even the access flags fit: ValueSize is cleared and the buffer reported too small.
    if (request->Value == nullptr || request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Room for the flags only: the reply is the ULONG of access flags.
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        WriteUlong(request->Value, kNodeAccess);
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    const ULONG channels = NodeChannels(unit);
    // Example: 2 channels need 56 + 2 × 16 = 88 bytes.
    const ULONG fullBytes = sizeof(NodeBasicSupportHead) + channels * sizeof(KSPROPERTY_STEPPING_LONG);
    NodeBasicSupportHead head = {};
    head.description.AccessFlags = kNodeAccess;
    // Carries the full size even in the short reply, so the caller learns how much to ask for.
    head.description.DescriptionSize = fullBytes;
    head.description.PropTypeSet.Set = KSPROPTYPESETID_General;
    head.description.PropTypeSet.Id = property == KSPROPERTY_AUDIO_VOLUMELEVEL ? kVariantInt32 : kVariantBool;
    head.description.MembersListCount = 1;
    // Room for the description but not the steppings: only the description goes back, and no range
    // is read.
    if (request->ValueSize < fullBytes) {
        RtlCopyMemory(request->Value, &head.description, sizeof head.description);
        request->ValueSize = sizeof head.description;
        return STATUS_SUCCESS;
    }
    head.members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    head.members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    head.members.MembersCount = channels;
    head.members.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    RtlCopyMemory(request->Value, &head, sizeof head);
    request->ValueSize = fullBytes;
    UCHAR* steppings = static_cast<UCHAR*>(request->Value) + sizeof head;
    for (ULONG channel = 0; channel < channels; ++channel) {
        KSPROPERTY_STEPPING_LONG stepping = {};
        if (property == KSPROPERTY_AUDIO_VOLUMELEVEL) {
            SHORT minimum, maximum, resolution;
            const NTSTATUS status = GetVolumeRange(unit, channel + 1, &minimum, &maximum, &resolution);
            if (!NT_SUCCESS(status)) return status;
            // Example: resolution 1, minimum -100, maximum 0 give delta 256 and bounds -25600 to
            // 0.
            stepping.SteppingDelta = ULONG(LONG(resolution) * kKsStepsPerUsbStep);
            stepping.Bounds.SignedMinimum = LONG(minimum) * kKsStepsPerUsbStep;
            stepping.Bounds.SignedMaximum = LONG(maximum) * kKsStepsPerUsbStep;
        } else {
            // Mute is a boolean range, 0 to 1 in steps of 1.
            stepping.SteppingDelta = 1;
            stepping.Bounds.SignedMinimum = 0;
            stepping.Bounds.SignedMaximum = 1;
        }
        RtlCopyMemory(steppings + channel * sizeof stepping, &stepping, sizeof stepping);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS HandleAudioNodeRequest(const PCFILTER_DESCRIPTOR* filter, PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG property = 0;
    // Other properties and filter-level requests return STATUS_UNSUCCESSFUL without touching the
    // request.
    if (!IsAudioProperty(request, &property) || request->Node == KSFILTER_NODE) return STATUS_UNSUCCESSFUL;
    CUSBAudioFeatureUnit* unit = NodeFeatureUnit(filter, request->Node);
    // Basic support is checked before get or set, and only it runs on a null unit check that keeps
    // ValueSize.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (unit == nullptr) return STATUS_UNSUCCESSFUL;
        return NodeBasicSupport(request, unit, property);
    }
    if ((request->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (unit == nullptr) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ValidatePropertyValue(request, sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    // The Instance carries the channel index, or the all-channels value.
    const ULONG channel = ReadUlong(request->Instance);
    status = property == KSPROPERTY_AUDIO_VOLUMELEVEL ? VolumeRequest(request, unit, channel)
                                                      : MuteRequest(request, unit, channel);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(40, "node %u property %u verb 0x%X channel 0x%X: 0x%08X", request->Node, property,
                         request->Verb, channel, ULONG(status));
        // A failure reports no value bytes.
        request->ValueSize = 0;
    }
    return status;
}
