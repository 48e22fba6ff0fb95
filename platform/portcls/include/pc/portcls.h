// The port class framework at adapter level: driver and device registration, power management
// registration, WaveRT port creation and subdevice registration.
#pragma once

#include "km/com.h"
#include "km/io.h"

// The framework's reserved area at the start of every adapter device extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IPortWaveRT, 0x339FF909, 0x68A9, 0x4310, 0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD);
DEFINE_GUID(CLSID_PortWaveRT, 0xCC9BE57A, 0xEB9E, 0x42B4, 0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA);
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);

DECLARE_INTERFACE_(IResourceList, IUnknown) {
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
};
typedef IResourceList* PRESOURCELIST;

DECLARE_INTERFACE_(IPort, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                               PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) PURE;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IPortWaveRT, IPort){};
typedef IPortWaveRT* PPORTWAVERT;

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(POWER_STATE newState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE newStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES powerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT deviceObject, PIRP irp,
                                     PRESOURCELIST resourceList);

extern "C" {
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                            ULONG deviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PWCHAR name, PUNKNOWN unknown);
}
