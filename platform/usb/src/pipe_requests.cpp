// Abort pipe, reset pipe, and bulk or interrupt transfers.
#include <algorithm>

#include "bus_engine.h"
#include "control_requests.h"
#include "usbd_status.h"

namespace sim::usb {

// Handles both abort and synchronous reset of a pipe. Once the handle resolves, every result that
// finishes here is logged with the endpoint address.
UrbOutcome PipeRequest(BusEngine& bus, DeviceState& device, PIRP irp, PURB urb, bool allowHold) {
    const USHORT function = urb->UrbHeader.Function;
    BusEvent event;
    event.urbFunction = function;
    const auto finish = [&](USBD_STATUS status) {
        event.usbdStatus = status;
        event.status = NtStatusForUsbd(status);
        LogEvent(device, event);
        return UrbOutcome{status, false};
    };
    Pipe* pipe = device.FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return finish(USBD_STATUS_INVALID_PIPE_HANDLE);
    event.endpoint = pipe->endpoint.bEndpointAddress;
    // Queued transfers do not block an abort: FlushPipe ends each one with USBD_STATUS_CANCELED.
    // The abort's own completion is queued behind them, so SubmitUrb sees a pending outcome.
    if (function == URB_FUNCTION_ABORT_PIPE) {
        // The aborted transfers complete first; the abort itself after them.
        bus.FlushPipe(*pipe, USBD_STATUS_CANCELED);
        event.usbdStatus = USBD_STATUS_SUCCESS;
        LogEvent(device, event);
        bus.QueueUrbCompletion(irp, urb, USBD_STATUS_SUCCESS);
        return {USBD_STATUS_PENDING, true};
    }
    // A reset is refused with USBD_STATUS_ERROR_BUSY while the pipe still has transfers.
    if (!pipe->transfers.empty()) return finish(USBD_STATUS_ERROR_BUSY);
    event.hasSetup = true;
    // This is the standard CLEAR_FEATURE(ENDPOINT_HALT) setup. Request type 0x02 means
    // host-to-device, standard, endpoint recipient; wIndex holds the endpoint address and there is
    // no data stage.
    event.setup = {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                   pipe->endpoint.bEndpointAddress, 0};
    // When SendUrbSetup returns an outcome, that outcome ends the reset and streaming is left as
    // it was.
    if (const auto outcome = SendUrbSetup(device, event.setup, irp, allowHold, finish)) return *outcome;
    pipe->streaming = false;
    return finish(USBD_STATUS_SUCCESS);
}

// Bulk and interrupt endpoints answer at once: an IN transfer gets what the device has now.
UrbOutcome BulkOrInterruptTransfer(BusEngine& bus, DeviceState& device, PURB urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb->UrbBulkOrInterruptTransfer;
    BusEvent event;
    event.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    const auto finish = [&](USBD_STATUS status) {
        event.usbdStatus = status;
        event.status = NtStatusForUsbd(status);
        LogEvent(device, event);
        return UrbOutcome{status, false};
    };
    Pipe* pipe = device.FindPipe(request.PipeHandle);
    if (pipe == nullptr) return finish(USBD_STATUS_INVALID_PIPE_HANDLE);
    event.endpoint = pipe->endpoint.bEndpointAddress;
    // Control and isochronous pipes are refused with USBD_STATUS_INVALID_PARAMETER.
    if (pipe->Type() != USB_ENDPOINT_TYPE_BULK && pipe->Type() != USB_ENDPOINT_TYPE_INTERRUPT) {
        return finish(USBD_STATUS_INVALID_PARAMETER);
    }
    const PUCHAR buffer = TransferBufferOf(request.TransferBuffer, request.TransferBufferMDL,
                                           request.TransferBufferLength, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER");
    // A zero-length transfer may have no buffer at all.
    if (request.TransferBufferLength != 0 && buffer == nullptr) return finish(USBD_STATUS_INVALID_PARAMETER);
    event.requestedBytes = request.TransferBufferLength;
    PacketContext packet;
    packet.endpoint = event.endpoint;
    packet.speed = device.speed;
    // High-speed devices count the interval in microframes, others in whole frames.
    packet.busInterval = device.speed == Speed::High ? bus.m_clock.NowMicroframe()
                                                     : bus.m_clock.NowMicroframe() / kMicroframesPerFrame;
    packet.frame = bus.m_clock.CurrentFrame();
    packet.maxBytes = request.TransferBufferLength;
    // An OUT transfer always reports its whole buffer as sent.
    ULONG transferred = request.TransferBufferLength;
    if (pipe->In()) {
        // With no behavior attached, an IN transfer returns zero bytes and still succeeds.
        transferred = device.behavior ? device.behavior->ProduceIn(packet, buffer) : 0;
        // A behavior that reports more bytes than the buffer length is an overrun: the length
        // reported back becomes 0 and no counters change.
        if (transferred > request.TransferBufferLength) {
            request.TransferBufferLength = 0;
            return finish(USBD_STATUS_DATA_OVERRUN);
        }
    } else if (device.behavior) {
        device.behavior->ConsumeOut(packet, buffer);
    }
    request.TransferBufferLength = transferred;
    EndpointCounters& counters = device.counters[event.endpoint];
    ++counters.transfers;
    // Each transfer counts as one packet, whatever its size.
    ++counters.packets;
    counters.bytes += transferred;
    event.transferredBytes = transferred;
    return finish(USBD_STATUS_SUCCESS);
}

}  // namespace sim::usb
