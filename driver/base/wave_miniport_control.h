// The WaveRT miniport's extension of IMiniportWaveRT, through which the adapter's streaming
// engine reaches the streams' cyclic buffers and the adapter detaches the miniport before a
// sample-rate change.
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
