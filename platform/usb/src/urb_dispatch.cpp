// IOCTL_INTERNAL_USB_SUBMIT_URB: the size and IRQL checks every URB passes before its handler.
#include "bus_engine.h"
#include "control_requests.h"
#include "km/irql.h"
#include "sim/runtime.h"
#include "usbd_status.h"

namespace sim::usb {
namespace {

// Selects the handler that ExecuteUrb calls once a URB has passed its checks.
enum class UrbKind { Configuration, Interface, Pipe, FrameNumber, Bulk, Isochronous, Control };

struct UrbRow {
    USHORT function;
    const char* name;
    // The least UrbHeader.Length accepted; a shorter URB is refused as an invalid parameter.
    size_t minimumLength;
    bool passiveOnly;  // blocking requests of the bus: PASSIVE_LEVEL only
    UrbKind kind;
};

// Every vendor and class request is checked against the size of the shared vendor-or-class URB
// layout.
constexpr size_t kControlLength = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

// Minimum lengths allow the smallest valid shape of each URB: a configuration request up to its
// first interface, an interface selection with one zero-pipe interface, and an isochronous
// transfer with one packet. A function missing from this table is refused as invalid.
constexpr UrbRow kUrbRows[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, "URB_FUNCTION_SELECT_CONFIGURATION",
     offsetof(_URB_SELECT_CONFIGURATION, Interface), true, UrbKind::Configuration},
    {URB_FUNCTION_SELECT_INTERFACE, "URB_FUNCTION_SELECT_INTERFACE",
     offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0), true, UrbKind::Interface},
    {URB_FUNCTION_ABORT_PIPE, "URB_FUNCTION_ABORT_PIPE", sizeof(_URB_PIPE_REQUEST), false, UrbKind::Pipe},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL",
     sizeof(_URB_PIPE_REQUEST), true, UrbKind::Pipe},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER",
     sizeof(_URB_GET_CURRENT_FRAME_NUMBER), false, UrbKind::FrameNumber},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER",
     sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), false, UrbKind::Bulk},
    {URB_FUNCTION_ISOCH_TRANSFER, "URB_FUNCTION_ISOCH_TRANSFER", GET_ISO_URB_SIZE(1), false,
     UrbKind::Isochronous},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE",
     sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), false, UrbKind::Control},
    {URB_FUNCTION_VENDOR_DEVICE, "URB_FUNCTION_VENDOR_DEVICE", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_VENDOR_INTERFACE, "URB_FUNCTION_VENDOR_INTERFACE", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_VENDOR_ENDPOINT, "URB_FUNCTION_VENDOR_ENDPOINT", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_VENDOR_OTHER, "URB_FUNCTION_VENDOR_OTHER", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_CLASS_DEVICE, "URB_FUNCTION_CLASS_DEVICE", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_CLASS_INTERFACE, "URB_FUNCTION_CLASS_INTERFACE", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_CLASS_ENDPOINT, "URB_FUNCTION_CLASS_ENDPOINT", kControlLength, false, UrbKind::Control},
    {URB_FUNCTION_CLASS_OTHER, "URB_FUNCTION_CLASS_OTHER", kControlLength, false, UrbKind::Control},
};

// Logs the refusal as a bus event and returns a finished outcome, never a pending one.
UrbOutcome Refuse(DeviceState& device, USHORT function, USBD_STATUS status) {
    BusEvent event;
    event.urbFunction = function;
    event.usbdStatus = status;
    event.status = NtStatusForUsbd(status);
    LogEvent(device, event);
    return {status, false};
}

}  // namespace

// Checks run in a fixed order: known function, IRQL, header length, then connection. So a
// malformed URB on a removed device is reported as invalid rather than gone.
UrbOutcome ExecuteUrb(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold) {
    const USHORT function = urb->UrbHeader.Function;
    const UrbRow* row = nullptr;
    // The scan keeps the last match; each function appears once in the table.
    for (const UrbRow& candidate : kUrbRows) {
        if (candidate.function == function) row = &candidate;
    }
    if (row == nullptr) return Refuse(device, function, USBD_STATUS_INVALID_URB_FUNCTION);
    // The IRQL rule is checked before the length, so a passive-only URB sent at raised IRQL trips
    // it even when the URB is too short.
    if (row->passiveOnly) sim::RequireIrql(PASSIVE_LEVEL, row->name);
    if (urb->UrbHeader.Length < row->minimumLength) {
        return Refuse(device, function, USBD_STATUS_INVALID_PARAMETER);
    }
    if (!device.connected) return Refuse(device, function, USBD_STATUS_DEVICE_GONE);
    switch (row->kind) {
    case UrbKind::Configuration:
        return SelectConfiguration(bus, device, irp, urb, allowHold);
    case UrbKind::Interface:
        return SelectInterface(bus, device, irp, urb, allowHold);
    case UrbKind::Pipe:
        return PipeRequest(bus, device, irp, urb, allowHold);
    case UrbKind::FrameNumber:
        // The frame number is written straight into the URB; this path logs no event.
        urb->UrbGetCurrentFrameNumber.FrameNumber = bus.m_clock.CurrentFrame();
        return {USBD_STATUS_SUCCESS, false};
    case UrbKind::Bulk:
        return BulkOrInterruptTransfer(bus, device, urb);
    case UrbKind::Isochronous:
        return IsochronousTransfer(bus, device, irp, urb);
    case UrbKind::Control:
        return ControlTransfer(bus, device, irp, urb, allowHold);
    }
    // Reached only by a kind value outside the enumeration.
    return Refuse(device, function, USBD_STATUS_INVALID_URB_FUNCTION);
}

}  // namespace sim::usb
