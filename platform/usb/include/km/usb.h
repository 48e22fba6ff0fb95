// The USB client interface as the driver sees it: standard descriptors, URBs, the bus driver's
// internal requests, the USBDI bus interface, host controller identity and the USB client
// library. Layouts follow the documented structures; values are the documented ones.
#pragma once

#include "km/com.h"
#include "km/io.h"

#pragma pack(push, 1)

// The two bytes every descriptor starts with: bLength is how far to step to the next descriptor,
// and bDescriptorType says which of the structures below it is. The pack(1) around these
// structures keeps them byte for byte as the device sends them; without it,
// USB_ENDPOINT_DESCRIPTOR would grow from 7 to 8 bytes.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// 18 bytes packed. bcdUSB and bcdDevice are binary-coded decimal, and bMaxPacketSize0 is the
// packet size of the default control endpoint.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// wTotalLength counts this descriptor together with all the interface, endpoint and other
// descriptors that follow it. A parser bounds its walk by it rather than by bLength.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// One per interface and alternate setting. bNumEndpoints endpoint descriptors follow it, with the
// default control endpoint not counted.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// bEndpointAddress holds the direction in bit 7 and the endpoint number in the low bits;
// bmAttributes holds the transfer type in its low two bits. Address 0x81 with attributes 0x02 is
// bulk IN endpoint 1.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// bString holds (bLength - 2) / 2 UTF-16 characters with no terminator. [1] only marks where they
// start, so bLength 10 means four characters.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

#pragma pack(pop)

// Values of bDescriptorType.
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Mask bmAttributes before comparing, since its upper bits carry other fields: 0x05 masks to 0x01,
// isochronous.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
#define USB_ENDPOINT_DIRECTION_MASK 0x80
// The IN test yields the masked bit, 0x80 for address 0x81, not 1, so compare it with zero.
#define USB_ENDPOINT_DIRECTION_IN(address) ((address) & USB_ENDPOINT_DIRECTION_MASK)
#define USB_ENDPOINT_DIRECTION_OUT(address) (!((address) & USB_ENDPOINT_DIRECTION_MASK))

