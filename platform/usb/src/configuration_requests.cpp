// Select configuration and select interface: the bus reads the interfaces and endpoints from the
// configuration descriptor the client passed, tells the device (SET_CONFIGURATION,
// SET_INTERFACE) and hands back interface and pipe handles.
#include "bus_engine.h"
#include "control_requests.h"
#include "descriptor_walk.h"
#include "usbd_status.h"

namespace sim::usb {
namespace {

// Reported as MaximumTransferSize for every pipe opened here, whatever its type or the device
// speed.
constexpr ULONG kMaximumTransferSize = 0x400000;  // what the bus reports per pipe: 4 MiB
// Bounds the stack array of endpoint pointers in OpenInterface; an interface descriptor claiming
// more endpoints is rejected as an invalid configuration descriptor before that array is filled.
constexpr ULONG kMaxEndpointsPerInterface = 30;
// The size of an interface information entry with no pipes, the smallest entry SelectConfiguration
// will read from the URB.
constexpr size_t kInterfaceHeaderBytes = GET_USBD_INTERFACE_SIZE(0);

// Bytes per bus interval: bits 10..0 of wMaxPacketSize, times the extra transactions of a
// high-speed periodic endpoint (bits 12..11).
ULONG MaximumPacketBytes(const USB_ENDPOINT_DESCRIPTOR& endpoint, Speed speed) {
    // Example: wMaxPacketSize 0x1400 gives 0x400 = 1024 bytes here and (0x1400 >> 11) & 3 = 2
    // extra transactions, so a high-speed isochronous endpoint gets 1024 * 3 = 3072 bytes per
    // interval.
    const ULONG bytes = endpoint.wMaxPacketSize & 0x7FF;
    const UCHAR type = endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK;
    const bool periodic = type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT;
    // Full-speed endpoints, and bulk or control endpoints at any speed, keep only the base size;
    // bits 12..11 are ignored for them.
    if (speed != Speed::High || !periodic) return bytes;
    return bytes * (1 + ((endpoint.wMaxPacketSize >> 11) & 3));
}

// Isochronous packets: every frame at full speed (the stack ignores bInterval there), every
// 2^(bInterval-1) microframes at high speed.
ULONG StrideMicroframes(const USB_ENDPOINT_DESCRIPTOR& endpoint, Speed speed) {
    // A full-speed pipe strides one whole frame, expressed in microframes.
    if (speed == Speed::Full) return ULONG(kMicroframesPerFrame);
    // Clamping bInterval to 1..16 keeps the shift within 0..15: bInterval 4 gives 1 << 3 = 8
    // microframes, one frame, and bInterval 0 is treated like 1, every microframe.
    const UCHAR interval = endpoint.bInterval < 1 ? 1 : (endpoint.bInterval > 16 ? 16 : endpoint.bInterval);
    return 1u << (interval - 1);
}

// Fills the interface information from the descriptors and opens its pipes; a USBD error when
// the request or the descriptors do not fit.
USBD_STATUS OpenInterface(BusEngine& bus, DeviceState& device, const UCHAR* begin, const UCHAR* end,
                          PUSBD_INTERFACE_INFORMATION information, SelectedInterface& selected) {
    // Looked up by the number and alternate setting the client wrote into its interface
    // information entry.
    const USB_INTERFACE_DESCRIPTOR* interface =
        FindInterface(begin, end, information->InterfaceNumber, information->AlternateSetting);
    if (interface == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (interface->bNumEndpoints > kMaxEndpointsPerInterface) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    // Checked after the endpoint count because the required size grows with it: the entry must
    // have room for one pipe information per endpoint.
    if (information->Length < GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints)) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    const USB_ENDPOINT_DESCRIPTOR* endpoints[kMaxEndpointsPerInterface];
    // Every check runs before `information` or `selected` is written, so any failure leaves both
    // as they were.
    if (CollectEndpoints(interface, end, endpoints, interface->bNumEndpoints) != interface->bNumEndpoints) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    selected.alternateSetting = interface->bAlternateSetting;
    // Device time starts with a streaming setting: the bus thread may be idle, waiting for work.
    bus.m_changed.NotifyAll();
    // Each open hands out fresh handles, so reselecting an interface makes its earlier interface
    // and pipe handles stale.
    selected.handle = bus.NewHandle();
    selected.pipes.clear();
    information->Class = interface->bInterfaceClass;
    information->SubClass = interface->bInterfaceSubClass;
    information->Protocol = interface->bInterfaceProtocol;
    information->InterfaceHandle = selected.handle;
    // The pipe count comes from the descriptor, not from anything the client asked for.
    information->NumberOfPipes = interface->bNumEndpoints;
    for (ULONG i = 0; i < interface->bNumEndpoints; ++i) {
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = bus.NewHandle();
        pipe->interfaceNumber = interface->bInterfaceNumber;
        memcpy(&pipe->endpoint, endpoints[i], sizeof(USB_ENDPOINT_DESCRIPTOR));
        pipe->maximumPacketSize = MaximumPacketBytes(pipe->endpoint, device.speed);
        pipe->strideMicroframes = StrideMicroframes(pipe->endpoint, device.speed);
        USBD_PIPE_INFORMATION& out = information->Pipes[i];
        // The USHORT holds it: at most 2047 * 4 bytes.
        out.MaximumPacketSize = USHORT(pipe->maximumPacketSize);
        out.EndpointAddress = pipe->endpoint.bEndpointAddress;
        // The raw bInterval is reported, not the clamped stride computed above.
        out.Interval = pipe->endpoint.bInterval;
        out.PipeType = USBD_PIPE_TYPE(pipe->Type());
        out.PipeHandle = pipe->handle;
        out.MaximumTransferSize = kMaximumTransferSize;
        selected.pipes.push_back(std::move(pipe));
    }
    return USBD_STATUS_SUCCESS;
}

// An interface with a transfer on the schedule cannot change (the submission waits for the
// completion routines of those already taken off it).
bool InterfaceBusy(const SelectedInterface& interface) {
    for (const auto& pipe : interface.pipes) {
        if (!pipe->transfers.empty()) return true;
    }
    return false;
}

// Drops the configuration value, its handle, the stored descriptor copy and every interface with
// its pipes. SelectConfiguration calls it only after refusing devices with pending transfers.
void CloseConfiguration(DeviceState& device) {
    device.configurationValue = 0;
    device.configurationHandle = nullptr;
    device.configuration.clear();
    device.interfaces.clear();
}

}  // namespace

UrbOutcome SelectConfiguration(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold) {
    _URB_SELECT_CONFIGURATION& request = urb->UrbSelectConfiguration;
    BusEvent event;
    event.urbFunction = URB_FUNCTION_SELECT_CONFIGURATION;
    const auto finish = [&](USBD_STATUS status) {
        event.usbdStatus = status;
        event.status = NtStatusForUsbd(status);
        LogEvent(device, event);
        return UrbOutcome{status, false};
    };
    // Any pending transfer on the device refuses the request before the device sees a setup
    // packet.
    if (device.PendingTransfers() != 0) return finish(USBD_STATUS_ERROR_BUSY);
    const PUSB_CONFIGURATION_DESCRIPTOR descriptor = request.ConfigurationDescriptor;
    // A null descriptor deconfigures the device: SET_CONFIGURATION with value 0.
    const UCHAR value = descriptor != nullptr ? descriptor->bConfigurationValue : 0;
    // Only the header is checked here; interfaces and endpoints are checked by OpenInterface as
    // they are read.
    if (descriptor != nullptr && (descriptor->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
                                  descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
                                  descriptor->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))) {
        return finish(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    }
    event.hasSetup = true;
    // Host-to-device, standard, device recipient; wValue carries the configuration value and there
    // is no data stage.
    event.setup = {0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0};
    event.configurationValue = value;
    // When SendUrbSetup returns an outcome, the request ends with it and the current configuration
    // stays untouched.
    if (const auto outcome = SendUrbSetup(device, event.setup, irp, allowHold, finish)) return *outcome;
    // The old configuration goes only after the device accepted the setup; if a later interface
    // entry fails, the device is left with no configuration and no handles.
    CloseConfiguration(device);
    if (descriptor == nullptr) {
        if (device.behavior) device.behavior->ConfigurationSet(0);
        return finish(USBD_STATUS_SUCCESS);
    }
    const auto* begin = reinterpret_cast<const UCHAR*>(descriptor);
    const UCHAR* end = begin + descriptor->wTotalLength;
    // Interface entries follow one another from request.Interface, each as long as its own Length
    // field, up to the URB header's Length.
    auto* position = reinterpret_cast<PUCHAR>(&request.Interface);
    const PUCHAR urbEnd = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    std::map<UCHAR, SelectedInterface> opened;
    // Leftover bytes shorter than an empty entry end the loop. A URB with no room for any entry
    // configures the device with no interfaces.
    while (position + kInterfaceHeaderBytes <= urbEnd) {
        auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(position);
        // Requiring at least the header size also keeps Length nonzero, so the loop always
        // advances.
        if (information->Length < kInterfaceHeaderBytes || position + information->Length > urbEnd) {
            return finish(USBD_STATUS_BUFFER_TOO_SMALL);
        }
        SelectedInterface selected;
        const USBD_STATUS status = OpenInterface(bus, device, begin, end, information, selected);
        if (!USBD_SUCCESS(status)) return finish(status);
        event.interfaces.emplace_back(information->InterfaceNumber, information->AlternateSetting);
        // Keyed by interface number: a second entry for the same number replaces the first one
        // here.
        opened[information->InterfaceNumber] = std::move(selected);
        position += information->Length;
    }
    // A copy is kept so that SelectInterface can find alternate settings later without the
    // client's buffer.
    device.configuration.assign(begin, end);
    device.configurationValue = value;
    device.configurationHandle = bus.NewHandle();
    device.interfaces = std::move(opened);
    request.ConfigurationHandle = device.configurationHandle;
    // The behavior hears the configuration first, then each interface in ascending interface
    // number, as std::map orders them.
    if (device.behavior) {
        device.behavior->ConfigurationSet(value);
        for (const auto& [number, interface] : device.interfaces) {
            device.behavior->InterfaceSet(number, interface.alternateSetting);
        }
    }
    return finish(USBD_STATUS_SUCCESS);
}

UrbOutcome SelectInterface(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold) {
    _URB_SELECT_INTERFACE& request = urb->UrbSelectInterface;
    PUSBD_INTERFACE_INFORMATION information = &request.Interface;
    BusEvent event;
    event.urbFunction = URB_FUNCTION_SELECT_INTERFACE;
    event.interfaces.emplace_back(information->InterfaceNumber, information->AlternateSetting);
    const auto finish = [&](USBD_STATUS status) {
        event.usbdStatus = status;
        event.status = NtStatusForUsbd(status);
        LogEvent(device, event);
        return UrbOutcome{status, false};
    };
    // A handle from an earlier configuration never matches, since the bus never reuses handles.
    if (device.configurationHandle == nullptr || request.ConfigurationHandle != device.configurationHandle) {
        return finish(USBD_STATUS_INVALID_PARAMETER);
    }
    const auto selected = device.interfaces.find(information->InterfaceNumber);
    if (selected == device.interfaces.end()) return finish(USBD_STATUS_INTERFACE_NOT_FOUND);
    // Only this interface must be idle; transfers on other interfaces do not block the change.
    if (InterfaceBusy(selected->second)) return finish(USBD_STATUS_ERROR_BUSY);
    // Alternate settings are looked up in the copy stored by SelectConfiguration.
    const UCHAR* begin = device.configuration.data();
    const UCHAR* end = begin + device.configuration.size();
    const USB_INTERFACE_DESCRIPTOR* interface =
        FindInterface(begin, end, information->InterfaceNumber, information->AlternateSetting);
    if (interface == nullptr) return finish(USBD_STATUS_INTERFACE_NOT_FOUND);
    // The whole URB must hold the interface entry with one pipe information per endpoint of the
    // requested setting.
    if (urb->UrbHeader.Length < GET_SELECT_INTERFACE_REQUEST_SIZE(interface->bNumEndpoints)) {
        return finish(USBD_STATUS_BUFFER_TOO_SMALL);
    }
    event.hasSetup = true;
    // Host-to-device, standard, interface recipient: wValue is the alternate setting and wIndex
    // the interface number.
    event.setup = {0x01, USB_REQUEST_SET_INTERFACE, information->AlternateSetting,
                   information->InterfaceNumber, 0};
    if (const auto outcome = SendUrbSetup(device, event.setup, irp, allowHold, finish)) return *outcome;
    SelectedInterface replacement;
    // If opening fails after the device accepted SET_INTERFACE, the interface keeps its previous
    // setting and pipes, because only `replacement` was filled.
    const USBD_STATUS status = OpenInterface(bus, device, begin, end, information, replacement);
    if (!USBD_SUCCESS(status)) return finish(status);
    // The old pipes and their handles are dropped here.
    selected->second = std::move(replacement);
    if (device.behavior) device.behavior->InterfaceSet(information->InterfaceNumber, information->AlternateSetting);
    return finish(USBD_STATUS_SUCCESS);
}

}  // namespace sim::usb
