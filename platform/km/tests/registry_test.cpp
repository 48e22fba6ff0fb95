// The in-memory registry through the kernel's calls.
#include <gtest/gtest.h>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/registry_control.h"
#include "sim/runtime.h"

namespace {

// Narrow path for the sim::registry control calls. The kernel calls below name the same key with
// char16_t literals.
const std::string kKey = "\\Registry\\Machine\\Software\\Test";

// Opens path case-insensitively with a kernel handle, relative to root when root is given. If
// status is given it receives ZwOpenKey's result; a failed open returns null.
HANDLE Open(const char16_t* path, HANDLE root = nullptr, NTSTATUS* status = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS result = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    if (status != nullptr) *status = result;
    return NT_SUCCESS(result) ? key : nullptr;
}

class Registry : public testing::Test {
protected:
    void SetUp() override {
        sim::registry::Clear();
        // Gives every test a fresh tree in which both kKey and its Sub open.
        sim::registry::CreateKey(kKey + "\\Sub");
    }
};

TEST_F(Registry, KeysOpenCaseInsensitivelyAndRelativeToAnOpenKey) {
    NTSTATUS status;
    // Every path component differs in case from kKey, yet names the same key.
    HANDLE key = Open(u"\\REGISTRY\\machine\\SOFTWARE\\test", nullptr, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Relative names resolve against the open key.
    HANDLE sub = Open(u"sub", key, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // A missing last component is name-not-found, while a missing parent path below is
    // path-not-found.
    Open(u"Missing", key, &status);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    Open(u"\\Elsewhere\\Key", nullptr, &status);
    EXPECT_EQ(status, STATUS_OBJECT_PATH_NOT_FOUND);
    ZwClose(sub);
    ZwClose(key);
}

TEST_F(Registry, ValuesReadBackWithTypeAndSizeAndOverflowHonestly) {
    HANDLE key = Open(u"\\Registry\\Machine\\Software\\Test");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Rate");
    ULONG rate = 48000;
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, sizeof rate), STATUS_SUCCESS);
    // Read back under a lower-case name, so value names also match case-insensitively.
    EXPECT_EQ(sim::registry::GetDword(kKey, "rate"), 48000u);

    // 32 bytes: room for the partial-information header and a 4-byte DWORD, but not for the
    // 40-byte value below.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[32];
    } buffer;
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, &buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(buffer.info.Type, ULONG(REG_DWORD));
    EXPECT_EQ(buffer.info.DataLength, 4u);
    // The returned length counts the header up to Data plus the 4 data bytes.
    EXPECT_EQ(length, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4u);

    sim::registry::SetValue(kKey, "Long", REG_BINARY, std::vector<UCHAR>(40, 0x5A));
    UNICODE_STRING longName = RTL_CONSTANT_STRING(u"LONG");
    // The 40-byte value does not fit in 32 bytes, yet DataLength is still filled in, and length
    // reports what a full read would need.
    EXPECT_EQ(ZwQueryValueKey(key, &longName, KeyValuePartialInformation, &buffer, sizeof buffer, &length),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(buffer.info.DataLength, 40u) << "the full size is reported";
    EXPECT_EQ(length, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + 40u);

    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, &buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);

    sim::registry::SetWriteProtected(kKey, true);
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, sizeof rate), STATUS_ACCESS_DENIED);
    // Only the first set counts; the refused one made no write.
    EXPECT_EQ(sim::registry::WriteCount(kKey, "Rate"), 1u);
    ZwClose(key);
}

TEST_F(Registry, DirectQueriesTakeValuesOrDefaults) {
    sim::registry::SetDword(kKey, "param2", 5);
    sim::registry::SetValue(kKey, "text", REG_SZ, {'a', 0, 0, 0});
    ULONG param1 = 0, param2 = 0, defaultOne = 1, defaultEight = 8;
    // The zeroed third entry ends the table.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // param1 is absent, so its default of 1 is stored; param2 exists, so its 5 wins over the
    // default of 8.
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"param1"), &param1, REG_DWORD,
                &defaultOne, sizeof(ULONG)};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"param2"), &param2, REG_DWORD,
                &defaultEight, sizeof(ULONG)};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Test", table,
                                     nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(param1, 1u);
    EXPECT_EQ(param2, 5u);

    ULONG text = 0;
    RTL_QUERY_REGISTRY_TABLE typed[2] = {};
    // With the type check, DefaultType packs the expected type above
    // RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, so a REG_SZ value under a REG_DWORD check is a mismatch.
    typed[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(u"text"),
                &text, (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD, &defaultOne,
                sizeof(ULONG)};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Test", typed,
                                     nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    // The same table against a missing key fails the whole query instead of storing defaults.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Absent", table,
                                     nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Registry, DirectQueryOfAnEmptyDwordLeavesTheVariableAsItWas) {
    sim::registry::SetValue(kKey, "empty", REG_DWORD, {});
    ULONG value = 7, defaultOne = 1;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK,
                const_cast<PWSTR>(u"empty"), &value,
                (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD, &defaultOne,
                sizeof(ULONG)};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\Test", table,
                                     nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 7u) << "the value exists, so the default is not used; it has no bytes to store";
}

using RegistryDeathTest = Registry;

TEST_F(RegistryDeathTest, MisuseIsABugCheck) {
    // A handle value that no open returned.
    EXPECT_BUGCHECK(ZwClose(reinterpret_cast<HANDLE>(0x1234)), "0x00000093", "not an open handle");
    EXPECT_BUGCHECK(
        {
            sim::ScopedIrql dispatch(DISPATCH_LEVEL);
            Open(u"\\Registry\\Machine\\Software\\Test");
        },
        "0x0000000A", "ZwOpenKey called at IRQL 2");
}

}  // namespace
