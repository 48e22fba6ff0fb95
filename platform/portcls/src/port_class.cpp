// The adapter-level port class framework: it owns the functional device object, answers the
// IRPs the driver passes on, starts the adapter through the driver's start routine, forwards
// power changes to the adapter's power management interface and keeps the registered subdevices.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "km/irql.h"
#include "pc/portcls.h"
#include "sim/clock_wait.h"
#include "sim/portcls_control.h"
#include "sim/runtime.h"
#include "wave_rt_port.h"

namespace sim::portcls {
namespace {

// One registered subdevice: the name it was registered under, the port it holds a reference to,
// and the symbolic link from the interface registration, which is freed when the subdevice is
// dropped.
struct Subdevice {
    std::string name;
    PUNKNOWN port;
    UNICODE_STRING symbolicLink;  // its KSCATEGORY_AUDIO interface, enabled while registered
};

// Kept in the first slot of the framework's reserved extension area.
struct FrameworkDevice {
    // The adapter's start routine, run only after the lower drivers have started the device.
    PCPFNSTARTDEVICE startDevice = nullptr;
    // Last device power state applied by SetDevicePower; starts at D0, and a set-power to the same
    // state skips the subdevice notifications.
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    // The device returned by IoAttachDeviceToDeviceStack; every IRP not completed here is sent
    // there.
    PDEVICE_OBJECT lowerDevice = nullptr;
    // Holds the reference taken by QueryInterface in PcRegisterAdapterPowerManagement; released on
    // removal or when a new registration replaces it.
    PADAPTERPOWERMANAGEMENT powerManagement = nullptr;
    // Current registrations; TakeRegistration removes entries here but never from registrations,
    // so the history keeps names of unregistered subdevices.
    std::vector<Subdevice> subdevices;
    std::vector<std::string> registrations;  // every accepted name, in order
};

// Counts FrameworkUnload calls, read back through FrameworkUnloadCalls.
std::atomic<ULONG> g_frameworkUnloads{0};
// One-shot failures: the next PcInitializeAdapterDriver or PcRegisterAdapterPowerManagement swaps
// the value back to success and returns it if it is a failure.
std::atomic<NTSTATUS> g_initializeFailure{STATUS_SUCCESS};
std::atomic<NTSTATUS> g_powerRegistrationFailure{STATUS_SUCCESS};

// Reads the FrameworkDevice pointer from the first slot of the extension; null for a null device,
// a device without an extension, or one whose slot was cleared on removal.
FrameworkDevice* FrameworkOf(PDEVICE_OBJECT deviceObject) {
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) return nullptr;
    return *static_cast<FrameworkDevice**>(deviceObject->DeviceExtension);
}

// Turns a missing framework into a verifier bug check naming the calling routine and the device
// object.
FrameworkDevice& RequireFramework(PDEVICE_OBJECT deviceObject, const char* call) {
    FrameworkDevice* framework = FrameworkOf(deviceObject);
    if (framework == nullptr) {
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, ULONG_PTR(deviceObject), 0, 0,
                      "%s: %p is not a device object created by PcAddAdapterDevice", call,
                      deviceObject);
    }
    return *framework;
}

// Keeps code units below 128 and writes '?' for every other one, so a name with one non-ASCII
// character comes out with '?' in its place.
std::string Narrow(PCWSTR text) {
    std::string narrow;
    for (; *text != 0; ++text) narrow += *text < 128 ? char(*text) : '?';
    return narrow;
}

// Same conversion for a counted string: Length is in bytes, so a Length of 10 gives five
// characters, and no terminator is read.
std::string Narrow(const UNICODE_STRING& text) {
    std::string narrow;
    for (USHORT i = 0; i < text.Length / sizeof(WCHAR); ++i) {
        narrow += text.Buffer[i] < 128 ? char(text.Buffer[i]) : '?';
    }
    return narrow;
}

// A resource list with no entries, handed to the adapter's start routine in place of hardware
// resources.
class EmptyResourceList final : public IResourceList {
public:
    // Answers only IUnknown and IResourceList, and takes no reference on success since the counts
    // are fixed.
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {
        if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) ||
            IsEqualGUIDAligned(interfaceId, IID_IResourceList)) {
            *object = this;
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Lives on the dispatching thread's stack for the duration of the start call.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
};

