// The driver's part of each device object's extension, after the area the port class
// framework reserves at its start.
#pragma once

#include "kernel_platform.h"

struct IAudioAdapter;
class PrivateChannelHost;

struct DeviceExtension {
    UCHAR frameworkReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    // Set by add-device and kept for the device object's life: plug and play may add several
    // devices before it starts any of them.
    PDEVICE_OBJECT physicalDevice;
    IAudioAdapter* adapter;           // not a counted reference; the framework holds the adapter
    PrivateChannelHost* channelHost;  // the same adapter as the private channel sees it
    KMUTEX mutex;                     // guards removed, adapter and channelHost
    LONG initialized;                 // start-device has set up this part (the extension starts zeroed)
    LONG removed;                     // query-remove, remove or surprise removal seen; never cleared
    LONG volatile deviceGone;         // a transfer reported that the device has left the bus (interlocked)
};

inline DeviceExtension* DeviceExtensionOf(PDEVICE_OBJECT deviceObject) {
    return static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
}
