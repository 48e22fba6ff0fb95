// The NT status the bus completes a URB's IRP with, for each USBD status it reports.
#pragma once

#include "km/usb.h"

namespace sim::usb {

// A surprise-removed device: the hub fails requests for a port with nothing on it.
constexpr NTSTATUS kDeviceGoneStatus = STATUS_NO_SUCH_DEVICE;

NTSTATUS NtStatusForUsbd(USBD_STATUS status);

}  // namespace sim::usb