// Shared by ForwardAndWait and the completion routine; finished is read and written only under
// lock.
struct ForwardWaiter {
    std::mutex lock;
    sim::clock::WaitQueue done;
    bool finished = false;
};

// Sets the flag and notifies while still holding the lock, so the waiter on ForwardAndWait's stack
// cannot return and go out of scope before NotifyAll is done. STATUS_MORE_PROCESSING_REQUIRED
// halts completion so the IRP comes back to the dispatch routine.
NTSTATUS OnForwardedIrpDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* waiter = static_cast<ForwardWaiter*>(context);
    std::lock_guard<std::mutex> guard(waiter->lock);
    waiter->finished = true;
    waiter->done.NotifyAll();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower device and waits until the lower drivers completed it; the IRP
// is ours again afterwards.
NTSTATUS ForwardAndWait(FrameworkDevice& framework, PIRP irp) {
    ForwardWaiter waiter;
    // Copying rather than skipping keeps this stack location, which the completion routine set
    // below belongs to.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwardedIrpDone, &waiter, TRUE, TRUE, TRUE);
    IoCallDriver(framework.lowerDevice, irp);
    std::unique_lock<std::mutex> guard(waiter.lock);
    while (!waiter.finished) waiter.done.Wait(guard, sim::clock::kNever, "a plug and play IRP sent down the stack");
    return irp->IoStatus.Status;
}

// No completion routine: the lower driver owns and completes the IRP from here on.
NTSTATUS PassDown(FrameworkDevice& framework, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(framework.lowerDevice, irp);
}

// Completes the IRP at this level and returns the same status to the dispatcher.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Used on surprise removal: the interfaces go off, but the symbolic links stay allocated until
// removal frees them.
void DisableDeviceInterfaces(FrameworkDevice& framework) {
    for (Subdevice& subdevice : framework.subdevices) IoSetDeviceInterfaceState(&subdevice.symbolicLink, FALSE);
}

// The subdevice's audio interface goes with its registration.
void DropDeviceInterface(Subdevice& subdevice) {
    IoSetDeviceInterfaceState(&subdevice.symbolicLink, FALSE);
    RtlFreeUnicodeString(&subdevice.symbolicLink);
}

// The object's IUnknown, which names it whatever interface a caller holds.
PUNKNOWN Identity(PUNKNOWN object) {
    PVOID identity = nullptr;
    // Comparing these pointers, not the interface pointers passed in, tells whether two interfaces
    // belong to the same object.
    if (!NT_SUCCESS(object->QueryInterface(IID_IUnknown, &identity))) return nullptr;
    // The reference QueryInterface added is dropped at once; the pointer is only compared, and the
    // caller's own reference keeps the object alive.
    static_cast<PUNKNOWN>(identity)->Release();
    return static_cast<PUNKNOWN>(identity);
}

// Swaps the list out first, so each release runs on a list the framework no longer reaches; every
// subdevice loses its interface and the framework's reference, then the power management reference
// goes.
void ReleaseInterfaces(FrameworkDevice& framework) {
    std::vector<Subdevice> subdevices;
    subdevices.swap(framework.subdevices);
    for (Subdevice& subdevice : subdevices) {
        DropDeviceInterface(subdevice);
        ReleaseSubdevice(subdevice.port);
    }
    if (framework.powerManagement != nullptr) {
        framework.powerManagement->Release();
        framework.powerManagement = nullptr;
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, FrameworkDevice& framework, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower drivers start the device first; only on their success does the adapter's start
        // routine run, and its status completes the IRP.
        NTSTATUS status = ForwardAndWait(framework, irp);
        if (NT_SUCCESS(status)) {
            EmptyResourceList resources;
            status = framework.startDevice(deviceObject, irp, &resources);
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(framework, irp);
        // Capabilities filled in by the lower drivers can then be adjusted by the adapter's power
        // management.
        if (NT_SUCCESS(status) && framework.powerManagement != nullptr) {
            status = framework.powerManagement->QueryDeviceCapabilities(
                stack->Parameters.DeviceCapabilities.Capabilities);
        }
        return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // Removal order: release subdevices and power management, pass the IRP down, detach,
        // delete the framework and clear its slot so FrameworkOf returns null, then delete the
        // device object; neither may be used afterwards.
        ReleaseInterfaces(framework);
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(framework, irp);
        IoDetachDevice(framework.lowerDevice);
        delete &framework;
        *static_cast<FrameworkDevice**>(deviceObject->DeviceExtension) = nullptr;
        IoDeleteDevice(deviceObject);
        return status;
    }
    // Interfaces go off now; the subdevices stay registered until the remove IRP releases them.
    case IRP_MN_SURPRISE_REMOVAL:
        DisableDeviceInterfaces(framework);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(framework, irp);
    // Stop and remove queries always succeed here; the status is marked successful before the IRP
    // goes down.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(framework, irp);
    // Any other minor code goes down with its status untouched.
    default:
        return PassDown(framework, irp);
    }
}

