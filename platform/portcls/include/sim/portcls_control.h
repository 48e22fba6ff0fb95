// Test-facing view of the port class stand-in.
#pragma once

#include <string>
#include <vector>

#include "pc/portcls.h"

namespace sim::portcls {

// Names registered with PcRegisterSubdevice on this functional device object, oldest first.
std::vector<std::string> RegisteredSubdevices(PDEVICE_OBJECT deviceObject);
// Every name PcRegisterSubdevice accepted on this device object, oldest first, including names
// unregistered since: a re-registration shows as a second entry.
std::vector<std::string> RegistrationHistory(PDEVICE_OBJECT deviceObject);
// The port registered under `name`, or null; the framework keeps the reference.
PUNKNOWN SubdevicePort(PDEVICE_OBJECT deviceObject, const std::string& name);
bool HasPowerManagement(PDEVICE_OBJECT deviceObject);

// What a port's Init kept: the miniport and adapter objects it holds references on.
struct PortBinding {
    PUNKNOWN miniport;
    PUNKNOWN adapter;
    PDEVICE_OBJECT deviceObject;
};
// The binding of a port created by PcNewPort; all null before Init.
PortBinding BindingOf(PUNKNOWN port);

// Times the framework's own unload routine ran.
ULONG FrameworkUnloadCalls();
// Makes the next PcInitializeAdapterDriver fail with `status` without installing anything.
void FailNextInitializeAdapterDriver(NTSTATUS status);
// Makes the next PcRegisterAdapterPowerManagement fail with `status` without taking anything.
void FailNextAdapterPowerRegistration(NTSTATUS status);

// Memory pressure on IPortWaveRTStream: the next page allocation of any stream returns no MDL,
// or (AllocatePagesForMdl only, which may come back short) an MDL of at most `bytes`, rounded
// up to whole pages, as Windows does when memory is short.
void FailNextPageAllocation();
void LimitNextPageAllocation(SIZE_T bytes);

}  // namespace sim::portcls
