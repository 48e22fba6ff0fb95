// What mingw-w64's headers lack but portcls.h and its includes need, declared from the
// documented interfaces. Included between ntddk.h and portcls.h.
#pragma once

// GCC has no vtable-less interfaces; the attribute would only draw a warning.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW __declspec(nothrow)
#endif

// ksmedia.h uses the generic text type; the kernel has only wide text.
typedef WCHAR TCHAR;

#include <windef.h>
#define NOBITMAP
#include <mmreg.h>
#undef NOBITMAP
#include <ks.h>
#include <ksmedia.h>

// The WaveRT port's hardware latency and position register descriptions, used by portcls.h.
typedef struct {
    ULONG FifoSize;      // bytes the hardware buffers
    ULONG ChipsetDelay;  // 100-ns units
    ULONG CodecDelay;    // 100-ns units
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;

typedef struct {
    PVOID Register;
    ULONG Width;             // bits
    ULONGLONG Numerator;     // register rate: Numerator / Denominator increments per second
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;
