// Declarations mingw-w64's kit headers lack, written from the documented interfaces, and the
// few adaptations between its headers and the driver's portable source. One place, so that a
// correction is one edit.
#pragma once

// Wide literals: UTF-16 on every build (the host spells them with u"").
#define WIDE_LITERAL(s) L##s
#define WIDE(s) WIDE_LITERAL(s)

// The kit's version drops const from the literal, which C++ refuses.
#undef RTL_CONSTANT_STRING
#define RTL_CONSTANT_STRING(s) \
    { USHORT(sizeof(s) - sizeof((s)[0])), USHORT(sizeof(s)), const_cast<PWSTR>(s) }

// Source annotations the headers do not define; they document contracts only.
#ifndef _IRQL_requires_max_
#define _IRQL_requires_max_(irql)
#endif
#ifndef _IRQL_requires_min_
#define _IRQL_requires_min_(irql)
#endif
#ifndef _IRQL_requires_
#define _IRQL_requires_(irql)
#endif
#ifndef _Acquires_lock_
#define _Acquires_lock_(lock)
#endif
#ifndef _Releases_lock_
#define _Releases_lock_(lock)
#endif
#ifndef _Requires_lock_held_
#define _Requires_lock_held_(lock)
#endif
#ifndef _Requires_lock_not_held_
#define _Requires_lock_not_held_(lock)
#endif
#ifndef _Guarded_by_
#define _Guarded_by_(lock)
#endif

// Non-paged, no-execute pool (Windows 8 and later).
#ifndef NonPagedPoolNx
#define NonPagedPoolNx static_cast<POOL_TYPE>(0x200)
#endif

#ifndef STATUS_UNEXPECTED_IO_ERROR
#define STATUS_UNEXPECTED_IO_ERROR ((NTSTATUS)0xC00000E9L)
#endif

// Direct registry queries that check the value's type (the expected type in the top byte of
// DefaultType) before copying it into the caller's variable.
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif

#ifndef NTDDI_WIN7
#define NTDDI_WIN7 0x06010000
#endif
#ifndef NTDDI_WIN8
#define NTDDI_WIN8 0x06020000
#endif
#ifndef NTDDI_WIN10
#define NTDDI_WIN10 0x0A000000
#endif

// The host's pageable-code marker: everything here stays resident (see cxx_runtime.cpp).
#define PAGED_FN

// The USB client library's newer half lives in a static library of the Windows driver kit that
// mingw-w64 lacks; usbd_client.cpp provides it behind a handle type of ours.
typedef struct _USBD_HANDLE* USBD_HANDLE;
#define USBD_CLIENT_CONTRACT_VERSION_602 0x602

extern "C" {
NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT targetDeviceObject,
                           ULONG usbdClientContractVersion, ULONG poolTag, USBD_HANDLE* usbdHandle);
void USBD_CloseHandle(USBD_HANDLE usbdHandle);
NTSTATUS USBD_UrbAllocate(USBD_HANDLE usbdHandle, PURB* urb);
NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE usbdHandle, ULONG numberOfIsochPackets, PURB* urb);
void USBD_UrbFree(USBD_HANDLE usbdHandle, PURB urb);
}

// Kernel streaming audio ids newer than mingw-w64's ksmedia.h.
DEFINE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
#define KSPROPERTY_JACK_DESCRIPTION 1
#define KSPROPERTY_JACK_DESCRIPTION2 2
#define JACKDESC2_PRESENCE_DETECT_CAPABILITY 0x00000001
DEFINE_GUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 0xE1F89EB5, 0x5F46, 0x419B, 0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01);
DEFINE_GUID(AUDIO_SIGNALPROCESSINGMODE_RAW, 0x9E90EA20, 0xB493, 0x4FD1, 0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF);

DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
    STDMETHOD_(NTSTATUS, GetModes)(ULONG pin, GUID* signalProcessingMode, ULONG* signalProcessingModeCount) PURE;
};

// A KS data format carrying a WAVEFORMATEXTENSIBLE, as format intersection returns it.
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "KSDATAFORMAT_WAVEFORMATEXTENSIBLE layout");