// Signed, so the top bit alone separates errors from the rest.
typedef LONG USBD_STATUS;
// Pending counts as success, because 0x40000000 is non-negative.
#define USBD_SUCCESS(status) ((USBD_STATUS)(status) >= 0)
// Looks at the top two bits for 01: 0x40000000 >> 30 is 1, while 0xC0000004 >> 30 is 3, which
// makes that an error and not pending.
#define USBD_PENDING(status) ((ULONG)(status) >> 30 == 1)
#define USBD_ERROR(status) ((USBD_STATUS)(status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
// The 0x8... codes carry the top bit just as the 0xC... codes do, so USBD_ERROR counts both
// groups.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)  // kit spelling
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR ((USBD_STATUS)0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT ((USBD_STATUS)0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE ((USBD_STATUS)0xC0050000L)

// Opaque handles the bus driver fills in; a driver only passes them back.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// Declared in the order of the endpoint type codes, so UsbdPipeTypeControl through
// UsbdPipeTypeInterrupt are 0 to 3, like USB_ENDPOINT_TYPE_CONTROL through
// USB_ENDPOINT_TYPE_INTERRUPT.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

// One entry per pipe of an interface. EndpointAddress, Interval and PipeType mirror the endpoint
// descriptor, and PipeHandle is how transfer URBs name the pipe.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Variable length: Pipes[1] is the first of NumberOfPipes entries laid out one after another.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // of this structure with its NumberOfPipes pipe entries
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Pipes[1] already counts one entry, hence the subtraction. Three pipes give
// sizeof(USBD_INTERFACE_INFORMATION) + 2 * sizeof(USBD_PIPE_INFORMATION).
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                    \
    (sizeof(USBD_INTERFACE_INFORMATION) +                                       \
     (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - sizeof(USBD_PIPE_INFORMATION))

// Pairs an interface descriptor with the information a configuration request fills in for it.
// USBD_CreateConfigurationRequestEx reads the list up to an entry whose InterfaceDescriptor is
// null.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Stored in Hdr.Function, where they pick which member of the URB union the request uses.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020

// Bits of TransferFlags, combined with OR: IN with USBD_SHORT_TRANSFER_OK is 3. OUT is the absence
// of bit 0.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4

// Frames an explicit isochronous StartFrame may lie from the current frame.
#define USBD_ISO_START_FRAME_RANGE 1024
// 0x1000 bytes is 4096.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000

// Standard requests (bRequest) and the endpoint halt feature.
#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
// Feature selector for CLEAR_FEATURE or SET_FEATURE on an endpoint; clearing it takes the endpoint
// out of the halted state.
#define USB_FEATURE_ENDPOINT_STALL 0x00

// Forward declaration, so the transfer structures can link to a following URB through UrbLink
// before URB is defined.
struct _URB;

// Starts every URB. Length is the size of the whole request, Function says which union member
// follows, and Status holds the bus driver's USBD_STATUS once the request completes.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Eight pointers of space the host controller driver keeps for itself; the client leaves them
// alone.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // followed by the other interfaces of the request
};

// Interface is followed by its further pipe entries; GET_SELECT_INTERFACE_REQUEST_SIZE gives the
// full size.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Names one pipe, for functions such as URB_FUNCTION_ABORT_PIPE and
// URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// Index and DescriptorType select the descriptor, and LanguageId applies to string descriptors. Up
// to TransferBufferLength bytes go to TransferBuffer or TransferBufferMDL.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

// Request, Value and Index become bRequest, wValue and wIndex of the setup packet. It goes to the
// device, interface, endpoint or other recipient the function code names.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// TransferBufferLength is the size on submission and the number of bytes moved on completion.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;        // in the transfer buffer, set by the client
    ULONG Length;        // bytes transferred, set by the bus for IN packets
    USBD_STATUS Status;  // set by the bus
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// NumberOfPackets descriptors follow from IsoPacket[0]. StartFrame is ignored when TransferFlags
// has USBD_START_ISO_TRANSFER_ASAP, and ErrorCount counts the packets that failed.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// One packet is already inside the structure, so eight packets take 152 + 7 * 12 = 236 bytes with
// the sizes asserted below.
#define GET_ISO_URB_SIZE(n) \
    (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * ((n) - 1))
// The same rule for select-interface: a request for four pipes adds three pipe entries to
// sizeof(struct _URB_SELECT_INTERFACE).
#define GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) + ((pipes) - 1) * sizeof(USBD_PIPE_INFORMATION))

// Every member starts with _URB_HEADER, so UrbHeader.Function can be read before knowing which
// member applies. sizeof(URB) covers only the fixed members; requests with more packets or pipes
// need the sizes the macros give.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    };
} URB, *PURB;

// 152 bytes follows with 8-byte pointers: a 24-byte header after padding, then the pipe handle,
// flags and length, three pointers, the 64-byte host controller area, three ULONGs and one 12-byte
// packet. The asserts make a layout change fail the build.
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "isochronous URB with one packet");
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "isochronous packet descriptor");

// Internal device control requests of the bus driver (the URB or buffer in Argument1).
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME 0x00220424
// Device control request to a host controller.
#define IOCTL_USB_USER_REQUEST 0x00220438

// IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME reply: the length, then the name (no terminator).
typedef struct _USB_HUB_NAME {
    ULONG ActualLength;
    WCHAR HubName[1];
} USB_HUB_NAME, *PUSB_HUB_NAME;

// Request code placed in UsbUserRequest; the UsbUser codes after it are the results returned in
// UsbUserStatusCode.
#define USBUSER_GET_CONTROLLER_INFO_0 0x00000001
#define UsbUserSuccess 0
#define UsbUserNotSupported 1
#define UsbUserInvalidRequestCode 2
#define UsbUserFeatureDisabled 3
#define UsbUserInvalidHeaderParameter 4
#define UsbUserInvalidParameter 5
#define UsbUserMiniportError 6
#define UsbUserBufferTooSmall 7

// Grouped by base value: OHCI_Generic is 100 with the two entries after it at 101 and 102,
// UHCI_Generic is 200 and EHCI_Generic is 1000.
typedef enum _USB_CONTROLLER_FLAVOR {
    USB_HcGeneric = 0,
    OHCI_Generic = 100,
    OHCI_Hydra,
    OHCI_NEC,
    UHCI_Generic = 200,
    EHCI_Generic = 1000,
} USB_CONTROLLER_FLAVOR;

