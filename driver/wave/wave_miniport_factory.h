// The creation routine the subdevice registration hands the port, and the way from a property
// request to the adapter of the miniport it names.
#pragma once

#include "kernel_platform.h"

#include "base/wave_miniport_control.h"

// The port class create-miniport shape: the class id is ignored; `outerUnknown` null makes the
// object its own outer IUnknown. Hands out the primary face with one reference.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

struct IAudioAdapter;

// The adapter of the miniport that a property request names as its major target (no reference
// is taken; the miniport holds one), or null when the target is not an initialised miniport.
IAudioAdapter* WaveMiniportAdapter(PUNKNOWN majorTarget);
