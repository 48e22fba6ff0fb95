// The physical device object of a plugged device: URBs, the controller name, the USBDI bus
// interface, and the plug and play and power requests a bus answers for its children.
#include <algorithm>
#include <cstring>

#include "bus_engine.h"
#include "km/irql.h"
#include "sim/runtime.h"
#include "usbd_status.h"

namespace sim::usb {
namespace {

constexpr ULONG kUsbdiVersion = 0x600;
constexpr ULONG kSupportedUsbVersion = 0x200;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs a client URB under the bus lock. Selection requests first wait for the affected completion
// routines; then the URB executes with holding allowed, and it either stays pending on the bus or
// is finished here with its USBD status written into the URB.
NTSTATUS SubmitUrb(BusEngine& bus, DeviceState& device, PIRP irp) {
    auto urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // A missing URB has no header to carry a USBD status, so it stops the run with a bugcheck
    // instead of completing the IRP.
    if (urb == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(irp), 0, 0,
                      "IOCTL_INTERNAL_USB_SUBMIT_URB without a URB in Argument1");
    }
    std::unique_lock<std::recursive_mutex> lock(bus.m_lock);
    // The client owns a transfer until its completion routine returns: an interface change
    // waits for the routines of the interface's transfers (the pipes they may still read go
    // with the old setting); transfers still on the schedule refuse it.
    if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_INTERFACE ||
        urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
        sim::RequireIrql(PASSIVE_LEVEL, "an interface or configuration change");
        // A configuration change waits for the routines of every interface, so the interface
        // number is unused for it; an interface change waits only for the entry whose key equals
        // its InterfaceNumber.
        const bool anyInterface = urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION;
        const UCHAR number = anyInterface ? 0 : urb->UrbSelectInterface.Interface.InterfaceNumber;
        // True once no interface in scope has a nonzero count in transfersInCompletion.
        const auto completionsReturned = [&] {
            for (const auto& [interface, count] : device.transfersInCompletion) {
                if (count != 0 && (anyInterface || interface == number)) return false;
            }
            return true;
        };
        bus.WaitUntil(lock, completionsReturned, "an interface change: its completion routines",
                      sim::clock::kNoHangGuard);
    }
    bus.CatchUp();
    const UrbOutcome outcome = ExecuteUrb(bus, device, irp, urb, true);
    if (outcome.pending) {
        IoMarkIrpPending(irp);  // before the bus thread can see it completed
        bus.m_changed.NotifyAll();  // a held request, or new work for the bus thread
        return STATUS_PENDING;
    }
    // A finished URB carries its USBD status in the header, and the IRP gets the NTSTATUS mapped
    // from it; for example USBD_STATUS_INVALID_PIPE_HANDLE becomes STATUS_INVALID_PARAMETER.
    urb->UrbHeader.Status = outcome.usbd;
    // The lock taken here is released before IoCompleteRequest, so completion routines that run
    // inside that call do not run under it.
    lock.unlock();
    return Complete(irp, NtStatusForUsbd(outcome.usbd));
}

