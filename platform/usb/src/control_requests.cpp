/*
 * Runs control requests against a simulated device. SendControl applies the device's fault rules
 * first, answers GET_DESCRIPTOR and the state-changing standard requests itself from the device's
 * descriptors and strings, and passes every other request to the device behavior. ControlTransfer
 * turns a descriptor URB or a vendor/class URB into a setup packet. It copies the data stage
 * between the client's buffer and a local vector, parks the IRP on the device's held list when a
 * fault rule holds it, and logs each finished request as a BusEvent through LogEvent.
 */
#include "control_requests.h"

#include <algorithm>

#include "bus_engine.h"
#include "usbd_status.h"

namespace sim::usb {
namespace {

// bmRequestType 0x80: device-to-host, standard, device recipient.
constexpr UCHAR kStandardDeviceIn = 0x80;

// Rules are tried in list order and the first match wins. Hold rules are skipped entirely when
// holding is not allowed, so a later rule may match instead.
const ControlFault* MatchingFault(const DeviceState& device, const SetupPacket& setup, bool allowHold) {
    for (const ControlFault& fault : device.controlFaults) {
        if (fault.kind == ControlFault::Kind::Hold && !allowHold) continue;
        if (fault.match(setup)) return &fault;
    }
    return nullptr;
}

// GET_DESCRIPTOR from the descriptor set; false: the device stalls.
bool AnswerDescriptor(const DeviceState& device, const SetupPacket& setup, std::vector<UCHAR>& data) {
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const UCHAR type = UCHAR(setup.wValue >> 8);
    const UCHAR index = UCHAR(setup.wValue & 0xFF);
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        data = device.descriptors.device;
        return true;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        // The index is a position in the device's list of configuration descriptors; one past the
        // end stalls.
        if (index >= device.descriptors.configurations.size()) return false;
        data = device.descriptors.configurations[index];
        return true;
    case USB_STRING_DESCRIPTOR_TYPE: {
        if (device.languages.empty()) return false;  // a device without strings
        if (index == 0) {
            // Descriptor 0 lists the languages: bLength is 2 plus 2 per language, so one language
            // gives 4 bytes, and each LANGID is little-endian.
            data = {UCHAR(2 + 2 * device.languages.size()), USB_STRING_DESCRIPTOR_TYPE};
            for (USHORT language : device.languages) {
                data.push_back(UCHAR(language & 0xFF));
                data.push_back(UCHAR(language >> 8));
            }
            return true;
        }
        const auto text = device.strings.find(index);
        // wIndex must name one of the device's languages; the same text is returned for each of
        // them.
        const bool knownLanguage = std::find(device.languages.begin(), device.languages.end(),
                                             setup.wIndex) != device.languages.end();
        if (text == device.strings.end() || !knownLanguage) return false;
        data = StringDescriptor(text->second);
        return true;
    }
    default:
        return false;
    }
}

// The standard requests the framework itself answers; nullopt: not one of them.
std::optional<bool> AnswerStandard(const DeviceState& device, const SetupPacket& setup,
                                   std::vector<UCHAR>& data) {
    // Class and vendor requests are never answered here; they go to the behavior.
    if (setup.Type() != 0) return std::nullopt;
    // Only the exact request type 0x80 is answered from the descriptor set. A GET_DESCRIPTOR with
    // another recipient is not listed in the switch and so goes to the behavior.
    if (setup.bmRequestType == kStandardDeviceIn && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
        return AnswerDescriptor(device, setup, data);
    }
    switch (setup.bRequest) {
    case USB_REQUEST_SET_CONFIGURATION:
    case USB_REQUEST_SET_INTERFACE:
    case USB_REQUEST_CLEAR_FEATURE:
        return true;  // the bus applies the state change itself
    default:
        return std::nullopt;
    }
}

}  // namespace

ControlOutcome SendControl(DeviceState& device, const SetupPacket& setup, std::vector<UCHAR>& data,
                           bool allowHold) {
    // The answer is cut to wLength, or to a smaller limit set by a Limit rule.
    ULONG limit = setup.wLength;
    if (const ControlFault* fault = MatchingFault(device, setup, allowHold)) {
        switch (fault->kind) {
        case ControlFault::Kind::Stall:
            return ControlOutcome::Stalled;
        case ControlFault::Kind::Hold:
            return ControlOutcome::Held;
        case ControlFault::Kind::Limit:
            // Example: wLength 18 with maxBytes 8 returns 8 bytes, a short answer rather than a
            // stall.
            limit = std::min(limit, fault->maxBytes);
            break;
        }
    }
    bool answered;
    // For IN the vector is emptied so that only the answer is returned; for OUT it still holds the
    // host's bytes for the behavior.
    if (setup.In()) data.clear();
    if (const std::optional<bool> standard = AnswerStandard(device, setup, data)) {
        answered = *standard;
    } else {
        // A device without a behavior stalls every request the framework does not answer itself.
        answered = device.behavior != nullptr &&
                   device.behavior->ControlRequest(setup, data) == ControlResult::Ack;
    }
    if (!answered) return ControlOutcome::Stalled;
    // Only IN data is cut; OUT data is left as sent.
    if (setup.In() && data.size() > limit) data.resize(limit);
    return ControlOutcome::Done;
}

