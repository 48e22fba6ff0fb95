// Driver entry, add-device, start-device, the dispatch hooks and unload.
#include "audio_adapter.h"
#include "control/asio_channel.h"
#include "convert/conversion_level.h"
#include "device_lifecycle.h"
#include "base/driver_globals.h"
#include "base/driver_settings.h"
#include "base/driver_trace.h"
#include "base/pool_allocation.h"
#include "subdevice_registration.h"

// Declared with C linkage so the loader finds the entry point by its plain name; it is defined
// after the file-local routines it installs.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

// One WaveRT subdevice per device.
constexpr ULONG kMaxSubdeviceObjects = 1;

// The comparison ignores case, and a request without a file object always goes to the framework.
bool IsAsioFileObject(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    return file != nullptr && RtlEqualUnicodeString(&file->FileName, &kAsioReferenceString, TRUE);
}

// Create, close, cleanup and device control: the private channel's file objects are ours,
// everything else belongs to the framework's filters.
NTSTATUS DispatchFileRequest(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // Routing is decided per request by its file object, so close, cleanup and device control on a
    // private-channel handle reach DispatchAsioRequest just as its create did.
    if (IsAsioFileObject(irp)) return DispatchAsioRequest(deviceObject, irp);
    return PcDispatchIrp(deviceObject, irp);
}

// Removal is marked before the framework sees the request. A cancelled query-remove leaves the
// removed flag set, so the remove that may follow does not notify the adapter a second time; only
// remove and surprise removal stop the private channel.
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    DeviceExtension* extension = DeviceExtensionOf(deviceObject);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        MarkDeviceRemoved(extension);
        break;
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        MarkDeviceRemoved(extension);
        MarkDeviceUnplugged(extension);
        break;
    default:
        break;
    }
    return PcDispatchIrp(deviceObject, irp);
}

// The adapter's interface, initialised on the device and registered for power management; the
// caller owns the one reference it holds.
NTSTATUS StartAdapter(PDEVICE_OBJECT deviceObject, IAudioAdapter** started) {
    PAGED_CODE();
    PUNKNOWN unknown = nullptr;
    NTSTATUS status = CreateAudioAdapter(&unknown, nullptr, g_driver.poolType);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = unknown->QueryInterface(IID_IAudioAdapter, &object);
    // The creation reference is dropped at once; from here the only reference this code owns is
    // the one QueryInterface added.
    unknown->Release();
    if (!NT_SUCCESS(status)) return status;
    IAudioAdapter* adapter = static_cast<IAudioAdapter*>(object);
    status = adapter->Init(DeviceExtensionOf(deviceObject)->physicalDevice, deviceObject);
    // Power registration runs only after a successful Init; either failure releases that
    // reference.
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(adapter, deviceObject);
    if (!NT_SUCCESS(status)) {
        adapter->Release();
        return status;
    }
    *started = adapter;
    return STATUS_SUCCESS;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(resourceList);
    DeviceExtension* extension = DeviceExtensionOf(deviceObject);
    // Set up first so the mutex and the initialized flag exist before any removal path takes or
    // reads them.
    InitializeDeviceExtension(extension);
    IAudioAdapter* adapter = nullptr;
    NTSTATUS status = StartAdapter(deviceObject, &adapter);
    // On failure the extension keeps a null adapter, so later removal marks only set the flag.
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(13, "device %p did not start: 0x%08X", deviceObject, ULONG(status));
        return status;
    }
    // Without a subdevice the device has no audio filter, but its private channel still works.
    status = RegisterWaveSubdevice(deviceObject, adapter);
    if (!NT_SUCCESS(status)) BRK7_TRACE_ERROR(14, "device %p has no wave subdevice: 0x%08X", deviceObject, ULONG(status));

    // Adapter and channel host are published together under the mutex that removal takes, so
    // MarkDeviceRemoved and MarkDeviceUnplugged see both or neither.
    KeWaitForSingleObject(&extension->mutex, Executive, KernelMode, FALSE, nullptr);
    extension->adapter = adapter;
    extension->channelHost = CAudioAdapter::FromInterface(adapter);
    KeReleaseMutex(&extension->mutex, FALSE);
    // The framework's power registration, the port and the miniport hold the lasting references.
    adapter->Release();
    BRK7_TRACE_INFO(10, "device %p started", deviceObject);
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PAGED_CODE();
    const NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice,
                                               kMaxSubdeviceObjects, sizeof(DeviceExtension));
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(11, "PcAddAdapterDevice failed: 0x%08X", ULONG(status));
        return status;
    }
    // The framework created the device object with IoCreateDevice, which links each new device
    // object at the head of the driver's list; add-device calls never overlap.
    DeviceExtensionOf(driverObject->DeviceObject)->physicalDevice = physicalDeviceObject;
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
    PAGED_CODE();
    delete g_driver.settings;
    g_driver.settings = nullptr;
    TraceStop();
    if (g_driver.frameworkUnload != nullptr) g_driver.frameworkUnload(driverObject);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Tracing starts first so later failures can be traced; every failure path below stops it
    // again.
    TraceStart(driverObject, registryPath);
    InitializeDriverGlobals();
    SelectConversionLevel(ProcessorConversionLevel());
    BRK7_TRACE_INFO(15, "sample conversion uses %s", ConversionLevelName(SelectedConversionLevel()));

    CDriverSettings* settings = new (g_driver.poolType, kDriverPoolTag) CDriverSettings;
    if (settings == nullptr) {
        TraceStop();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = settings->Open(registryPath);
    // The framework is set up only once the settings key is open; if either step fails, the
    // settings object is deleted and none of the routines below is installed.
    if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        BRK7_TRACE_ERROR(12, "driver entry failed: 0x%08X", ULONG(status));
        delete settings;
        TraceStop();
        return status;
    }
    g_driver.settings = settings;

    // Written after PcInitializeAdapterDriver, which fills the dispatch table with the framework's
    // handlers; written before it, these entries would be overwritten.
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchFileRequest;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchFileRequest;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchFileRequest;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchFileRequest;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    // The framework's unload is kept before it is replaced, so DriverUnload can chain to it after
    // its own cleanup.
    g_driver.frameworkUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
