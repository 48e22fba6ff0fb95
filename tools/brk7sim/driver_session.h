// The whole driver on the simulated plug and play manager with one virtual device under it,
// started the way Windows starts it (DriverEntry, add-device, start-device); the destructor
// removes the device and unloads the driver, whose leak checks then run.
#pragma once

#include <memory>
#include <string>

#include "core/audio_adapter.h"
#include "sim/pnp_manager.h"
#include "sim/usb_bus.h"

namespace brk7sim {

class DriverSession {
public:
    explicit DriverSession(const sim::usb::BusOptions& busOptions);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Plugs the device and starts the driver on it; the status of the step that failed, with
    // the step's name in `*step`.
    NTSTATUS PlugAndStart(const sim::usb::DeviceSpec& spec, std::shared_ptr<sim::usb::DeviceBehavior> model,
                          const char** step);

    sim::usb::Bus& Bus() { return m_bus; }
    sim::usb::VirtualDevice& Usb() { return *m_usb; }
    CAudioAdapter& Adapter();
    // The driver's device object, on which its wave filters are registered.
    PDEVICE_OBJECT FunctionalDevice() { return m_node->functionalDevice; }
    // The device's private channel as a program opens it.
    std::u16string ControlPath();

private:
    // Declared before the manager: the driver's stack goes before the bus deletes its devices.
    sim::usb::Bus m_bus;
    sim::pnp::Manager m_pnp;
    sim::usb::VirtualDevice* m_usb = nullptr;
    sim::pnp::DeviceNode* m_node = nullptr;
};

}  // namespace brk7sim
