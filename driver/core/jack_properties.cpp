#include "audio_node_properties.h"

#include "audio/audio_terminal.h"
#include "audio/filter_descriptor.h"
#include "base/driver_trace.h"
#include "wave/property_replies.h"

namespace {

constexpr ULONG kJackAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// What a terminal's connector state says (CUSBAudioTerminal::GetConnectorState).
constexpr LONG kNoPresenceDetection = -1;
constexpr LONG kNothingConnected = 0;

// Both replies are a multiple-item header with exactly one item.
struct JackDescriptionReply {
    KSMULTIPLE_ITEM header;
    KSJACK_DESCRIPTION description;
};
struct JackDescription2Reply {
    KSMULTIPLE_ITEM header;
    KSJACK_DESCRIPTION2 description;
};
static_assert(sizeof(JackDescriptionReply) == 36, "jack description reply");
static_assert(sizeof(JackDescription2Reply) == 16, "jack description 2 reply");

ULONG JackReplyBytes(const PCPROPERTY_REQUEST* request) {
    const PCPROPERTY_ITEM* item = request->PropertyItem;
    if (item == nullptr || item->Set == nullptr || !IsEqualGUIDAligned(*item->Set, KSPROPSETID_Jack)) return 0;
    switch (item->Id) {
    case KSPROPERTY_JACK_DESCRIPTION:
        return sizeof(JackDescriptionReply);
    case KSPROPERTY_JACK_DESCRIPTION2:
        return sizeof(JackDescription2Reply);
    default:
        return 0;
    }
}

// The pin the request's instance names, or null when the instance or the description cannot
// name one.
const FilterElement* RequestedPin(const PCFILTER_DESCRIPTOR* filter, const PCPROPERTY_REQUEST* request) {
    if (request->Instance == nullptr || request->InstanceSize < sizeof(ULONG) || filter == nullptr ||
        filter->Pins == nullptr || filter->PinSize != sizeof(FilterElement)) {
        return nullptr;
    }
    ULONG pin;
    RtlCopyMemory(&pin, request->Instance, sizeof pin);
    if (pin >= filter->PinCount) return nullptr;
    const FilterElement* element = FilterPin(*filter, pin);
    return element->isPin != 0 ? element : nullptr;
}

// Jacks live on the pins that face the outside: bridge pins, and pins that state no
// communication at all.
bool HasJack(const FilterElement* pin) {
    const KSPIN_COMMUNICATION communication = pin->pin.KsPinDescriptor.Communication;
    return communication == KSPIN_COMMUNICATION_NONE || communication == KSPIN_COMMUNICATION_BRIDGE;
}

// Asks the device each time: a jack can be plugged in or pulled between two requests.
LONG ConnectorState(const FilterElement* pin) {
    CUSBAudioTerminal* terminal = pin->entity != nullptr ? pin->entity->AsTerminal() : nullptr;
    return terminal != nullptr ? terminal->GetConnectorState() : kNoPresenceDetection;
}

void WriteJackReply(PPCPROPERTY_REQUEST request, ULONG replyBytes, LONG connector) {
    if (replyBytes == sizeof(JackDescriptionReply)) {
        JackDescriptionReply reply = {};
        reply.header.Size = sizeof reply;
        reply.header.Count = 1;
        reply.description.ChannelMapping = KSAUDIO_SPEAKER_STEREO;
        reply.description.Color = 0;
        reply.description.ConnectionType = eConnTypeUnknown;
        reply.description.GeoLocation = eGeoLocFront;
        reply.description.GenLocation = eGenLocPrimaryBox;
        reply.description.PortConnection = ePortConnJack;
        // Without presence detection the jack is taken as plugged in.
        reply.description.IsConnected = connector != kNothingConnected ? TRUE : FALSE;
        RtlCopyMemory(request->Value, &reply, sizeof reply);
    } else {
        JackDescription2Reply reply = {};
        reply.header.Size = sizeof reply;
        reply.header.Count = 1;
        reply.description.DeviceStateInfo = 0;
        reply.description.JackCapabilities =
            connector != kNoPresenceDetection ? JACKDESC2_PRESENCE_DETECT_CAPABILITY : 0;
        RtlCopyMemory(request->Value, &reply, sizeof reply);
    }
    request->ValueSize = replyBytes;
}

}  // namespace

NTSTATUS HandleJackRequest(const PCFILTER_DESCRIPTOR* filter, PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG replyBytes = JackReplyBytes(request);
    if (replyBytes == 0) return STATUS_INVALID_DEVICE_REQUEST;
    const FilterElement* pin = RequestedPin(filter, request);
    if (pin == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return ReplyBasicSupportAccess(request, kJackAccess);
    const NTSTATUS status = ValidatePropertyValue(request, replyBytes);
    if (!NT_SUCCESS(status)) return status;
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (!HasJack(pin)) {
            BRK7_TRACE_ERROR(45, "jack property on pin %u, which has no jack", pin->number);
            request->ValueSize = 0;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        WriteJackReply(request, replyBytes, ConnectorState(pin));
        return STATUS_SUCCESS;
    }
    // The jack descriptions are read-only facts of the device; a set changes nothing.
    if (request->Verb & KSPROPERTY_TYPE_SET) return STATUS_SUCCESS;
    request->ValueSize = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
}
