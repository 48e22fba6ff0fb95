// The device's one wave subdevice: a WaveRT port with the driver's miniport, registered under a
// name that carries the adapter's current sample rate.
#pragma once

#include "kernel_platform.h"

struct IAudioAdapter;

// The subdevice name for a rate: the plain interface GUID for 0 (no fixed rate), the GUID with
// "_<rate>" for a rate of the table; null for any other rate.
const WCHAR* SubdeviceNameForRate(ULONG rate);

// Registers the subdevice for the adapter's current rate on the functional device object.
// STATUS_UNSUCCESSFUL (nothing registered) for a rate without a name; otherwise the first
// failing framework call's status. The port and miniport references it made are released.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS RegisterWaveSubdevice(PDEVICE_OBJECT functionalDeviceObject, IAudioAdapter* adapter);