// Calls `step` on the framework side of every registered subdevice.
void ForEachSubdevice(FrameworkDevice& framework, void (*step)(IFrameworkSubdevice*, POWER_STATE),
                      POWER_STATE state) {
    for (const Subdevice& subdevice : framework.subdevices) {
        PVOID object = nullptr;
        // Ports without IFrameworkSubdevice are skipped; the reference taken for the call is
        // released right after it.
        if (NT_SUCCESS(subdevice.port->QueryInterface(IID_IFrameworkSubdevice, &object))) {
            step(static_cast<IFrameworkSubdevice*>(object), state);
            static_cast<IFrameworkSubdevice*>(object)->Release();
        }
    }
}

// A device power change in the framework's order: going down, the streams pause and the
// miniports hear of it before the adapter powers down; coming up to D0, the adapter powers up
// first, then the miniports hear of it and the streams run again.
void SetDevicePower(FrameworkDevice& framework, POWER_STATE state) {
    // A repeated state only reaches the adapter: a D3 set while already in D3 calls
    // PowerChangeState and notifies no subdevice.
    if (state.DeviceState == framework.devicePower) {
        if (framework.powerManagement != nullptr) framework.powerManagement->PowerChangeState(state);
        return;
    }
    framework.devicePower = state.DeviceState;
    const bool up = state.DeviceState == PowerDeviceD0;
    // Example: D0 to D3 calls PowerDown on each subdevice, then the adapter; D3 to D0 calls the
    // adapter first, then PowerUp on each subdevice.
    if (!up) ForEachSubdevice(framework, [](IFrameworkSubdevice* s, POWER_STATE p) { s->PowerDown(p); }, state);
    if (framework.powerManagement != nullptr) framework.powerManagement->PowerChangeState(state);
    if (up) ForEachSubdevice(framework, [](IFrameworkSubdevice* s, POWER_STATE p) { s->PowerUp(p); }, state);
}

// Only device power IRPs are acted on; system power IRPs pass straight down marked successful.
NTSTATUS DispatchPower(FrameworkDevice& framework, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type == DevicePowerState) {
        // A query the adapter refuses is completed here with its status and never goes down;
        // without power management every query succeeds.
        if (stack->MinorFunction == IRP_MN_QUERY_POWER && framework.powerManagement != nullptr) {
            const NTSTATUS status =
                framework.powerManagement->QueryPowerChangeState(stack->Parameters.Power.State);
            if (!NT_SUCCESS(status)) return Complete(irp, status);
        } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
            // The change is applied to the adapter and subdevices before the IRP goes down.
            SetDevicePower(framework, stack->Parameters.Power.State);
        }
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(framework, irp);
}

// Opens of the device's KS filters: the file name is "\" followed by a registered name.
NTSTATUS DispatchCreate(FrameworkDevice& framework, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // A create without a file object gets an empty name and so matches no subdevice.
    const std::string name = file != nullptr ? Narrow(file->FileName) : std::string();
    for (const Subdevice& subdevice : framework.subdevices) {
        // Example: a file name of "\Wave" opens the subdevice registered as "Wave"; "Wave" without
        // the backslash does not.
        if (name == "\\" + subdevice.name) return Complete(irp, STATUS_SUCCESS);
    }
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
}

// Only checks IRQL and counts the call; nothing is released here.
void FrameworkUnload(PDRIVER_OBJECT) {
    sim::RequireIrql(PASSIVE_LEVEL, "port class unload");
    ++g_frameworkUnloads;
}

}  // namespace

