// A small kernel driver on the simulation for audio devices that are not quite ours: it registers
// one kernel-streaming audio interface per device with a reference string of the test's choice
// and answers the four requests the device list sends while it enumerates, as the kernel driver
// would, except for one request it may be told to refuse. The end-to-end tests load it under
// another service, or under the kernel driver's own service with interfaces the list must skip.
#pragma once

#include "kernel_platform.h"
#include "simulated_machine.h"

namespace devaccess_test {

// The driver's entry point, for sim::pnp::Manager::LoadDriver.
NTSTATUS StandInDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Gives the device object the stand-in driver attached at add-device what it is; call it between
// add-device and start-device. The description must outlive the device.
void DescribeStandInDevice(PDEVICE_OBJECT functionalDevice, const StandInDevice* device);

}  // namespace devaccess_test
