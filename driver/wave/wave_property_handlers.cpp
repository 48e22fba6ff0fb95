/*
 * Answers the filter's property requests. The component id is built here from constants. Jack and
 * audio node requests go to the adapter of the miniport that the request names as its major
 * target, and they fail before reaching any adapter when there is none.
 */
#include "wave_property_handlers.h"

#include "base/audio_adapter_interface.h"
#include "wave/property_replies.h"
#include "wave/wave_miniport_factory.h"

namespace {

// A basic support query is told that the component id can only be read. Set is not offered.
constexpr ULONG kComponentIdAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// The filter's published identity.
constexpr GUID kManufacturerId = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID kProductId = {0x440FEC7F, 0x244B, 0x4950, {0x91, 0x82, 0x9D, 0x26, 0x74, 0xD4, 0x29, 0xF2}};
constexpr GUID kNameId = {0x1DCFE15C, 0xFE04, 0x4DEC, {0xAA, 0xB9, 0x69, 0x11, 0xD9, 0xAE, 0x37, 0x94}};
constexpr ULONG kComponentVersion = 1;
constexpr ULONG kComponentRevision = 0;

// A null item or a null set fails the match, so such requests are refused as invalid device
// requests before any verb is read.
bool IsComponentIdProperty(const PCPROPERTY_ITEM* item) {
    return item != nullptr && item->Set != nullptr && IsEqualGUIDAligned(*item->Set, KSPROPSETID_General) &&
           item->Id == KSPROPERTY_GENERAL_COMPONENTID;
}

// The adapter answers the jack and node properties; the request names the miniport, which
// holds it. Null when the target is no miniport that has one.
IAudioAdapter* AdapterOf(const PCPROPERTY_REQUEST* request) { return WaveMiniportAdapter(request->MajorTarget); }

}  // namespace

NTSTATUS PropertyHandlerComponentId(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IsComponentIdProperty(request->PropertyItem)) return STATUS_INVALID_DEVICE_REQUEST;
    // Basic support is answered before the size check, so it needs no value buffer.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return ReplyBasicSupportAccess(request, kComponentIdAccess);
    // Every size problem, the size query included, is reported as an invalid parameter; the
    // query still learns the size.
    if (request->ValueSize != sizeof(KSCOMPONENTID) || request->Value == nullptr) {
        // A zero size gets sizeof(KSCOMPONENTID) back. A wrong nonzero size, or the right size
        // with no buffer, gets 0.
        request->ValueSize = request->ValueSize == 0 ? sizeof(KSCOMPONENTID) : 0;
        return STATUS_INVALID_PARAMETER;
    }
    // A verb of the right size that is not GET succeeds without writing the value.
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        KSCOMPONENTID id = {};
        id.Manufacturer = kManufacturerId;
        id.Product = kProductId;
        id.Name = kNameId;
        id.Version = kComponentVersion;
        id.Revision = kComponentRevision;
        RtlCopyMemory(request->Value, &id, sizeof id);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    IAudioAdapter* adapter = AdapterOf(request);
    // With no adapter the request fails here and is never forwarded.
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    return adapter->HandleJackProperty(request);
}

NTSTATUS PropertyHandlerAudioNode(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    IAudioAdapter* adapter = AdapterOf(request);
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    return adapter->HandleAudioNodeProperty(request);
}
