// The power state the simulated seam reports for every device (GetPowerState): a test switches
// it to show a device that is still waking after a system resume. Devices start in their working
// state.
#pragma once

namespace brk7::device_io::simulated {

void SetDevicesPoweredOn(bool on) noexcept;

}  // namespace brk7::device_io::simulated
