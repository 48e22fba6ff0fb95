// The adapter's own interfaces: IAudioAdapter, through which the miniport, its streams and the
// private channel reach the device, and IDsdModeControl, offered by DSD-capable devices only.
#pragma once

#include "kernel_platform.h"

struct FilterDescriptorRecord;
struct IWaveMiniportControl;

// Interface identifiers the adapter is asked for by QueryInterface; IAudioAdapter's is this one,
// IDsdModeControl's the next.
DEFINE_GUID(IID_IAudioAdapter, 0x432F4282, 0x6C12, 0x43F3, 0x90, 0xDD, 0x21, 0xD2, 0x5B, 0xAB, 0xEB, 0x4E);
DEFINE_GUID(IID_IDsdModeControl, 0x27C12D77, 0xEF29, 0x4221, 0xBA, 0xF6, 0x40, 0xB8, 0x1B, 0xA2, 0x97, 0x1E);

// Slot order matters: the vtable is the interface.
DECLARE_INTERFACE_(IAudioAdapter, IUnknown) {
    // Both device objects are required: a null one returns STATUS_INVALID_PARAMETER, and a failure
    // partway just returns, leaving what was set up to the destructor.
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject) PURE;
    // Counts users per direction: while native DSD holds the device every request is busy, DSD
    // needs both counts at zero, and an output-only device takes one user per direction.
    STDMETHOD_(NTSTATUS, AcquirePipes)(BOOLEAN capture, BOOLEAN playback, BOOLEAN dsd) PURE;
    // Drops the DSD hold on every call; the counts never go below zero.
    STDMETHOD_(void, ReleasePipes)(BOOLEAN capture, BOOLEAN playback) PURE;
    STDMETHOD_(NTSTATUS, SetMiniport)(IWaveMiniportControl* miniport) PURE;
    STDMETHOD_(void, ClearMiniport)(IWaveMiniportControl* miniport) PURE;
    STDMETHOD_(NTSTATUS, OpenPipe)(ULONG direction, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                   ULONG sampleRate) PURE;
    STDMETHOD_(NTSTATUS, ClosePipe)(ULONG direction) PURE;
    STDMETHOD_(NTSTATUS, QueuePlaybackRequest)(PVOID buffer, ULONG length) PURE;
    STDMETHOD_(NTSTATUS, QueueCaptureRequest)(PVOID buffer, ULONG length) PURE;
    STDMETHOD_(void, FlushPlaybackRequests)() PURE;
    STDMETHOD_(void, FlushCaptureRequests)() PURE;
    STDMETHOD_(void, NotifyRemoval)() PURE;
    STDMETHOD_(NTSTATUS, HandleAudioNodeProperty)(PPCPROPERTY_REQUEST request) PURE;
    STDMETHOD_(NTSTATUS, HandleJackProperty)(PPCPROPERTY_REQUEST request) PURE;
    // Reports only the raw mode, needs count, and answers bridge pins with STATUS_NOT_SUPPORTED.
    STDMETHOD_(NTSTATUS, GetProcessingModes)(ULONG pin, GUID* modes, PULONG count) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;
    // Serialised by its own mutex; the subdevice is registered again under the new rate's name.
    STDMETHOD_(NTSTATUS, SetSampleRate)(ULONG rate) PURE;
    STDMETHOD_(NTSTATUS, GetRateRange)(PULONG minimum, PULONG maximum) PURE;
    STDMETHOD_(NTSTATUS, ClampRateRange)(ULONG direction, PULONG minimum, PULONG maximum) PURE;
    STDMETHOD_(NTSTATUS, BuildFilterDescriptor)(FilterDescriptorRecord* descriptor) PURE;
    STDMETHOD_(void, FreeFilterDescriptor)(FilterDescriptorRecord* descriptor) PURE;
    STDMETHOD_(NTSTATUS, StartStream)(ULONG direction, ULONG bufferBytes) PURE;
    STDMETHOD_(NTSTATUS, StopStream)(ULONG direction) PURE;
};
typedef IAudioAdapter* PAUDIOADAPTER;

DECLARE_INTERFACE_(IDsdModeControl, IUnknown) {
    // A device without DSD accepts only mode 0; a change while either direction runs is busy.
    STDMETHOD_(NTSTATUS, SetDsdMode)(USHORT mode) PURE;
    STDMETHOD_(BOOLEAN, IsDsdSupported)() PURE;
};
