// The host controller's device object: what a client reaches through the controller's name.
// It answers the controller-information request of IOCTL_USB_USER_REQUEST.
#include <cstring>

#include "bus_engine.h"

namespace sim::usb {
namespace {

// Sets the IRP's status and information, completes it, and returns the same status so a dispatch
// routine can return the result directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Buffered: the request header and its parameters arrive in the system buffer and the answer
// goes back in it. Errors of the request itself are reported in the header's status code.
NTSTATUS UserRequest(BusEngine& bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* header = static_cast<PUSBUSER_REQUEST_HEADER>(irp->AssociatedIrp.SystemBuffer);
    // Without room for a header, no status code can be written into the header, so the IRP itself
    // fails.
    if (header == nullptr || inputLength < sizeof(USBUSER_REQUEST_HEADER) ||
        outputLength < sizeof(USBUSER_REQUEST_HEADER)) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    // Cleared first, so every error path below reports a header-only answer.
    header->ActualBufferLength = 0;
    // The answer is written in place over the request, so the declared length must fit in both the
    // input buffer and the output buffer.
    if (header->RequestBufferLength > inputLength || header->RequestBufferLength > outputLength) {
        header->UsbUserStatusCode = UsbUserInvalidHeaderParameter;
    } else if (header->UsbUserRequest != USBUSER_GET_CONTROLLER_INFO_0) {
        header->UsbUserStatusCode = UsbUserInvalidRequestCode;
    } else if (header->RequestBufferLength < sizeof(USBUSER_CONTROLLER_INFO_0)) {
        header->UsbUserStatusCode = UsbUserBufferTooSmall;
    } else {
        // The controller-info request begins with the header, so the same system buffer is read as
        // the larger structure. Its length was checked just above.
        auto* request = reinterpret_cast<PUSBUSER_CONTROLLER_INFO_0>(header);
        // The bus lock is held only while the controller identity is read.
        std::lock_guard<std::recursive_mutex> guard(bus.m_lock);
        const ControllerIdentity& identity = bus.m_identity;
        request->Info0 = {identity.pciVendorId, identity.pciDeviceId, identity.pciRevision,
                          identity.rootPorts,   identity.flavor,      identity.featureFlags};
        header->UsbUserStatusCode = UsbUserSuccess;
        header->ActualBufferLength = sizeof(USBUSER_CONTROLLER_INFO_0);
    }
    // On success, Information is the controller-info size. Otherwise it is just the header, which
    // carries the error code. The IRP itself succeeds in both cases.
    const ULONG answered = header->ActualBufferLength != 0 ? header->ActualBufferLength
                                                           : ULONG(sizeof(USBUSER_REQUEST_HEADER));
    return Complete(irp, STATUS_SUCCESS, answered);
}

}  // namespace

NTSTATUS DispatchHostController(BusEngine& bus, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    // Opening, cleaning up and closing keep no per-handle state, so each one simply succeeds.
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_USB_USER_REQUEST) return UserRequest(bus, irp);
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace sim::usb
