// Settings shared by every device of the driver: the service's Parameters key, the driver-wide
// sample format and the list of started adapters.
#pragma once

#include "kernel_platform.h"

// Sample type codes: the "WaveFormat" value and the control channel's sample type.
constexpr ULONG kSampleTypeIntegerPcm = 1;
constexpr ULONG kSampleTypeIeeeFloat = 3;

class CDriverSettings {
public:
    // Cannot fail; Open does the work that can.
    CDriverSettings();
    // Closes the Parameters key if it is open.
    ~CDriverSettings();
    CDriverSettings(const CDriverSettings&) = delete;
    CDriverSettings& operator=(const CDriverSettings&) = delete;

    // Opens "<registryPath>\Parameters" and settles "WaveFormat": absent reads as float without
    // a write; a value other than 1 or 3 becomes 3 and is written back (a failed write is
    // ignored); any other read error, such as a value of another type, fails.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Open(PCUNICODE_STRING registryPath);

    _IRQL_requires_max_(PASSIVE_LEVEL)
    ULONG WaveFormat();

    // For a caller that changes "WaveFormat" together with the adapters in the list.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Lock();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Unlock();
    // The caller holds m_mutex.
    ULONG WaveFormatLocked() const { return m_waveFormat; }
    // Takes the value into effect and writes it to the Parameters key; the caller holds m_mutex.
    // A failed write is traced only: the value in effect is right.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void StoreWaveFormatLocked(ULONG value);

    // Lock order: this mutex is taken after a device extension's mutex, never before.
    KMUTEX m_mutex;
    LIST_ENTRY m_adapters;  // started adapters, guarded by m_mutex

private:
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SettleWaveFormat();

    HANDLE m_parametersKey;
    ULONG m_waveFormat;  // guarded by m_mutex
};
