/*
 * Drives the driver through the simulated plug-and-play manager. PlugAndStart loads the driver
 * through DriverEntry, plugs the device on the bus, names it, adds it and starts it, setting *step
 * before each stage so the caller knows which stage a failure came from. The destructor removes
 * the device only when a node with a functional device exists. Adapter and ControlPath dereference
 * m_node, which PlugAndStart sets.
 */
#include "driver_session.h"

#include <cstdio>

#include "base/device_extension.h"
#include "control/tests/channel_requests.h"
#include "sim/registry_control.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace brk7sim {
namespace {

constexpr const char* kService = "BRK7AUDIO";

}  // namespace

DriverSession::DriverSession(const sim::usb::BusOptions& busOptions) : m_bus(busOptions), m_pnp(kService) {
    // A fresh machine: no stored rate, the default performance values.
    sim::registry::Clear();
    sim::registry::CreateKey(sim::pnp::Manager::ServiceKeyPath(kService) + "\\Parameters");
}

DriverSession::~DriverSession() {
    if (m_node != nullptr && m_node->functionalDevice != nullptr) m_pnp.Remove(*m_node);
}

NTSTATUS DriverSession::PlugAndStart(const sim::usb::DeviceSpec& spec, std::shared_ptr<sim::usb::DeviceBehavior> model,
                                     const char** step) {
    *step = "DriverEntry";
    NTSTATUS status = m_pnp.LoadDriver(DriverEntry);
    if (!NT_SUCCESS(status)) return status;
    m_usb = &m_bus.Plug(spec, std::move(model));
    const std::vector<UCHAR>& device = m_usb->Descriptors().device;
    char instance[64];
    // Builds the instance ID from idVendor at bytes 8 and 9 and idProduct at bytes 10 and 11,
    // which are little-endian, so the high byte is printed first. Example: the bytes 0x34 0x12
    // give VID_1234. A short descriptor gives zeros.
    std::snprintf(instance, sizeof instance, "USB\\VID_%02X%02X&PID_%02X%02X\\0001", device.size() > 9 ? device[9] : 0,
                  device.size() > 8 ? device[8] : 0, device.size() > 11 ? device[11] : 0,
                  device.size() > 10 ? device[10] : 0);
    m_node = &m_pnp.AdoptPhysicalDevice(m_bus.PhysicalDeviceObject(*m_usb), instance);
    *step = "AddDevice";
    status = m_pnp.AddDevice(*m_node);
    if (!NT_SUCCESS(status)) return status;
    *step = "StartDevice";
    return m_pnp.Start(*m_node);
}

CAudioAdapter& DriverSession::Adapter() {
    return *CAudioAdapter::FromInterface(DeviceExtensionOf(m_node->functionalDevice)->adapter);
}

std::u16string DriverSession::ControlPath() { return channeltest::AsioControlPath(m_node->instanceId); }

}  // namespace brk7sim
