/*
 * Loads one driver through its DriverEntry with a driver object and the service's registry path,
 * then drives device stacks whose physical device objects sit on a private bus driver owned by the
 * manager. Plug and play and power requests are built as sim::io::Request objects on each node's
 * physical device object, so the driver's device attached above sees them before BusDispatch
 * completes them. The expected order is LoadDriver, then AddPhysicalDevice or AdoptPhysicalDevice,
 * AddDevice, Start and the other requests, Remove, and finally Unload. The destructor performs any
 * removal and unload a test skipped. The handle count taken just before DriverEntry is the
 * baseline that a failed load and Unload both compare against, and both also require that no pool
 * is outstanding.
 */
#include "sim/pnp_manager.h"

#include <cstring>

#include "../../km/src/object_table.h"
#include "km/irql.h"
#include "sim/io_control.h"
#include "sim/pool_control.h"
#include "sim/registry_control.h"
#include "sim/runtime.h"

namespace sim::pnp {
namespace {

// The simple bus under every device of this manager: it accepts plug and play and power
// requests and refuses the rest, as a bus driver does for a device without functions of its own.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP irp) {
    // The bus is the bottom of every stack it owns, so it completes each IRP itself and never
    // passes one on.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        switch (stack->MinorFunction) {
        // QueryCapabilities zeroes the block and sets Size and Version before sending, so the bus
        // adds only Removable and UniqueID to whatever the driver above filled in.
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
            capabilities->Removable = 1;
            capabilities->UniqueID = 1;
            status = STATUS_SUCCESS;
            break;
        }
        // The bus never fails these state changes, so a failing Start, QueryRemove or Remove
        // status comes from the driver above it.
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            status = STATUS_SUCCESS;
            break;
        default:
            break;  // not handled: the status stays as the sender set it
        }
        break;
    // Every power minor and every power state succeeds at the bus.
    case IRP_MJ_POWER:
        status = STATUS_SUCCESS;
        break;
    // Create, read, device control and any other major that reaches the bus is refused.
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Each char becomes one WCHAR of the same value, which gives the right UTF-16 text for the ASCII
// service names and instance identifiers used here.
std::basic_string<WCHAR> Widen(const std::string& text) {
    return std::basic_string<WCHAR>(text.begin(), text.end());
}

}  // namespace

// For example, "IFTEST" gives \Registry\Machine\System\CurrentControlSet\Services\IFTEST, which is
// the path DriverEntry receives.
std::string Manager::ServiceKeyPath(const std::string& serviceName) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
}

// m_serviceKey can be built from m_serviceName only because m_serviceName is declared first. The
// bus driver object and its extension point at each other, and every major goes to BusDispatch.
Manager::Manager(std::string serviceName)
    : m_serviceName(std::move(serviceName)), m_serviceKey(ServiceKeyPath(m_serviceName)) {
    m_bus = std::make_unique<DRIVER_OBJECT>();
    m_busExtension = std::make_unique<DRIVER_EXTENSION>();
    m_bus->DriverExtension = m_busExtension.get();
    m_busExtension->DriverObject = m_bus.get();
    for (PDRIVER_DISPATCH& dispatch : m_bus->MajorFunction) dispatch = BusDispatch;
}

Manager::~Manager() {
    // Resets the simulated thread state first, so that after a failed test the PASSIVE_LEVEL check
    // in Unload below can still pass.
    sim::ResetCurrentThread();
    // Only nodes whose driver device object is still attached get IRP_MN_REMOVE_DEVICE, so a node
    // the test already removed is not removed twice.
    for (auto& node : m_nodes) {
        if (node->functionalDevice != nullptr && m_loaded) Remove(*node);
    }
    if (m_loaded) Unload();
    // Physical device objects go last, once nothing is attached above them. An adopted one is left
    // for the bus that made them, but its hardware key mapping is dropped either way.
    for (auto& node : m_nodes) {
        sim::registry::ForgetDeviceKey(node->physicalDevice);
        if (!node->adopted) IoDeleteDevice(node->physicalDevice);
    }
}