// RequestBufferLength is the length of the whole buffer, header included, and ActualBufferLength
// is how much of it holds data on return.
typedef struct _USBUSER_REQUEST_HEADER {
    ULONG UsbUserRequest;
    ULONG UsbUserStatusCode;
    ULONG RequestBufferLength;
    ULONG ActualBufferLength;
} USBUSER_REQUEST_HEADER, *PUSBUSER_REQUEST_HEADER;

typedef struct _USB_CONTROLLER_INFO_0 {
    ULONG PciVendorId;
    ULONG PciDeviceId;
    ULONG PciRevision;
    ULONG NumberOfRootPorts;
    USB_CONTROLLER_FLAVOR ControllerFlavor;
    ULONG HcFeatureFlags;
} USB_CONTROLLER_INFO_0, *PUSB_CONTROLLER_INFO_0;

typedef struct _USBUSER_CONTROLLER_INFO_0 {
    USBUSER_REQUEST_HEADER Header;
    USB_CONTROLLER_INFO_0 Info0;
} USBUSER_CONTROLLER_INFO_0, *PUSBUSER_CONTROLLER_INFO_0;

// 16 bytes of header plus 24 of information, five ULONGs and the four-byte enum, make 0x28, 40
// bytes.
static_assert(sizeof(USBUSER_CONTROLLER_INFO_0) == 0x28, "controller information request");

// The USBDI bus interface (plug and play query-interface, version 1).
DEFINE_GUID(USB_BUS_INTERFACE_USBDI_GUID, 0xB1A96A13, 0x3DE0, 0x4574, 0x9B, 0x01, 0xC0, 0x8F, 0xEA,
            0xB3, 0x18, 0xD6);
#define USB_BUSIF_USBDI_VERSION_1 0x0001

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

typedef void (*PUSB_BUSIFFN_GETUSBDI_VERSION)(PVOID busContext, PUSBD_VERSION_INFORMATION versionInformation,
                                              PULONG hcdCapabilities);
typedef NTSTATUS (*PUSB_BUSIFFN_QUERY_BUS_TIME)(PVOID busContext, PULONG currentUsbFrame);
typedef NTSTATUS (*PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB)(PVOID busContext, PURB urb);
typedef NTSTATUS (*PUSB_BUSIFFN_QUERY_BUS_INFORMATION)(PVOID busContext, ULONG level,
                                                       PVOID busInformationBuffer,
                                                       PULONG busInformationBufferLength,
                                                       PULONG busInformationActualLength);
typedef BOOLEAN (*PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED)(PVOID busContext);

// BusContext is the first argument of every function pointer below. A holder of the interface
// pairs InterfaceReference with InterfaceDereference.
typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

// 0x48 is 72 bytes: two USHORTs padded to 8, then eight 8-byte pointers. The assert holds only
// with 8-byte pointers.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 0x48, "USBDI bus interface version 1");

// The USB client library.
typedef struct _USBD_HANDLE* USBD_HANDLE;
// Passed as usbdClientContractVersion to USBD_CreateHandle.
#define USBD_CLIENT_CONTRACT_VERSION_602 0x602

extern "C" {
// Returns the first interface descriptor at or after startPosition that matches every argument not
// set to -1, or null if none does.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);
// Walks descriptors from startPosition within totalLength bytes of descriptorBuffer and returns
// the first one of descriptorType, or null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                             PVOID startPosition, LONG descriptorType);
// A select-configuration URB from pool; each list entry's Interface points into it.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// Creates the handle that URB allocation takes. A URB from USBD_UrbAllocate or
// USBD_IsochUrbAllocate is freed with USBD_UrbFree on the same handle.
NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT targetDeviceObject,
                           ULONG usbdClientContractVersion, ULONG poolTag, USBD_HANDLE* usbdHandle);
void USBD_CloseHandle(USBD_HANDLE usbdHandle);
NTSTATUS USBD_UrbAllocate(USBD_HANDLE usbdHandle, PURB* urb);
// Sized for numberOfIsochPackets packets, as GET_ISO_URB_SIZE computes.
NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE usbdHandle, ULONG numberOfIsochPackets, PURB* urb);
void USBD_UrbFree(USBD_HANDLE usbdHandle, PURB urb);
}
