// The plug and play manager stand-in. It loads one driver the way Windows does (a driver object,
// the service's registry path, DriverEntry), builds device stacks on physical device objects,
// sends the plug and play and power IRPs, and unloads the driver, checking on unload that the
// driver deleted its device objects, freed its IRPs, closed its handles and returned its pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "km/io.h"

namespace sim::pnp {

typedef NTSTATUS (*DriverEntryRoutine)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// One device: the physical device object a bus reported and the driver's device object above it.
// The instance identifier and the description are also what the device interfaces registered
// on the physical device object report to user mode (sim/user_io.h).
struct DeviceNode {
    std::string instanceId;
    std::string description;          // the device description the setup API shows
    std::string hardwareKeyPath;      // what IoOpenDeviceRegistryKey opens for the PDO
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT functionalDevice;  // null until AddDevice, and again after removal
    bool adopted;                     // made by another bus, which also deletes it
};

class Manager {
public:
    explicit Manager(std::string serviceName);
    // Removes what is still there and unloads a loaded driver, so a failed test leaks nothing.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    static std::string ServiceKeyPath(const std::string& serviceName);
    const std::string& ServiceKey() const { return m_serviceKey; }

    // Calls DriverEntry. When it fails, the driver must have freed everything (bug check if not).
    NTSTATUS LoadDriver(DriverEntryRoutine driverEntry);
    PDRIVER_OBJECT Driver() const { return m_driver.get(); }
    bool Loaded() const { return m_loaded; }

    // A physical device object on a simple bus that accepts every plug and play and power IRP.
    DeviceNode& AddPhysicalDevice(const std::string& instanceId, const std::string& description = {});
    // A physical device object another bus made (the simulated USB bus, for one); the manager
    // gives it its hardware key and its identity and never deletes it. The bus must outlive the
    // manager.
    DeviceNode& AdoptPhysicalDevice(PDEVICE_OBJECT physicalDevice, const std::string& instanceId,
                                    const std::string& description = {});

    NTSTATUS AddDevice(DeviceNode& node);
    NTSTATUS Start(DeviceNode& node);
    NTSTATUS QueryRemove(DeviceNode& node);
    NTSTATUS CancelRemove(DeviceNode& node);
    NTSTATUS SurpriseRemove(DeviceNode& node);
    // IRP_MN_REMOVE_DEVICE; afterwards the driver's device object is gone.
    NTSTATUS Remove(DeviceNode& node);
    NTSTATUS SetDevicePower(DeviceNode& node, DEVICE_POWER_STATE state);
    NTSTATUS QueryDevicePower(DeviceNode& node, DEVICE_POWER_STATE state);
    NTSTATUS QueryCapabilities(DeviceNode& node, DEVICE_CAPABILITIES* capabilities);

    // DriverUnload, then the leak checks (each a bug check naming what was left).
    void Unload();

private:
    NTSTATUS SendPnp(DeviceNode& node, UCHAR minorFunction);
    NTSTATUS SendPower(DeviceNode& node, UCHAR minorFunction, DEVICE_POWER_STATE state);

    std::string m_serviceName;
    std::string m_serviceKey;
    std::basic_string<WCHAR> m_registryPath;
    std::basic_string<WCHAR> m_driverName;  // "\Driver\<service>", as Windows names it
    UNICODE_STRING m_registryPathString{};
    std::unique_ptr<DRIVER_OBJECT> m_driver;
    std::unique_ptr<DRIVER_EXTENSION> m_driverExtension;
    std::unique_ptr<DRIVER_OBJECT> m_bus;
    std::unique_ptr<DRIVER_EXTENSION> m_busExtension;
    std::vector<std::unique_ptr<DeviceNode>> m_nodes;
    bool m_loaded = false;
    size_t m_handlesBeforeLoad = 0;
};

}  // namespace sim::pnp
