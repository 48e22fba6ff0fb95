// The power state the simulated seam reports for every device (GetPowerState): a test switches
// it to show a device that is still waking after a system resume. Devices start in their working
// state. The queries are counted, so that a test sees how often the driver polled.
#pragma once

namespace brk7::device_io::simulated {

void SetDevicesPoweredOn(bool on) noexcept;
// How often the seam was asked for a device's power state since the program started.
unsigned long PowerStateQueries() noexcept;

}  // namespace brk7::device_io::simulated
