// CUSBCL: the device-level half of the driver's USB function object. It owns what does not
// depend on the audio class: the descriptors read from the device, the USB client handle, the
// bus interface and bus speed, the configuration and a copy of every interface's pipes, the
// blocking requests to the device, and the asynchronous transfers with their IRP and context
// pools. The audio class layer derives from it.
//
// Every descriptor and every answer of the device is untrusted: lengths are checked before a
// field is read. Requests are sent directly to the physical device object; they never time out
// and are never retried here (recovery is the streaming engine's business).
#pragma once

#include "kernel_platform.h"

#include "usb/irp_pool.h"
#include "usb/usb_bus_timing.h"

class CUSBString;
struct UsbTransferContext;

// Called once per submitted transfer, at DISPATCH_LEVEL. `startFrame` is the bus frame the
// bus reported, `frames` the 1-ms bus frames the transfer's packets covered (0 for bulk and
// interrupt transfers).
typedef void (*UsbTransferCallback)(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context,
                                    ULONG frames);

// What a transfer is for, fixed at submission: the completion check must not look at pipes,
// which an alternate-setting change may have replaced by the time a transfer completes.
enum class UsbTransferRole : UCHAR { kData, kFeedbackRead };

// Transfer flags of the isochronous streams: direction and "start as soon as possible".
constexpr ULONG kCaptureTransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kPlaybackTransferFlags = USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP;

class CUSBCL {
public:
    // Empty: no descriptors, no handle, no table; the table lock and the context list are ready.
    CUSBCL();
    // Closes the client handle, frees every pooled IRP, interface copy and descriptor. Every
    // submitted transfer must have completed.
    virtual ~CUSBCL();
    CUSBCL(const CUSBCL&) = delete;
    CUSBCL& operator=(const CUSBCL&) = delete;

    // Completion check of every transfer, at DISPATCH_LEVEL: the status the callback reports.
    // `bytes` holds the byte count the callback will report; the check may correct it (a
    // transfer in a framed packet format reports its payload).
    virtual NTSTATUS ValidateTransfer(NTSTATUS status, PURB urb, PVOID context, UsbTransferRole role,
                                      PULONG bytes) = 0;

    // Reads the device, configuration and language descriptors and prepares the pools.
    // `target` is the physical device object, `ownDevice` the driver's device object; an IRP
    // count of 0 means 10.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Initialize(PDEVICE_OBJECT target, PDEVICE_OBJECT ownDevice, ULONG irpCount);

    // ---- Configuration and interfaces (usb_configuration.cpp) ----

    // Alternate setting 0 of every interface number below bNumInterfaces that has one,
    // terminated by an entry of two null pointers; the caller frees it with ExFreePool. Null
    // when memory runs out (or nothing was read).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(PULONG count);
    // Selects the configuration with the listed interfaces and stores a copy of each
    // interface's information, in list order.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, ULONG count);
    // Selects an alternate setting and replaces the stored pipes of that interface.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);
    // The stored pipe with this endpoint address; the later interface wins when two have it.
    // Valid until the next SelectAlternate or ConfigurationRequest of that interface.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    PUSBD_PIPE_INFORMATION FindPipe(UCHAR endpointAddress);

    // ---- Bus intervals (usb_intervals.cpp); any IRQL ----

