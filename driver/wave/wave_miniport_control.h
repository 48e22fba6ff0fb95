// The WaveRT miniport's extension of IMiniportWaveRT, through which the adapter's streaming
// engine reaches the streams' cyclic buffers and the adapter detaches the miniport before a
// sample-rate change; and the creation routine the subdevice registration hands the port.
#pragma once

#include "kernel_platform.h"

DEFINE_GUID(IID_IWaveMiniportControl, 0xAAAD408C, 0x7385, 0x4C61, 0xA4, 0xB3, 0xD8, 0x68, 0x25, 0x56, 0x82, 0xEC);

// Direction bytes: 0 = playback, anything else = capture.
DECLARE_INTERFACE_(IWaveMiniportControl, IMiniportWaveRT) {
    STDMETHOD_(void, FillSilence)(UCHAR direction, PVOID buffer, ULONG bytes) PURE;
    STDMETHOD_(void, AdvancePosition)(UCHAR direction, ULONG bytes) PURE;
    STDMETHOD_(BOOLEAN, BeginStreamAccess)(UCHAR direction) PURE;
    STDMETHOD_(void, EndStreamAccess)(UCHAR direction) PURE;
    STDMETHOD_(void, DetachEngine)() PURE;
    STDMETHOD_(void, TransferBytes)(UCHAR direction, ULONG bytes) PURE;
    STDMETHOD_(NTSTATUS, DropRegistration)(PDEVICE_OBJECT deviceObject) PURE;
    STDMETHOD_(NTSTATUS, GetStreamPosition)(UCHAR direction, PKSAUDIO_POSITION position) PURE;
};

// The port class create-miniport shape: the class id is ignored; `outerUnknown` null makes the
// object its own outer IUnknown. Hands out the primary face with one reference.
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

struct IAudioAdapter;

// The adapter of the miniport that a property request names as its major target (no reference
// is taken; the miniport holds one), or null when the target is not an initialised miniport.
IAudioAdapter* WaveMiniportAdapter(PUNKNOWN majorTarget);