// The reply is the name's byte count, then as much of the name as fits (with a terminator
// when there is room). A buffer without room for the count and one character is too small.
NTSTATUS ControllerName(BusEngine& bus, PIRP irp) {
    sim::RequireIrql(PASSIVE_LEVEL, "IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* reply = static_cast<PUSB_HUB_NAME>(stack->Parameters.Others.Argument1);
    const ULONG length = ULONG(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
    if (reply == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (length < offsetof(USB_HUB_NAME, HubName) + sizeof(WCHAR)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    const std::u16string& name = bus.m_controllerName;
    const ULONG nameBytes = ULONG(name.size() * sizeof(WCHAR));
    // Example: with 7 bytes past HubName's offset, room rounds down to 6 bytes, three characters.
    // A 10-byte name then copies 6 bytes with no terminator, reports ActualLength 10, and sets
    // Information to the offset plus 6. A 4-byte name copies 4 bytes and gets a terminator at
    // index 2.
    const ULONG room = ULONG((length - offsetof(USB_HUB_NAME, HubName)) / sizeof(WCHAR) * sizeof(WCHAR));
    const ULONG copied = std::min(room, nameBytes);
    reply->ActualLength = nameBytes;
    memcpy(reply->HubName, name.data(), copied);
    // The terminator is written only inside the rounded room and is not counted in Information.
    if (room > copied) reply->HubName[copied / sizeof(WCHAR)] = 0;
    return Complete(irp, STATUS_SUCCESS, offsetof(USB_HUB_NAME, HubName) + copied);
}

// BusContext is the DeviceState address that QueryInterface stores, so each interface callback
// turns it back into the device; a null context fails the argument check.
DeviceState& ContextDevice(PVOID busContext) {
    sim::RequireArgument(busContext, "USB_BUS_INTERFACE_USBDI_V1", "BusContext");
    return *static_cast<DeviceState*>(busContext);
}

void InterfaceReference(PVOID context) {
    DeviceState& device = ContextDevice(context);
    std::lock_guard<std::recursive_mutex> guard(device.bus->m_lock);
    ++device.busInterfaceReferences;
}

void InterfaceDereference(PVOID context) {
    DeviceState& device = ContextDevice(context);
    std::lock_guard<std::recursive_mutex> guard(device.bus->m_lock);
    --device.busInterfaceReferences;
}

void GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG hcdCapabilities) {
    // Called only to check the context; the version answer is the same for every device.
    ContextDevice(context);
    if (version != nullptr) *version = {kUsbdiVersion, kSupportedUsbVersion};
    // No host controller capability bits are reported.
    if (hcdCapabilities != nullptr) *hcdCapabilities = 0;
}

NTSTATUS QueryBusTime(PVOID context, PULONG currentFrame) {
    DeviceState& device = ContextDevice(context);
    sim::RequireArgument(currentFrame, "QueryBusTime", "CurrentUsbFrame");
    // The frame is read under the bus lock, as Bus::CurrentFrame also does.
    std::lock_guard<std::recursive_mutex> guard(device.bus->m_lock);
    *currentFrame = device.bus->m_clock.CurrentFrame();
    return STATUS_SUCCESS;
}

// Isochronous OUT submission through the interface is refused with STATUS_NOT_SUPPORTED, and so
// are bus information queries below.
NTSTATUS SubmitIsoOutUrb(PVOID context, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN IsDeviceHighSpeed(PVOID context) { return ContextDevice(context).speed == Speed::High; }

NTSTATUS QueryInterface(DeviceState& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    sim::RequireArgument(type, "IRP_MN_QUERY_INTERFACE", "InterfaceType");
    // Another interface type is left alone: its current status is returned, and
    // DispatchPhysicalDevice completes the IRP with that status and its Information unchanged.
    if (!IsEqualGUID(*type, USB_BUS_INTERFACE_USBDI_GUID)) return irp->IoStatus.Status;  // not ours
    // An older version, or a buffer smaller than the V1 structure, is refused before anything is
    // written.
    if (stack->Parameters.QueryInterface.Version < USB_BUSIF_USBDI_VERSION_1 ||
        stack->Parameters.QueryInterface.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1)) {
        return STATUS_NOT_SUPPORTED;
    }
    auto* busInterface = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(stack->Parameters.QueryInterface.Interface);
    sim::RequireArgument(busInterface, "IRP_MN_QUERY_INTERFACE", "Interface");
    busInterface->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    busInterface->Version = USB_BUSIF_USBDI_VERSION_1;
    busInterface->BusContext = &device;
    busInterface->InterfaceReference = InterfaceReference;
    busInterface->InterfaceDereference = InterfaceDereference;
    busInterface->GetUSBDIVersion = GetUsbdiVersion;
    busInterface->QueryBusTime = QueryBusTime;
    busInterface->SubmitIsoOutUrb = SubmitIsoOutUrb;
    busInterface->QueryBusInformation = QueryBusInformation;
    busInterface->IsDeviceHighSpeed = IsDeviceHighSpeed;
    // The reference taken here raises busInterfaceReferences by one; the requester's later
    // InterfaceDereference through the table lowers it again.
    InterfaceReference(&device);  // handed out referenced, as every queried interface is
    return STATUS_SUCCESS;
}

NTSTATUS PlugAndPlay(DeviceState& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(device, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
        sim::RequireArgument(capabilities, "IRP_MN_QUERY_CAPABILITIES", "Capabilities");
        capabilities->Removable = 1;
        capabilities->SurpriseRemovalOK = 1;
        // Offset 16 of a standard device descriptor is iSerialNumber. A nonzero string index marks
        // the device as having a unique ID, and a descriptor of 16 bytes or fewer counts as having
        // none.
        const bool hasSerial = device.descriptors.device.size() > 16 && device.descriptors.device[16] != 0;
        capabilities->UniqueID = hasSerial ? 1 : 0;
        return STATUS_SUCCESS;
    }
    // These state changes need no work from this device object, and all of them succeed.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return STATUS_SUCCESS;
    default:
        return irp->IoStatus.Status;  // not handled: the status stays as the sender set it
    }
}

}  // namespace

// A bus extension with no device belongs to the host controller object; any other holds the
// plugged device it represents.
NTSTATUS DispatchBusDevice(PDEVICE_OBJECT deviceObject, PIRP irp) {
    const BusExtension& extension = *static_cast<BusExtension*>(deviceObject->DeviceExtension);
    if (extension.device == nullptr) return DispatchHostController(*extension.bus, irp);
    return DispatchPhysicalDevice(*extension.bus, *extension.device, irp);
}

NTSTATUS DispatchPhysicalDevice(BusEngine& bus, DeviceState& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return SubmitUrb(bus, device, irp);
        case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
            return ControllerName(bus, irp);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    case IRP_MJ_PNP:
        // Information is passed back as it stands, so an unhandled minor code is completed with
        // both fields as the sender set them.
        return Complete(irp, PlugAndPlay(device, irp), irp->IoStatus.Information);
    case IRP_MJ_POWER:
        // Every power request succeeds without changing any state.
        return Complete(irp, STATUS_SUCCESS);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace sim::usb
