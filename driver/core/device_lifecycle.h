// The device extension's life on the driver's side: start-device sets it up, removal marks it.
#pragma once

#include "kernel_platform.h"

#include "base/device_extension.h"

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