// Matches by IUnknown identity, so another interface of the registered object also matches. On
// success it hands back the stored port with the framework's reference, drops its interface and
// removes the entry; the caller then passes it to ReleaseSubdevice. A port that gives no IUnknown
// matches nothing.
NTSTATUS TakeRegistration(PDEVICE_OBJECT deviceObject, PUNKNOWN port, PUNKNOWN* registered) {
    FrameworkDevice& framework = RequireFramework(deviceObject, "UnregisterSubdevice");
    const PUNKNOWN identity = Identity(port);
    for (auto subdevice = framework.subdevices.begin(); subdevice != framework.subdevices.end(); ++subdevice) {
        if (identity != nullptr && Identity(subdevice->port) == identity) {
            *registered = subdevice->port;
            DropDeviceInterface(*subdevice);
            framework.subdevices.erase(subdevice);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

// Lets the framework side release its children first, then drops the reference PcRegisterSubdevice
// took.
void ReleaseSubdevice(PUNKNOWN registered) {
    PVOID subdevice = nullptr;
    if (NT_SUCCESS(registered->QueryInterface(IID_IFrameworkSubdevice, &subdevice))) {
        static_cast<IFrameworkSubdevice*>(subdevice)->ReleaseChildren();
        static_cast<IFrameworkSubdevice*>(subdevice)->Release();
    }
    registered->Release();
}

// Names of current registrations in registration order; empty for a device without a framework.
std::vector<std::string> RegisteredSubdevices(PDEVICE_OBJECT deviceObject) {
    std::vector<std::string> names;
    if (FrameworkDevice* framework = FrameworkOf(deviceObject)) {
        for (const Subdevice& subdevice : framework->subdevices) names.push_back(subdevice.name);
    }
    return names;
}

// A copy of every accepted name, including ones since unregistered.
std::vector<std::string> RegistrationHistory(PDEVICE_OBJECT deviceObject) {
    FrameworkDevice* framework = FrameworkOf(deviceObject);
    return framework != nullptr ? framework->registrations : std::vector<std::string>();
}

// Returns the stored pointer without adding a reference; null when no subdevice has that name.
PUNKNOWN SubdevicePort(PDEVICE_OBJECT deviceObject, const std::string& name) {
    if (FrameworkDevice* framework = FrameworkOf(deviceObject)) {
        for (const Subdevice& subdevice : framework->subdevices) {
            if (subdevice.name == name) return subdevice.port;
        }
    }
    return nullptr;
}

bool HasPowerManagement(PDEVICE_OBJECT deviceObject) {
    FrameworkDevice* framework = FrameworkOf(deviceObject);
    return framework != nullptr && framework->powerManagement != nullptr;
}

// Casts through IPortWaveRT to WaveRtPort, the only class PcNewPort creates.
PortBinding BindingOf(PUNKNOWN port) {
    auto* waveRt = static_cast<WaveRtPort*>(static_cast<IPortWaveRT*>(port));
    return PortBinding{waveRt->Miniport(), waveRt->Adapter(), waveRt->DeviceObject()};
}

ULONG FrameworkUnloadCalls() { return g_frameworkUnloads; }

// Both hooks are one-shot: only the next call of that routine fails.
void FailNextInitializeAdapterDriver(NTSTATUS status) { g_initializeFailure = status; }

void FailNextAdapterPowerRegistration(NTSTATUS status) { g_powerRegistrationFailure = status; }

}  // namespace sim::portcls

using namespace sim::portcls;

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice) {
    sim::RequireIrql(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    sim::RequireArgument(driverObject, "PcInitializeAdapterDriver", "DriverObject");
    sim::RequireArgument(reinterpret_cast<const void*>(addDevice), "PcInitializeAdapterDriver",
                         "AddDevice");
    // exchange clears the injected failure, so exactly one call sees it.
    const NTSTATUS failure = g_initializeFailure.exchange(STATUS_SUCCESS);
    if (!NT_SUCCESS(failure)) return failure;
    driverObject->DriverExtension->AddDevice = addDevice;
    // Every major function goes to PcDispatchIrp, which sorts them.
    for (PDRIVER_DISPATCH& dispatch : driverObject->MajorFunction) dispatch = PcDispatchIrp;
    driverObject->DriverUnload = FrameworkUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                            ULONG deviceExtensionSize) {
    sim::RequireIrql(PASSIVE_LEVEL, "PcAddAdapterDevice");
    sim::RequireArgument(physicalDeviceObject, "PcAddAdapterDevice", "PhysicalDeviceObject");
    sim::RequireArgument(reinterpret_cast<const void*>(startDevice), "PcAddAdapterDevice",
                         "StartDevice");
    // Zero asks for the default size; a smaller size or zero maxObjects is rejected before any
    // device is created.
    if (deviceExtensionSize == 0) deviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE || maxObjects == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device;
    // The extension's first slot will hold the framework pointer, which is why the size cannot be
    // smaller than the reserved area.
    NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* framework = new FrameworkDevice;
    framework->startDevice = startDevice;
    *static_cast<FrameworkDevice**>(device->DeviceExtension) = framework;
    // This is where PassDown and ForwardAndWait send IRPs.
    framework->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Clearing the initializing flag lets IRPs reach the new device.
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // A device object whose extension holds no framework pointer leads to a bug check.
    FrameworkDevice& framework = RequireFramework(deviceObject, "PcDispatchIrp");
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(deviceObject, framework, irp);
    case IRP_MJ_POWER:
        return DispatchPower(framework, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(framework, irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(framework, irp);
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        // Close and cleanup need no work, since create keeps no per-file state.
        return Complete(irp, STATUS_SUCCESS);
    default:
        // Every other major function, device control included, is refused.
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
    sim::RequireIrql(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement");
    sim::RequireArgument(unknown, "PcRegisterAdapterPowerManagement", "Unknown");
    FrameworkDevice& framework =
        RequireFramework(static_cast<PDEVICE_OBJECT>(deviceObject), "PcRegisterAdapterPowerManagement");
    const NTSTATUS failure = g_powerRegistrationFailure.exchange(STATUS_SUCCESS);
    if (!NT_SUCCESS(failure)) return failure;
    PVOID power = nullptr;
    // The QueryInterface reference becomes the framework's; an earlier registration's reference is
    // released, so registering again replaces it.
    const NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, &power);
    if (!NT_SUCCESS(status)) return status;
    if (framework.powerManagement != nullptr) framework.powerManagement->Release();
    framework.powerManagement = static_cast<PADAPTERPOWERMANAGEMENT>(power);
    return STATUS_SUCCESS;
}

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
    sim::RequireIrql(PASSIVE_LEVEL, "PcNewPort");
    sim::RequireArgument(outPort, "PcNewPort", "OutPort");
    // Only the WaveRT port class is supported; any other class ID fails.
    if (!IsEqualGUIDAligned(classId, CLSID_PortWaveRT)) return STATUS_INVALID_PARAMETER;
    *outPort = new WaveRtPort;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PWCHAR name, PUNKNOWN unknown) {
    sim::RequireIrql(PASSIVE_LEVEL, "PcRegisterSubdevice");
    sim::RequireArgument(name, "PcRegisterSubdevice", "Name");
    sim::RequireArgument(unknown, "PcRegisterSubdevice", "Unknown");
    FrameworkDevice& framework = RequireFramework(deviceObject, "PcRegisterSubdevice");
    // Names are compared after narrowing, so two names differing only in non-ASCII characters
    // collide.
    const std::string narrow = Narrow(name);
    const bool taken = std::any_of(framework.subdevices.begin(), framework.subdevices.end(),
                                   [&](const Subdevice& s) { return s.name == narrow; });
    if (taken) return STATUS_OBJECT_NAME_COLLISION;
    // Each subdevice is a KSCATEGORY_AUDIO interface of the physical device object, its name
    // the reference string.
    PDEVICE_OBJECT physicalDevice = framework.lowerDevice;
    while (physicalDevice->SimAttachedTo != nullptr) physicalDevice = physicalDevice->SimAttachedTo;
    // The reference string is the name as given, not the narrowed copy.
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, name);
    UNICODE_STRING symbolicLink{};
    NTSTATUS status = IoRegisterDeviceInterface(physicalDevice, &KSCATEGORY_AUDIO, &reference, &symbolicLink);
    // On failure nothing is recorded and no reference is taken.
    if (!NT_SUCCESS(status)) return status;
    status = IoSetDeviceInterfaceState(&symbolicLink, TRUE);
    // A link that cannot be enabled is freed, leaving no registration behind.
    if (!NT_SUCCESS(status)) {
        RtlFreeUnicodeString(&symbolicLink);
        return status;
    }
    // The framework's reference, released through ReleaseSubdevice on unregistration or removal.
    unknown->AddRef();
    framework.subdevices.push_back(Subdevice{narrow, unknown, symbolicLink});
    // Recorded only after every step succeeded, so the history holds accepted names alone.
    framework.registrations.push_back(narrow);
    return STATUS_SUCCESS;
}

}  // extern "C"
