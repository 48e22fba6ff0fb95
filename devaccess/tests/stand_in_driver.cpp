#include "stand_in_driver.h"

#include <cstring>

#include "ks/ksmedia.h"
#include "shared/asio_control.h"

namespace devaccess_test {
namespace {

// Lives in the DeviceExtension that IoCreateDevice allocates at its size and zero-fills, so
// interfaceLink.Buffer stays null until registration succeeds.
struct StandInExtension {
    PDEVICE_OBJECT lowerDevice;
    PDEVICE_OBJECT physicalDevice;
    const StandInDevice* device;
    UNICODE_STRING interfaceLink;  // owned once registered; freed at removal
};

StandInExtension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<StandInExtension*>(device->DeviceExtension);
}

// Returns the status it completed with, so each dispatch routine can return this call directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Skipping the stack location lets the lower driver see the same parameters; no completion routine
// is set.
NTSTATUS PassDown(StandInExtension* extension, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->lowerDevice, irp);
}

// Writes the whole value or nothing; when the buffer is too small, the information count stays 0.
NTSTATUS PutValue(PUCHAR buffer, ULONG outputLength, const void* value, ULONG bytes, ULONG_PTR* information) {
    if (outputLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, value, bytes);
    *information = bytes;
    return STATUS_SUCCESS;
}

// The serial-number reply as the kernel driver builds it: the count, what fits, a terminator.
NTSTATUS PutSerialNumber(PUCHAR buffer, ULONG outputLength, const std::u16string& serial, ULONG_PTR* information) {
    // An output buffer below the minimum reply size gets no reply at all. `room` is whatever lies
    // beyond that minimum.
    if (outputLength < BRK7_SERIAL_REPLY_MINIMUM_BYTES) return STATUS_BUFFER_TOO_SMALL;
    // The count is always the full string length in characters, even when the text is cut.
    const ULONG count = ULONG(serial.size());
    const size_t room = outputLength - BRK7_SERIAL_REPLY_MINIMUM_BYTES;
    const size_t whole = serial.size() * sizeof(WCHAR);
    const size_t copied = whole < room ? whole : room;
    memcpy(buffer, &count, sizeof count);
    memcpy(buffer + BRK7_SERIAL_REPLY_HEADER_BYTES, serial.data(), copied);
    // Rounds an odd byte count down to whole characters. With room 7 and a longer serial, 7 bytes
    // are copied and the terminator goes at header + 6, overwriting the half-copied byte.
    const size_t terminator = BRK7_SERIAL_REPLY_HEADER_BYTES + copied / 2 * 2;
    buffer[terminator] = buffer[terminator + 1] = 0;
    *information = copied + BRK7_SERIAL_REPLY_MINIMUM_BYTES;
    // A cut string gives STATUS_BUFFER_OVERFLOW, a warning, so its bytes are still returned below.
    return copied < whole ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
    const StandInDevice& device = *ExtensionOf(deviceObject)->device;
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* const buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    // Checked before the switch, so any of the four requests can be made to fail.
    if (code == device.refusedCode) return Complete(irp, status, 0);
    switch (code) {
    case IOCTL_ASIO_GET_RATE_RANGE: {
        const ULONG range[2] = {44100, 96000};
        status = PutValue(buffer, outputLength, range, sizeof range, &information);
        break;
    }
    case IOCTL_ASIO_GET_DSD_SUPPORT: {
        const ULONG supported = 0;
        status = PutValue(buffer, outputLength, &supported, sizeof supported, &information);
        break;
    }
    case IOCTL_ASIO_GET_BUS_SPEED: {
        const ULONG speed = BRK7_BUS_SPEED_HIGH;
        status = PutValue(buffer, outputLength, &speed, sizeof speed, &information);
        break;
    }
    case IOCTL_ASIO_GET_SERIAL_NUMBER:
        status = PutSerialNumber(buffer, outputLength, device.serialNumber, &information);
        break;
    // Unknown codes keep STATUS_INVALID_DEVICE_REQUEST and return no bytes.
    default:
        break;
    }
    // A warning still returns its bytes; an error returns none.
    return Complete(irp, status, NT_ERROR(status) ? 0 : information);
}

// Every open, cleanup and close of the device succeeds with no bytes.
NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    StandInExtension* extension = ExtensionOf(deviceObject);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        UNICODE_STRING reference;
        // Points into the test's string without copying it; the lengths are in bytes and exclude
        // the terminator.
        reference.Buffer = const_cast<PWSTR>(extension->device->reference.c_str());
        reference.Length = reference.MaximumLength = USHORT(extension->device->reference.size() * sizeof(WCHAR));
        NTSTATUS status = IoRegisterDeviceInterface(extension->physicalDevice, &KSCATEGORY_AUDIO, &reference,
                                                    &extension->interfaceLink);
        // The interface is enabled only once it is registered; either failure completes
        // start-device without passing it down.
        if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&extension->interfaceLink, TRUE);
        if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
        return PassDown(extension, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // A null Buffer means registration never succeeded, so there is no link to disable or
        // free.
        if (extension->interfaceLink.Buffer != nullptr) {
            IoSetDeviceInterfaceState(&extension->interfaceLink, FALSE);
            RtlFreeUnicodeString(&extension->interfaceLink);
        }
        // Removal goes down the stack while this device is still attached; only then does it
        // detach and delete itself.
        const NTSTATUS status = PassDown(extension, irp);
        IoDetachDevice(extension->lowerDevice);
        IoDeleteDevice(deviceObject);
        return status;
    }
    default:
        return PassDown(extension, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) { return PassDown(ExtensionOf(deviceObject), irp); }

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driverObject, sizeof(StandInExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    StandInExtension* extension = ExtensionOf(device);
    extension->physicalDevice = physicalDevice;
    // A null lower device means the attach failed; the new device object is deleted and add-device
    // fails.
    extension->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
    if (extension->lowerDevice == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Until this flag is cleared, the device object receives no requests.
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

// Nothing to release: every device object is deleted at its remove-device.
void Unload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS StandInDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    driverObject->DriverExtension->AddDevice = AddDevice;
    driverObject->DriverUnload = Unload;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

// Must run between add-device and start-device, since both start-device and device control
// dereference this pointer.
void DescribeStandInDevice(PDEVICE_OBJECT functionalDevice, const StandInDevice* device) {
    ExtensionOf(functionalDevice)->device = device;
}

}  // namespace devaccess_test
