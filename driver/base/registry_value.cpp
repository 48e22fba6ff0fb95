/*
 * Reads and writes named REG_DWORD values under an open key. Any value of the wrong type or size
 * reaches the caller as STATUS_NO_MATCH.
 */
#include "registry_value.h"

NTSTATUS ReadDwordValue(HANDLE key, PCWSTR name, ULONG* value) {
    PAGED_CODE();
    // Room for a four-byte value and no more: a longer one comes back as an overflow.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
    } buffer;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG resultLength = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &buffer,
                                            sizeof buffer, &resultLength);
    // Data longer than four bytes does not fit the union; it is reported as an overflow and mapped
    // to no match.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) return STATUS_NO_MATCH;
    if (!NT_SUCCESS(status)) return status;
    // Rejects a shorter value and also four bytes of another type, such as REG_BINARY.
    if (buffer.info.Type != REG_DWORD || buffer.info.DataLength != sizeof(ULONG)) return STATUS_NO_MATCH;
    RtlCopyMemory(value, buffer.info.Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS WriteDwordValue(HANDLE key, PCWSTR name, ULONG value) {
    PAGED_CODE();
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}