NTSTATUS Manager::LoadDriver(DriverEntryRoutine driverEntry) {
    sim::RequireIrql(PASSIVE_LEVEL, "loading a driver");
    if (m_loaded) abort();  // one driver per manager: a test bug
    m_driver = std::make_unique<DRIVER_OBJECT>();
    m_driverExtension = std::make_unique<DRIVER_EXTENSION>();
    m_driver->DriverExtension = m_driverExtension.get();
    m_driverExtension->DriverObject = m_driver.get();
    // m_registryPath and m_driverName own the wide buffers that the UNICODE_STRINGs point into, so
    // they must not change while the driver holds those strings. Lengths are in bytes with no
    // terminator: the 58-character IFTEST key gives 116.
    m_registryPath = Widen(m_serviceKey);
    m_registryPathString.Buffer = m_registryPath.data();
    m_registryPathString.Length = USHORT(m_registryPath.size() * sizeof(WCHAR));
    m_registryPathString.MaximumLength = m_registryPathString.Length;
    m_driverName = Widen("\\Driver\\" + m_serviceName);
    m_driver->DriverName.Buffer = m_driverName.data();
    m_driver->DriverName.Length = USHORT(m_driverName.size() * sizeof(WCHAR));
    m_driver->DriverName.MaximumLength = m_driver->DriverName.Length;
    // Handles open before DriverEntry do not count against the driver, both here and in Unload.
    m_handlesBeforeLoad = sim::OpenHandleCount();
    const NTSTATUS status = driverEntry(m_driver.get(), &m_registryPathString);
    // A DriverEntry that returns with IRQL raised is caught before its status is examined.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, KeGetCurrentIrql(), PASSIVE_LEVEL, 0,
                      "DriverEntry returned above PASSIVE_LEVEL");
    }
    if (!NT_SUCCESS(status)) {
        // Windows unloads the image without calling DriverUnload: everything must be gone.
        if (sim::OpenHandleCount() != m_handlesBeforeLoad) {
            sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                          "DriverEntry failed (0x%08X) and left %zu handles open", ULONG(status),
                          sim::OpenHandleCount() - m_handlesBeforeLoad);
        }
        // A failed entry must also have returned every pool allocation it made.
        sim::pool::RequireNoOutstanding("failed driver entry");
        // m_loaded stays false, so a later LoadDriver on this manager is allowed.
        m_driver.reset();
        return status;
    }
    m_loaded = true;
    return status;
}

// Creates the PDO on the manager's own bus and registers it the same way as an adopted one. It
// then marks the node as not adopted, so the destructor deletes the PDO.
DeviceNode& Manager::AddPhysicalDevice(const std::string& instanceId, const std::string& description) {
    PDEVICE_OBJECT physicalDevice = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(m_bus.get(), 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE,
                                   &physicalDevice))) {
        abort();
    }
    // The PDO is ready as soon as it exists, as it is once a bus has finished creating it.
    physicalDevice->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    DeviceNode& node = AdoptPhysicalDevice(physicalDevice, instanceId, description);
    node.adopted = false;
    return node;
}

// For example, instance USB\VID_1234&PID_5678\SN01 gets the key
// ...\Enum\USB\VID_1234&PID_5678\SN01\Device Parameters. The instance identifier and the
// description become the identity that device interfaces report to user mode.
DeviceNode& Manager::AdoptPhysicalDevice(PDEVICE_OBJECT physicalDevice, const std::string& instanceId,
                                         const std::string& description) {
    sim::RequireArgument(physicalDevice, "AdoptPhysicalDevice", "PhysicalDeviceObject");
    auto node = std::make_unique<DeviceNode>();
    node->instanceId = instanceId;
    node->description = description;
    node->hardwareKeyPath =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instanceId + "\\Device Parameters";
    node->physicalDevice = physicalDevice;
    node->functionalDevice = nullptr;
    node->adopted = true;
    sim::registry::SetDeviceKey(node->physicalDevice, node->hardwareKeyPath);
    sim::io::SetDeviceIdentity(node->physicalDevice, Widen(instanceId), Widen(description));
    // Nodes are held through unique_ptr, so the reference returned here stays valid as m_nodes
    // grows.
    m_nodes.push_back(std::move(node));
    return *m_nodes.back();
}