void LogEvent(DeviceState& device, BusEvent event) { device.log.push_back(std::move(event)); }

namespace {

// How a vendor or class URB function maps to the type and recipient bits of bmRequestType.
struct ControlRequestShape {
    USHORT function;
    UCHAR type;       // request type bits
    UCHAR recipient;
};

// Example: a CLASS_INTERFACE request with an IN direction becomes 0x80 | 0x20 | 1 = 0xA1.
constexpr ControlRequestShape kControlShapes[] = {
    {URB_FUNCTION_VENDOR_DEVICE, 0x40, 0},   {URB_FUNCTION_VENDOR_INTERFACE, 0x40, 1},
    {URB_FUNCTION_VENDOR_ENDPOINT, 0x40, 2}, {URB_FUNCTION_VENDOR_OTHER, 0x40, 3},
    {URB_FUNCTION_CLASS_DEVICE, 0x20, 0},    {URB_FUNCTION_CLASS_INTERFACE, 0x20, 1},
    {URB_FUNCTION_CLASS_ENDPOINT, 0x20, 2},  {URB_FUNCTION_CLASS_OTHER, 0x20, 3},
};

}  // namespace

UrbOutcome ControlTransfer(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold) {
    const USHORT function = urb->UrbHeader.Function;
    SetupPacket setup;
    ULONG* length;
    PUCHAR buffer;
    if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
        // wLength is a 16-bit field, so a buffer of 0x10000 bytes or more asks for 0xFFFF.
        setup = {kStandardDeviceIn, USB_REQUEST_GET_DESCRIPTOR,
                 USHORT(request.DescriptorType << 8 | request.Index), request.LanguageId,
                 USHORT(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
        length = &request.TransferBufferLength;
        buffer = TransferBufferOf(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength,
                                  "control transfer");
    } else {
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb->UrbControlVendorClassRequest;
        const ControlRequestShape* shape = nullptr;
        for (const ControlRequestShape& row : kControlShapes) {
            if (row.function == function) shape = &row;
        }
        const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        setup = {UCHAR((in ? 0x80 : 0) | shape->type | shape->recipient), request.Request,
                 request.Value, request.Index,
                 USHORT(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
        length = &request.TransferBufferLength;
        buffer = TransferBufferOf(request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength,
                                  "control transfer");
    }
    // A zero-length request needs no buffer.
    if (setup.wLength != 0 && buffer == nullptr) return {USBD_STATUS_INVALID_PARAMETER, false};
    std::vector<UCHAR> data;
    // For OUT, the client's bytes are copied before SendControl so the behavior sees the data
    // stage.
    if (!setup.In()) data.assign(buffer, buffer + setup.wLength);
    const ControlOutcome outcome = SendControl(device, setup, data, allowHold);
    if (outcome == ControlOutcome::Held) {
        // The held IRP stays on the device's list and returns as pending; nothing is logged for it
        // here.
        device.held.push_back(irp);
        return {USBD_STATUS_PENDING, true};
    }
    BusEvent event;
    event.urbFunction = function;
    event.hasSetup = true;
    event.setup = setup;
    event.requestedBytes = setup.wLength;
    if (outcome == ControlOutcome::Stalled) {
        *length = 0;
        event.usbdStatus = USBD_STATUS_STALL_PID;
    } else {
        // At most wLength bytes are copied, because SendControl has already cut the answer to that
        // size.
        if (setup.In()) memcpy(buffer, data.data(), data.size());
        *length = setup.In() ? ULONG(data.size()) : setup.wLength;
        event.transferredBytes = *length;
    }
    // The logged NTSTATUS and the returned USBD status both come from event.usbdStatus.
    event.status = NtStatusForUsbd(event.usbdStatus);
    LogEvent(device, event);
    return {event.usbdStatus, false};
}

}  // namespace sim::usb
