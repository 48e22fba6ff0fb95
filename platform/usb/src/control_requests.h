// Control transfers on endpoint 0 as the device answers them: fault rules first, then the
// standard requests the framework serves from the descriptors, then the device model.
#pragma once

#include <optional>

#include "bus_engine.h"
#include "device_state.h"

namespace sim::usb {

enum class ControlOutcome { Done, Stalled, Held };

// One control transfer. IN: `data` comes back with the answer, cut to wLength and to any
// short-answer rule. OUT: `data` holds the host's bytes. Lock held.
ControlOutcome SendControl(DeviceState& device, const SetupPacket& setup, std::vector<UCHAR>& data,
                           bool allowHold);

// The data-less standard request a URB makes of the device (set configuration, set interface,
// clear an endpoint halt). A request the device holds is queued and the URB pends; a stall
// finishes the URB through `finish`; nullopt when the device accepted it and the URB goes on.
// Lock held.
template <typename Finish>
std::optional<UrbOutcome> SendUrbSetup(DeviceState& device, const SetupPacket& setup, PIRP irp,
                                       bool allowHold, Finish&& finish) {
    std::vector<UCHAR> none;
    switch (SendControl(device, setup, none, allowHold)) {
    case ControlOutcome::Held:
        device.held.push_back(irp);
        return UrbOutcome{USBD_STATUS_PENDING, true};
    case ControlOutcome::Stalled:
        return finish(USBD_STATUS_STALL_PID);
    case ControlOutcome::Done:
        break;
    }
    return std::nullopt;
}

// Appends to the device's request log (lock held).
void LogEvent(DeviceState& device, BusEvent event);

}  // namespace sim::usb
