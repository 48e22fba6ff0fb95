// What the panel tests say to the test variant of the program (brk7asiocpl_sim.exe), which holds
// the kernel driver's code on the kernel simulation with virtual devices.
//
// Devices present at start: the environment variable below, entries separated by ';', each
// "PROFILE SERIAL INSTANCE-ID" (a profile of the catalogue, the USB serial number, the device
// instance identifier).
//
// Commands on the pipe, one line each, answered by one line:
//   plug PROFILE SERIAL INSTANCE-ID   "ok STATUS" (STATUS of start-device, hexadecimal)
//   unplug INSTANCE-ID                "ok STATUS" (of the removal)
//   rate INSTANCE-ID                  the rate the virtual device's clock runs at, Hz
//   format                            the driver-wide sample type as the driver reports it
//                                     (its first device's control channel), 0 without a device
// An unknown command is answered "error".
#pragma once

namespace brk7::panel::test {

inline constexpr wchar_t kSimulationDevicesVariable[] = L"BRK7_PANEL_SIM_DEVICES";
inline constexpr wchar_t kSimulationPipeName[] = L"\\\\.\\pipe\\brk7-panel-simulation";

}  // namespace brk7::panel::test
