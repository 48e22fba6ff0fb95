// What the plug and play manager checks when a driver unloads or fails to load.
#include <gtest/gtest.h>

#include "kernel_platform.h"
#include "sim/death_test.h"
#include "sim/pnp_manager.h"
#include "sim/registry_control.h"

namespace {

constexpr ULONG kTag = 0x6B61654C;  // "Leak"

// Unload routine that frees nothing, so whatever the entry routine allocated, opened or created is
// still there when the manager unloads the driver.
void NothingToUnload(PDRIVER_OBJECT) {}

// Loads successfully but never frees its 48-byte allocation; the expected message counts that one
// block by its tag and size.
NTSTATUS LeakPoolEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = NothingToUnload;
    ExAllocatePoolWithTag(NonPagedPoolNx, 48, kTag);
    return STATUS_SUCCESS;
}

// Allocates 16 bytes and then fails without setting an unload routine, so the case sets
// failsToLoad, Unload is never called, and the manager must report the leak at the failed entry
// itself.
NTSTATUS FailAfterAllocatingEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    return STATUS_UNSUCCESSFUL;
}

// Opens the key named by registryPath and never closes the handle; the expected message counts one
// handle still open at unload.
NTSTATUS LeakKeyHandleEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    driver->DriverUnload = NothingToUnload;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key;
    return ZwOpenKey(&key, KEY_READ, &attributes);
}

// Creates an unnamed device object that is never deleted, leaving one device object behind at
// unload.
NTSTATUS CreateDeviceEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = NothingToUnload;
    PDEVICE_OBJECT device;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

using PnpManagerDeathTest = testing::Test;

TEST_F(PnpManagerDeathTest, WhatADriverLeavesBehindIsABugCheck) {
    struct Case {
        sim::pnp::DriverEntryRoutine entry;
        bool failsToLoad;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {LeakPoolEntry, false, "0x000000C4", "pool leaked at driver unload: 1 blocks: .Leak. 48 bytes"},
        {FailAfterAllocatingEntry, true, "0x000000C4", "pool leaked at failed driver entry"},
        {LeakKeyHandleEntry, false, "0x000000C4", "driver unloaded with 1 handles still open"},
        {CreateDeviceEntry, false, "0x000000C4", "still has 1 device objects"},
    };
    // Each case runs in a fresh manager after creating the service key, and unloads only drivers
    // whose entry succeeded; EXPECT_BUGCHECK then matches both the code and the message text.
    for (const Case& c : cases) {
        EXPECT_BUGCHECK(
            {
                sim::registry::CreateKey(sim::pnp::Manager::ServiceKeyPath("LEAKY"));
                sim::pnp::Manager pnp("LEAKY");
                pnp.LoadDriver(c.entry);
                if (!c.failsToLoad) pnp.Unload();
            },
            c.code, c.text);
    }
}

}  // namespace
