/*
 * Keeps the driver-wide settings object. The constructor sets up the mutex and the adapter list
 * and cannot fail. Open opens the service key and, relative to it, Parameters, then settles
 * WaveFormat. Readers take m_waveFormat under m_mutex. Writers hold it through Lock and Unlock
 * around StoreWaveFormatLocked, which writes through the handle that Open stored.
 */
#include "driver_settings.h"

#include "driver_trace.h"
#include "registry_layout.h"
#include "registry_value.h"

namespace {
const WCHAR kWaveFormatValue[] = WIDE(BRK7_WAVE_FORMAT_VALUE);
// SettleWaveFormat stores the default as a valid value, so the default must itself pass the check
// that SettleWaveFormat applies.
static_assert(kDefaultWaveFormat == kSampleTypeIntegerPcm || kDefaultWaveFormat == kSampleTypeIeeeFloat,
              "the default WaveFormat must be a sample type");
}

// With m_waveFormat already at the default, WaveFormat returns float even before Open.
CDriverSettings::CDriverSettings() : m_parametersKey(nullptr), m_waveFormat(kDefaultWaveFormat) {
    KeInitializeMutex(&m_mutex, 0);
    InitializeListHead(&m_adapters);
}

CDriverSettings::~CDriverSettings() {
    // The handle is null unless Open succeeded, because a failed open resets it.
    if (m_parametersKey != nullptr) ZwClose(m_parametersKey);
}

NTSTATUS CDriverSettings::Open(PCUNICODE_STRING registryPath) {
    PAGED_CODE();
    // Open the service key, then Parameters below it: no path string to build.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(registryPath),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE serviceKey;
    NTSTATUS status = ZwOpenKey(&serviceKey, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(1, "opening the service key failed: 0x%08X", ULONG(status));
        return status;
    }
    UNICODE_STRING parameters = RTL_CONSTANT_STRING(WIDE(BRK7_PARAMETERS_KEY));
    InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               serviceKey, nullptr);
    status = ZwOpenKey(&m_parametersKey, KEY_ALL_ACCESS, &attributes);
    // The service key serves only as the root of the relative open, so it is closed whether or not
    // that open succeeded.
    ZwClose(serviceKey);
    if (!NT_SUCCESS(status)) {
        // Reset so the destructor's null check skips a handle the failed call may have left
        // behind.
        m_parametersKey = nullptr;
        BRK7_TRACE_ERROR(2, "opening the Parameters key failed: 0x%08X", ULONG(status));
        return status;
    }
    return SettleWaveFormat();
}

NTSTATUS CDriverSettings::SettleWaveFormat() {
    PAGED_CODE();
    ULONG value = 0;
    const NTSTATUS status = ReadDwordValue(m_parametersKey, kWaveFormatValue, &value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        m_waveFormat = kDefaultWaveFormat;
        return STATUS_SUCCESS;
    }
    // Includes STATUS_NO_MATCH for a value of another type or size, which makes Open fail.
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(3, "reading WaveFormat failed: 0x%08X", ULONG(status));
        return status;
    }
    if (value == kSampleTypeIntegerPcm || value == kSampleTypeIeeeFloat) {
        m_waveFormat = value;
        return STATUS_SUCCESS;
    }
    // For example, a stored 2 becomes 3 in effect and is written back as 3.
    m_waveFormat = kDefaultWaveFormat;
    const NTSTATUS written = WriteDwordValue(m_parametersKey, kWaveFormatValue, m_waveFormat);
    if (!NT_SUCCESS(written)) {
        // The value in effect is right; only the stored copy stays wrong until the next write.
        BRK7_TRACE_ERROR(4, "writing WaveFormat back failed: 0x%08X", ULONG(written));
    }
    return STATUS_SUCCESS;
}

ULONG CDriverSettings::WaveFormat() {
    PAGED_CODE();
    Lock();
    const ULONG value = m_waveFormat;
    Unlock();
    return value;
}

void CDriverSettings::Lock() {
    PAGED_CODE();
    // An unbounded, non-alertable wait, which is why every caller must run at passive level.
    KeWaitForSingleObject(&m_mutex, Executive, KernelMode, FALSE, nullptr);
}

void CDriverSettings::Unlock() {
    PAGED_CODE();
    KeReleaseMutex(&m_mutex, FALSE);
}

void CDriverSettings::StoreWaveFormatLocked(ULONG value) {
    PAGED_CODE();
    m_waveFormat = value;
    const NTSTATUS written = WriteDwordValue(m_parametersKey, kWaveFormatValue, value);
    if (!NT_SUCCESS(written)) BRK7_TRACE_ERROR(5, "writing WaveFormat failed: 0x%08X", ULONG(written));
}
