/*
 * Shared property-request helpers. One answers a basic-support query with as much description as
 * the caller's value buffer can hold. The other checks a get or set request's value and instance
 * buffers before a handler reads or writes them. Both set ValueSize to the number of bytes written
 * or needed.
 */
#include "property_replies.h"

namespace {

void WriteUlong(void* buffer, ULONG value) { RtlCopyMemory(buffer, &value, sizeof value); }

}  // namespace

NTSTATUS ReplyBasicSupportAccess(PPCPROPERTY_REQUEST request, ULONG accessFlags) {
    if (request->Value == nullptr || request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A buffer of 4 bytes up to one byte short of a full KSPROPERTY_DESCRIPTION holds only the
    // access flags. ValueSize becomes 4, so the caller can see how much was written.
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        WriteUlong(request->Value, accessFlags);
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION description = {};
    description.AccessFlags = accessFlags;
    description.DescriptionSize = sizeof description;
    RtlCopyMemory(request->Value, &description, sizeof description);
    request->ValueSize = sizeof description;
    return STATUS_SUCCESS;
}

NTSTATUS ValidatePropertyValue(PPCPROPERTY_REQUEST request, ULONG valueBytes) {
    // A zero-length buffer is treated as a size query before any other check. The caller learns
    // valueBytes without supplying an instance.
    if (request->ValueSize == 0) {
        request->ValueSize = valueBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (request->ValueSize < valueBytes || request->Instance == nullptr || request->InstanceSize < sizeof(ULONG)) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (request->ValueSize > valueBytes || request->Value == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    // Every failure sets ValueSize to 0, so no partial value is taken as returned.
    if (!NT_SUCCESS(status)) request->ValueSize = 0;
    return status;
}
