/*
 * Turns the adapter's current sample rate into a subdevice name and registers a WaveRT port with
 * the driver's miniport under it. The names come from one table built from the shared GUID and
 * rate list, so a rate outside that list, other than 0, gets no subdevice. Registration builds the
 * port, lets it bind the miniport and the adapter, registers it, and releases the references it
 * made on every path.
 */
#include "core/subdevice_registration.h"

#include "base/audio_adapter_interface.h"
#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "core/subdevice_names.h"
#include "wave/wave_miniport_factory.h"

namespace {

struct SubdeviceName {
    ULONG rate;
    const WCHAR* name;
};

// Each row pairs a rate with its name, for example 44100 with the GUID followed by "_44100".
#define BRK7_SUBDEVICE_NAME_ROW(rate) {rate, WIDE(BRK7_SUBDEVICE_GUID "_" #rate)},
const SubdeviceName kSubdeviceNames[] = {BRK7_SUBDEVICE_RATES(BRK7_SUBDEVICE_NAME_ROW)};
#undef BRK7_SUBDEVICE_NAME_ROW

const WCHAR kNoFixedRateName[] = WIDE(BRK7_SUBDEVICE_GUID);

}  // namespace

const WCHAR* SubdeviceNameForRate(ULONG rate) {
    // Rate 0 is checked before the table, which has no row for it.
    if (rate == 0) return kNoFixedRateName;
    for (const SubdeviceName& row : kSubdeviceNames) {
        if (row.rate == rate) return row.name;
    }
    return nullptr;
}

NTSTATUS RegisterWaveSubdevice(PDEVICE_OBJECT functionalDeviceObject, IAudioAdapter* adapter) {
    PAGED_CODE();
    ULONG rate = 0;
    NTSTATUS status = adapter->GetSampleRate(&rate);
    if (!NT_SUCCESS(status)) return status;
    const WCHAR* name = SubdeviceNameForRate(rate);
    if (name == nullptr) {
        BRK7_TRACE_ERROR(80, "no subdevice name for %u Hz", rate);
        return STATUS_UNSUCCESSFUL;
    }

    PPORT port = nullptr;
    status = PcNewPort(&port, CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(81, "PcNewPort failed: 0x%08X", ULONG(status));
        return status;
    }
    PUNKNOWN miniport = nullptr;
    status = CreateWaveRTMiniport(&miniport, CLSID_PortWaveRT, nullptr, g_driver.poolType);
    // Each later step runs only if the one before it succeeded, so status keeps the first failure.
    if (NT_SUCCESS(status)) {
        // The port binds the miniport (whose Init reaches the adapter) and keeps both.
        status = port->Init(functionalDeviceObject, nullptr, miniport, adapter, nullptr);
        if (NT_SUCCESS(status)) {
            status = PcRegisterSubdevice(functionalDeviceObject, const_cast<PWCHAR>(name), port);
            if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(82, "PcRegisterSubdevice failed: 0x%08X", ULONG(status));
        } else {
            BRK7_TRACE_ERROR(83, "the WaveRT port refused the miniport: 0x%08X", ULONG(status));
        }
        miniport->Release();
    } else {
        BRK7_TRACE_ERROR(84, "creating the miniport failed: 0x%08X", ULONG(status));
    }
    port->Release();
    return status;
}
