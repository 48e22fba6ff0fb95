// The port class framework: driver and device registration, power management registration,
// WaveRT port creation and subdevice registration, the miniport interfaces and the WaveRT
// stream interfaces between a port and its miniport.
#pragma once

#include "km/com.h"
#include "km/io.h"
#include "km/mdl.h"
#include "km/sync.h"
#include "ks/ks.h"
#include "ks/ksmedia.h"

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

// ---- Filter descriptions and property requests ----

struct _PCPROPERTY_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST propertyRequest);

#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the stream, or null for filter properties
    ULONG Node;            // ULONG(-1) when the request names no node
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;  // in: the buffer's size; out: the bytes returned
    PVOID Value;
    PIRP Irp;
};

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
} PCMETHOD_ITEM, PCEVENT_ITEM;

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// A connection end on the filter itself rather than on a node.
#define PCFILTER_NODE KSFILTER_NODE
#define KSFILTER_NODE ULONG(-1)

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTIONDESCRIPTOR;

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "PCPIN_DESCRIPTOR layout");
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR layout");

// ---- Miniports ----

typedef enum { Internal, Isa, Eisa, MicroChannel, TurboChannel, PCIBus } INTERFACE_TYPE;

typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    ULONG DmaWidth;
    ULONG DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
DEFINE_GUID(IID_IMiniportWaveRT, 0x0F9FC4D6, 0x6061, 0x4F3C, 0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A);
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(IID_IPinCount, 0x5DADB7DC, 0xA2CB, 0x4540, 0xA4, 0xA4, 0x42, 0x5E, 0xE4, 0xAE, 0x90, 0x51);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xB532678C, 0xBE50, 0x472D, 0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89);

// ---- WaveRT streams ----

DEFINE_GUID(IID_IPortWaveRTStream, 0x1809CE5A, 0x64BC, 0x4E62, 0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93);
DEFINE_GUID(IID_IMiniportWaveRTStream, 0x000AC9AB, 0xFAAB, 0x4F3D, 0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0);
DEFINE_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128, 0x96F1, 0x423B, 0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1);

// The port's side of a stream, handed to the miniport's NewStream: the cyclic buffer's pages
// come from here. Every method runs at PASSIVE_LEVEL.
DECLARE_INTERFACE_(IPortWaveRTStream, IUnknown) {
    // Pages anywhere below highAddress, not necessarily contiguous; a whole number of pages, and
    // fewer bytes than asked when memory is short (the caller checks the MDL's byte count).
    STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) PURE;
    // Physically contiguous pages within [lowAddress, highAddress], all of them or none.
    STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                                    SIZE_T totalBytes) PURE;
    // A kernel-mode mapping of pages from the two calls above.
    STDMETHOD_(PVOID, MapAllocatedPages)(PMDL memoryDescriptorList, MEMORY_CACHING_TYPE cacheType) PURE;
    STDMETHOD_(void, UnmapAllocatedPages)(PVOID baseAddress, PMDL memoryDescriptorList) PURE;
    // Frees the pages and the MDL itself.
    STDMETHOD_(void, FreePagesFromMdl)(PMDL memoryDescriptorList) PURE;
    STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL memoryDescriptorList) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(PMDL memoryDescriptorList, ULONG index) PURE;
};
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;

// A WaveRT miniport's stream. The port calls SetState, buffer and event methods at
// PASSIVE_LEVEL and GetPosition at up to DISPATCH_LEVEL.
DECLARE_INTERFACE_(IMiniportWaveRTStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT dataFormat) PURE;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE state) PURE;
    STDMETHOD_(NTSTATUS, GetPosition)(PKSAUDIO_POSITION position) PURE;
    STDMETHOD_(NTSTATUS, AllocateAudioBuffer)(ULONG requestedSize, PMDL* audioBufferMdl, ULONG* actualSize,
                                              ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) PURE;
    STDMETHOD_(void, FreeAudioBuffer)(PMDL audioBufferMdl, ULONG bufferSize) PURE;
    STDMETHOD_(void, GetHWLatency)(KSRTAUDIO_HWLATENCY* hwLatency) PURE;
    STDMETHOD_(NTSTATUS, GetPositionRegister)(KSRTAUDIO_HWREGISTER* reg) PURE;
    STDMETHOD_(NTSTATUS, GetClockRegister)(KSRTAUDIO_HWREGISTER* reg) PURE;
};
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;

// A stream that signals registered events once (at the buffer's end) or twice (also at its
// middle) per pass through the cyclic buffer.
DECLARE_INTERFACE_(IMiniportWaveRTStreamNotification, IMiniportWaveRTStream) {
    STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)(ULONG notificationCount, ULONG requestedSize,
                                                         PMDL* audioBufferMdl, ULONG* actualSize,
                                                         ULONG* offsetFromFirstPage,
                                                         MEMORY_CACHING_TYPE* cacheType) PURE;
    STDMETHOD_(void, FreeBufferWithNotification)(PMDL audioBufferMdl, ULONG bufferSize) PURE;
    STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(PKEVENT notificationEvent) PURE;
    STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(PKEVENT notificationEvent) PURE;
};
typedef IMiniportWaveRTStreamNotification* PMINIPORTWAVERTSTREAMNOTIFICATION;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* description) PURE;
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG pinId, PKSDATARANGE dataRange,
                                                PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                                PVOID resultantFormat, PULONG resultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

DECLARE_INTERFACE_(IMiniportWaveRT, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVERT port) PURE;
    STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                    BOOLEAN capture, PKSDATAFORMAT dataFormat) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceDescription)(PDEVICE_DESCRIPTION deviceDescription) PURE;
};
typedef IMiniportWaveRT* PMINIPORTWAVERT;

DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE powerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown) {
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown) {
    STDMETHOD_(NTSTATUS, GetModes)(ULONG pin, GUID* signalProcessingMode, ULONG* signalProcessingModeCount) PURE;
};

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