    // Isochronous endpoints need a service interval the driver can keep up with.
    bool IsIntervalSupported(const USB_ENDPOINT_DESCRIPTOR* endpoint) const;
    // An isochronous pipe's interval in bus intervals (frames, or microframes at high speed);
    // 0 for other pipe types.
    ULONG PipeInterval(const USBD_PIPE_INFORMATION* pipe) const;
    // 1-ms bus frames that `packets` packets of the pipe span, rounded up.
    ULONG FramesForPackets(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const;
    // Packets of an isochronous pipe in one frame: at high speed 8 / 2^(Interval - 1) for the
    // intervals up to a frame, otherwise 1. A high-speed transfer covers whole frames.
    ULONG PacketsPerFrame(const USBD_PIPE_INFORMATION* pipe) const;

    // ---- Blocking requests (usb_requests.cpp); all PASSIVE_LEVEL, no time-out, no retry ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SubmitUrb(PURB urb);
    // Class or vendor request to the device, an interface, an endpoint or "other". A device may
    // answer an IN request with fewer bytes than asked: `transferred`, when given, receives the
    // count that came back (0 on failure); only those bytes carry the device's answer.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ClassOrVendorRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                                  USHORT length, PVOID buffer, PULONG transferred = nullptr);
    // Audio class request to an entity of the audio control interface.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS EntityRequest(UCHAR requestType, UCHAR request, UCHAR controlSelector, UCHAR channel,
                           UCHAR entityId, USHORT length, PVOID buffer, PULONG transferred = nullptr);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetDescriptor(UCHAR descriptorType, UCHAR index, USHORT languageId, PVOID buffer,
                           ULONG length, PULONG bytesTransferred);
    // Language 0 reads the device's first language.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetStringDescriptor(UCHAR index, CUSBString* string, USHORT languageId);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetSerialNumber(CUSBString* string, USHORT languageId);
    bool IsLanguageSupported(USHORT languageId) const;
    // Refused with STATUS_UNSUCCESSFUL above PASSIVE_LEVEL (nothing is sent).
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS AbortPipe(const USBD_PIPE_INFORMATION* pipe);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS ResetPipe(const USBD_PIPE_INFORMATION* pipe);

    // ---- Bus driver queries (usb_bus_queries.cpp) ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetBusInterface();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS QueryDeviceSpeed();
    // The bus's current 1-ms frame number; STATUS_NOT_SUPPORTED when the bus interface does not
    // offer it. <= DISPATCH_LEVEL.
    NTSTATUS QueryCurrentFrame(PULONG frame);
    // The host controller's PCI identity, root ports, flavour and feature flags.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetControllerInfo(USB_CONTROLLER_INFO_0* info);

    // ---- Asynchronous transfers (iso_transfer.cpp); IRQL <= DISPATCH_LEVEL ----

    // Returns STATUS_SUCCESS once the request is with the bus; then the callback reports it.
    // On failure nothing stays allocated and the callback is not called.
    NTSTATUS SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG bytes, ULONG flags,
                            UsbTransferCallback callback, PVOID context, ULONG startFrame);
    // An isochronous IN transfer on the capture stream's data pipe.
    NTSTATUS SubmitCaptureTransfer(PVOID buffer, ULONG bytes, UsbTransferCallback callback,
                                   PVOID context);

    // ---- Accessors ----

    bool IsHighSpeed() const { return m_highSpeed != FALSE; }
    const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const { return m_deviceDescriptor; }
    USHORT VendorId() const { return m_deviceDescriptor.idVendor; }
    USHORT ProductId() const { return m_deviceDescriptor.idProduct; }
    USHORT UsbRelease() const { return m_deviceDescriptor.bcdUSB; }
    UCHAR SerialNumberIndex() const { return m_deviceDescriptor.iSerialNumber; }
    // The whole configuration descriptor set (wTotalLength bytes, checked), or null.
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor() const { return m_configurationDescriptor; }
    // String descriptor 0 as read, LanguageTableBytes() long, or null.
    const UCHAR* LanguageTable() const { return m_languageTable; }
    ULONG LanguageTableBytes() const { return m_languageTableBytes; }

