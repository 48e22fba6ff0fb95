// The adapter's own interfaces: IAudioAdapter, through which the miniport, its streams and the
// private channel reach the device, and IDsdModeControl, offered by DSD-capable devices only.
#pragma once

#include "kernel_platform.h"

// Only pointers to these two types appear below, so forward declarations are enough.
struct FilterDescriptorRecord;
struct IWaveMiniportControl;

// Identifiers a caller passes to QueryInterface to obtain each of the two interfaces declared
// below.
DEFINE_GUID(IID_IAudioAdapter, 0x432F4282, 0x6C12, 0x43F3, 0x90, 0xDD, 0x21, 0xD2, 0x5B, 0xAB, 0xEB, 0x4E);
DEFINE_GUID(IID_IDsdModeControl, 0x27C12D77, 0xEF29, 0x4221, 0xBA, 0xF6, 0x40, 0xB8, 0x1B, 0xA2, 0x97, 0x1E);

// Slot order matters: the vtable is the interface. Each method states the highest IRQL it may be
// called at; the passive ones wait on mutexes or send requests to the device.
DECLARE_INTERFACE_(IAudioAdapter, IUnknown) {
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject) PURE;
    // AcquirePipes takes the pipes its flags name; ReleasePipes has no dsd flag, so it releases by
    // direction only.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, AcquirePipes)(BOOLEAN capture, BOOLEAN playback, BOOLEAN dsd) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(void, ReleasePipes)(BOOLEAN capture, BOOLEAN playback) PURE;
    // SetMiniport and ClearMiniport are callable up to DISPATCH_LEVEL, where no wait on a mutex is
    // allowed; ClearMiniport takes the miniport pointer it clears.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(NTSTATUS, SetMiniport)(IWaveMiniportControl* miniport) PURE;
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(void, ClearMiniport)(IWaveMiniportControl* miniport) PURE;
    // OpenPipe and ClosePipe take the same direction value; only the open call takes the format
    // tag, channel count, sample size and rate.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, OpenPipe)(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                   ULONG sampleRate) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, ClosePipe)(ULONG direction) PURE;
    // The queue and flush calls come in one pair per direction, all callable up to DISPATCH_LEVEL;
    // each queue call takes a buffer and a length.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(NTSTATUS, QueuePlaybackRequest)(PVOID buffer, ULONG length) PURE;
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(NTSTATUS, QueueCaptureRequest)(PVOID buffer, ULONG length) PURE;
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(void, FlushPlaybackRequests)() PURE;
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(void, FlushCaptureRequests)() PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(void, NotifyRemoval)() PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, HandleAudioNodeProperty)(PPCPROPERTY_REQUEST request) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, HandleJackProperty)(PPCPROPERTY_REQUEST request) PURE;
    // GetProcessingModes is the only query here callable up to DISPATCH_LEVEL; modes and count are
    // pointers for the result.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(NTSTATUS, GetProcessingModes)(ULONG pin, GUID* modes, PULONG count) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, SetSampleRate)(ULONG rate) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, GetRateRange)(PULONG minimum, PULONG maximum) PURE;
    // GetRateRange takes no direction; ClampRateRange takes a direction and both bounds through
    // pointers.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, ClampRateRange)(ULONG direction, PULONG minimum, PULONG maximum) PURE;
    // BuildFilterDescriptor and FreeFilterDescriptor form a pair over the same record passed in by
    // the caller.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, BuildFilterDescriptor)(FilterDescriptorRecord* descriptor) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(void, FreeFilterDescriptor)(FilterDescriptorRecord* descriptor) PURE;
    // StartStream and StopStream work per direction at passive level; only StartStream takes a
    // buffer size.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, StartStream)(ULONG direction, ULONG bufferBytes) PURE;
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, StopStream)(ULONG direction) PURE;
};
typedef IAudioAdapter* PAUDIOADAPTER;

// IsDsdSupported may be called up to DISPATCH_LEVEL, while SetDsdMode is passive-level only.
DECLARE_INTERFACE_(IDsdModeControl, IUnknown) {
    _IRQL_requires_max_(PASSIVE_LEVEL)
    STDMETHOD_(NTSTATUS, SetDsdMode)(USHORT mode) PURE;
    _IRQL_requires_max_(DISPATCH_LEVEL)
    STDMETHOD_(BOOLEAN, IsDsdSupported)() PURE;
};
