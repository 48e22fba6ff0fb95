// Questions to the bus driver rather than the device: the USBDI bus interface, the bus speed and
// the host controller's identity.
#include "usb_client.h"

#include "base/driver_globals.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"

namespace {

// The first answer only tells the name's length.
constexpr ULONG kControllerNameProbeBytes = 6;
// Bytes in front of the name in a USB_HUB_NAME answer; the block allocated for the name is this
// plus the name's length.
constexpr ULONG kNameHeaderBytes = FIELD_OFFSET(USB_HUB_NAME, HubName);
constexpr ACCESS_MASK kControllerAccess = 0x1F01FF;  // FILE_ALL_ACCESS

// Signals only when the IRP pended, because the caller waits only after IoCallDriver returns
// STATUS_PENDING.
NTSTATUS SignalQueryDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(deviceObject);
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is ours to free
}

}  // namespace

// Sends IRP_MN_QUERY_INTERFACE down the stack and waits for it. On success the bus fills
// destination and holds a reference that the caller must drop through InterfaceDereference.
NTSTATUS CUSBCL::QueryUsbdiInterface(USB_BUS_INTERFACE_USBDI_V1* destination) {
    PAGED_CODE();
    PIRP irp = IoAllocateIrp(m_targetDevice->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Plug and play IRPs start as "not supported": only a driver that answers changes it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(*destination);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(destination);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, SignalQueryDone, &done, TRUE, TRUE, TRUE);
    // A synchronous answer has already run the completion routine, so waiting only when pending
    // avoids blocking on an event nobody sets.
    if (IoCallDriver(m_targetDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS CUSBCL::GetBusInterface() {
    PAGED_CODE();
    // Drops any interface kept from an earlier call first, so repeated calls leave exactly one
    // reference.
    ReleaseBusInterface();
    const NTSTATUS status = QueryUsbdiInterface(&m_busInterface);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(230, "USBDI bus interface query failed: 0x%08X", ULONG(status));
        // Zeroed so a later ReleaseBusInterface finds no InterfaceDereference to call for a query
        // that failed.
        RtlZeroMemory(&m_busInterface, sizeof(m_busInterface));
    }
    return status;
}

void CUSBCL::ReleaseBusInterface() {
    // The bus referenced the interface for us when it answered the query.
    if (m_busInterface.InterfaceDereference != nullptr) m_busInterface.InterfaceDereference(m_busInterface.BusContext);
    RtlZeroMemory(&m_busInterface, sizeof(m_busInterface));
}

// Works on a local interface that is dereferenced before returning, so m_busInterface and its
// reference stay untouched. m_highSpeed keeps its old value if the bus gives no IsDeviceHighSpeed.
NTSTATUS CUSBCL::QueryDeviceSpeed() {
    PAGED_CODE();
    USB_BUS_INTERFACE_USBDI_V1 busInterface = {};
    NTSTATUS status = QueryUsbdiInterface(&busInterface);
    if (!NT_SUCCESS(status)) return status;
    if (busInterface.IsDeviceHighSpeed == nullptr) {
        status = STATUS_NOT_SUPPORTED;
    } else {
        m_highSpeed = busInterface.IsDeviceHighSpeed(busInterface.BusContext) ? TRUE : FALSE;
    }
    if (busInterface.InterfaceDereference != nullptr) busInterface.InterfaceDereference(busInterface.BusContext);
    return status;
}

// Two-step read: a 6-byte probe learns the name length, then a block of header plus that length is
// allocated and the name is asked for again. The caller owns *block, and name points into it.
NTSTATUS CUSBCL::QueryControllerName(PUSB_HUB_NAME* block, PUNICODE_STRING name) {
    PAGED_CODE();
    *block = nullptr;
    ULONG probe[2] = {};  // the length field and the first character
    static_assert(sizeof(probe) >= kControllerNameProbeBytes, "controller name probe");
    NTSTATUS status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, probe,
                                          reinterpret_cast<PVOID>(ULONG_PTR(kControllerNameProbeBytes)));
    if (!NT_SUCCESS(status)) return status;
    // For example, a probe reporting 40 bytes leads to a block of 40 + kNameHeaderBytes.
    const SIZE_T bytes = SIZE_T(probe[0]) + kNameHeaderBytes;
    auto* answer = static_cast<PUSB_HUB_NAME>(ExAllocatePoolWithTag(g_driver.poolType, bytes, kDriverPoolTag));
    if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(answer, bytes);
    status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, answer,
                                 reinterpret_cast<PVOID>(ULONG_PTR(bytes)));
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(answer, kDriverPoolTag);
        return status;
    }
    // The length the second answer reports is used, but never past the block that holds it.
    ULONG nameBytes = USHORT(answer->ActualLength);
    if (nameBytes > bytes - kNameHeaderBytes) nameBytes = ULONG(bytes - kNameHeaderBytes);
    name->Length = USHORT(nameBytes);
    name->MaximumLength = USHORT(nameBytes);
    name->Buffer = answer->HubName;
    *block = answer;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetControllerInfo(USB_CONTROLLER_INFO_0* info) {
    PAGED_CODE();
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    PUSB_HUB_NAME nameBlock = nullptr;
    UNICODE_STRING controllerName = {};
    NTSTATUS status = QueryControllerName(&nameBlock, &controllerName);
    if (!NT_SUCCESS(status)) return status;

    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT controller = nullptr;
    // Opens the controller by name. The returned file object is referenced and must be
    // dereferenced on every later path.
    status = IoGetDeviceObjectPointer(&controllerName, kControllerAccess, &file, &controller);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(231, "host controller not found: 0x%08X", ULONG(status));
        ExFreePoolWithTag(nameBlock, kDriverPoolTag);
        return status;
    }

    USBUSER_CONTROLLER_INFO_0 request = {};
    request.Header.UsbUserRequest = USBUSER_GET_CONTROLLER_INFO_0;
    request.Header.RequestBufferLength = sizeof(request);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    // The same request structure is both input and output; Info0 is copied out only on success.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, &request, sizeof(request),
                                             &request, sizeof(request), FALSE, &done, &ioStatus);
    if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // The IOCTL is sent on the file opened above.
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        status = IoCallDriver(controller, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            // Only a pending call takes its status from the I/O status block; otherwise
            // IoCallDriver's return is the result.
            status = ioStatus.Status;
        }
    }
    if (NT_SUCCESS(status)) *info = request.Info0;
    // Releases the file reference and the name block whether the IOCTL succeeded or not.
    ObDereferenceObject(file);
    ExFreePoolWithTag(nameBlock, kDriverPoolTag);
    return status;
}

// Uses the interface kept by GetBusInterface. Until that query succeeds, QueryBusTime is null and
// the call returns STATUS_NOT_SUPPORTED.
NTSTATUS CUSBCL::QueryCurrentFrame(PULONG frame) {
    if (m_busInterface.QueryBusTime == nullptr) return STATUS_NOT_SUPPORTED;
    return m_busInterface.QueryBusTime(m_busInterface.BusContext, frame);
}
