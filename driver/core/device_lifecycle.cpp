#include "device_lifecycle.h"

#include "core/audio_adapter.h"

void InitializeDeviceExtension(DeviceExtension* extension) {
    PAGED_CODE();
    extension->adapter = nullptr;
    extension->channelHost = nullptr;
    KeInitializeMutex(&extension->mutex, 0);
    extension->removed = 0;
    extension->deviceGone = 0;
    extension->initialized = 1;
}

bool MarkDeviceRemoved(DeviceExtension* extension) {
    PAGED_CODE();
    if (extension->initialized == 0) {
        // A device whose start never ran: no adapter and no open handles can race with us, and
        // plug and play requests for one device arrive one at a time.
        const bool first = extension->removed == 0;
        extension->removed = 1;
        return first;
    }
    KeWaitForSingleObject(&extension->mutex, Executive, KernelMode, FALSE, nullptr);
    const bool first = extension->removed == 0;
    extension->removed = 1;
    if (first && extension->adapter != nullptr) extension->adapter->NotifyRemoval();
    KeReleaseMutex(&extension->mutex, FALSE);
    return first;
}

void MarkDeviceUnplugged(DeviceExtension* extension) {
    PAGED_CODE();
    if (extension->initialized == 0) return;
    // The reference keeps the adapter while it waits for a private request to end, outside the
    // extension mutex (create takes that mutex without the private-request mutex).
    KeWaitForSingleObject(&extension->mutex, Executive, KernelMode, FALSE, nullptr);
    IAudioAdapter* adapter = extension->adapter;
    if (adapter != nullptr) adapter->AddRef();
    KeReleaseMutex(&extension->mutex, FALSE);
    if (adapter == nullptr) return;
    CAudioAdapter::FromInterface(adapter)->NotifyUnplugged();
    adapter->Release();
}
