#include "core/subdevice_registration.h"

#include "core/audio_adapter_interface.h"
#include "core/driver_globals.h"
#include "core/driver_trace.h"
#include "wave/wave_miniport_control.h"

namespace {

// The interface GUID alone is the name of a device without a fixed rate. User mode finds the
// device by the GUID inside the interface path, so every name must start with it.
#define BRK7_SUBDEVICE_GUID "{13DE0778-6592-4DC4-8702-411E14605AD7}"

struct SubdeviceName {
    ULONG rate;
    const WCHAR* name;
};

const SubdeviceName kSubdeviceNames[] = {
    {32000, WIDE(BRK7_SUBDEVICE_GUID "_32000")},   {44100, WIDE(BRK7_SUBDEVICE_GUID "_44100")},
    {48000, WIDE(BRK7_SUBDEVICE_GUID "_48000")},   {88200, WIDE(BRK7_SUBDEVICE_GUID "_88200")},
    {96000, WIDE(BRK7_SUBDEVICE_GUID "_96000")},   {176400, WIDE(BRK7_SUBDEVICE_GUID "_176400")},
    {192000, WIDE(BRK7_SUBDEVICE_GUID "_192000")}, {352800, WIDE(BRK7_SUBDEVICE_GUID "_352800")},
    {384000, WIDE(BRK7_SUBDEVICE_GUID "_384000")}, {705600, WIDE(BRK7_SUBDEVICE_GUID "_705600")},
    {768000, WIDE(BRK7_SUBDEVICE_GUID "_768000")},
};

const WCHAR kNoFixedRateName[] = WIDE(BRK7_SUBDEVICE_GUID);

}  // namespace

const WCHAR* SubdeviceNameForRate(ULONG rate) {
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
