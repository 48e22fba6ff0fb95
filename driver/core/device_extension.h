// The driver's part of each device object's extension, after the area the port class
// framework reserves at its start.
#pragma once

#include "kernel_platform.h"

struct IAudioAdapter;

struct DeviceExtension {
    UCHAR frameworkReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    // Set by add-device and kept for the device object's life: plug and play may add several
    // devices before it starts any of them.
    PDEVICE_OBJECT physicalDevice;
    IAudioAdapter* adapter;  // not a counted reference; the framework holds the adapter
    KMUTEX mutex;            // guards removed and adapter
    LONG initialized;        // start-device has set up this part (the extension starts zeroed)
    LONG removed;            // query-remove, remove or surprise removal seen; never cleared
    LONG deviceGone;         // a transfer reported that the device has left the bus
};

inline DeviceExtension* DeviceExtensionOf(PDEVICE_OBJECT deviceObject) {
    return static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
}

// Everything start-device sets up: no adapter, flags clear; the physical device stays.
_IRQL_requires_max_(PASSIVE_LEVEL)
void InitializeDeviceExtension(DeviceExtension* extension);

// Sets the removed flag; when it was not set before and the device has an adapter, the adapter
// hears of the removal (under the extension mutex, so the adapter cannot go meanwhile). True
// when the flag was not set before.
_IRQL_requires_max_(PASSIVE_LEVEL)
bool MarkDeviceRemoved(DeviceExtension* extension);

// Removal or surprise removal of a started device: its adapter's private channel stops taking
// requests that change state. Any number of calls.
_IRQL_requires_max_(PASSIVE_LEVEL)
void MarkDeviceUnplugged(DeviceExtension* extension);
