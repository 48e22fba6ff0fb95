// The configuration manager's registry interface.
#pragma once

#include "km/io.h"

// The OBJ_* values are bits OR-ed into OBJECT_ATTRIBUTES.Attributes, usually through the
// attributes argument of InitializeObjectAttributes.
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Length must hold sizeof(OBJECT_ATTRIBUTES); InitializeObjectAttributes sets it, so a structure
// filled by that macro always carries it.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The macro assigns every field and always leaves SecurityQualityOfService null. The do/while(0)
// wrapper makes it one statement, so it is safe after an unbraced if. p is evaluated once per
// field, so pass a plain pointer with no side effects.
#define InitializeObjectAttributes(p, name, attributes, root, security) \
    do {                                                                \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                        \
        (p)->RootDirectory = (root);                                    \
        (p)->Attributes = (attributes);                                 \
        (p)->ObjectName = (name);                                       \
        (p)->SecurityDescriptor = (security);                           \
        (p)->SecurityQualityOfService = nullptr;                        \
    } while (0)

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
// These are combined masks. KEY_READ's low bits 0x19 include KEY_QUERY_VALUE (0x1), and
// KEY_WRITE's 0x6 is KEY_SET_VALUE | KEY_CREATE_SUB_KEY; both add 0x20000.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0
// ZwCreateKey reports one of these through disposition, telling whether it made the key or found
// it.
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

// Data[1] is a variable-length tail, so the buffer must hold
// FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + DataLength bytes. For a REG_DWORD value that
// is 12 + 4 = 16 bytes.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                ULONG valueLength, PVOID context,
                                                PVOID entryContext);

// A query table is an array of these entries, ended by an entry whose QueryRoutine and Name are
// both null.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// With RTL_QUERY_REGISTRY_TYPECHECK, the expected value type is shifted left by this many bits and
// OR-ed into DefaultType. For example, (REG_DWORD << 24) | REG_NONE gives 0x04000000.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

// These are the devInstKeyType values accepted by IoOpenDeviceRegistryKey.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2

extern "C" {
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions,
                     PULONG disposition);
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, PVOID keyValueInformation,
                         ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID environment);
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE deviceRegKey);
}