NTSTATUS Manager::AddDevice(DeviceNode& node) {
    sim::RequireIrql(PASSIVE_LEVEL, "AddDevice");
    PDRIVER_ADD_DEVICE addDevice = m_driver->DriverExtension->AddDevice;
    if (addDevice == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "the driver installed no AddDevice routine");
    }
    const NTSTATUS status = addDevice(m_driver.get(), node.physicalDevice);
    // The driver's device object is read from the PDO's AttachedDevice after the call, not from
    // anything the driver returns. After a failure it stays null unless the driver attached
    // anyway.
    node.functionalDevice = node.physicalDevice->AttachedDevice;
    if (NT_SUCCESS(status) && node.functionalDevice == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "AddDevice succeeded without attaching a device object to the PDO");
    }
    // A device still marked as initializing is checked even when AddDevice failed but left
    // something attached.
    if (node.functionalDevice != nullptr && (node.functionalDevice->Flags & DO_DEVICE_INITIALIZING)) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "AddDevice left DO_DEVICE_INITIALIZING set");
    }
    return status;
}

NTSTATUS Manager::SendPnp(DeviceNode& node, UCHAR minorFunction) {
    // Send reports the final status of the whole stack; this returns nothing else from the IRP.
    sim::io::Request request(node.physicalDevice, IRP_MJ_PNP, minorFunction);
    return request.Send().status;
}

NTSTATUS Manager::Start(DeviceNode& node) { return SendPnp(node, IRP_MN_START_DEVICE); }
NTSTATUS Manager::QueryRemove(DeviceNode& node) { return SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE); }
NTSTATUS Manager::CancelRemove(DeviceNode& node) { return SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE); }
NTSTATUS Manager::SurpriseRemove(DeviceNode& node) { return SendPnp(node, IRP_MN_SURPRISE_REMOVAL); }

// After the IRP, nothing may remain attached to the PDO. functionalDevice is cleared so that the
// destructor does not send a second removal.
NTSTATUS Manager::Remove(DeviceNode& node) {
    const NTSTATUS status = SendPnp(node, IRP_MN_REMOVE_DEVICE);
    if (node.physicalDevice->AttachedDevice != nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "IRP_MN_REMOVE_DEVICE left the driver's device object attached");
    }
    node.functionalDevice = nullptr;
    return status;
}

NTSTATUS Manager::QueryCapabilities(DeviceNode& node, DEVICE_CAPABILITIES* capabilities) {
    // Zeroing the block first means any field that neither the driver nor the bus sets reads as 0.
    memset(capabilities, 0, sizeof *capabilities);
    capabilities->Size = sizeof *capabilities;
    capabilities->Version = 1;
    sim::io::Request request(node.physicalDevice, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
    request.Stack()->Parameters.DeviceCapabilities.Capabilities = capabilities;
    return request.Send().status;
}

NTSTATUS Manager::SendPower(DeviceNode& node, UCHAR minorFunction, DEVICE_POWER_STATE state) {
    sim::io::Request request(node.physicalDevice, IRP_MJ_POWER, minorFunction);
    // Only device power states are sent; system power IRPs never come from the manager.
    request.Stack()->Parameters.Power.Type = DevicePowerState;
    request.Stack()->Parameters.Power.State.DeviceState = state;
    return request.Send().status;
}

NTSTATUS Manager::SetDevicePower(DeviceNode& node, DEVICE_POWER_STATE state) {
    return SendPower(node, IRP_MN_SET_POWER, state);
}

NTSTATUS Manager::QueryDevicePower(DeviceNode& node, DEVICE_POWER_STATE state) {
    return SendPower(node, IRP_MN_QUERY_POWER, state);
}

// A driver must delete its device objects at each IRP_MN_REMOVE_DEVICE, so any still on the driver
// object before DriverUnload is a bug check. After DriverUnload come the checks on allocated IRPs,
// then handles against the count taken before DriverEntry, then pool.
void Manager::Unload() {
    sim::RequireIrql(PASSIVE_LEVEL, "unloading a driver");
    if (!m_loaded) abort();
    if (m_driver->DeviceObject != nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "unloading a driver that still has %zu device objects",
                      sim::io::LiveDeviceObjects(m_driver.get()));
    }
    if (m_driver->DriverUnload != nullptr) m_driver->DriverUnload(m_driver.get());
    m_loaded = false;
    if (sim::io::LiveDriverAllocatedIrps() != 0) {
        sim::BugCheck(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS, 0, 0, 0, 0,
                      "driver unloaded with %zu IRPs it allocated and never freed",
                      sim::io::LiveDriverAllocatedIrps());
    }
    if (sim::OpenHandleCount() != m_handlesBeforeLoad) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, 0, 0, 0,
                      "driver unloaded with %zu handles still open",
                      sim::OpenHandleCount() - m_handlesBeforeLoad);
    }
    sim::pool::RequireNoOutstanding("driver unload");
}

}  // namespace sim::pnp
