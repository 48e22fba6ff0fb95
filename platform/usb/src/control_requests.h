// Control transfers on endpoint 0 as the device answers them: fault rules first, then the
// standard requests the framework serves from the descriptors, then the device model.
#pragma once

#include "device_state.h"

namespace sim::usb {

enum class ControlOutcome { Done, Stalled, Held };

// One control transfer. IN: `data` comes back with the answer, cut to wLength and to any
// short-answer rule. OUT: `data` holds the host's bytes. Lock held.
ControlOutcome SendControl(DeviceState& device, const SetupPacket& setup, std::vector<UCHAR>& data,
                           bool allowHold);

// Appends to the device's request log (lock held).
void LogEvent(DeviceState& device, BusEvent event);

}  // namespace sim::usb