protected:
    // Seams for the audio class layer, which knows the audio control interface and the
    // streams once it has parsed the audio descriptors and bound the streaming pipes.

    // EntityRequest addresses this interface; until it is set, entity requests are refused.
    void SetAudioControlInterface(UCHAR interfaceNumber);
    // `present` false: the device has no capture stream. `dataPipe` may be null while the
    // stream's pipes are not bound. Set at PASSIVE_LEVEL while capture is stopped.
    void SetCaptureStream(bool present, PUSBD_PIPE_INFORMATION dataPipe);

    USBD_HANDLE ClientHandle() const { return m_clientHandle; }
    // An isochronous URB for `packets` packets of the pipe from the client library: header,
    // pipe handle, flags, buffer (virtual address and/or MDL), length, start frame and packet
    // count set, every packet zero. STATUS_INVALID_PARAMETER for a count the bus would refuse
    // (none, more than one URB may carry at the bus speed, or not whole frames at high speed).
    NTSTATUS BuildIsochUrb(const USBD_PIPE_INFORMATION* pipe, ULONG packets, ULONG flags, PVOID buffer, PMDL mdl,
                           ULONG bytes, ULONG startFrame, PURB* urb);
    // Sends an isochronous or bulk URB built for `pipe` and reports its completion through
    // `callback`; what the completion needs of the pipe is taken now. `extraBuffer`, when not
    // null, is a pool block the transfer owns and frees. Only a missing IRP or transfer
    // context fails the call, before anything reaches the bus: then the URB and the extra
    // buffer are freed and the callback is not called.
    NTSTATUS SubmitBuiltTransfer(const USBD_PIPE_INFORMATION* pipe, PURB urb, UsbTransferRole role,
                                 PVOID extraBuffer, ULONG extraBufferBytes, UsbTransferCallback callback,
                                 PVOID context);

private:
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ReadDescriptors();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ReadConfigurationDescriptor();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ReadLanguageTable();

    // Replaces slot `slot`'s copy with `Length` bytes of `info`. Takes the table lock.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS StoreInterface(ULONG slot, const USBD_INTERFACE_INFORMATION* info);
    _Requires_lock_held_(m_tableLock)
    void FreeInterfaceTable();
    void AcquireTableLock();
    void ReleaseTableLock();

    // Sends an internal device control request to the target and waits for it.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SendInternalRequest(ULONG ioControlCode, PVOID argument1, PVOID argument2);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SubmitPipeRequest(USHORT function, const USBD_PIPE_INFORMATION* pipe);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS QueryUsbdiInterface(USB_BUS_INTERFACE_USBDI_V1* destination);
    void ReleaseBusInterface();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS QueryControllerName(PUSB_HUB_NAME* block, PUNICODE_STRING name);

    bool IsSupportedIsoInterval(UCHAR interval) const;
    NTSTATUS BuildTransferUrb(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG bytes, ULONG flags,
                              ULONG startFrame, PURB* urb);
    // The transfer's completion routine: reports through the callback and recycles everything.
    static NTSTATUS TransferComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    void TraceFailedTransfer(NTSTATUS status, const URB* urb);

    USBD_HANDLE m_clientHandle;
    BOOLEAN m_highSpeed;
    USB_DEVICE_DESCRIPTOR m_deviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR m_configurationDescriptor;  // wTotalLength bytes, owned
    PDEVICE_OBJECT m_targetDevice;  // the physical device object; every request goes to it
    PDEVICE_OBJECT m_ownDevice;
    USBD_CONFIGURATION_HANDLE m_configurationHandle;

    // Lock order: m_tableLock (PASSIVE, kernel mutex) is never held while a URB is submitted
    // and is taken before nothing else of this layer.
    KMUTEX m_tableLock;
    LONG m_interfaceCount;                      // guarded by m_tableLock
    PUSBD_INTERFACE_INFORMATION* m_interfaces;  // guarded by m_tableLock; slots own their copies

    PUCHAR m_languageTable;  // string descriptor 0, owned
    ULONG m_languageTableBytes;
    USB_BUS_INTERFACE_USBDI_V1 m_busInterface;  // Size 0 until GetBusInterface succeeded

    // UsbTransferContext blocks. The EX list, unlike the older non-paged one, asks for no cache
    // alignment, which pool blocks (16-byte aligned) could not honour for the object around it.
    LOOKASIDE_LIST_EX m_transferContexts;
    NTSTATUS m_transferContextsStatus;  // of the list's initialisation; the list exists on success
    CIrpPool m_irpPool;

    UCHAR m_audioControlInterface;
    bool m_hasAudioControlInterface;
    bool m_hasCaptureStream;
    PUSBD_PIPE_INFORMATION m_captureDataPipe;
};
